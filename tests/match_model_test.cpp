// MatchModel: the hash and position table at the start of a run, how a match starts, grows, is
// weighted and is lost, the candidates the verification refuses, and the effects of the history
// buffer wrapping after 4 MiB.
#include "model/match_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "test_util.h"

namespace vorn {
namespace {

using test::Bytes;
using test::randomBytes;

constexpr int kBuf = MatchModel::kBufSize;

void feedByte(MatchModel& m, int byte) {
  for (int k = 7; k >= 0; --k) m.update((byte >> k) & 1);
}
void feed(MatchModel& m, const Bytes& bytes) {
  for (uint8_t b : bytes) feedByte(m, b);
}

std::pair<int, int> evidence(const MatchModel& m) {
  int n0 = 0, n1 = 0;
  m.predict(n0, n1);
  return {n0, n1};
}

uint32_t tableIndex(uint32_t hash) { return (hash ^ (hash >> 16)) & 0xFFFFF; }
uint32_t hashAfter(const MatchModel& m, int byte) {
  return m.hash * 1975308656u + static_cast<uint32_t>(byte) + 1;
}

TEST(MatchModel, StateAfterTheFirstBytes) {
  auto m = std::make_unique<MatchModel>();
  feedByte(*m, 0x61);
  EXPECT_EQ(m->hash, 98u);
  EXPECT_EQ(tableIndex(m->hash), 98u);
  EXPECT_EQ(m->posTable[98].get(), 1u);
  EXPECT_EQ(m->pos, 1);
  EXPECT_EQ(m->buf[0], 0x61);
  feedByte(*m, 0x62);
  EXPECT_EQ(m->hash, 306720067u);
  EXPECT_EQ(tableIndex(m->hash), 540427u);
  EXPECT_EQ(m->posTable[540427].get(), 2u);
  EXPECT_EQ(m->pos, 2);
  EXPECT_EQ(m->matchPtr, 0);
  EXPECT_EQ(evidence(*m), std::make_pair(0, 0));
}

TEST(MatchModel, ZeroRunStartsAMatchAtTheNinthByteAndGrowsToTheCap) {
  auto m = std::make_unique<MatchModel>();
  for (int k = 0; k < 8; ++k) feedByte(*m, 0);
  const uint32_t hash8 = m->hash;
  EXPECT_EQ(m->matchPtr, 0);
  feedByte(*m, 0);
  EXPECT_EQ(m->hash, hash8);
  EXPECT_EQ(m->matchPtr, 8);
  EXPECT_EQ(m->matchStart, 0);
  // Length 8 throughout the tenth byte, predicting zeros.
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(evidence(*m), std::make_pair(192, 0)) << "bit " << k;
    m->update(0);
  }
  EXPECT_EQ(m->hash, hash8);
  const int weights[] = {243, 300, 363};  // lengths 9, 10, 11
  EXPECT_EQ(evidence(*m).first, weights[0]);
  for (int w : {weights[1], weights[2]}) {
    feedByte(*m, 0);
    EXPECT_EQ(evidence(*m).first, w);
  }
  // Bytes so far: 12, length 11. Length L is reached after L + 1 bytes.
  for (int bytes = 13; bytes <= 1010; ++bytes) {
    feedByte(*m, 0);
    const int len = bytes - 1;
    ASSERT_EQ(m->matchPtr - m->matchStart, len);
    const int capped = len > 1000 ? 1000 : len;
    ASSERT_EQ(evidence(*m), std::make_pair(3 * capped * capped, 0)) << "length " << len;
  }
  EXPECT_EQ(evidence(*m).first, 3000000);
}

TEST(MatchModel, WeightOfAGivenLength) {
  const std::pair<int, int> cases[] = {{1, 3},          {2, 12},         {999, 2994003},
                                       {1000, 3000000}, {1001, 3000000}, {4000000, 3000000}};
  for (auto [len, weight] : cases) {
    auto m = std::make_unique<MatchModel>();
    m->setMatch(4100000 - len, 4100000);
    m->buf[4100000] = 0x80;  // expected bit 1 first, then zeros
    EXPECT_EQ(evidence(*m), std::make_pair(0, weight)) << "length " << len;
    m->update(1);
    EXPECT_EQ(evidence(*m), std::make_pair(weight, 0)) << "length " << len;
  }
}

TEST(MatchModel, DisagreeingBitEndsTheMatchAtOnce) {
  auto m = std::make_unique<MatchModel>();
  for (int k = 0; k < 12; ++k) feedByte(*m, 0);
  ASSERT_EQ(m->matchPtr - m->matchStart, 11);
  // 0x10: the fourth bit disagrees with the predicted zero byte.
  for (int k = 0; k < 3; ++k) {
    m->update(0);
    EXPECT_EQ(evidence(*m), std::make_pair(363, 0)) << "bit " << k;
  }
  m->update(1);
  EXPECT_EQ(m->matchPtr, 0);
  EXPECT_EQ(m->matchStart, 0);
  EXPECT_EQ(evidence(*m), std::make_pair(0, 0));
  for (int k = 0; k < 4; ++k) m->update(0);
  // The last eight bytes are new: the boundary consults the table and finds nothing.
  EXPECT_EQ(m->matchPtr, 0);
  EXPECT_EQ(m->posTable[tableIndex(m->hash)].get(), 13u);
}

TEST(MatchModel, MatchLostAtTheLastBitIsReplacedAtTheSameBoundary) {
  // R X q R Y q' R X, with X and Y differing only in their last bit. The second R matches the
  // first and is lost at the last bit of Y. The third R matches the second (whose table entry the
  // second lookup rewrote) and is lost at the last bit of X; that boundary then finds "R X" of
  // the first occurrence, whose entries no later boundary rewrote.
  const Bytes r = randomBytes(16, 3);
  Bytes data;
  auto append = [&](const Bytes& b) { data.insert(data.end(), b.begin(), b.end()); };
  append(r);
  data.push_back('X');
  const int afterFirstX = static_cast<int>(data.size());
  append({0x11, 0x22, 0x33});
  append(r);
  data.push_back('Y');
  append({0x44, 0x55, 0x66});
  append(r);

  auto m = std::make_unique<MatchModel>();
  feed(*m, data);
  ASSERT_NE(m->matchPtr, 0);
  ASSERT_EQ(m->buf[m->matchPtr], 'Y');
  for (int k = 7; k >= 1; --k) m->update(('X' >> k) & 1);
  EXPECT_NE(m->matchPtr, 0) << "X and Y agree up to the last bit";
  m->update('X' & 1);
  EXPECT_EQ(m->matchPtr, afterFirstX);
  EXPECT_EQ(m->matchStart, 0);  // verified back to the start of the buffer
  EXPECT_EQ(m->buf[m->matchPtr], 0x11);
  EXPECT_EQ(evidence(*m), std::make_pair(3 * 17 * 17, 0));  // 0x11 starts with a 0 bit
}

TEST(MatchModel, VerificationOfPokedCandidates) {
  // After twenty distinct non-zero bytes and one zero byte, buf[pos - 1] = 0 and the untouched
  // buf[pos], buf[pos + 1] are 0 as well.
  struct Case {
    int offset;  // candidate = pos + offset
    int matchPtr, matchStart;
  };
  const int posAfter = 21;
  const Case cases[] = {
      {1, 0, 0},                        // pos + 1: dropped without comparing a byte
      {2, posAfter + 2, posAfter + 1},  // one byte verifies: length 1
      {0, posAfter, 0},                 // pos itself: the bytes compare with themselves
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    auto m = std::make_unique<MatchModel>();
    for (int b = 1; b <= 20; ++b) feedByte(*m, b);
    ASSERT_EQ(m->matchPtr, 0);
    const uint32_t d = tableIndex(hashAfter(*m, 0));
    m->posTable[d].set(static_cast<uint32_t>(posAfter + c.offset));
    feedByte(*m, 0);
    ASSERT_EQ(m->pos, posAfter);
    EXPECT_EQ(m->matchPtr, c.matchPtr);
    EXPECT_EQ(m->matchStart, c.matchStart);
    EXPECT_EQ(m->posTable[d].get(), static_cast<uint32_t>(posAfter));
  }
  auto m = std::make_unique<MatchModel>();
  for (int b = 1; b <= 20; ++b) feedByte(*m, b);
  m->posTable[tableIndex(hashAfter(*m, 0))].set(posAfter + 2);
  feedByte(*m, 0);
  EXPECT_EQ(evidence(*m), std::make_pair(3, 0));
}

TEST(MatchModel, NoMatchStartsAtTheBoundaryWherePosWraps) {
  // The input ends with a copy of eight earlier bytes, so the final boundary looks up a candidate
  // that would verify eight bytes. Ending exactly at the buffer length, pos wraps to 0 there and
  // the scan cannot start; one byte shorter, the match is taken.
  for (const int total : {kBuf, kBuf - 1}) {
    SCOPED_TRACE(total);
    Bytes data = randomBytes(total, 11);
    const int src = total - 1008;
    for (int k = 0; k < 8; ++k) data[total - 8 + k] = data[src + k];
    auto m = std::make_unique<MatchModel>();
    for (int k = 0; k < total - 1; ++k) feedByte(*m, data[k]);
    const uint32_t d = tableIndex(hashAfter(*m, data[total - 1]));
    ASSERT_EQ(m->matchPtr, 0);
    ASSERT_EQ(m->posTable[d].get(), static_cast<uint32_t>(src + 8));
    feedByte(*m, data[total - 1]);
    if (total == kBuf) {
      EXPECT_EQ(m->pos, 0);
      EXPECT_EQ(m->matchPtr, 0);
      EXPECT_EQ(m->posTable[d].get(), 0u) << "the entry now reads as empty";
    } else {
      EXPECT_EQ(m->pos, kBuf - 1);
      EXPECT_EQ(m->matchPtr, src + 8);
      EXPECT_GE(m->matchPtr - m->matchStart, 8);
    }
  }
}

TEST(MatchModel, AfterTheWrapLeftoverBitsOfTheOldByteDecideWhetherAMatchSurvives) {
  // 4 MiB of filler, then A A with a 16-byte A: the second A matches the first from its eighth
  // byte on, at pos 24. The byte coded at pos 24 is shifted in over the filler's byte there; its
  // leftover bits take part in every comparison of that byte.
  struct Case {
    uint8_t old;
    bool survives;
  };
  const Case cases[] = {{0x00, true}, {0x80, true}, {0x01, false}, {0x40, false}, {0xFF, false}};
  const Bytes a = randomBytes(16, 99);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.old));
    Bytes filler = randomBytes(kBuf, 5);
    filler[24] = c.old;
    auto m = std::make_unique<MatchModel>();
    feed(*m, filler);
    ASSERT_EQ(m->pos, 0);
    feed(*m, a);
    for (int k = 0; k < 8; ++k) feedByte(*m, a[k]);
    ASSERT_EQ(m->pos, 24);
    ASSERT_EQ(m->matchPtr, 8);
    ASSERT_EQ(m->matchStart, 0);
    m->update(a[8] >> 7);  // the bit agrees with the prediction
    EXPECT_EQ(m->matchPtr != 0, c.survives);
    for (int k = 6; k >= 0; --k) m->update((a[8] >> k) & 1);
    if (c.survives) {
      EXPECT_EQ(m->matchPtr, 9);
      EXPECT_EQ(m->matchStart, 0);
    }
    EXPECT_EQ(m->buf[24], a[8]) << "after eight bits the slot holds just the new byte";
  }
}

