// MatchModel: long repetitions within the last 4 MiB of input.
//
// The model keeps the input in a circular history buffer and, in posTable, the buffer position that
// followed the last eight bytes when the entry was last written, keyed by 20 bits of a hash of
// those bytes. At a byte boundary with no match in progress it looks the hash up and verifies the
// candidate by comparing bytes backwards; if at least one byte agrees, every following bit is
// predicted as the bit at the same place of the earlier occurrence, with the weight 3 * len^2
// (capped at len 1000). The first disagreeing bit ends the match.
//
// Format details that can never change:
// - hash = hash * 1975308656 + byte + 1; the multiplier is 123456791 * 16, so every older byte
// moves
//   up four more bits and the hash forgets all but the last eight bytes.
// - The bits of the byte being coded are shifted into buf[pos] over its old content, and the match
//   test compares the whole 8-bit value: once the buffer has wrapped, leftover bits of the byte
//   written 4 MiB earlier take part, and a match survives only where they are zero.
// - The verification scan stops at position 0 on either side and never wraps; a candidate equal to
//   pos + 1 is dropped unverified.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "model/allocate.h"
#include "model/counter.h"
#include "model/model.h"

namespace vorn {

// A three-byte position, least significant byte first, with no alignment.
struct U24 {
  uint8_t b[3];
  uint32_t get() const { return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16); }
  void set(uint32_t v) {
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v >> 16);
  }
};
static_assert(sizeof(U24) == 3);

// On cache lines of its own: while packing runs on several threads, one thread runs it alone.
class alignas(64) MatchModel final : public Model {
 public:
  static constexpr int kBufSize = 1 << 22;
  static constexpr int kTableSize = 1 << 20;
  static constexpr uint32_t kHashMultiplier = 1975308656u;
  static constexpr int kMaxLen = 1000;

  MatchModel() : buf(kBufSize), posTable(kTableSize) {}

  void predict(int& n0, int& n1) const override {
    const Evidence e = evidence();
    n0 += evidence0(e);
    n1 += evidence1(e);
  }

  // The weight of the match on the side of the expected bit, or nothing without a match.
  // The weight changes only with the match's length, at byte ends, so it is kept (0 without a
  // match, when buf[0] is read for nothing).
  Evidence evidence() const {
    const int shift = ((buf[matchPtr] >> (7 - bitPos)) & 1) * 32;
    return Evidence{weight} << shift;
  }

  // The weight of a match of length len.
  static uint32_t weightOf(int len) {
    return static_cast<uint32_t>(len > kMaxLen ? 3 * kMaxLen * kMaxLen : 3 * len * len);
  }
  // A match from buffer position start up to ptr (> start) in force.
  void setMatch(int start, int ptr) {
    matchStart = start;
    matchPtr = ptr;
    weight = weightOf(ptr - start);
  }
  void endMatch() {
    matchPtr = matchStart = 0;
    weight = 0;
  }

  // Always inlined into the Predictor's step: out of line, the call with its register saves cost
  // more than a tenth of the model's work per bit.
  [[gnu::always_inline]] void update(int y) override {
    buf[pos] = static_cast<uint8_t>((buf[pos] << 1) + y);
    ++bitPos;
    if (matchPtr != 0 && (buf[matchPtr] >> (8 - bitPos)) != buf[pos]) endMatch();
    if (bitPos < 8) return;

    bitPos = 0;
    hash = nextHash(hash, buf[pos]);
    if (++pos == kBufSize) pos = 0;
    if (matchPtr != 0) {
      if (matchPtr + 1 == kBufSize)
        endMatch();
      else
        setMatch(matchStart, matchPtr + 1);
      return;
    }
    const uint32_t d = tableIndex(hash);
    matchPtr = matchStart = static_cast<int>(posTable[d].get());
    // The scan steps back from the candidate and from pos together, so the candidate stays
    // pos + 1 away all along or never: that case is dropped before comparing a byte.
    if (matchPtr != 0 && matchPtr != pos + 1)
      matchStart -= agreeingBytesBefore(buf.data(), matchPtr, pos);
    if (matchStart == matchPtr)
      endMatch();
    else
      setMatch(matchStart, matchPtr);
    posTable[d].set(static_cast<uint32_t>(pos));
  }

  // The hash of the last eight bytes after `byte`, and its entry in posTable.
  static uint32_t nextHash(uint32_t hash, uint32_t byte) {
    return hash * kHashMultiplier + byte + 1;
  }
  static uint32_t tableIndex(uint32_t hash) { return (hash ^ (hash >> 16)) & (kTableSize - 1); }

  // How many bytes just before positions a and b of buf agree, comparing backwards from
  // buf[a - 1] and buf[b - 1] and stopping at the first difference or at position 0 of either.
  // After a repetition of some length is found again, the scan covers all of it, so it compares
  // eight bytes at a time: where two 8-byte words differ, the highest differing byte is the
  // first difference going backwards.
  static int agreeingBytesBefore(const uint8_t* buf, int a, int b) {
    int n = 0;
    while (a - n >= 8 && b - n >= 8) {
      uint64_t x, y;
      std::memcpy(&x, buf + a - n - 8, 8);
      std::memcpy(&y, buf + b - n - 8, 8);
      if (x != y) {
        const uint64_t diff = x ^ y;
        // Bytes in memory order are the word's bytes from least significant up (little endian);
        // on a big-endian machine the last byte in memory is the least significant one.
        if constexpr (std::endian::native == std::endian::little)
          return n + std::countl_zero(diff) / 8;
        else
          return n + std::countr_zero(diff) / 8;
      }
      n += 8;
    }
    while (a - n > 0 && b - n > 0 && buf[a - n - 1] == buf[b - n - 1]) ++n;
    return n;
  }

  // Once seven bits of a byte are known and no match is in progress, the table entry the byte
  // boundary will read is one of two; asking for both a bit ahead hides most of the miss in the
  // 3 MiB table. A prefetch reads nothing and changes no data.
  [[gnu::always_inline]] void prefetchNextByte() const {
    if (matchPtr != 0) return;
    for (uint32_t last = 0; last < 2; ++last) {
      const uint32_t byte = ((uint32_t{buf[pos]} << 1) + last) & 255;
      __builtin_prefetch(&posTable[tableIndex(nextHash(hash, byte))]);
    }
  }

  // At the start of byte c, known in advance: the table entry the end of c will read (it is read
  // only when no match continues, but asking costs less than finding out). Nothing is changed.
  [[gnu::always_inline]] void prefetchByteAfter(uint32_t c) const {
    __builtin_prefetch(&posTable[tableIndex(nextHash(hash, c))]);
  }

  ZeroedArray<uint8_t> buf;
  ZeroedArray<U24> posTable;
  uint32_t hash = 0;
  int pos = 0;
  int bitPos = 0;
  int matchStart = 0;
  int matchPtr = 0;
  uint32_t weight = 0;  // weightOf(matchPtr - matchStart) during a match, else 0
};

}  // namespace vorn
