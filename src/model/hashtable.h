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

#include <bit>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "model/allocate.h"

namespace vorn {

template <class T, int N, int M>
class Hashtable {
 public:
  static constexpr uint32_t kIndexMask = (uint32_t{1} << N) - 1;
  static constexpr uint32_t kSlots = (uint32_t{1} << N) + M;

  Hashtable() : t(kSlots) {}

  // Every table of the models has windows of three 2-byte slots (checksum byte, then the state
  // byte that is the slot's priority); the probe below is written for exactly that.
  static_assert(M == 3 && sizeof(T) == 2, "the probe decides on three 2-byte slots at once");

  // The search of the window, decided on all three slots at once. Whether a context is new, found
  // or colliding is as unpredictable as the data, and about a quarter of the lookups do not end at
  // the first slot, so a slot-by-slot search mispredicts a branch or two on every bit. Here every
  // slot that carries chk or has state 0 is marked at once (see marks); the first marked slot is
  // the one the search would return, and setting its checksum to chk writes what the search
  // writes (a claimed slot is T(chk), whose state is 0 already; a found slot is unchanged). Only
  // when no slot is marked, about one lookup in twenty, is the lowest state (first of equals)
  // reset, on a branch that is then rarely taken.
  T& get(uint32_t h) {
    const uint32_t index = h & kIndexMask;
    const auto chk = static_cast<uint8_t>(h >> 24);
    T* window = &t[index];
    const unsigned m = marks(window, chk);
    if (m != 0) [[likely]] {
      // The first marked bit is 2j or 2j + 1 for slot j, whose bytes start 2j bytes in.
      T& s = *reinterpret_cast<T*>(reinterpret_cast<char*>(window) + (std::countr_zero(m) & 6u));
      s.checksum = chk;
      return s;
    }
    const int p0 = window[0].priority(), p1 = window[1].priority(), p2 = window[2].priority();
    int j = p1 < p0 ? 1 : 0;
    j = p2 < (j ? p1 : p0) ? 2 : j;
    window[j] = T(chk);
    return window[j];
  }

  // Bit 2j set when slot j of the window carries chk, bit 2j + 1 when its state is 0; bits 0 to 5.
  static unsigned marks(const T* window, uint8_t chk) {
#if defined(__SSE2__)
    // One byte-wise compare of the window with (chk, 0) in each 2-byte lane. The 8-byte load takes
    // the slot after the window too (it always exists: the last window starts M slots before the
    // end of the table); its marks are cut off.
    const __m128i slots = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(window));
    const __m128i key = _mm_shufflelo_epi16(_mm_cvtsi32_si128(chk), 0);  // (chk, 0) four times
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(slots, key))) & 0x3Fu;
#else
    unsigned m = 0;
    for (int j = 0; j < M; ++j)
      m |= (unsigned{window[j].checksum == chk} | unsigned{window[j].priority() == 0} << 1)
           << 2 * j;
    return m;
#endif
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