// The long variant: a 16 MiB history and a 2^22-entry table indexed by 22 bits of the same mix
// of the hash; at every boundary without a match the entry of the new hash is the new position.
TEST(MatchModel, EachVariantWritesTheEntryOfItsOwnIndex) {
  struct Case {
    Variant variant;
    std::size_t bufSize, tableSize;
  };
  const Case cases[] = {{Variant::kPlain, 1u << 22, 1u << 20}, {Variant::kLong, 1u << 24, 1u << 22}};
  const Bytes data = randomBytes(4000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.variant));
    auto m = std::make_unique<MatchModel>(c.variant);
    EXPECT_EQ(m->buf.size(), c.bufSize);
    EXPECT_EQ(m->posTable.size(), c.tableSize);
    int highEntries = 0;  // entries that only the long table has
    for (uint8_t b : data) {
      feedByte(*m, b);
      if (m->matchPtr != 0) continue;
      const uint32_t d = (m->hash ^ (m->hash >> 16)) & static_cast<uint32_t>(c.tableSize - 1);
      ASSERT_EQ(m->posTable[d].get(), static_cast<uint32_t>(m->pos));
      highEntries += d >= (1u << 20);
    }
    EXPECT_EQ(highEntries > 0, c.variant == Variant::kLong);
  }
}

