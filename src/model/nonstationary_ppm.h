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

  NonstationaryPPM() : t0(256), t1(65536) {
    for (auto& p : cp) p = &t0[0];
  }

  void predict(int& n0, int& n1) const override {
    for (int i = 0; i < kOrders; ++i) {
      const int w = (i + 1) * (i + 1);
      n0 += w * cp[i]->n0();
      n1 += w * cp[i]->n1();
    }
  }

  void update(int y) override {
    for (int i = 0; i < kOrders; ++i) cp[i]->update(y);
    c0mod53 = 2 * c0mod53 + y;
    if (c0mod53 >= 53) c0mod53 -= 53;
    c0 = 2 * c0 + y;
    if (c0 >= 256) {
      for (int i = kOrders - 2; i >= 0; --i)
        hash[i + 1] = (hash[i] + static_cast<uint32_t>(c0)) * kHashMultiplier;
      c1 = c0 - 256;
      c0 = 1;
      c0mod53 = 1;
    }
    cp[0] = &t0[c0];
    cp[1] = &t1[c1 * 256 + c0];
    const uint32_t partial = static_cast<uint32_t>(c0mod53) + (static_cast<uint32_t>(c0) << 24);
    for (int i = 2; i < kOrders; ++i) cp[i] = &ht.get(hash[i] + partial);
  }

  int c1 = 0;
  int c0mod53 = 1;
  ZeroedArray<Counter> t0;
  ZeroedArray<Counter> t1;
  Hashtable<Counter, 24, 3> ht;
  Counter* cp[kOrders];
  uint32_t hash[kOrders] = {};
  int c0 = 1;
};

}  // namespace vorn
