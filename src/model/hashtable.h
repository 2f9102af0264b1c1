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

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

#include "model/allocate.h"
#include "model/arch.h"

#if VORN_X86_64
#include <emmintrin.h>
#endif

namespace vorn {

// c0 modulo m for every c0 (1 followed by the bits of the byte so far): the slot offset of a
// partial byte, where the contexts of one byte spread their partial bytes over m consecutive
// slots. One load, where following it bit by bit takes a multiply-add and a conditional
// subtraction.
template <uint32_t kModulus>
inline constexpr std::array<uint8_t, 256> kPartialByteSlot = [] {
  std::array<uint8_t, 256> t{};
  for (uint32_t c = 0; c < 256; ++c) t[c] = static_cast<uint8_t>(c % kModulus);
  return t;
}();

template <class T, int N, int M>
class Hashtable {
 public:
  static constexpr uint32_t kIndexMask = (uint32_t{1} << N) - 1;
  static constexpr uint32_t kSlots = (uint32_t{1} << N) + M;

  Hashtable() : t(kSlots) {}

  // Every table of the models has windows of three 2-byte slots (checksum byte, then the state
  // byte that is the slot's priority); the probe below is written for exactly that.
  static_assert(M == 3 && sizeof(T) == 2, "the probe decides on three 2-byte slots at once");

  // The search of the window, decided on all three slots at once. Every slot that carries chk or
  // has state 0 is marked (see marks); the first marked slot is the one a slot-by-slot search
  // would return, and setting its checksum to chk writes what that search writes (a claimed slot
  // is T(chk), whose state is 0 already; a found slot is unchanged). With no slot marked, the slot
  // of lowest state (first of equals) is reset to T(chk).
  //
  // Whether a lookup replaces a slot is as unpredictable as the data, and how often it does
  // depends on how full the table is: a few percent of the lookups in a fresh table, a third once
  // it has filled up. While replacements are rare, one branch on them costs least; while they are
  // common, that branch mispredicts on every fourth or fifth lookup, and deciding without a branch
  // (kBranchFree) pays although it always works out the replacement too. The table counts its
  // replacements, and its user asks replacingOften() which form suits it now (see review). Both
  // forms return the same slot and write the same bytes, so the choice changes no coded bit.
  // Always inlined: GCC kept the word model's second lookup out of line, at the price of a call.
  template <bool kBranchFree = false>
  [[gnu::always_inline]] T& get(uint32_t h) {
    const uint32_t index = h & kIndexMask;
    const auto chk = static_cast<uint8_t>(h >> 24);
    T* window = &t[index];
    const unsigned m = marks(window, chk);
    if constexpr (!kBranchFree) {
      if (m != 0) [[likely]] {
        // The first marked bit is 2j or 2j + 1 for slot j, whose bytes start 2j bytes in.
        T& s = *reinterpret_cast<T*>(reinterpret_cast<char*>(window) + (std::countr_zero(m) & 6u));
        s.checksum = chk;
        return s;
      }
      ++replaced_;
      T& s = window[lowestState(window)];
      s = T(chk);
      return s;
    } else {
      const unsigned lowest = lowestState(window);
      // Selected with masks: written as conditional expressions, they were compiled to branches.
      const unsigned marked = 0u - static_cast<unsigned>(m != 0);
      replaced_ += ~marked & 1u;
      // With m = 0 the 0x40 keeps the count of trailing zeros defined; its result is not used.
      const unsigned first = static_cast<unsigned>(std::countr_zero(m | 0x40u)) >> 1;
      T& s = window[(first & marked) | (lowest & ~marked)];
      // Byte 0 of a slot is its checksum, byte 1 its state: the state is kept for a marked slot
      // and reset to 0 for a replaced one.
      auto* bytes = reinterpret_cast<uint8_t*>(&s);
      bytes[0] = chk;
      bytes[1] = static_cast<uint8_t>(bytes[1] & marked);
      return s;
    }
  }

