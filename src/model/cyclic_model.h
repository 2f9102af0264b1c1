// CyclicModel: records of a fixed length in bits.
//
// For every 8-bit pattern (the last 8 bits, read at every bit position) the model measures the
// distance in bits between its successive occurrences. When a pattern recurs at one distance more
// than three times in a row, that distance (above 8 bits) becomes the record length in force, the
// cycle, and each bit is predicted from its column within the record, with the last 8 bits
// (hashed, weight 16) and alone (direct, weight 4). A cycle lives for count * gap bits unless
// fresh recurrences renew or replace it.
//
// Format details that can never change: the thresholds (count > 3, gap > 8, count * gap above the
// lifetime left), the re-phasing column = time mod cycle with the sign of time, the context hash
// column * 3 + window * 876546821, and the order of the two Counter updates. All arithmetic on the
// fields is 32-bit two's complement and wraps, done here in unsigned types.
#pragma once

#include <cstdint>

#include "model/allocate.h"
#include "model/counter.h"
#include "model/hashtable.h"
#include "model/model.h"

namespace vorn {

class CyclicModel final : public Model {
 public:
  struct E {
    int32_t last;   // time when window last held this pattern
    int32_t count;  // recurrences in a row at the distance gap
    int32_t gap;    // distance between the two latest occurrences
  };
  static constexpr int kColumnCounters = 2048;
  static constexpr uint32_t kWindowMultiplier = 876546821u;

  // `source` is what update's Counters draw from: the Predictor gives its own.
  explicit CyclicModel(Random& source) : e(256), columnCounters(kColumnCounters), random(source) {
    cp[0] = &ht.get(0);
    cp[1] = &columnCounters[0];
  }

  // Back to the state of a new model, the tables' memory kept; they are small (67 KiB in all),
  // so they are cleared whole.
  void reset() {
    e.clear();
    time = 0;
    window = 1;
    column = 0;
    lifetime = 0;
    cycle = 0;
    ht.clear();
    lastHash = 0;
    columnCounters.clear();
    // The constructor's Counters: its lookup of hash 0 claims slot 0 of the empty table, which
    // holds checksum 0 already (see WordModel::reset), and column 0.
    cp[0] = &ht.slot(0);
    cp[1] = &columnCounters[0];
  }

  void predict(int& n0, int& n1) const override {
    const Evidence e = evidence();
    n0 += evidence0(e);
    n1 += evidence1(e);
  }

  // 16 times the (column, window) context's counts plus 4 times the column's, while a cycle is in
  // force.
  Evidence evidence() const {
    if (cycle == 0) return 0;
    return evidenceOf(cp[0]->counts(), cp[1]->counts());
  }
  // The same, while a cycle is in force, of the two contexts' counts wherever they are kept.
  static Evidence evidenceOf(Evidence context, Evidence column) {
    return 16 * context + 4 * column;
  }

  void update(int y) override {
    ageCycle();
    updateCounters(cp, 2, y, random);
    advance(y);
  }

  // Steps 1 and 2 of update: the column advances and the cycle ages. They touch no Counter, so
  // the Predictor may move every model's Counters in one pass after them.
  void ageCycle() {
    if (++column >= cycle) column = 0;
    if (lifetime > 0 && --lifetime == 0) cycle = 0;
  }

  // The rest of update after the Counters have learnt the bit: the window, the pattern records
  // and the selection of the next bit's Counters.
  void advance(int y) {
    const uint32_t h = advanceRecords(y);  // first: it may re-phase the column
    select(h, column);
  }

  // The part of advance that depends on the data alone: the window, the pattern records, the
  // cycle. Returns the hash of the next bit's (column, window) context.
  uint32_t advanceRecords(int y) {
    window = (2 * window + y) & 255;
    time = wrapAdd(time, 1);

    E& r = e[window];
    if (wrapAdd(r.last, r.gap) == time) {
      r.count = wrapAdd(r.count, 1);
      const int32_t span = wrapMul(r.count, r.gap);
      if (r.count > 3 && r.gap > 8 && span > lifetime) {
        lifetime = span;
        if (r.gap != cycle) {
          cycle = r.gap;
          column = time % cycle;
        }
      }
    } else {
      r.count = 1;
      r.gap = wrapSub(time, r.last);
    }
    r.last = time;
    return static_cast<uint32_t>(column) * 3u + static_cast<uint32_t>(window) * kWindowMultiplier;
  }

  // The part of advance that touches the Counters: the next bit's two, from the hash and the
  // column left by advanceRecords.
  void select(uint32_t h, int32_t col) {
    // The same hash as the last bit's (the column and the last 8 bits unchanged, as in a run of
    // equal bits) finds the same slot again: its checksum is the hash's, the slots before it were
    // passed over by the last lookup and nothing else writes this table, and the Counter's update
    // since then has left its state above 0. Taking the slot directly spares a load of the window
    // that would wait for the update's store.
    if (h != lastHash) {
      cp[0] = &ht.get(h);
      lastHash = h;
    }
    cp[1] = &columnCounters[static_cast<uint32_t>(col) & (kColumnCounters - 1)];
  }

  static int32_t wrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
  }
  static int32_t wrapSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
  }
  static int32_t wrapMul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
  }

  // The records and the cycle, which depend on the data alone; while packing runs on several
  // threads, another thread than the Counters' works on them (see Predictor::updateFed), so the
  // two groups sit on cache lines of their own.
  alignas(64) ZeroedArray<E> e;
  int32_t time = 0;
  int32_t window = 1;
  int32_t column = 0;
  int32_t lifetime = 0;
  int32_t cycle = 0;

  alignas(64) Hashtable<Counter, 15, 3> ht;
  uint32_t lastHash = 0;  // the hash of cp[0]'s lookup
  ZeroedArray<Counter> columnCounters;
  Counter* cp[2];
  Random& random;  // the source of update's draws (see NonstationaryPPM::random)
};

}  // namespace vorn
