// PackPipeline: packing as three stages on three threads, making the archive of one thread.
//
// Packing knows every bit before it is coded and nothing flows back from the coder to the
// models, nor from the models with Counters to those that depend on the data alone. So:
// - the front stage, on the caller's thread, runs the match model and the record model's cycle
//   detection for each bit as Encoder::compress is given the bytes (see Predictor::front);
// - the models' thread runs the models with Counters (the orders, the words, the record model's
//   contexts), which alone draw from the Predictor's random source, in the order of one thread,
//   and gives the states of each bit's Counters (see Predictor::updateFed);
// - the coder's thread makes each bit's evidence, probability and refinement row from those,
//   refines the probability, narrows the interval and shifts out the stream bytes, in the order
//   of one thread. The Encoder's refinement table is touched by it alone while it runs.
// Every stage computes exactly what the one-thread coder computes, so the archive is the same
// byte for byte.
//
// The stages pass a ring of chunks of a few thousand bits along. The caller fills a chunk's
// front data and publishes it; the models' thread fills its entries; the coder's thread writes
// its stream bytes into the chunk's output area; the caller moves those bytes into the archive's
// sink in chunk order before it fills the chunk again. So only the caller's thread ever touches
// the sink, and while the caller is outside the Encoder (for example while the driver flushes
// the sink), no other thread can be touching it. The two threads block every signal: a signal
// handler always runs on the caller's thread, and one that ends the process ends them with it.
//
// Each stage's counters sit on cache lines of their own, and so do the parts of the Predictor
// that different stages write (see MatchModel and CyclicModel).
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
  // One coded bit as the models' thread hands it to the coder's: the states of the 13 Counters
  // selected for it (before they learn it), in the order of the models' updates, and at a
  // byte's first bit the word model's two weights, which hold for the byte. The coder's thread
  // makes the models' evidence of them, which is work the models' thread is spared, and takes the
  // match evidence, the bit and whether a record cycle is in force from the bit's front data, and
  // c0 from the bits it codes; then the probability and the refinement row (see
  // Predictor::combine).
  struct Entry {
    uint8_t state[NonstationaryPPM::kOrders + 2 + 2];
    uint16_t wordWeight, pairWeight;
  };
  using FrontBit = Predictor::FrontBit;

  // Starts the two threads, the models' on `predictor` (which the caller then leaves to it but for
  // its match model and the record model's cycle) and the coder's on `refinement` with the
  // interval [x1, x2]; both are the Encoder's, and stay the threads' until drain or destruction.
  // Returns null if the threads cannot be started; the caller then goes on on one thread.
  static std::unique_ptr<PackPipeline> start(Predictor& predictor, Refinement& refinement,
                                             uint32_t x1, uint32_t x2, uint32_t chunkBits,
                                             uint32_t chunks);
  ~PackPipeline();  // stops and joins the threads; the bytes not yet moved are dropped
  PackPipeline(const PackPipeline&) = delete;
  PackPipeline& operator=(const PackPipeline&) = delete;

  // Hands the chunk filled up to cursor over, moves the stream bytes of every chunk found done
  // into sink (adding their number to bytes), and opens the next chunk, waiting while the ring is
  // full.
  void publish(ByteSink& sink, int64_t& bytes);
  // Hands over what is filled and waits until all of it is coded, with every stream byte moved
  // into sink. Afterwards low() and high() are the interval after the last bit, and the models'
  // thread has left the Predictor.
  void drain(ByteSink& sink, int64_t& bytes);
  uint32_t low() const { return coder_.x1; }
  uint32_t high() const { return coder_.x2; }

 private:
  PackPipeline(Predictor& predictor, Refinement& refinement, uint32_t chunkBits, uint32_t chunks);
  void runModels();
  void runCoder();
  // Codes one chunk's entries, returning the number of stream bytes written to out.
  uint32_t code(const Entry* in, const FrontBit* front, uint32_t n, uint8_t* out);
  void moveDone(ByteSink& sink, int64_t& bytes);
  void openChunk();

  struct Chunk {
    uint32_t bits;      // written by the caller before it publishes the chunk
    uint32_t outBytes;  // written by the coder's thread before it marks the chunk done
  };
  // A counter takes this value to tell the next stage to end.
  static constexpr uint64_t kStop = ~uint64_t{0};

  // Set once, read by every stage.
  Predictor& predictor_;
  Refinement& refinement_;
  RefineCell* const refineCells_;  // refinement_.cells(), read by the coder's thread on every bit
  const uint32_t chunkBits_;
  const uint32_t chunks_;
  std::unique_ptr<FrontBit[]> front_;  // chunks_ * chunkBits_ of each
  std::unique_ptr<Entry[]> entries_;
  std::unique_ptr<uint8_t[]> out_;  // chunks_ * 4 * chunkBits_ bytes: a bit shifts out at most 4
  std::unique_ptr<Chunk[]> chunk_;
  std::thread models_, coder_thread_;

 public:
  // The caller's window into the current chunk: the front data of its bits goes to
  // [cursor, end). When cursor reaches end, the caller calls publish(), which hands the chunk
  // over and opens the next.
  alignas(64) FrontBit* cursor = nullptr;
  FrontBit* end = nullptr;

 private:
  FrontBit* chunkStart_ = nullptr;
  std::atomic<uint64_t> published_{0};  // chunks handed to the models' thread
  uint64_t moved_ = 0;                  // chunks whose bytes are in the sink

  alignas(64) std::atomic<uint64_t> modelled_{0};  // chunks handed to the coder's thread

  // The coder's thread: the interval lives here between chunks.
  alignas(64) std::atomic<uint64_t> done_{0};  // chunks coded
  struct {
    uint32_t x1 = 0, x2 = 0xFFFFFFFF;
    uint32_t c0 = 1;  // 1 followed by the bits of the current byte coded so far
    Evidence wordWeight = 0, pairWeight = 0;  // the current byte's, from its first entry
  } coder_;
};

}  // namespace vorn
