#include "coder/block_workers.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <system_error>

#include "coder/byte_io.h"

namespace vorn {

namespace {

// An Encoder of `mode` for blocks: the long variant, silent, packing on one thread or, pipelined,
// on three (see PackPipeline). It is restarted on each job's stream; the stream it is built on
// holds nothing.
std::unique_ptr<Encoder> blockEncoder(Mode mode, bool pipelined, MemorySink& sink,
                                      SpanSource& source) {
  if (mode == COMPRESS)
    return std::make_unique<Encoder>(COMPRESS, sink, nullptr,
                                     PackThreads{pipelined ? PackThreads::kStartAfterBytes : -1},
                                     Variant::kLong);
  return std::make_unique<Encoder>(DECOMPRESS, source, nullptr, Variant::kLong);
}

}  // namespace

BlockWorkers::BlockWorkers(Mode mode, unsigned threads, bool pipelined)
    : mode_(mode), pipelined_(pipelined) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  for (unsigned k = 0; k < threads; ++k) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

BlockWorkers::~BlockWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true, std::memory_order_relaxed);
    queue_.clear();
  }
  jobReady_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void BlockWorkers::work() {
  MemorySink sink;
  SpanSource source(nullptr, 0);
  const std::unique_ptr<Encoder> encoder = blockEncoder(mode_, pipelined_, sink, source);
  for (;;) {
    std::pair<uint64_t, Job> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      jobReady_.wait(lock, [this] { return !queue_.empty() || stopping_.load(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job.second(*encoder);
    // Whatever the job left unfinished is given up: its stream is gone with the job.
    encoder->abandon();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_[job.first - finishedBase_] = 1;
      while (!finished_.empty() && finished_.front()) {
        finished_.pop_front();
        ++finishedBase_;
      }
    }
    jobDone_.notify_all();
  }
}

uint64_t BlockWorkers::submit(Job job) {
  if (threads_.empty()) {
    if (!inline_) inline_ = blockEncoder(mode_, pipelined_, inlineSink_, inlineSource_);
    job(*inline_);
    inline_->abandon();
    ++finishedBase_;
    return submitted_++;
  }
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ticket = submitted_++;
    finished_.push_back(0);
    queue_.emplace_back(ticket, std::move(job));
  }
  jobReady_.notify_one();
  return ticket;
}

void BlockWorkers::wait(uint64_t ticket) {
  std::unique_lock<std::mutex> lock(mutex_);
  jobDone_.wait(lock, [&] { return doneLocked(ticket); });
}

bool BlockWorkers::waitFor(uint64_t ticket, int64_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return jobDone_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return doneLocked(ticket); });
}

}  // namespace vorn
