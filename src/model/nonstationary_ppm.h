// NonstationaryPPM: order-0 to order-8 byte contexts.
//
// For every bit nine Counters are consulted, one per order i, where the context of order i is the
// last i whole bytes plus the bits of the current byte seen so far (c0). Their counts are added to
// the evidence with the weight (i + 1)^2, so longer contexts speak louder. Orders 0 and 1 index
// small direct tables; orders 2 to 8 share one Hashtable<Counter,24,3>.
//
// Format details that can never change:
// - hash[i+1] = (hash[i] + c0) * 987660757 at each byte end, computed from order 7 down to 0 so
// each
//   order extends the previous byte's hash of one order less.
// - The lookup hash is hash[i] + c0mod53 + c0 * 2^24: the slot index moves with c0 modulo 53, so
// all
//   partial-byte contexts of one byte context fall within 53 consecutive slots (a few cache lines),
//   while the full c0 reaches the checksum byte only.
// - The lookups run from order 2 up to 8; a slot just claimed by a lower order still reads as
// empty,
//   so a higher order may take it over and both pointers then share it.
#pragma once

#include <cstdint>

#include "model/allocate.h"
#include "model/counter.h"
#include "model/hashtable.h"
#include "model/model.h"

namespace vorn {

class NonstationaryPPM final : public Model {
 public:
  static constexpr int kOrders = 9;
  static constexpr uint32_t kHashMultiplier = 987660757u;
  // The slots one order's lookups of a byte can touch: c0mod53 (0..52) plus the probe window.
  static constexpr uint32_t kByteWindow = 53 + 2;

  // `source` is what update's Counters draw from: the Predictor gives its own.
  explicit NonstationaryPPM(Random& source) : t0(256), t1(65536), random(source) {
    for (auto& p : cp) p = &t0[0];
    startByte();
  }

  void predict(int& n0, int& n1) const override {
    const Evidence e = evidence();
    n0 += evidence0(e);
    n1 += evidence1(e);
  }

  // The sum over the orders of (i + 1)^2 * (n0, n1), at most 285 * 512 in each half.
  Evidence evidence() const {
    Evidence e = 0;
    for (int i = 0; i < kOrders; ++i) e += orderWeight(i) * cp[i]->counts();
    return e;
  }
  // The weight of order i's counts in the evidence.
  static constexpr Evidence orderWeight(int i) { return static_cast<Evidence>((i + 1) * (i + 1)); }

  void update(int y) override {
    updateCounters(cp, kOrders, y, random);
    advance(y);
    select();
  }

  // The parts of update, which the Predictor calls apart: the Counters of all models are moved in
  // one pass (in the same order of draws), the byte state advances, and the lookups for the next
  // bit come last so that the cache misses of every model's lookups for a new byte overlap (see
  // prefetchNextByte). None of the parts reads what another model's parts write, so this codes
  // exactly what update called model by model does.
  void advance(int y) {
    c0 = 2 * c0 + y;
    if (c0 >= 256) {
      for (int i = kOrders - 2; i >= 0; --i)
        hash[i + 1] = extend(hash[i], static_cast<uint32_t>(c0));
      c1 = c0 - 256;
      c0 = 1;
      startByte();
    }
  }

  // What stays the same through a byte: order 1's row of t1, for the last byte c1. Call again
  // after changing c1 by hand.
  void startByte() { byteRow = &t1[static_cast<uint32_t>(c1) * 256]; }

  void select() {
    cp[0] = &t0[c0];
    cp[1] = byteRow + c0;
    // The table's form of lookup (see Hashtable::get) is chosen once for the seven lookups.
    if (ht.replacingOften())
      selectHashed<true>();
    else
      selectHashed<false>();
  }

  template <bool kBranchFree>
  void selectHashed() {
    const uint32_t partial = c0mod53() + (static_cast<uint32_t>(c0) << 24);
    for (int i = 2; i < kOrders; ++i) cp[i] = &ht.template get<kBranchFree>(hash[i] + partial);
  }

