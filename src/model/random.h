// Random: the one pseudo-random source of the system.
//
// A lagged-Fibonacci generator over 55 words, x(n) = x(n-55) XOR x(n-24), seeded with fixed
// multiples of 314159265 and warmed up by 10000 discarded steps. Its only consumer is
// Counter::update, which draws exactly one word per update of a Counter in a high state. The
// sequence is part of the coded format: compressor and decompressor draw the same words at the
// same points, so the seed, the warm-up, the lag and the draw points can never change.
#pragma once

#include <cstdint>

namespace vorn {

class Random {
 public:
  static constexpr int kWords = 55;
  static constexpr int kLag = 24;
  static constexpr int kWarmUp = 10000;

  Random() {
    for (int k = 0; k < kWords; ++k) words_[k] = static_cast<uint32_t>(k) * 314159265u;
    for (int k = 0; k < kWarmUp; ++k) next();
  }

  // One step of the generator. The partner word lies kLag places behind index in the circular
  // buffer; choosing between index - 24 and index + 31 with a comparison rather than taking a
  // modulo keeps the step to a handful of instructions, with the same result.
  uint32_t next() {
    if (++index_ == kWords) index_ = 0;
    const int partner = index_ >= kLag ? index_ - kLag : index_ + (kWords - kLag);
    words_[index_] ^= words_[partner];
    return words_[index_];
  }

  int index() const { return index_; }

 private:
  uint32_t words_[kWords];
  int index_ = 0;
};

// The process-wide source, constructed during static initialisation, before main runs, and never
// reseeded: every file of a run draws from one continuing sequence.
inline Random rnd;

}  // namespace vorn
