// Counter: a nonstationary pair of bit counts in one byte of state.
//
// A Counter stands for (n0, n1), the zeros and ones seen in one context. Each observed bit raises
// its own count and cuts the opposite one to about half (counts up to 2 are kept), so recent bits
// weigh more. Counts of 10 and more live on a sparse scale up to 512 and grow only with the
// probability 1/gap, decided by one draw from the run's random source. All 244 reachable pairs,
// their successors and their growth thresholds form the constant stateTable, computed below at
// compile time from its rule; a Counter holds only its row number.
//
// The table, the numbering of its states and the draw rule are part of the coded format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "model/arch.h"
#include "model/random.h"

namespace vorn {

// The byte a Hashtable uses to tell contexts that share a slot index apart.
struct HashElement {
  uint8_t checksum;
};

struct StateRow {
  uint16_t n0;
  uint16_t n1;
  uint8_t next0;     // after a 0 bit when the zero count does not grow
  uint8_t next0Inc;  // after a 0 bit when the zero count grows
  uint8_t next1;
  uint8_t next1Inc;
  uint32_t threshold0;  // a 0 bit grows the zero count when a draw is below this
  uint32_t threshold1;
};

namespace state_rule {

inline constexpr int kScaleSize = 24;
inline constexpr int kScale[kScaleSize] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,   10,  12,
                                           14, 16, 20, 24, 28, 32, 48, 64, 96, 128, 256, 512};
inline constexpr int kStates = 244;
inline constexpr int kSmallStates = 94;  // pairs with both counts at most 9: they never draw

constexpr int grow(int n) {
  for (int v : kScale)
    if (v > n) return v;
  return 512;
}

constexpr int decay(int n) {
  if (n <= 2) return n;
  const int m = n / 2 + 1;
  int best = 0;
  for (int v : kScale)
    if (v <= m) best = v;
  return best;
}

constexpr uint32_t threshold(int n) {
  if (n >= 512) return 0;
  return static_cast<uint32_t>((uint64_t{1} << 32) / static_cast<uint64_t>(grow(n) - n) - 1);
}

constexpr int scaleIndex(int n) {
  for (int i = 0; i < kScaleSize; ++i)
    if (kScale[i] == n) return i;
  return -1;
}

// Collects the pairs reachable from (0, 0), numbers them (both counts at most 9 first; then by
// total count, then by n0) and fills in each row's successors.
constexpr std::array<StateRow, kStates> build() {
  struct Pair {
    int n0, n1;
  };
  bool seen[kScaleSize][kScaleSize] = {};
  Pair pairs[kScaleSize * kScaleSize] = {};
  int count = 0;
  pairs[count++] = {0, 0};
  seen[0][0] = true;
  for (int k = 0; k < count; ++k) {
    const Pair p = pairs[k];
    const Pair moves[2] = {{grow(p.n0), decay(p.n1)}, {decay(p.n0), grow(p.n1)}};
    for (const Pair& q : moves) {
      bool& s = seen[scaleIndex(q.n0)][scaleIndex(q.n1)];
      if (!s) {
        s = true;
        pairs[count++] = q;
      }
    }
  }
  auto before = [](const Pair& a, const Pair& b) {
    const bool aSmall = a.n0 <= 9 && a.n1 <= 9, bSmall = b.n0 <= 9 && b.n1 <= 9;
    if (aSmall != bSmall) return aSmall;
    if (a.n0 + a.n1 != b.n0 + b.n1) return a.n0 + a.n1 < b.n0 + b.n1;
    return a.n0 < b.n0;
  };
  for (int i = 1; i < count; ++i)  // insertion sort: constexpr-friendly and small
    for (int j = i; j > 0 && before(pairs[j], pairs[j - 1]); --j) {
      const Pair t = pairs[j];
      pairs[j] = pairs[j - 1];
      pairs[j - 1] = t;
    }
  int number[kScaleSize][kScaleSize] = {};
  for (int i = 0; i < count; ++i) number[scaleIndex(pairs[i].n0)][scaleIndex(pairs[i].n1)] = i;
  auto num = [&](int n0, int n1) {
    return static_cast<uint8_t>(number[scaleIndex(n0)][scaleIndex(n1)]);
  };
  std::array<StateRow, kStates> rows{};
  for (int i = 0; i < count && i < kStates; ++i) {
    const int n0 = pairs[i].n0, n1 = pairs[i].n1;
    rows[i] = StateRow{static_cast<uint16_t>(n0),
                       static_cast<uint16_t>(n1),
                       num(n0, decay(n1)),
                       num(grow(n0), decay(n1)),
                       num(decay(n0), n1),
                       num(decay(n0), grow(n1)),
                       threshold(n0),
                       threshold(n1)};
  }
  // A count of states other than 244 would leave rows empty; the static_asserts below catch it.
  if (count != kStates) rows[0].n0 = 0xFFFF;
  return rows;
}

}  // namespace state_rule

