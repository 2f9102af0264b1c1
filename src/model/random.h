// Random: the pseudo-random source of a run.
//
// A lagged-Fibonacci generator over 55 words, x(n) = x(n-55) XOR x(n-24), seeded with fixed
// multiples of 314159265 and warmed up by 10000 discarded steps. Its only consumer is
// Counter::update, which draws exactly one word per update of a Counter in a high state. The
// sequence is part of the coded format: compressor and decompressor draw the same words at the
// same points, so the seed, the warm-up, the lag and the draw points can never change.
//
// Each Predictor owns one and gives it to its models (see Predictor::random): every file of a run
// draws from one continuing sequence, and runs coded at the same time on different threads draw
// each from its own, as a lone run would.
#pragma once

#include <cstdint>

namespace vorn {

class Random {
 public:
  static constexpr int kWords = 55;
  static constexpr int kLag = 24;
  static constexpr int kWarmUp = 10000;
  static constexpr int kLookahead = 16;  // the most draws of one Batch

  Random() {
    // The generator is defined on a ring of 55 words whose first step updates word 1. Laid out as
    // a linear history, word (m + 1) mod 55 of the seeded ring is x(m - 55) for m = 0..54.
    for (int m = 0; m < kWords; ++m)
      history_[m] = static_cast<uint32_t>((m + 1) % kWords) * 314159265u;
    refill();
    for (int k = 0; k < kWarmUp; ++k) next();
  }

  // The next word of x(n) = x(n - 55) XOR x(n - 24). Words are made kBlock at a time by
  // refill(), so a draw is a load and an increment; the sequence is exactly that of stepping the
  // ring one word at a time.
  uint32_t next() {
    const uint32_t x = *next_;
    if (++next_ == blockEnd()) refill();
    return x;
  }

  // A source as construction leaves it, made once per process (its warm-up is so paid once) and
  // never changed after: what a run starts from is a copy of it. Safe to read from any thread.
  static const Random& initial() {
    static const Random fresh;
    return fresh;
  }

  // Copies keep their position in their own words.
  Random(const Random& other) { *this = other; }
  Random& operator=(const Random& other) {
    if (this != &other) {
      for (int m = 0; m < kWords + kBlock + kLookahead; ++m) history_[m] = other.history_[m];
      next_ = history_ + (other.next_ - other.history_);
      blocks_ = other.blocks_;
    }
    return *this;
  }

  // A batch of draws with the position held by the caller (in a register, where a member kept in
  // memory would chain every draw to the store of the one before). Each step reads the word the
  // next draw would return and draws it only when `taken` is 1; destruction hands the position
  // back. A batch draws at most kLookahead words: every block is made with that many words of the
  // next block behind it, so the steps need no test for the end of the block, and the one test at
  // the end of the batch moves to the next block, where the same words come first. At most one
  // Batch may be live, and no other draw may happen while it is.
  class Batch {
   public:
    explicit Batch(Random& r) : r_(r), next_(r.next_) {}
    ~Batch() {
      if (next_ >= r_.blockEnd()) {
        const auto past = next_ - r_.blockEnd();
        r_.refill();
        r_.next_ += past;
      } else {
        r_.next_ = next_;
      }
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    uint32_t peek() const { return *next_; }
    void advance(int taken) { next_ += taken; }
    // The word the next draw would return, by address, and the place to go on from: for code that
    // steps through the words itself.
    const uint32_t* position() const { return next_; }
    void setPosition(const uint32_t* next) { next_ = next; }

   private:
    Random& r_;
    const uint32_t* next_;
  };

  // The ring position of the word produced by the latest draw (0 before the first), as the
  // one-word-at-a-time form of the generator would have it.
  int index() const {
    const auto cur = static_cast<uint64_t>(next_ - (history_ + kWords));
    return static_cast<int>((blocks_ * kBlock - kBlock + cur) % kWords);
  }

 private:
  static constexpr int kBlock = 1024;

  // history_[0..54] holds the 55 latest words; the next kBlock words are computed behind them
  // (each from the words 55 and 24 places earlier, which are all known), followed by the first
  // kLookahead words of the block after, and then become the history of the following block.
  void refill() {
    if (blocks_ > 0)
      for (int m = 0; m < kWords; ++m) history_[m] = history_[kBlock + m];
    for (int m = 0; m < kBlock + kLookahead; ++m)
      history_[kWords + m] = history_[m] ^ history_[m + (kWords - kLag)];
    next_ = history_ + kWords;
    ++blocks_;
  }

  // The end of the current block, where the next block's words begin.
  const uint32_t* blockEnd() const { return history_ + kWords + kBlock; }

  uint32_t history_[kWords + kBlock + kLookahead];
  // The word the next draw returns, within the current block: a pointer, so that a batch starts
  // with one load and hands its position back with one store.
  const uint32_t* next_ = history_ + kWords;
  uint64_t blocks_ = 0;
};

}  // namespace vorn
