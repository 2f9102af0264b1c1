#include "app/crc32.h"

namespace vorn {

namespace crc_detail {

uint32_t update(uint32_t reg, const uint8_t* data, std::size_t n) {
  const Tables& t = kTables;
  // Eight bytes at a time. The bytes are assembled little-endian by hand, so the result does not
  // depend on the host's byte order or on the pointer's alignment; compilers turn it into a load.
  while (n >= 8) {
    const uint32_t lo = (uint32_t(data[0]) | uint32_t(data[1]) << 8 | uint32_t(data[2]) << 16 |
                         uint32_t(data[3]) << 24) ^
                        reg;
    reg = t[7][lo & 0xFFu] ^ t[6][(lo >> 8) & 0xFFu] ^ t[5][(lo >> 16) & 0xFFu] ^ t[4][lo >> 24] ^
          t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    data += 8;
    n -= 8;
  }
  while (n-- > 0) reg = (reg >> 8) ^ t[0][(reg ^ *data++) & 0xFFu];
  return reg;
}

}  // namespace crc_detail

uint32_t crc32(uint32_t crc, const uint8_t* data, std::size_t n) {
  return ~crc_detail::update(~crc, data, n);
}

namespace {

// A linear map of the 32-bit register, as the images of its 32 unit vectors.
struct Map {
  uint32_t column[32];
  uint32_t operator()(uint32_t v) const {
    uint32_t r = 0;
    for (int i = 0; v != 0; ++i, v >>= 1) r ^= column[i] & (0u - (v & 1u));
    return r;
  }
  Map after(const Map& first) const {  // this map applied after `first`
    Map m;
    for (int i = 0; i < 32; ++i) m.column[i] = (*this)(first.column[i]);
    return m;
  }
};

}  // namespace

// With the register started at all ones and inverted at the end, the register after a followed by
// b is Z^n(reg after a) xor (what b alone makes of a zero register), where Z is the step of one
// zero byte and n is b's length; the inversions cancel, leaving Z^n(crcA) xor crcB. Z^n is built
// by squaring, a bit of n at a time.
uint32_t crc32Combine(uint32_t crcA, uint32_t crcB, uint64_t lengthB) {
  Map power;  // Z^(2^k) as the bits of n are taken from the lowest
  for (int i = 0; i < 32; ++i) {
    const uint32_t bit = 1u << i;
    power.column[i] = (bit >> 8) ^ crc_detail::kTables[0][bit & 0xFFu];
  }
  uint32_t reg = crcA;
  for (uint64_t n = lengthB; n != 0; n >>= 1) {
    if (n & 1) reg = power(reg);
    if (n > 1) power = power.after(power);
  }
  return reg ^ crcB;
}

}  // namespace vorn