inline constexpr std::array<StateRow, state_rule::kStates> stateTable = state_rule::build();

static_assert(stateTable[0].n0 == 0 && stateTable[0].next0Inc == 2 && stateTable[0].next1Inc == 1);
static_assert(stateTable[93].n0 == 9 && stateTable[93].n1 == 8 && stateTable[93].next0 == 87);
static_assert(stateTable[94].n1 == 10 && stateTable[94].threshold1 == 2147483647u);
static_assert(stateTable[243].n0 == 512 && stateTable[243].n1 == 2 && stateTable[243].next1 == 235);

// Evidence: a pair of counts packed in one 64-bit word, n0 in the low half and n1 in the high half.
// Models add weight * (n0, n1) for each Counter they consult; with counts of at most 512 and
// weights of at most 324, every product fits 18 bits, and every sum the Predictor forms stays far
// below 2^32, so the halves never carry into each other and one multiply-add does the work of two.
using Evidence = uint64_t;

constexpr Evidence makeEvidence(uint32_t n0, uint32_t n1) { return n0 | (uint64_t{n1} << 32); }
constexpr int evidence0(Evidence e) { return static_cast<int>(static_cast<uint32_t>(e)); }
constexpr int evidence1(Evidence e) { return static_cast<int>(e >> 32); }

inline constexpr std::array<Evidence, state_rule::kStates> stateEvidence = [] {
  std::array<Evidence, state_rule::kStates> e{};
  for (int i = 0; i < state_rule::kStates; ++i)
    e[i] = makeEvidence(stateTable[i].n0, stateTable[i].n1);
  return e;
}();

// The rows of stateTable rearranged for the update, one pair of tables per bit value: the growth
// threshold of each state, and its two successors side by side, without and with growth of the
// bit's count, so that the successor is entry 2 * state + (whether the count grows), which one
// add-with-carry of the comparison's outcome forms. For the states below 94, which never draw and
// always grow, both successors are the growing one, so the draw's outcome cannot matter and one
// rule serves every state. Both tables of a bit value lie together, so that one base serves them.
struct StepTables {
  uint32_t threshold[256];
  uint8_t next[512];
  uint8_t draws[256];    // 1 for the states numbered 94 and above
  uint8_t padding[256];  // to 2 KiB, so that the bit selects its tables by a shift
};
static_assert(sizeof(StepTables) == 2048);

inline constexpr std::array<StepTables, 2> stepTables = [] {
  std::array<StepTables, 2> t{};
  for (int i = 0; i < state_rule::kStates; ++i) {
    const StateRow& r = stateTable[i];
    const bool high = i >= state_rule::kSmallStates;
    t[0].threshold[i] = r.threshold0;
    t[0].next[2 * i] = high ? r.next0 : r.next0Inc;
    t[0].next[2 * i + 1] = r.next0Inc;
    t[1].threshold[i] = r.threshold1;
    t[1].next[2 * i] = high ? r.next1 : r.next1Inc;
    t[1].next[2 * i + 1] = r.next1Inc;
    t[0].draws[i] = t[1].draws[i] = high ? 1 : 0;
  }
  return t;
}();