  // The hash of order i + 1 after a byte, from order i's before it; c is 256 + the byte.
  static uint32_t extend(uint32_t hash, uint32_t c) { return (hash + c) * kHashMultiplier; }

  // At the start of a byte (c0 = 1): every lookup of the coming byte for order i falls within the
  // slots hash[i] + 0 .. hash[i] + 52 + 2 (c0mod53 plus the probe window), at most three cache
  // lines. Asking for all of them at once lets the misses of the seven orders (and of the word
  // model's contexts) overlap instead of being paid one after another, lookup by lookup. A
  // prefetch reads nothing and changes no data.
  [[gnu::always_inline]] void prefetchNextByte() const {
    for (int i = 2; i < kOrders; ++i) ht.prefetchWindow<kByteWindow>(hash[i]);
  }

  // A bit before the byte ends (c0 >= 128) the next byte is one of two, and so are the hashes of
  // the orders. The first bit of the next byte looks up slot hash + 1 (c0mod53 = 1): asking for
  // that line of both candidates a bit ahead lets the first lookups of the byte hit, while
  // prefetchNextByte then fetches the rest of the windows.
  // The candidate ending in a 1 extends by one more than the one ending in a 0, so its hash is
  // the other's plus the multiplier: one multiply per order instead of two.
  [[gnu::always_inline]] void prefetchFirstLookups() const {
    const uint32_t c = 2 * static_cast<uint32_t>(c0);  // 256 + the byte ending in a 0
    for (int i = 1; i < kOrders - 1; ++i) {
      const uint32_t first = extend(hash[i], c) + 1;
      __builtin_prefetch(ht.slotAddress(first));
      __builtin_prefetch(ht.slotAddress(first + kHashMultiplier));
    }
  }

  // At the start of a byte known in advance (c = 256 + that byte): the windows of the byte after
  // it, as prefetchNextByte asks for them at that byte's start (see Predictor::prefetchByteAfter).
  [[gnu::always_inline]] void prefetchByteAfter(uint32_t c) const {
    for (int i = 1; i < kOrders - 1; ++i) ht.prefetchWindow<kByteWindow>(extend(hash[i], c));
  }

  // Back to the state of a new model, the tables' memory kept. `coded` holds the n bytes coded
  // since construction or the last reset, in order, or is null when they are not all known. The
  // lookups of byte context k (after k bytes, and so of any bit of byte k) fall within the 53
  // offsets from hash[i] that the partial byte adds, so emptying those runs for contexts 0..n
  // undoes every slot written; the small direct tables are cleared whole. Where the runs would
  // cover more than the table, or the bytes are unknown, the table is cleared whole.
  void reset(const uint8_t* coded, uint64_t n) {
    if (coded != nullptr && n < ht.kSlots / (kByteWindow * (kOrders - 2))) {
      uint32_t h[kOrders] = {};
      for (uint64_t k = 0;; ++k) {
        for (int i = 2; i < kOrders; ++i) ht.clearWindows(h[i], 53);
        if (k == n) break;
        const uint32_t c = 256 + uint32_t{coded[k]};
        for (int i = kOrders - 2; i >= 0; --i) h[i + 1] = extend(h[i], c);
      }
      ht.restartReview();
    } else {
      ht.clear();
    }
    t0.clear();
    t1.clear();
    c1 = 0;
    for (auto& p : cp) p = &t0[0];
    for (auto& h : hash) h = 0;
    c0 = 1;
    startByte();
  }

  // The slot offset of the partial byte: c0 modulo 53.
  uint32_t c0mod53() const { return kPartialByteSlot<53>[static_cast<uint32_t>(c0)]; }

  int c1 = 0;
  ZeroedArray<Counter> t0;
  ZeroedArray<Counter> t1;
  Hashtable<Counter, 24, 3> ht;
  Counter* cp[kOrders];
  uint32_t hash[kOrders] = {};
  int c0 = 1;
  Counter* byteRow;  // &t1[c1 * 256], set by startByte
  // The source of update's draws. The Predictor's step, which moves every model's Counters in one
  // pass, draws from its own source directly: the same one.
  Random& random;
};

}  // namespace vorn