// The long variant starts every byte from an empty slot, so the bits of the byte 16 MiB back
// never take part: the match of the plain test above survives whatever the old byte was, and
// the slot's history wraps at 16 MiB, not 4.
TEST(MatchModel, LongVariantKeepsAMatchAfterTheWrapWhateverTheOldByte) {
  const Bytes a = randomBytes(16, 99);
  for (const uint8_t old : {0x01, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(old));
    Bytes filler = randomBytes(MatchModel::kLongBufSize, 5);
    filler[24] = old;
    auto m = std::make_unique<MatchModel>(Variant::kLong);
    feed(*m, Bytes(filler.begin(), filler.begin() + kBuf));
    ASSERT_EQ(m->pos, kBuf) << "no wrap at 4 MiB";
    feed(*m, Bytes(filler.begin() + kBuf, filler.end()));
    ASSERT_EQ(m->pos, 0);
    feed(*m, a);
    for (int k = 0; k < 8; ++k) feedByte(*m, a[k]);
    ASSERT_EQ(m->pos, 24);
    ASSERT_EQ(m->matchPtr, 8);
    for (int k = 7; k >= 0; --k) {
      m->update((a[8] >> k) & 1);
      ASSERT_NE(m->matchPtr, 0) << "bit " << 7 - k;
    }
    EXPECT_EQ(m->matchPtr, 9);
    EXPECT_EQ(m->buf[24], a[8]);
  }
}