class Counter : public HashElement {
 public:
  // Trivial, so that tables of Counters can come from zeroed memory: all-zero bytes are an empty
  // Counter (checksum 0, state 0). Use Counter{} for a zeroed value.
  Counter() = default;
  explicit Counter(uint8_t chk) : HashElement{chk}, state(0) {}

  int n0() const { return stateTable[state].n0; }
  int n1() const { return stateTable[state].n1; }
  int priority() const { return state; }
  // (n0, n1) packed as Evidence.
  Evidence counts() const { return stateEvidence[state]; }

  // Moves to the successor for bit y, drawing from `source`. States below 94 have both counts at
  // most 9, which grow on every bit, so they skip the draw; every update from state 94 on draws
  // exactly one word, even where the outcome cannot depend on it, because the draw count is part
  // of the coded format.
  void update(int y, Random& source) {
    Random::Batch draws(source);
    update(y, draws);
  }

  // The same within a batch of draws (see updateCounters). Written without branches: whether a
  // state draws and how a draw falls are unpredictable, so branches would be mispredicted often.
  void update(int y, Random::Batch& draws) { update(stepTables[y], draws); }

  // The same with the bit's tables chosen by the caller, once for all the Counters of one bit.
  [[gnu::always_inline]] void update(const StepTables& t, Random::Batch& draws) {
#if VORN_X86_64
    // Nine instructions with the Counter's address: GCC forms the successor's index 2 * state +
    // (draw < threshold) with a set, a zero extension and an add where one add-with-carry of the
    // comparison does, and keeps a copy of the state besides; this is 13 Counters on every bit.
    uint64_t s, threshold, taken;
    const uint32_t* next = draws.position();
    asm("movzbl %[state], %k[s]\n\t"
        "movl (%[t],%[s],4), %k[threshold]\n\t"
        "movzbl %c[drawsAt](%[t],%[s]), %k[taken]\n\t"
        "cmpl %k[threshold], (%[next])\n\t"  // carry: the draw is below the threshold
        "adcq %[s], %[s]\n\t"
        "leaq (%[next],%[taken],4), %[next]\n\t"
        "movzbl %c[nextAt](%[t],%[s]), %k[s]\n\t"
        "movb %b[s], %[state]"
        : [s] "=&r"(s), [threshold] "=&r"(threshold), [taken] "=&r"(taken), [next] "+r"(next),
          [state] "+m"(state)
        : [t] "r"(&t), [drawsAt] "i"(offsetof(StepTables, draws)),
          [nextAt] "i"(offsetof(StepTables, next)), "m"(*next)
        : "cc");
    draws.setPosition(next);
#else
    updatePortable(t, draws);
#endif
  }
  // The same in plain C++: the update elsewhere, and the reference the tests hold the other to.
  void updatePortable(const StepTables& t, Random::Batch& draws) {
    const uint32_t s = state;
    const bool grows = draws.peek() < t.threshold[s];
    draws.advance(t.draws[s]);
    state = t.next[2 * s + grows];
  }

  // The same with the draw taken from `draw` (a callable returning uint32_t), so that tests can
  // choose the drawn value.
  template <class Draw>
  void update(int y, Draw&& draw) {
    const StepTables& t = stepTables[y];
    const uint32_t s = state;
    state = s >= state_rule::kSmallStates ? t.next[2 * s + (draw() < t.threshold[s])]
                                          : t.next[2 * s + 1];
  }

  uint8_t state;
};

static_assert(sizeof(Counter) == 2, "a Counter is exactly its checksum and state bytes");

// Updates the Counters in the order given, drawing from `source` as each would alone. A Counter
// listed twice moves twice. One batch serves them all, so the draws do not wait on each other
// through memory. REQUIRES: n <= Random::kLookahead, the most draws of one batch.
inline void updateCounters(Counter* const* counters, int n, int y, Random& source) {
  Random::Batch draws(source);
  const StepTables& t = stepTables[y];
  for (int i = 0; i < n; ++i) counters[i]->update(t, draws);
}

}  // namespace vorn
