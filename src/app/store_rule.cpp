#include "app/store_rule.h"

#include <bit>
#include <cmath>

#include "model/arch.h"

#if VORN_X86_64
#include <emmintrin.h>
#endif

namespace vorn {

namespace {

// An odd multiplier whose product's top bits depend on every bit of the key.
constexpr uint32_t kHashMul = 0x9E3779B1u;

// The 4 bytes at p, the first lowest, on any machine.
inline uint32_t load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Bit j set when p[j] is an anchor byte (below 16), for j < 16.
inline uint32_t anchorBytes16(const uint8_t* p) {
#if VORN_X86_64
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i high = _mm_and_si128(v, _mm_set1_epi8(static_cast<char>(0xF0)));
  return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(high, _mm_setzero_si128())));
#else
  uint32_t m = 0;
  for (int j = 0; j < 16; ++j) m |= uint32_t{p[j] < 16} << j;
  return m;
#endif
}

// Multiplying by an odd number is one-to-one on 32 bits, so a key's hash is as good as the key: its
// top kSlotBits bits choose the slot and the slot keeps the other bits, below a mark that tells a
// written slot from an empty one (0).
constexpr uint16_t kWritten = 0x8000;
static_assert(kSlotBits + 15 >= 32, "slot and check must hold the whole hash");

// log2(x) for x >= 1 by basic operations alone (frexp is exact), so that every machine computes the
// same bits and takes the same verdict: x = m 2^e with m within [1/sqrt 2, sqrt 2), and log2 m from
// the series of atanh((m - 1) / (m + 1)), whose ratio z^2 is below 0.03, to past double's
// precision.
double log2Portable(double x) {
  int e = 0;
  double m = std::frexp(x, &e);
  if (m < 0.70710678118654752) {
    m *= 2;
    --e;
  }
  const double z = (m - 1) / (m + 1);
  const double z2 = z * z;
  double term = z;
  double sum = 0;
  for (int k = 1; k <= 21; k += 2) {
    sum += term / k;
    term *= z2;
  }
  constexpr double kTwoOverLn2 = 2.8853900817779268;
  return e + sum * kTwoOverLn2;
}

}  // namespace

StoreJudge::StoreJudge() : slots_(new uint16_t[std::size_t{1} << kSlotBits]()) {}

inline void StoreJudge::visitAnchor(uint32_t key) {
  ++anchors_;
  const uint32_t h = key * kHashMul;
  const auto check = static_cast<uint16_t>(kWritten | (h & 0x7FFF));
  uint16_t& slot = slots_[h >> (32 - kSlotBits)];
  if (slot == check)
    ++repeats_;
  else
    slot = check;
}

void StoreJudge::add(const uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    ++counts_[0][p[i]];
    ++counts_[1][p[i + 1]];
    ++counts_[2][p[i + 2]];
    ++counts_[3][p[i + 3]];
  }
  for (; i < n; ++i) ++counts_[0][p[i]];

  // The anchors whose 4 bytes began in an earlier chunk come from the carried window.
  uint32_t w = window_;
  for (i = 0; i < n && i < 3; ++i) {
    w = (w >> 8) | (uint32_t{p[i]} << 24);
    if (bytes_ + i >= 3 && p[i] < 16) visitAnchor(w);
  }
  // The rest read their 4 bytes from the chunk, 64 positions at a time: a loop over the anchors of
  // 16 positions would mispredict its exit once in 16 bytes.
  for (; i + 64 <= n; i += 64) {
    const uint64_t m0 = anchorBytes16(p + i) | uint64_t{anchorBytes16(p + i + 16)} << 16;
    const uint64_t m1 = anchorBytes16(p + i + 32) | uint64_t{anchorBytes16(p + i + 48)} << 16;
    for (uint64_t m = m0 | m1 << 32; m != 0; m &= m - 1)
      visitAnchor(load32(p + i + std::countr_zero(m) - 3));
  }
  for (; i < n; ++i)
    if (p[i] < 16) visitAnchor(load32(p + i - 3));
  window_ = n >= 4 ? load32(p + n - 4) : w;
  bytes_ += n;
}

StoreEvidence StoreJudge::evidence() const {
  StoreEvidence e;
  e.bytes = bytes_;
  e.anchors = anchors_;
  e.repeats = repeats_;
  if (bytes_ == 0) return e;
  // The entry's order-0 entropy in bits: n log2 n - sum of c log2 c over the counts c.
  const double n = static_cast<double>(bytes_);
  double bits = n * log2Portable(n);
  for (int b = 0; b < 256; ++b) {
    const uint64_t c = counts_[0][b] + counts_[1][b] + counts_[2][b] + counts_[3][b];
    if (c > 1) bits -= static_cast<double>(c) * log2Portable(static_cast<double>(c));
  }
  // Random bytes of any length fall short of 8 bits a byte by 255 / (2 ln 2) bits in all, by
  // chance: no coder can save those.
  constexpr double kChanceBits = 255 / 1.3862943611198906;
  e.histogramSaving = (8 * n - bits - kChanceBits) / (8 * n);
  return e;
}

bool StoreJudge::storeVerdict(const StoreEvidence& e) {
  return e.bytes >= kStoreFloor && e.histogramSaving < kMaxHistogramSaving &&
         e.repeatShare() < kMaxRepeatShare;
}

}  // namespace vorn