// Verification stops after kMaxLen agreeing bytes: the match's start is then kMaxLen back, not
// the repeat's true start, and the weight is the cap's, as it would be for the true length.
TEST(MatchModel, VerificationStopsOnceTheWeightIsCapped) {
  const Bytes block = randomBytes(3000, 21);
  auto m = std::make_unique<MatchModel>();
  feed(*m, block);
  // The copy's ninth byte finds the first copy, which agrees over all eight bytes before it; the
  // match then grows to 2992 bytes without verification.
  feed(*m, Bytes(block.begin(), block.begin() + 8));
  ASSERT_EQ(m->matchPtr, 8);
  // A match found again in the middle of the repeat, 2500 bytes in, is verified back 1000 bytes
  // only.
  feed(*m, Bytes(block.begin() + 8, block.begin() + 2499));
  m->endMatch();
  feedByte(*m, block[2499]);
  EXPECT_EQ(m->matchPtr, 2500);
  EXPECT_EQ(m->matchPtr - m->matchStart, MatchModel::kMaxLen);
  EXPECT_EQ(evidence(*m).first + evidence(*m).second, 3 * 1000 * 1000);
}

// The verification's backward scan compares eight bytes at a time; it must stop exactly where a
// byte-by-byte scan stops: at the first difference (found in any byte of a word, or in the tail
// of fewer than eight bytes), at position 0 of either side, or at its limit.
TEST(MatchModel, BackwardScanStopsAtTheFirstDifferenceOrPositionZero) {
  Bytes buf = randomBytes(400, 7);
  uint32_t seed = 99;
  auto next = [&seed](uint32_t bound) {
    seed = seed * 1664525u + 1013904223u;
    return (seed >> 8) % bound;
  };
  for (int trial = 0; trial < 5000; ++trial) {
    const int a = static_cast<int>(next(400)) + 1, b = static_cast<int>(next(400)) + 1;
    // Make up to 40 bytes before a agree with those before b (further agreement is chance).
    const int len = static_cast<int>(next(41));
    for (int t = 1; t <= len && a - t >= 0 && b - t >= 0; ++t) buf[a - t] = buf[b - t];
    int expected = 0;
    while (a - expected > 0 && b - expected > 0 && buf[a - expected - 1] == buf[b - expected - 1])
      ++expected;
    // A limit cuts the count there and nowhere else, at any place within or after a word.
    const int limit = trial % 2 == 0 ? 1 << 30 : static_cast<int>(next(48));
    ASSERT_EQ(MatchModel::agreeingBytesBefore(buf.data(), a, b, limit), std::min(expected, limit))
        << "a = " << a << ", b = " << b << ", limit = " << limit;
    if (trial % 10 == 0) buf = randomBytes(400, static_cast<uint32_t>(trial));
  }
}

TEST(MatchModel, PredictIsRepeatable) {
  auto m = std::make_unique<MatchModel>();
  for (int k = 0; k < 20; ++k) feedByte(*m, 0);
  m->update(0);
  const auto first = evidence(*m);
  EXPECT_EQ(evidence(*m), first);
  EXPECT_GT(first.first, 0);
}

}  // namespace
}  // namespace vorn
