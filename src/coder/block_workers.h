// BlockWorkers: the threads that code or decode the blocks of a block archive, each with an
// Encoder of its own.
//
// The one place that owns the threads of block coding: the workers, the queue of jobs handed to
// them and their shutdown on every path. A job is a plain function of an Encoder (see
// block_coder.h) that knows nothing of threads; the caller makes each job's input and output
// buffers, hands the jobs over in order and takes them back in order, so that what one thread
// does with the results (writing the archive, feeding the entry loop) never depends on which
// worker ran a job or when. Jobs start in the order given.
//
// Each worker builds its Encoder (the long variant, printing nothing) when it starts, so the
// models' memory of each is allocated once, by the thread that uses it, and every job restarts
// it. With no threads at all, jobs run on the caller's thread as they are handed over, on one
// Encoder of its own: the same stage code, so a test can compare the two bit for bit.
//
// The workers block every signal: a signal's handler runs on the caller's thread, and a signal
// that ends the process ends them with it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "coder/byte_io.h"
#include "coder/encoder.h"

namespace vorn {

class BlockWorkers {
 public:
  using Job = std::function<void(Encoder&)>;

  // `threads` workers for Encoders of `mode` (0: none, jobs run at submit). Fewer start when the
  // system refuses a thread; threads() tells how many did. `pipelined` packing Encoders spread
  // each block over three threads (see PackPipeline): for when there are cores to spare, as
  // when the blocks are fewer than half the cores.
  BlockWorkers(Mode mode, unsigned threads, bool pipelined = false);
  // Jobs not yet started are dropped; the running ones are asked to stop (see stopping) and
  // waited for.
  ~BlockWorkers();
  BlockWorkers(const BlockWorkers&) = delete;
  BlockWorkers& operator=(const BlockWorkers&) = delete;

  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  // Queues a job and returns its number: 0, 1, 2, ... in the order of the calls.
  uint64_t submit(Job job);
  // Waits until job `ticket` has run.
  void wait(uint64_t ticket);
  // The same, giving up after `ms` milliseconds: true once it has run.
  bool waitFor(uint64_t ticket, int64_t ms);

  // Set when the workers are being shut down: a long job may look at it now and then and end
  // early, its result unused.
  const std::atomic<bool>& stopping() const { return stopping_; }

 private:
  void work();
  bool doneLocked(uint64_t ticket) const {
    return ticket < finishedBase_ ||
           (ticket - finishedBase_ < finished_.size() && finished_[ticket - finishedBase_]);
  }

  const Mode mode_;
  const bool pipelined_;
  std::mutex mutex_;
  std::condition_variable jobReady_;
  std::condition_variable jobDone_;
  std::deque<std::pair<uint64_t, Job>> queue_;
  uint64_t submitted_ = 0;
  // Which jobs have run: every one below finishedBase_, and those flagged in finished_ after it.
  uint64_t finishedBase_ = 0;
  std::deque<char> finished_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  // The caller's own Encoder when there are no threads, and the empty streams it is built on.
  MemorySink inlineSink_;
  SpanSource inlineSource_{nullptr, 0};
  std::unique_ptr<Encoder> inline_;
};

}  // namespace vorn
