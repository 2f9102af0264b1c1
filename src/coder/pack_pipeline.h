// PackPipeline: the second thread of packing, which runs the refinement stage and the arithmetic
// coder while the caller's thread runs the models.
//
// Packing knows every bit before it is coded and nothing flows back from the coder to the
// models: the Predictor's probability and refinement row for a bit depend on the bits before it
// only, never on the refinement cells or the interval. So the models can run ahead on one thread
// and hand each bit's (p, row, bit) to another, which refines p, narrows the interval and shifts
// the stream bytes out in exactly the order one thread would. The refinement tables are touched
// by the coder thread alone while it runs (the caller's thread touches them again only after
// join), and the random source by the models alone, so the archive is the same byte for byte.
//
// The hand-off is a ring of chunks of a few thousand bits. The producer (the caller's thread)
// fills a chunk and publishes it; the consumer codes it and writes its stream bytes into the
// chunk's own output area; the producer moves those bytes into the archive's sink in chunk order
// when it next finds the chunk done. So only the caller's thread ever touches the sink, and while
// the producer is outside the Encoder (for example while the driver flushes the sink), no other
// thread can be touching it. The consumer blocks every signal: a signal handler always runs on
// the caller's thread, and a handler that ends the process ends the consumer with it.
//
// Producer and consumer state sit on cache lines of their own: each side writes its own line
// often and reads the other's only when a chunk is full or done.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "coder/byte_io.h"
#include "coder/predictor.h"

namespace vorn {

class PackPipeline {
 public:
  // One coded bit as handed over: the models' evidence for it (from which the coder's thread
  // makes the probability and the refinement row, see Predictor::combine, which is work the
  // models' thread is spared), and 2 * c0 + the bit.
  struct Entry {
    Evidence ppm, match, wordCyclic;
    uint32_t c0AndBit;
  };
  static Entry entry(const Predictor::Parts& e, int y) {
    return {e.ppm, e.match, e.wordCyclic, static_cast<uint32_t>(2 * e.c0 + y)};
  }

  // Starts the coder thread with the interval [x1, x2]. Returns null if the thread cannot be
  // started; the caller then goes on on one thread.
  static std::unique_ptr<PackPipeline> start(uint32_t x1, uint32_t x2, uint32_t chunkBits,
                                             uint32_t chunks);
  ~PackPipeline();  // stops and joins the thread; the bytes not yet moved are dropped
  PackPipeline(const PackPipeline&) = delete;
  PackPipeline& operator=(const PackPipeline&) = delete;

  // Hands the chunk filled up to cursor over, moves the stream bytes of every chunk found done
  // into sink (adding their number to bytes), and opens the next chunk, waiting while the ring is
  // full.
  void publish(ByteSink& sink, int64_t& bytes);
  // Hands over what is filled and waits until all of it is coded, with every stream byte moved
  // into sink. Afterwards low() and high() are the interval after the last bit.
  void drain(ByteSink& sink, int64_t& bytes);
  uint32_t low() const { return coder_.x1; }
  uint32_t high() const { return coder_.x2; }

 private:
  PackPipeline(uint32_t chunkBits, uint32_t chunks);
  void run();
  // Codes one chunk's entries, returning the number of stream bytes written to out.
  uint32_t code(const Entry* in, uint32_t n, uint8_t* out);
  void moveDone(ByteSink& sink, int64_t& bytes);
  void openChunk();

  struct Chunk {
    uint32_t bits;      // entries filled: written by the producer before it publishes the chunk
    uint32_t outBytes;  // stream bytes: written by the consumer before it marks the chunk done
  };
  // published_ takes this value to tell the consumer to end.
  static constexpr uint64_t kStop = ~uint64_t{0};

  // Set once, read by both sides.
  const uint32_t chunkBits_;
  const uint32_t chunks_;
  std::unique_ptr<Entry[]> in_;     // chunks_ * chunkBits_ entries
  std::unique_ptr<uint8_t[]> out_;  // chunks_ * 4 * chunkBits_ bytes: a bit shifts out at most 4
  std::unique_ptr<Chunk[]> chunk_;
  std::thread thread_;

 public:
  // Producer side. The producer's window into the current chunk: entries go to [cursor, end).
  // When cursor reaches end, the caller calls publish(), which hands the chunk over and opens
  // the next.
  alignas(64) Entry* cursor = nullptr;
  Entry* end = nullptr;

 private:
  Entry* chunkStart_ = nullptr;
  std::atomic<uint64_t> published_{0};  // chunks handed over
  uint64_t moved_ = 0;                  // chunks whose bytes are in the sink

  // Consumer side: the interval lives here between chunks.
  alignas(64) std::atomic<uint64_t> done_{0};  // chunks coded
  struct {
    uint32_t x1 = 0, x2 = 0xFFFFFFFF;
  } coder_;
};

}  // namespace vorn
