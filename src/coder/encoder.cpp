#include "coder/encoder.h"

#include <sched.h>

#include <chrono>

#include "coder/pack_pipeline.h"

namespace vorn {

// The totals and statistics share one format: stream bytes, input bytes, bits per input byte,
// percent of the input, seconds. A silent Encoder (no console) prints nothing.
void printStatisticsLine(std::FILE* out, int64_t bytes, int64_t bits, int64_t ms) {
  if (out == nullptr) return;
  std::fprintf(out, "%lld/%lld = %6.4f bpc (%4.2f%%) in %1.2f sec\n", static_cast<long long>(bytes),
               static_cast<long long>(bits / 8), static_cast<double>(bytes) * 64.0 / bits,
               static_cast<double>(bytes) * 800.0 / bits, static_cast<double>(ms) * 0.001);
}

int64_t Encoder::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PackThreads PackThreads::automatic() {
  cpu_set_t cpus;
  const bool several = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) >= 2;
  return PackThreads{several ? kStartAfterBytes : -1};
}

Encoder::Encoder(Mode m, ByteSink& archive, std::FILE* out, Variant variant)
    : Encoder(m, archive, out, PackThreads::automatic(), variant) {}

Encoder::Encoder(Mode m, ByteSink& archive, std::FILE* out, const PackThreads& threads,
                 Variant variant)
    : predictor(variant), mode(m), sink(&archive), console(out), threads_(threads) {
  startPacking();
}

void Encoder::startPacking() {
  startTime = nowMs();
  predictor.bytesKnownAhead = true;
  bytesBeforeThreads_ = threads_.startAfterBytes;
  if (bytesBeforeThreads_ == 0) startPipeline();
}

// From here on the coder's thread owns the interval and the refinement table, and the models'
// thread the Predictor but for its match model and the record model's cycle, which this thread
// keeps running (see PackPipeline); the interval comes back after drain.
void Encoder::startPipeline() {
  if (mode != COMPRESS) return;
  pipeline_ =
      PackPipeline::start(predictor, refinement, x1, x2, threads_.chunkBits, threads_.chunks);
}

void Encoder::handOff(int c) {
  PackPipeline& pipe = *pipeline_;
  predictor.match.prefetchByteAfter(static_cast<uint32_t>(c));
  PackPipeline::FrontBit* cursor = pipe.cursor;
  for (int i = 7; i >= 0; --i) {
    *cursor++ = predictor.front(c, (c >> i) & 1);
    if (cursor == pipe.end) [[unlikely]] {
      pipe.cursor = cursor;
      pipe.publish(*sink, byteCount);
      cursor = pipe.cursor;
    }
  }
  pipe.cursor = cursor;
  bitCount += 8;
}

void Encoder::abandon() {
  abandoned_ = true;
  pipeline_.reset();
}

Encoder::Encoder(Mode m, ByteSource& archive, std::FILE* out, Variant variant)
    : predictor(variant), mode(m), source(&archive), console(out) {
  startUnpacking();
}

void Encoder::startUnpacking() {
  startTime = nowMs();
  // Up to four reads past the end here are never fatal: a stream shorter than the window is
  // padded with zeros.
  for (int i = 0; i < 4; ++i) {
    const int b = source->get();
    if (b < 0) {
      ++eofCount;
      eofDecisions_ = 0;
      x <<= 8;
    } else {
      ++byteCount;
      x = (x << 8) + static_cast<uint32_t>(b);
    }
  }
}

Encoder::~Encoder() {
  if (!finished_) finish();
}

void Encoder::finish() {
  if (finished_) return;
  finished_ = true;
  if (abandoned_) return;
  if (pipeline_) {
    pipeline_->drain(*sink, byteCount);
    x1 = pipeline_->low();
    x2 = pipeline_->high();
    pipeline_.reset();
  }
  if (mode == COMPRESS) sink->put(static_cast<uint8_t>(x2 >> 24));
  // After a premature end the run is over as if the process had ended there: no totals line.
  if (totalBits > 0 && !prematureEnd_) {
    const int64_t length =
        static_cast<int64_t>(mode == COMPRESS ? sink->position() : source->position());
    printStatisticsLine(console, length, totalBits, totalTime);
  }
}

void Encoder::restart(ByteSink& archive) {
  finish();
  restartRun();
  sink = &archive;
  startPacking();
}

void Encoder::restart(ByteSource& archive) {
  finish();
  restartRun();
  source = &archive;
  startUnpacking();
}

