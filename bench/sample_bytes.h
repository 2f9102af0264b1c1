// The inputs the bench tools time their per-byte work on: random bytes, and text-like bytes
// (words of 2 to 9 lower-case letters and spaces: a skewed histogram, with the same strings
// recurring).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::bench {

struct SampleBytes {
  std::vector<uint8_t> random, text;
};

inline SampleBytes sampleBytes(std::size_t mib) {
  SampleBytes out{std::vector<uint8_t>(mib << 20), std::vector<uint8_t>(mib << 20)};
  uint64_t s = 0x9E3779B97F4A7C15ull;
  auto step = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  for (auto& b : out.random) b = static_cast<uint8_t>(step() >> 32);
  for (std::size_t i = 0; i < out.text.size();) {
    step();
    const std::size_t len = 2 + (s >> 60) % 8;
    for (std::size_t k = 0; k < len && i < out.text.size(); ++k)
      out.text[i++] = static_cast<uint8_t>('a' + ((s >> (8 + 4 * k)) % 26));
    if (i < out.text.size()) out.text[i++] = ' ';
  }
  return out;
}

}  // namespace vorn::bench
