// MatchModel: long repetitions within the last 4 MiB of input (16 MiB in the long variant).
//
// The model keeps the input in a circular history buffer and, in posTable, the buffer position that
// followed the last eight bytes when the entry was last written, keyed by 20 bits (22 in the long
// variant) of a hash of those bytes. At a byte boundary with no match in progress it looks the hash
// up and verifies the candidate by comparing bytes backwards; if at least one byte agrees, every
// following bit is predicted as the bit at the same place of the earlier occurrence, with the
// weight 3 * len^2 (capped at len 1000). The first disagreeing bit ends the match.
//
// Format details that can never change:
// - hash = hash * 1975308656 + byte + 1; the multiplier is 123456791 * 16, so every older byte
//   moves up four more bits and the hash forgets all but the last eight bytes.
// - The bits of the byte being coded are shifted into buf[pos] over its old content (in the plain
//   format; the long variant clears the slot first, see below), and the match test compares the
//   whole 8-bit value: once the buffer has wrapped, leftover bits of the byte written 4 MiB
//   earlier take part, and a match survives only where they are zero.
// - The verification scan stops at position 0 on either side and never wraps; a candidate equal to
//   pos + 1 is dropped unverified.
//
// The long variant (archives whose header begins "VORN2") differs in three points only: the
// history holds 2^24 bytes, the table 2^22 entries (positions still fit three bytes), and the
// slot of each new byte is cleared as the position advances to it, so buf[pos] holds exactly the
// bits of the byte so far and a match lasts as long as its bits agree, after the wrap as before.
//
// Verification need not find a match's true start: the start serves only the length, and every
// length from kMaxLen on has the same weight, also as the match grows. So the scan stops after
// kMaxLen agreeing bytes. Without that bound, once the plain history has wrapped, a long repeat
// is dropped at nearly every byte's first bit (the leftover bits) and found again at the next
// boundary, and each byte would cost a scan of the whole repeat so far.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "model/allocate.h"
#include "model/counter.h"
#include "model/model.h"
#include "model/variant.h"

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
  static constexpr int kLongBufSize = 1 << 24;
  static constexpr int kLongTableSize = 1 << 22;
  static constexpr uint32_t kHashMultiplier = 1975308656u;
  static constexpr int kMaxLen = 1000;

  explicit MatchModel(Variant v = Variant::kPlain)
      : buf(v == Variant::kLong ? kLongBufSize : kBufSize),
        posTable(v == Variant::kLong ? kLongTableSize : kTableSize),
        bufSize(static_cast<int>(buf.size())),
        tableMask(static_cast<uint32_t>(posTable.size()) - 1),
        keepOldBits(v == Variant::kLong ? 0 : 0xFF) {}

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
    if (++pos == bufSize) pos = 0;
    buf[pos] &= keepOldBits;  // the long variant starts every byte from an empty slot
    if (matchPtr != 0) {
      if (matchPtr + 1 == bufSize)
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
      matchStart -= agreeingBytesBefore(buf.data(), matchPtr, pos, kMaxLen);
    if (matchStart == matchPtr)
      endMatch();
    else
      setMatch(matchStart, matchPtr);
    posTable[d].set(static_cast<uint32_t>(pos));
  }

  // Back to the state of a new model, the tables' memory kept. n is the count of bytes coded
  // since construction or the last reset (or any larger count). While the history has not
  // wrapped, buf[0..n - 1] are those bytes and buf[n] the partial one: the table entries they
  // can have written are those of the hashes after each of them, and the rest of buf was never
  // touched. Otherwise, or where the entries would be more than the table, both are cleared
  // whole.
  void reset(uint64_t n) {
    if (holdsAll(n) && n < posTable.size()) {
      uint32_t h = 0;
      for (uint64_t k = 0; k < n; ++k) {
        h = nextHash(h, buf[k]);
        posTable[tableIndex(h)].set(0);
      }
      buf.clear(0, n + 1);
    } else {
      buf.clear();
      posTable.clear();
    }
    hash = 0;
    pos = 0;
    bitPos = 0;
    endMatch();
  }

  // Whether the history holds every byte of the n coded since construction or the last reset
  // in buf[0..n - 1] (see reset).
  bool holdsAll(uint64_t n) const { return n < static_cast<uint64_t>(bufSize); }

  // The hash of the last eight bytes after `byte`, and its entry in posTable.
  static uint32_t nextHash(uint32_t hash, uint32_t byte) {
    return hash * kHashMultiplier + byte + 1;
  }
  uint32_t tableIndex(uint32_t hash) const { return (hash ^ (hash >> 16)) & tableMask; }

  // How many bytes just before positions a and b of buf agree, up to limit: comparing backwards
  // from buf[a - 1] and buf[b - 1] and stopping at the first difference, at position 0 of either,
  // or once limit bytes agree. After a repetition is found again, the scan covers up to limit
  // bytes of it, so it compares eight bytes at a time: where two 8-byte words differ, the highest
  // differing byte is the first difference going backwards.
  static int agreeingBytesBefore(const uint8_t* buf, int a, int b, int limit) {
    int n = 0;
    while (a - n >= 8 && b - n >= 8) {
      if (n >= limit) return limit;
      uint64_t x, y;
      std::memcpy(&x, buf + a - n - 8, 8);
      std::memcpy(&y, buf + b - n - 8, 8);
      if (x != y) {
        const uint64_t diff = x ^ y;
        // Bytes in memory order are the word's bytes from least significant up (little endian);
        // on a big-endian machine the last byte in memory is the least significant one.
        int agree;
        if constexpr (std::endian::native == std::endian::little)
          agree = n + std::countl_zero(diff) / 8;
        else
          agree = n + std::countr_zero(diff) / 8;
        return agree < limit ? agree : limit;
      }
      n += 8;
    }
    while (n < limit && a - n > 0 && b - n > 0 && buf[a - n - 1] == buf[b - n - 1]) ++n;
    return n < limit ? n : limit;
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
  const int bufSize;          // kBufSize, or kLongBufSize in the long variant
  const uint32_t tableMask;   // kTableSize - 1, or kLongTableSize - 1
  const uint8_t keepOldBits;  // 0xFF: a new byte is shifted in over the old one; 0: cleared first
  uint32_t hash = 0;
  int pos = 0;
  int bitPos = 0;
  int matchStart = 0;
  int matchPtr = 0;
  uint32_t weight = 0;  // weightOf(matchPtr - matchStart) during a match, else 0
};

}  // namespace vorn