// Every member but the mode, the console, the use of threads and the archive back to its starting
// value. The decisions of the run just ended are the models' measure of what it touched.
void Encoder::restartRun() {
  predictor.reset(static_cast<uint64_t>(totalBits + bitCount));
  refinement.restart();
  x1 = 0;
  x2 = 0xFFFFFFFF;
  x = 0;
  eofCount = 0;
  byteCount = 0;
  bitCount = 0;
  startTime = 0;
  totalBits = 0;
  totalTime = 0;
  eofDecisions_ = -1;
  prematureEnd_ = false;
  abandoned_ = false;
  finished_ = false;
  bytesBeforeThreads_ = -1;
}

// One decision in the mode given at compile time, so that a byte's eight are one loop without a
// test of the mode, with the coder's state in registers between the models' calls.
template <Mode kMode>
[[gnu::always_inline]] inline int Encoder::code(int y) {
  ++bitCount;
  // Every prediction for this bit, the refinement row included, is made before any model learns.
  const Predictor::Prediction prediction = predictor.predict();
  RefineChoice choice;
  const int p = refinement.refine(prediction.p, prediction.row, choice);
  y = narrow<kMode>(y, p);
  // An empty statement that the compiler must take to change memory: without it, GCC keeps the
  // Counter pointers that the prediction read for the update as well, spilling them to the
  // stack, which costs a store and a load each where reading them again is one load. It emits
  // nothing and orders nothing at run time.
  asm volatile("" ::: "memory");
  predictor.update(y);
  refineUpdate(y, choice);
  normalise<kMode>();
  return y;
}

void Encoder::codeByte(int c) {
  for (int i = 7; i >= 0; --i) code<COMPRESS>((c >> i) & 1);
  predictor.byteDone();
}

int Encoder::decodeByte() {
  int c = 0;
  for (int i = 0; i < 8; ++i) c = 2 * c + code<DECOMPRESS>(0);
  predictor.byteDone();
  return c;
}

int Encoder::codeWithProbability(int y, int p) {
  if (mode == COMPRESS) {
    y = narrow<COMPRESS>(y, p);
    normalise<COMPRESS>();
  } else {
    y = narrow<DECOMPRESS>(y, p);
    normalise<DECOMPRESS>();
  }
  return y;
}

template <Mode kMode>
[[gnu::always_inline]] inline int Encoder::narrow(int y, int p) {
  const uint32_t xmid = x1 + split(x2 - x1, static_cast<uint32_t>(p));
  if constexpr (kMode == DECOMPRESS) y = x <= xmid ? 0 : 1;
  // Selected by a mask rather than a branch on the bit, which no branch predictor can foresee
  // (written as conditional expressions, the compiler made a branch of them).
  const uint32_t one = 0u - static_cast<uint32_t>(y);  // all ones for a 1 bit
  x1 = (x1 & ~one) | ((xmid + 1) & one);
  x2 = (xmid & ~one) | (x2 & one);
  return y;
}

template <Mode kMode>
[[gnu::always_inline]] inline void Encoder::normalise() {
  while (((x1 ^ x2) & 0xFF000000u) == 0) {
    if constexpr (kMode == COMPRESS) {
      sink->put(static_cast<uint8_t>(x2 >> 24));
      ++byteCount;
    }
    x1 <<= 8;
    x2 = (x2 << 8) + 255;
    if constexpr (kMode == DECOMPRESS) x = (x << 8) + static_cast<uint32_t>(readStreamByte());
  }
}

int Encoder::readStreamByte() {
  if (prematureEnd_) return 0;
  const int c = source->get();
  if (c >= 0) {
    ++byteCount;
    return c;
  }
  if (eofDecisions_ < 0) eofDecisions_ = totalBits + bitCount;
  // A well-formed stream causes exactly three reads past its end; two more are the margin.
  if (++eofCount > 5) {
    if (console != nullptr) std::fputs("Premature end of archive\n", console);
    printStatus();
    prematureEnd_ = true;
  }
  return 0;
}

void Encoder::printStatus() {
  if (pipeline_) pipeline_->drain(*sink, byteCount);
  const int64_t now = nowMs();
  if (bitCount > 0)
    printStatisticsLine(console, byteCount, bitCount, now - startTime);
  else if (console != nullptr)
    std::fputs("0 bytes\n", console);
  totalTime += now - startTime;
  startTime = now;
  totalBits += bitCount;
  bitCount = 0;
  byteCount = 0;
}

}  // namespace vorn