  // Whether get<true> suits the table's current rate of replacements.
  bool replacingOften() const { return replacingOften_; }

  // Weighs the replacements since the last review against the number of lookups made since:
  // branch-free from one replacement in four lookups, back to the branch below one in six (the
  // gap keeps a rate near the crossing from switching the form at every review). The crossing was
  // measured: on the corpus, these limits packed fastest of those tried (one in three to one in
  // eleven).
  void review(uint32_t lookups) {
    replacingOften_ = replacingOften_ ? replaced_ * 6 >= lookups : replaced_ * 4 >= lookups;
    replaced_ = 0;
  }

  // Bit 2j set when slot j of the window carries chk, bit 2j + 1 when its state is 0; bits 0 to 5.
  static unsigned marks(const T* window, uint8_t chk) {
#if VORN_X86_64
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

  // Asks the cache for the kWindowSlots consecutive slots from h's index. Addresses are formed as
  // integers: near the end of the table the window may reach past the array, which a prefetch
  // (it never faults) tolerates but pointer arithmetic would not. Always inlined: a prefetch has no
  // visible effect, so a call to an out-of-line copy is taken for a pure function and dropped.
  template <uint32_t kWindowSlots>
  [[gnu::always_inline]] void prefetchWindow(uint32_t h) const {
    static_assert(kWindowSlots * sizeof(T) > 64 && kWindowSlots * sizeof(T) <= 128,
                  "the three requests below cover windows of 65 to 128 bytes");
    const auto first = reinterpret_cast<std::uintptr_t>(&t[h & kIndexMask]);
    // A window of 65 to 128 bytes spans two or three lines: the first, the next one (the byte 64
    // bytes on lies within the window), and the last byte's. Three fixed requests cost less than
    // a loop, and with the size fixed all three address from `first` alone.
    __builtin_prefetch(reinterpret_cast<const void*>(first));
    __builtin_prefetch(reinterpret_cast<const void*>(first + 64));
    __builtin_prefetch(reinterpret_cast<const void*>(first + (kWindowSlots - 1) * sizeof(T)));
  }

  // Back to a new table: every slot empty, and the lookup form and its count as they start.
  void clear() {
    t.clear();
    restartReview();
  }
  // The lookup form and its count as a new table has them (clear does this too).
  void restartReview() {
    replaced_ = 0;
    replacingOften_ = false;
  }

  // Empties every slot that lookups of the hashes h, h + 1, ..., h + offsets - 1 can have written:
  // their indexes, which wrap within the 2^N of the table, each with its probe window. A model
  // whose lookups of one byte context keep to such a run (the partial byte moving the index by
  // c0 modulo some m) can so undo what a few bytes wrote without clearing the whole table.
  // REQUIRES: 1 <= offsets <= 2^N.
  void clearWindows(uint32_t h, uint32_t offsets) {
    const uint32_t first = h & kIndexMask;
    const uint32_t last = first + offsets - 1;  // the last index, before it wraps
    if (last <= kIndexMask) {
      t.clear(first, last - first + M);
    } else {
      t.clear(first, kIndexMask + M - first);  // the windows of indexes first .. 2^N - 1
      t.clear(0, (last & kIndexMask) + M);
    }
  }

  // The first slot of h's window, for a single prefetch.
  const T* slotAddress(uint32_t h) const { return &t[h & kIndexMask]; }

  const T& slot(uint32_t i) const { return t[i]; }
  T& slot(uint32_t i) { return t[i]; }

 private:
  // The slot of lowest state in the window, first of equals: the least of state * 4 + slot.
  static unsigned lowestState(const T* window) {
    const unsigned k0 = window[0].priority() * 4u, k1 = window[1].priority() * 4u + 1,
                   k2 = window[2].priority() * 4u + 2;
    return std::min(std::min(k0, k1), k2) & 3;
  }

  uint32_t replaced_ = 0;
  bool replacingOften_ = false;

  ZeroedArray<T> t;
};

}  // namespace vorn
