// The Predictor: the conversion of the summed evidence into a probability, and the rule that
// reading the models changes nothing.
#include "coder/predictor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_util.h"

namespace vorn {
namespace {

// The conversion in its defining form: 65535 * n1 / (n0 + n1) in floating point, truncated.
int floatingProbability(int n0, int n1) {
  return 65535 - static_cast<int>(65535.0 * n1 / (n0 + n1));
}

TEST(PredictorProbability, Examples) {
  struct Case {
    int n0, n1, p;
  };
  const Case cases[] = {
      {1, 1, 32768},   {7, 7, 32768},       {3000001, 3000001, 32768},
      {1, 3000001, 1}, {3000001, 1, 65535}, {1, 2, 21845},
      {2, 1, 43690},   {3, 1, 49152},       {100, 300, 16384},
      {1, 32767, 2},   {1, 65535, 1},       {65536, 1, 65535},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Predictor::probability(c.n0, c.n1), c.p) << c.n0 << " " << c.n1;
}

TEST(PredictorProbability, AgreesWithFloatingPointForm) {
  for (int n0 = 1; n0 <= 400; ++n0)
    for (int n1 = 1; n1 <= 400; ++n1)
      ASSERT_EQ(Predictor::probability(n0, n1), floatingProbability(n0, n1)) << n0 << " " << n1;
  // Counts up to the largest the models can add (below 3.4 million each), spread over every
  // magnitude, and the pairs whose quotient is an exact integer or just beside one.
  uint32_t s = 2024;
  auto next = [&s] {
    s = s * 1664525u + 1013904223u;
    return s;
  };
  for (int i = 0; i < 1000000; ++i) {
    const int n0 = 1 + static_cast<int>((next() >> (next() % 24)) % 3400000);
    const int n1 = 1 + static_cast<int>((next() >> (next() % 24)) % 3400000);
    ASSERT_EQ(Predictor::probability(n0, n1), floatingProbability(n0, n1)) << n0 << " " << n1;
  }
  for (int sum : {65535, 131070, 3276750, 3400000 - 3400000 % 65535}) {
    for (int n1 = 1; n1 < sum; n1 += 1 + n1 / 50) {
      for (int delta : {-1, 0, 1}) {
        const int m1 = n1 + delta, m0 = sum - m1;
        if (m1 < 1 || m0 < 1) continue;
        ASSERT_EQ(Predictor::probability(m0, m1), floatingProbability(m0, m1)) << m0 << " " << m1;
      }
    }
  }
}

// The bits of a short mixed input: text with repeats, fixed-length records and noise, so that
// every model has evidence to give.
test::Bytes mixedInput() {
  test::Bytes b;
  const std::string text = "the cat sat on the mat and the dog sat on the log; ";
  for (int k = 0; k < 20; ++k) b.insert(b.end(), text.begin(), text.end());
  for (int k = 0; k < 200; ++k) {
    const uint8_t record[] = {0xAA, static_cast<uint8_t>(k), 0, 7, static_cast<uint8_t>(k * 3)};
    b.insert(b.end(), std::begin(record), std::end(record));
  }
  const test::Bytes noise = test::randomBytes(500, 8);
  b.insert(b.end(), noise.begin(), noise.end());
  b.insert(b.end(), b.begin(), b.begin() + 700);  // a long repeat for the match model
  return b;
}

// Each model's evidence is read twice per bit (for the probability and for the refinement row);
// every reading must see the same state, and the combined reading must agree with the separate
// ones.
TEST(Predictor, ReadingChangesNothing) {
  auto predictor = std::make_unique<Predictor>();
  EXPECT_EQ(predictor->p(), 32768);           // no evidence yet
  EXPECT_EQ(predictor->refinementRow(), 21);  // c0 = 1, both classes 1
  int bitsWithMatch = 0, bitsWithCycle = 0;
  for (uint8_t byte : mixedInput()) {
    for (int i = 7; i >= 0; --i) {
      const int p = predictor->p();
      const int row = predictor->refinementRow();
      const Predictor::Prediction both = predictor->predict();
      ASSERT_EQ(predictor->p(), p);
      ASSERT_EQ(predictor->refinementRow(), row);
      ASSERT_EQ(both.p, p);
      ASSERT_EQ(both.row, row);
      ASSERT_GE(p, 1);
      ASSERT_LE(p, 65535);
      ASSERT_GE(row, 16);
      ASSERT_LT(row, 4096);
      ASSERT_EQ(row >> 4, predictor->ppm.c0);
      bitsWithMatch += ((row >> 2) & 3) != 1;
      bitsWithCycle += (row & 3) != 1;
      predictor->update((byte >> i) & 1);
    }
  }
  // The input did drive the second opinions away from "no evidence".
  EXPECT_GT(bitsWithMatch, 1000);
  EXPECT_GT(bitsWithCycle, 1000);
}

// The row takes the match evidence's class by its shape; every weight the match model can give
// (3 * len^2 for len 1..1000, on either side) and none at all have the class of its definition.
TEST(Predictor, MatchClassOfEveryMatchWeight) {
  EXPECT_EQ(Predictor::matchClassOf(0), refineClass(1, 1));
  for (uint32_t len = 1; len <= MatchModel::kMaxLen; ++len) {
    const uint32_t w = 3 * len * len;
    ASSERT_EQ(Predictor::matchClassOf(makeEvidence(w, 0)), refineClass(1 + w, 1)) << len;
    ASSERT_EQ(Predictor::matchClassOf(makeEvidence(0, w)), refineClass(1, 1 + w)) << len;
  }
}

// Whether every byte of n elements from `data` is zero.
template <class T>
bool allZero(const T* data, std::size_t n) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  return std::all_of(bytes, bytes + n * sizeof(T), [](unsigned char b) { return b == 0; });
}

// Every table of every model as a new Predictor has it: all zero bytes.
::testing::AssertionResult tablesEmpty(const Predictor& p) {
  const std::pair<const char*, bool> tables[] = {
      {"ppm.t0", allZero(p.ppm.t0.data(), p.ppm.t0.size())},
      {"ppm.t1", allZero(p.ppm.t1.data(), p.ppm.t1.size())},
      {"ppm.ht", allZero(&p.ppm.ht.slot(0), p.ppm.ht.kSlots)},
      {"match.buf", allZero(p.match.buf.data(), p.match.buf.size())},
      {"match.posTable", allZero(p.match.posTable.data(), p.match.posTable.size())},
      {"word.ht", allZero(&p.word.ht.slot(0), p.word.ht.kSlots)},
      {"cyclic.e", allZero(p.cyclic.e.data(), p.cyclic.e.size())},
      {"cyclic.ht", allZero(&p.cyclic.ht.slot(0), p.cyclic.ht.kSlots)},
      {"cyclic.columnCounters",
       allZero(p.cyclic.columnCounters.data(), p.cyclic.columnCounters.size())},
  };
  for (const auto& [name, empty] : tables)
    if (!empty) return ::testing::AssertionFailure() << name << " holds a non-zero byte";
  return ::testing::AssertionSuccess();
}

// What coding `input` from the Predictor's state shows, bit by bit: the probability and the
// refinement row.
std::vector<std::pair<int, int>> trace(Predictor& p, const test::Bytes& input) {
  std::vector<std::pair<int, int>> seen;
  for (uint8_t byte : input) {
    for (int i = 7; i >= 0; --i) {
      const Predictor::Prediction prediction = p.predict();
      seen.emplace_back(prediction.p, prediction.row);
      p.update((byte >> i) & 1);
    }
    p.byteDone();
  }
  return seen;
}

// A reset Predictor is a new one of its variant: every table empty again, its random source where
// a new one's starts, and the same predictions for every bit after. The run before it ends in the
// middle of a byte; the count beyond the history makes every model clear its tables whole instead
// of finding the slots used.
TEST(PredictorReset, GivesTheStateOfANewPredictor) {
  test::Bytes later = test::randomBytes(300, 31);
  const std::string text = "the cat sat on the mat and the dog sat on the log; ";
  for (int k = 0; k < 30; ++k) later.insert(later.end(), text.begin(), text.end());
  const test::Bytes earlier = mixedInput();
  for (const Variant variant : {Variant::kPlain, Variant::kLong}) {
    auto fresh = std::make_unique<Predictor>(variant);
    ASSERT_TRUE(tablesEmpty(*fresh));
    const std::vector<std::pair<int, int>> expected = trace(*fresh, later);
    for (const uint64_t beyond : {uint64_t{0}, uint64_t{8} * MatchModel::kLongBufSize}) {
      SCOPED_TRACE(testing::Message() << "variant " << static_cast<int>(variant) << ", count "
                                      << beyond << " beyond the bits coded");
      auto used = std::make_unique<Predictor>(variant);
      trace(*used, earlier);
      for (int y : {1, 0, 1}) used->update(y);
      used->reset(8 * earlier.size() + 3 + beyond);
      EXPECT_TRUE(tablesEmpty(*used));
      EXPECT_EQ(Random(used->random).next(), Random().next());
      EXPECT_FALSE(used->ppm.ht.replacingOften() || used->word.ht.replacingOften());
      EXPECT_EQ(trace(*used, later), expected);
    }
  }
}

}  // namespace
}  // namespace vorn
