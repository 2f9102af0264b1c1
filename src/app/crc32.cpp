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

}  // namespace vorn
