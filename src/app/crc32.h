// CRC-32 as used by gzip and zip: polynomial 0x04C11DB7 in reflected form (0xEDB88320), register
// preset to all ones and inverted at the end, so that the CRC of "123456789" is 0xCBF43926.
//
// The eight 256-entry tables are built at compile time. Bulk input goes through slicing-by-8 (eight
// lookups per eight bytes, no data-dependent chain between them); Crc32::add(uint8_t) is the
// single-table step, inline here because it runs once per byte on the coder's paths.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn {

namespace crc_detail {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// tables[0] is the classic byte table; tables[k][b] is the register after b is followed by k zero
// bytes, which is what lets eight bytes be folded in with independent lookups.
constexpr Tables makeTables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    t[0][b] = c;
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xFFu];
  return t;
}

inline constexpr Tables kTables = makeTables();
static_assert(kTables[0][1] == 0x77073096u && kTables[0][128] == 0xEDB88320u &&
              kTables[0][255] == 0x2D02EF8Du);

// Folds n bytes into the raw (not inverted) register.
uint32_t update(uint32_t reg, const uint8_t* data, std::size_t n);

}  // namespace crc_detail

// The CRC of data[0, n) continued from `crc`, the CRC of everything before it: start with 0, and
// crc32(crc32(0, a, na), b, nb) is the CRC of a followed by b.
uint32_t crc32(uint32_t crc, const uint8_t* data, std::size_t n);

// The CRC of a followed by b, from the CRC of each and b's length: what a block archive needs to
// join the checksums of an entry's pieces coded apart.
uint32_t crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t lengthB);

// A running CRC-32 fed a byte or a block at a time; value() may be read at any point.
class Crc32 {
 public:
  void add(uint8_t b) { reg_ = (reg_ >> 8) ^ crc_detail::kTables[0][(reg_ ^ b) & 0xFFu]; }
  void add(const uint8_t* p, std::size_t n) { reg_ = crc_detail::update(reg_, p, n); }
  uint32_t value() const { return ~reg_; }
  void reset() { reg_ = 0xFFFFFFFFu; }

 private:
  uint32_t reg_ = 0xFFFFFFFFu;  // the register, kept inverted relative to value()
};

}  // namespace vorn
