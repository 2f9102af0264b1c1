// The store rule: which entries go into a stored block, their bytes as they are, because the
// model would not make them meaningfully smaller.
//
// An entry is stored when it is at least kStoreFloor bytes, an order-0 coder would save under
// kMaxHistogramSaving of it beyond what random bytes show by chance, and under kMaxRepeatShare of
// its anchors (the 4 bytes ending at a byte below 16: one position in 16 where the histogram is
// flat) repeat an earlier anchor. Those are the bytes that deflate, xz, JPEG and the like leave:
// no skew for the model's low orders and no strings for its match model, so coding them costs
// time and a little size, and gains nothing.
//
// The judge sees the bytes that packing reads once anyway (to hash the entry), in whatever chunks
// it reads them; the verdict depends on the bytes alone: every statistic is a sum over byte
// positions, and the 4-byte window is carried across chunks. It allocates nothing after
// construction and computes the verdict with basic floating-point operations only, so that every
// machine takes the same one. It sees one entry: a near copy of an earlier entry, which the model
// would code in a few bytes against the first, looks as incompressible as the first did.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorn {

// Below this many bytes an entry is always coded: the verdict would rest on about 64 anchors and a
// few counts per byte value, and coding it costs a millisecond at most.
inline constexpr uint64_t kStoreFloor = 1024;

// The order-0 saving (a share of 8 bits a byte) from which an entry is worth coding. Gzip streams
// show 0.05 % (the median of 1122 files of a system's documentation and manual pages) and at most
// 0.8 % (small ones, whose header and chance weigh more); what the model does with a skew is at
// least what order 0 does, so 1 % or more is a gain of about that much.
inline constexpr double kMaxHistogramSaving = 0.01;

// The share of anchors repeating an earlier one from which an entry is worth coding; it is about
// the share of the entry's bytes inside repeated strings. Gzip streams show under 1.5 % (99 in 100
// of those files: header bytes, padding, chance); the flat entries whose strings the model uses
// show 3 % and more (PDF files 3-4 %, JPEG files 12 %, a gzip stream of a repetitive log 14 %, zip
// and jar files 19-47 %).
inline constexpr double kMaxRepeatShare = 0.03;

// The anchors remembered: 2^kSlotBits of them, each overwritten by a later anchor landing on its
// slot. Half of them last 90 000 further anchors: a repeat is seen from about 1.4 MiB of flat bytes
// back, and less and less often beyond.
inline constexpr int kSlotBits = 17;

// What the judge found, for the verdict and for the figures that weigh it.
struct StoreEvidence {
  uint64_t bytes = 0;
  // The share of 8 bits a byte that an order-0 coder would save: 8 bits a byte less the
  // histogram's entropy, less what random bytes fall short by chance; about 0 for random bytes,
  // below 0 for a histogram flatter than chance.
  double histogramSaving = 0;
  uint64_t anchors = 0;
  uint64_t repeats = 0;  // anchors whose 4 bytes were those of an earlier anchor
  double repeatShare() const { return anchors == 0 ? 0 : static_cast<double>(repeats) / anchors; }
};

class StoreJudge {
 public:
  StoreJudge();

  // The entry's next n bytes.
  void add(const uint8_t* data, std::size_t n);

  StoreEvidence evidence() const;

  // True when coding would not make the bytes given so far meaningfully smaller.
  bool store() const { return storeVerdict(evidence()); }

  static bool storeVerdict(const StoreEvidence& e);

 private:
  void visitAnchor(uint32_t key);

  // Per-byte counts in four tables, so that consecutive equal bytes do not wait on each other's
  // increment; summed when the verdict is taken.
  std::array<std::array<uint64_t, 256>, 4> counts_{};
  uint64_t bytes_ = 0;
  uint32_t window_ = 0;  // the last 4 bytes, the newest lowest
  uint64_t anchors_ = 0;
  uint64_t repeats_ = 0;
  std::unique_ptr<uint16_t[]> slots_;  // what an anchor's hash leaves out of its slot's number
};

}  // namespace vorn
