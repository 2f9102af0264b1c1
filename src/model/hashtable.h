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

  T& get(uint32_t h) {
    const uint32_t index = h & kIndexMask;
    const auto chk = static_cast<uint8_t>(h >> 24);
    T* window = &t[index];
    int best = 1000000000;
    int bestIndex = 0;
    for (int j = 0; j < M; ++j) {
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

  // The first slot of h's window, for prefetching and for tests.
  const T* slotFor(uint32_t h) const { return &t[h & kIndexMask]; }
  const T& slot(uint32_t i) const { return t[i]; }
  T& slot(uint32_t i) { return t[i]; }

 private:
  ZeroedArray<T> t;
};

}  // namespace vorn
