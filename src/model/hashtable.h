// Hashtable<T,N,M>: a fixed table of 2^N + M elements addressed by 32-bit context hashes.
//
// The low N bits of a hash give the slot index and its top 8 bits the checksum stored in the
// element. A lookup probes the M slots from the index onward: the first empty slot is claimed,
// a slot with the same checksum is returned as it is, and when neither is found the slot of lowest
// priority (the first of equals) is reset and returned. The M extra slots at the end let the window
// of the last index run on without wrapping. The table never grows, chains or fails; contexts that
// share index and checksum share one element. Every detail of the probe is part of the coded
// format: which slot is returned decides which Counter is read and updated.
#pragma once

#include <cstdint>

#include "model/allocate.h"

namespace vorn {

template <class T, int N, int M>
class Hashtable {
 public:
  static constexpr uint32_t kIndexMask = (uint32_t{1} << N) - 1;
  static constexpr uint32_t kSlots = (uint32_t{1} << N) + M;

  Hashtable() : t(kSlots) {}

  // Most lookups end at the first slot of the window, which is then either empty or carries chk;
  // that case is taken with one predictable branch, and the slot written back unconditionally
  // (unchanged when it carries chk, reset otherwise), because whether a context is new is as
  // unpredictable as the data. The rest of the window is searched in order as above.
  T& get(uint32_t h) {
    const uint32_t index = h & kIndexMask;
    const auto chk = static_cast<uint8_t>(h >> 24);
    T* window = &t[index];
    if (window[0].priority() == 0 || window[0].checksum == chk) {
      window[0] = window[0].checksum == chk ? window[0] : T(chk);
      return window[0];
    }
    int best = window[0].priority();
    int bestIndex = 0;
    for (int j = 1; j < M; ++j) {
      T& s = window[j];
      const int priority = s.priority();
      // An empty slot ends the search even if a later slot of the window carries chk.
      if (priority == 0) {
        s = T(chk);
        return s;
      }
      if (s.checksum == chk) return s;
      if (priority < best) {
        best = priority;
        bestIndex = j;
      }
    }
    window[bestIndex] = T(chk);
    return window[bestIndex];
  }

  // Asks the cache for the `slots` consecutive slots from h's index. Addresses are formed as
  // integers: near the end of the table the window may reach past the array, which a prefetch
  // (it never faults) tolerates but pointer arithmetic would not. Always inlined: a prefetch has no
  // visible effect, so a call to an out-of-line copy is taken for a pure function and dropped.
  [[gnu::always_inline]] void prefetchWindow(uint32_t h, uint32_t slots) const {
    const auto first = reinterpret_cast<std::uintptr_t>(&t[h & kIndexMask]);
    const std::uintptr_t last = first + (slots - 1) * sizeof(T);
    // A window of up to 128 bytes spans at most three lines: the first, the last, and the one
    // between them when there is one. Three fixed requests cost less than a loop.
    __builtin_prefetch(reinterpret_cast<const void*>(first));
    __builtin_prefetch(reinterpret_cast<const void*>((first + last) / 2));
    __builtin_prefetch(reinterpret_cast<const void*>(last));
  }

  // The first slot of h's window, for a single prefetch.
  const T* slotAddress(uint32_t h) const { return &t[h & kIndexMask]; }

  const T& slot(uint32_t i) const { return t[i]; }
  T& slot(uint32_t i) { return t[i]; }

 private:
  ZeroedArray<T> t;
};

}  // namespace vorn
