#include "coder/pack_pipeline.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>

#include "coder/encoder.h"
#include "coder/refine.h"

namespace vorn {

namespace {

// Waits until counter differs from seen, and returns its new value.
uint64_t waitForChange(const std::atomic<uint64_t>& counter, uint64_t seen) {
  uint64_t now = counter.load(std::memory_order_acquire);
  while (now == seen) {
    counter.wait(seen, std::memory_order_acquire);
    now = counter.load(std::memory_order_acquire);
  }
  return now;
}

}  // namespace

PackPipeline::PackPipeline(Predictor& predictor, Refinement& refinement, uint32_t chunkBits,
                           uint32_t chunks)
    : predictor_(predictor),
      refinement_(refinement),
      refineCells_(refinement.cells()),
      chunkBits_(chunkBits),
      chunks_(chunks),
      front_(new FrontBit[std::size_t{chunks} * chunkBits]),
      entries_(new Entry[std::size_t{chunks} * chunkBits]),
      out_(new uint8_t[std::size_t{chunks} * chunkBits * 4]),
      chunk_(new Chunk[chunks]()) {}

std::unique_ptr<PackPipeline> PackPipeline::start(Predictor& predictor, Refinement& refinement,
                                                  uint32_t x1, uint32_t x2, uint32_t chunkBits,
                                                  uint32_t chunks) {
  if (chunkBits == 0 || chunks == 0) return nullptr;
  std::unique_ptr<PackPipeline> pipe(new PackPipeline(predictor, refinement, chunkBits, chunks));
  pipe->coder_.x1 = x1;
  pipe->coder_.x2 = x2;
  pipe->coder_.c0 = static_cast<uint32_t>(predictor.ppm.c0);
  pipe->openChunk();
  // The threads start with every signal blocked (they inherit the mask), so that the handlers run
  // on the caller's thread only.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  PackPipeline* self = pipe.get();
  bool started = true;
  try {
    pipe->coder_thread_ = std::thread([self] { self->runCoder(); });
    pipe->models_ = std::thread([self] { self->runModels(); });
  } catch (const std::system_error&) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (!started) return nullptr;  // the destructor stops a thread that did start
  return pipe;
}

PackPipeline::~PackPipeline() {
  published_.store(kStop, std::memory_order_release);
  published_.notify_one();
  if (models_.joinable()) {
    models_.join();
  } else {  // the models' thread never started: tell the coder's thread itself
    modelled_.store(kStop, std::memory_order_release);
    modelled_.notify_one();
  }
  if (coder_thread_.joinable()) coder_thread_.join();
}

void PackPipeline::runModels() {
  Predictor& p = predictor_;
  uint64_t next = 0;     // the chunk to model next
  bool started = false;  // whether a byte has begun on this thread
  for (;;) {
    const uint64_t published = waitForChange(published_, next);
    if (published == kStop) break;
    for (; next < published; ++next) {
      const std::size_t slot = next % chunks_;
      const FrontBit* f = front_.get() + slot * chunkBits_;
      Entry* e = entries_.get() + slot * chunkBits_;
      const uint32_t n = chunk_[slot].bits;
      for (uint32_t i = 0; i < n; ++i) {
        const int y = f[i].flags & 1;
        Entry& entry = e[i];
        if (p.ppm.c0 == 1) {
          // At a byte's first bit: the windows the byte after it will look up (see
          // Predictor::prefetchByteAfter), the word weights, which hold for the whole byte, and
          // the end of the byte before, but for the first, which the caller's thread ended.
          p.prefetchCountersByteAfter(f[i].byte);
          entry.wordWeight = static_cast<uint16_t>(p.word.wordWeight);
          entry.pairWeight = static_cast<uint16_t>(p.word.pairWeight);
          if (started) p.byteDone();
          started = true;
        }
        int k = 0;
        for (const Counter* c : p.ppm.cp) entry.state[k++] = c->state;
        for (const Counter* c : p.word.cp) entry.state[k++] = c->state;
        for (const Counter* c : p.cyclic.cp) entry.state[k++] = c->state;
        p.updateFed(y, f[i]);
      }
      modelled_.store(next + 1, std::memory_order_release);
      modelled_.notify_one();
    }
  }
  modelled_.store(kStop, std::memory_order_release);
  modelled_.notify_one();
}

void PackPipeline::runCoder() {
  uint64_t next = 0;  // the chunk to code next
  for (;;) {
    const uint64_t modelled = waitForChange(modelled_, next);
    if (modelled == kStop) return;
    for (; next < modelled; ++next) {
      const std::size_t slot = next % chunks_;
      Chunk& chunk = chunk_[slot];
      chunk.outBytes = code(entries_.get() + slot * chunkBits_, front_.get() + slot * chunkBits_,
                            chunk.bits, out_.get() + slot * chunkBits_ * 4);
      done_.store(next + 1, std::memory_order_release);
      done_.notify_one();
    }
  }
}

// The coder's step of every bit, as Encoder::code does it on one thread: make the models'
// evidence of the Counters' states (the sums of NonstationaryPPM, WordModel and CyclicModel's
// evidence, exact integer sums), the probability and the refinement row of the evidence, refine
// the probability, narrow the interval to the bit's side, let the refinement learn the bit,
// shift out the bytes on which both ends agree. The interval, the refinement table's address and
// the refinement choice stay in registers.
uint32_t PackPipeline::code(const Entry* in, const FrontBit* front, uint32_t n, uint8_t* out) {
  uint32_t x1 = coder_.x1, x2 = coder_.x2, c0 = coder_.c0;
  Evidence wordWeight = coder_.wordWeight, pairWeight = coder_.pairWeight;
  uint8_t* o = out;
  for (uint32_t i = 0; i < n; ++i) {
    const Entry& e = in[i];
    const int y = front[i].flags & 1;
    Evidence ppm = 0;
    for (int k = 0; k < NonstationaryPPM::kOrders; ++k)
      ppm += NonstationaryPPM::orderWeight(k) * stateEvidence[e.state[k]];
    const int w = NonstationaryPPM::kOrders;
    if (c0 == 1) {  // the weights come with a byte's first bit
      wordWeight = e.wordWeight;
      pairWeight = e.pairWeight;
    }
    Evidence wordCyclic = WordModel::evidenceOf(wordWeight, stateEvidence[e.state[w]], pairWeight,
                                                stateEvidence[e.state[w + 1]]);
    if (front[i].flags & 2)
      wordCyclic +=
          CyclicModel::evidenceOf(stateEvidence[e.state[w + 2]], stateEvidence[e.state[w + 3]]);
    const Predictor::Prediction prediction =
        Predictor::combine({ppm, front[i].match, wordCyclic, static_cast<int>(c0)});
    RefineChoice choice;
    const int p = refinement_.refine(refineCells_, prediction.p, prediction.row, choice);
    const uint32_t xmid = x1 + Encoder::split(x2 - x1, static_cast<uint32_t>(p));
    const uint32_t one = 0u - static_cast<uint32_t>(y);  // all ones for a 1 bit
    x1 = (x1 & ~one) | ((xmid + 1) & one);
    x2 = (xmid & ~one) | (x2 & one);
    refineUpdate(y, choice);
    c0 = 2 * c0 + static_cast<uint32_t>(y);
    c0 = c0 >= 256 ? 1 : c0;
    while (((x1 ^ x2) & 0xFF000000u) == 0) {
      *o++ = static_cast<uint8_t>(x2 >> 24);
      x1 <<= 8;
      x2 = (x2 << 8) + 255;
    }
  }
  coder_.x1 = x1;
  coder_.x2 = x2;
  coder_.c0 = c0;
  coder_.wordWeight = wordWeight;
  coder_.pairWeight = pairWeight;
  return static_cast<uint32_t>(o - out);
}

void PackPipeline::moveDone(ByteSink& sink, int64_t& bytes) {
  const uint64_t done = done_.load(std::memory_order_acquire);
  for (; moved_ < done; ++moved_) {
    const std::size_t slot = moved_ % chunks_;
    const uint8_t* o = out_.get() + slot * chunkBits_ * 4;
    const uint32_t n = chunk_[slot].outBytes;
    for (uint32_t i = 0; i < n; ++i) sink.put(o[i]);
    bytes += n;
  }
}

// Makes the next chunk the caller's, once the coder's thread has finished with it (its bytes are
// moved on first).
void PackPipeline::openChunk() {
  const uint64_t next = published_.load(std::memory_order_relaxed);
  uint64_t done = done_.load(std::memory_order_acquire);
  while (next - done >= chunks_) done = waitForChange(done_, done);
  chunkStart_ = front_.get() + (next % chunks_) * chunkBits_;
  cursor = chunkStart_;
  end = chunkStart_ + chunkBits_;
}

void PackPipeline::publish(ByteSink& sink, int64_t& bytes) {
  const uint64_t next = published_.load(std::memory_order_relaxed);
  chunk_[next % chunks_].bits = static_cast<uint32_t>(cursor - chunkStart_);
  published_.store(next + 1, std::memory_order_release);
  published_.notify_one();
  moveDone(sink, bytes);
  openChunk();
  moveDone(sink, bytes);
}

void PackPipeline::drain(ByteSink& sink, int64_t& bytes) {
  if (cursor != chunkStart_) publish(sink, bytes);
  const uint64_t published = published_.load(std::memory_order_relaxed);
  uint64_t done = done_.load(std::memory_order_acquire);
  while (done != published) done = waitForChange(done_, done);
  moveDone(sink, bytes);
}

}  // namespace vorn
