// WordModel: the word hash and its letters, where words end, the two context hashes and their
// slots, the bit position modulo 59, and the weights of the evidence.
#include "model/word_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "model/random.h"
#include "test_util.h"

namespace vorn {
namespace {

constexpr uint32_t kIndexMask = (1u << 22) - 1;

void feed(WordModel& m, const std::string& text) {
  for (unsigned char c : text)
    for (int k = 7; k >= 0; --k) m.update((c >> k) & 1);
}

// The hash of the word context for the next bit.
uint32_t contextHash(const WordModel& m) {
  return m.wordHash * 123456791u + static_cast<uint32_t>(m.c1) * 345689647u + m.c0mod59() +
         (static_cast<uint32_t>(m.c0) << 24);
}

std::ptrdiff_t slotOf(const WordModel& m, const Counter* c) { return c - &m.ht.slot(0); }

// The weights predict applies to the word and word-pair Counters: the Counters are set to (0, 1)
// and (1, 0) for one call and restored.
std::pair<int, int> weights(WordModel& m) {
  if (m.cp[0] == m.cp[1]) ADD_FAILURE() << "both contexts share a slot";
  const uint8_t s0 = m.cp[0]->state, s1 = m.cp[1]->state;
  m.cp[0]->state = 1;
  m.cp[1]->state = 2;
  int n0 = 0, n1 = 0;
  m.predict(n0, n1);
  m.cp[0]->state = s0;
  m.cp[1]->state = s1;
  return {n1, n0};
}

// The models of a test draw from the test's source.
class WordModelTest : public testing::Test {
 protected:
  std::unique_ptr<WordModel> newModel() { return std::make_unique<WordModel>(random); }
  std::unique_ptr<WordModel> modelAfter(const std::string& text) {
    auto m = newModel();
    feed(*m, text);
    return m;
  }
  Random random;
};

TEST_F(WordModelTest, FirstBitUsesTheSlotOfHashZeroTwice) {
  auto m = newModel();
  EXPECT_EQ(m->cp[0], &m->ht.slot(0));
  EXPECT_EQ(m->cp[1], &m->ht.slot(0));
  int n0 = 3, n1 = 4;
  m->predict(n0, n1);
  EXPECT_EQ(n0, 3);
  EXPECT_EQ(n1, 4);
  m->update(1);
  EXPECT_EQ(m->ht.slot(0).n1(), 2) << "updated once through each pointer";
  EXPECT_EQ(m->ht.slot(0).n0(), 0);
}

TEST_F(WordModelTest, C0AndC0Mod59AlongAByte) {
  struct Step {
    int y, c0;
    uint32_t c0mod59;
  };
  const Step steps[] = {{1, 3, 3},  {1, 7, 7},   {0, 14, 14}, {1, 29, 29},
                        {1, 59, 0}, {0, 118, 0}, {1, 237, 1}, {0, 1, 1}};  // byte 0xDA
  auto m = newModel();
  for (const Step& s : steps) {
    m->update(s.y);
    SCOPED_TRACE(s.c0);
    EXPECT_EQ(m->c0, s.c0);
    EXPECT_EQ(m->c0mod59(), s.c0mod59);
    // The slot index moves with c0 modulo 59; c0 itself reaches the checksum only.
    const uint32_t h = contextHash(*m);
    // (Slots claimed earlier in the byte may push it along the probe window.)
    const std::ptrdiff_t first = h & kIndexMask;
    EXPECT_GE(slotOf(*m, m->cp[0]), first);
    EXPECT_LE(slotOf(*m, m->cp[0]), first + 2);
    EXPECT_EQ(m->cp[0]->checksum, h >> 24);
  }
  EXPECT_EQ(m->c1, 0xDA);
}

TEST_F(WordModelTest, StateAfterTheLetterA) {
  auto m = modelAfter("a");
  EXPECT_EQ(m->wordHash, 2745693408u);
  EXPECT_EQ(m->wordLen, 1);
  EXPECT_EQ(m->prevWordHash, 0u);
  EXPECT_EQ(m->c1, 97);
  EXPECT_EQ(m->c0, 1);
  EXPECT_EQ(m->c0mod59(), 1u);
  // Context hash 779517936: index 3571696, checksum 46, for both pointers.
  EXPECT_EQ(m->cp[0], &m->ht.slot(3571696));
  EXPECT_EQ(m->cp[1], m->cp[0]);
  EXPECT_EQ(m->cp[0]->checksum, 46);
  feed(*m, "b");
  EXPECT_EQ(m->wordHash, 479423568u);
  EXPECT_EQ(m->wordLen, 2);
}

TEST_F(WordModelTest, StateAfterALetterAndASpace) {
  auto m = modelAfter("a ");
  EXPECT_EQ(m->prevWordHash, 2745693408u);
  EXPECT_EQ(m->prevWordLen, 1);
  EXPECT_EQ(m->wordHash, 0u);
  EXPECT_EQ(m->wordLen, 0);
  EXPECT_EQ(m->c1, 32);
  // Context hash 2488911329 and word-pair hash 939637441.
  EXPECT_EQ(slotOf(*m, m->cp[0]), static_cast<std::ptrdiff_t>(2488911329u & kIndexMask));
  EXPECT_EQ(m->cp[0]->checksum, 2488911329u >> 24);
  EXPECT_EQ(slotOf(*m, m->cp[1]), static_cast<std::ptrdiff_t>(939637441u & kIndexMask));
  EXPECT_EQ(m->cp[1]->checksum, 939637441u >> 24);
  EXPECT_EQ(weights(*m), std::make_pair(1, 9));
}

TEST_F(WordModelTest, LettersFoldToLowerCaseButTheLastByteDoesNot) {
  EXPECT_EQ(modelAfter("The")->wordHash, modelAfter("the")->wordHash);
  EXPECT_EQ(modelAfter("AZaz")->wordHash, modelAfter("azAZ")->wordHash);
  // While c1 is the differing first letter the contexts differ; from the second letter on
  // they are the same.
  auto upper = modelAfter("T"), lower = modelAfter("t");
  EXPECT_EQ(upper->wordHash, lower->wordHash);
  EXPECT_NE(contextHash(*upper), contextHash(*lower));
  feed(*upper, "h");
  feed(*lower, "h");
  EXPECT_EQ(contextHash(*upper), contextHash(*lower));
  EXPECT_EQ(slotOf(*upper, upper->cp[0]), slotOf(*lower, lower->cp[0]));
  EXPECT_EQ(upper->cp[0]->checksum, lower->cp[0]->checksum);
}

TEST_F(WordModelTest, EveryNonLetterEndsAWord) {
  const uint32_t ab = modelAfter("ab")->wordHash;
  // Neighbours of the letter ranges, digits, punctuation, and the bytes 128 to 255 (including
  // the letters' codes plus 128).
  for (int c : std::initializer_list<int>{'0', '9', '\'', '-', ' ', '@', '[', '`', '{', 0, 127, 128,
                                          'A' + 128, 'a' + 128, 0xE9, 0xFF}) {
    SCOPED_TRACE(c);
    auto m = modelAfter(std::string("ab") + static_cast<char>(c));
    EXPECT_EQ(m->wordHash, 0u);
    EXPECT_EQ(m->wordLen, 0);
    EXPECT_EQ(m->prevWordHash, ab);
    EXPECT_EQ(m->prevWordLen, 2);
    EXPECT_EQ(m->c1, c);
  }
  for (char c : {'A', 'Z', 'a', 'z'}) {
    auto m = modelAfter(std::string("ab") + c);
    EXPECT_EQ(m->wordLen, 3) << c;
    EXPECT_EQ(m->prevWordHash, 0u) << c;
  }
}

TEST_F(WordModelTest, AccentedLetterSplitsAWord) {
  auto m = modelAfter("caf\xE9s");
  EXPECT_EQ(m->prevWordHash, modelAfter("caf")->wordHash);
  EXPECT_EQ(m->prevWordLen, 3);
  EXPECT_EQ(m->wordHash, modelAfter("s")->wordHash);
  EXPECT_EQ(m->wordLen, 1);
}

TEST_F(WordModelTest, ApostropheMakesTwoWords) {
  const uint32_t don = modelAfter("don")->wordHash, t = modelAfter("t")->wordHash;
  auto m = modelAfter("don'");
  EXPECT_EQ(m->prevWordHash, don);
  EXPECT_EQ(m->prevWordLen, 3);
  feed(*m, "t");
  EXPECT_EQ(m->wordHash, t);
  EXPECT_EQ(m->wordLen, 1);
  EXPECT_EQ(m->prevWordHash, don);
  feed(*m, " ");
  EXPECT_EQ(m->prevWordHash, t);
  EXPECT_EQ(m->prevWordLen, 1);
}

TEST_F(WordModelTest, NonLettersBetweenWordsKeepThePreviousWord) {
  auto m = modelAfter("ab");
  const uint32_t ab = m->wordHash;
  for (char c : std::string(" , .;\n\t 42 ")) {
    feed(*m, std::string(1, c));
    EXPECT_EQ(m->prevWordHash, ab);
    EXPECT_EQ(m->prevWordLen, 2);
    EXPECT_EQ(m->wordHash, 0u);
    EXPECT_EQ(weights(*m), std::make_pair(1, 16));  // w2 = (2 + 2)^2 through the gap
  }
}

TEST_F(WordModelTest, LengthCapAndWeights) {
  const std::string word = "abcdefghijklmnopqrst";  // 20 letters
  auto m = newModel();
  for (std::size_t k = 0; k < word.size(); ++k) {
    feed(*m, word.substr(k, 1));
    const int len = k + 1 < 8 ? static_cast<int>(k + 1) : 8;
    EXPECT_EQ(m->wordLen, len);
    EXPECT_EQ(m->wordHash % 16, 0u);
  }
  feed(*m, " ");
  EXPECT_EQ(m->prevWordLen, 8);
  EXPECT_EQ(weights(*m), std::make_pair(1, 100));
  feed(*m, "xyz");
  EXPECT_EQ(weights(*m), std::make_pair(16, 169));  // (3 + 1)^2, (3 + 8 + 2)^2
  feed(*m, "xyzxyzxyzxyzxyzxyzx");                  // 22 letters in all
  EXPECT_EQ(weights(*m), std::make_pair(81, 324));
}

TEST_F(WordModelTest, WordHashKeepsOnlyTheLastLetters) {
  // Each letter is multiplied by 16 more than the next, so a 32-bit hash holds the last seven
  // letters, the seventh from last through the low four bits of its code + 1 alone.
  EXPECT_EQ(modelAfter("wordsabcdefg")->wordHash, modelAfter("xyzabcdefg")->wordHash);
  EXPECT_EQ(modelAfter("aqwerty")->wordHash, modelAfter("qqwerty")->wordHash);  // 98, 114
  EXPECT_NE(modelAfter("aqwerty")->wordHash, modelAfter("bqwerty")->wordHash);
}

// As for the orders (see NonstationaryPPMTest.LookupsNearTheTableEndAreTheExactSums): where a
// context's run of 59 indexes reaches past the table's end, the lookups are the exact sums, with
// the index wrapped and the carry in the checksum. Each case places the word context
// and the word-pair context (or, with no previous word, the one context) and codes every byte
// value from there, in lockstep with a plain table given the exact sums.
TEST_F(WordModelTest, LookupsNearTheTableEndAreTheExactSums) {
  // The word hash that gives a context hash: the word multiplier is odd, so it has an inverse.
  uint32_t inverse = WordModel::kWordMultiplier;
  for (int k = 0; k < 5; ++k) inverse *= 2u - WordModel::kWordMultiplier * inverse;
  ASSERT_EQ(inverse * WordModel::kWordMultiplier, 1u);
  struct Case {
    uint32_t context, pair;
    bool onePrevious;  // a previous word (else the pair hash is the context's)
  };
  const Case cases[] = {
      {0x11000000u | (kIndexMask - 58), 0x22000000u | (kIndexMask - 57), true},  // fits, crosses
      {0x33000000u | (kIndexMask - 57), 0x44001234u, true},                      // crosses, fits
      {0xFFFFFFF0u, 0xFF3FFFFFu, true},  // both cross, into the top byte
      {0x55FFFFE0u, 0, false},           // one context, crossing at once
      {0x66000000u | (kIndexMask - 58), 0, false},
  };
  for (const Case& c : cases) {
    Random source;
    auto model = std::make_unique<WordModel>(source);
    auto ref = std::make_unique<Hashtable<Counter, 22, 3>>();
    uint32_t refSlot[2] = {};
    auto check = [&](int byte, int bit) {
      const uint32_t h =
          model->context + model->c0mod59() + (static_cast<uint32_t>(model->c0) << 24);
      Counter* r0 = &ref->get(h);
      Counter* r1 = model->prevWordHash == 0 ? r0 : &ref->get(model->prevWordHash + h);
      refSlot[0] = static_cast<uint32_t>(r0 - &ref->slot(0));
      refSlot[1] = static_cast<uint32_t>(r1 - &ref->slot(0));
      for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(slotOf(*model, model->cp[i]), static_cast<std::ptrdiff_t>(refSlot[i]))
            << "byte " << byte << " bit " << bit << " context " << i;
        ASSERT_EQ(model->cp[i]->checksum, ref->slot(refSlot[i]).checksum) << "context " << i;
      }
    };
    for (int byte = 0; byte < 256 && !HasFatalFailure(); ++byte) {
      model->c1 = 'e';
      model->wordHash =
          (c.context - static_cast<uint32_t>('e') * WordModel::kByteMultiplier) * inverse;
      model->prevWordHash = c.onePrevious ? c.pair - c.context : 0;
      model->startByte();
      ASSERT_EQ(model->context, c.context);
      model->select();
      check(byte, 7);
      for (int k = 7; k >= 0 && !HasFatalFailure(); --k) {
        // update, in its parts, with the Counters' moves copied to the plain table.
        const int y = (byte >> k) & 1;
        updateCounters(model->cp, 2, y, source);
        for (uint32_t slot : refSlot) ref->slot(slot).state = model->ht.slot(slot).state;
        model->advance(y);
        model->select();
        if (k > 0) check(byte, k - 1);
      }
    }
  }
}

TEST_F(WordModelTest, PredictIsRepeatable) {
  auto m = modelAfter("the cat and the hat and the ca");
  test::expectPredictRepeatable(*m);
}

}  // namespace
}  // namespace vorn
