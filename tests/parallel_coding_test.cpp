// Encoders share no coding state: several coding at the same time, each on a thread of its own or
// all in turn on one thread, make and decode exactly what each makes and decodes alone.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coder/byte_io.h"
#include "coder/encoder.h"
#include "test_util.h"

namespace vorn {
namespace {

using test::Bytes;

// Words with repeats, then noise, then the words again: every model (and so the random draws of
// the Counters in high states and the refinement rows) has work in it, and each seed makes a
// different input.
Bytes inputOf(uint32_t seed, std::size_t words) {
  static const char* const kWords[] = {"block ",   "worker ", "codes ", "its ",     "own ",
                                       "archive ", "from ",   "fresh ", "models, ", "alone.\n"};
  Bytes b;
  uint32_t s = seed;
  for (std::size_t k = 0; k < words; ++k) {
    s = s * 1103515245u + 12345u;
    for (const char* w = kWords[(s >> 16) % 10]; *w; ++w) b.push_back(static_cast<uint8_t>(*w));
  }
  const Bytes noise = test::randomBytes(3000, seed);
  const Bytes text = b;
  b.insert(b.end(), noise.begin(), noise.end());
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

struct Job {
  Variant variant;
  PackThreads threads;
  Bytes input;
};

// A silent Encoder of each mode for a job, as a worker runs it.
std::unique_ptr<Encoder> packer(const Job& job, MemorySink& sink) {
  return std::make_unique<Encoder>(COMPRESS, sink, nullptr, job.threads, job.variant);
}
std::unique_ptr<Encoder> unpacker(const Job& job, MemorySource& source) {
  return std::make_unique<Encoder>(DECOMPRESS, source, nullptr, job.variant);
}

Bytes pack(const Job& job) {
  MemorySink sink;
  {
    const auto encoder = packer(job, sink);
    for (uint8_t c : job.input) encoder->compress(c);
  }
  return sink.bytes();
}
Bytes unpack(const Job& job, const Bytes& stream) {
  MemorySource source(stream);
  const auto decoder = unpacker(job, source);
  Bytes out(job.input.size());
  for (uint8_t& c : out) c = static_cast<uint8_t>(decoder->decompress());
  return out;
}

TEST(ParallelCoding, EncodersAtTheSameTimeCodeEachAsAlone) {
  // Both variants, packing on one thread and with its own pipeline threads.
  const std::vector<Job> jobs = {
      {Variant::kPlain, PackThreads{-1}, inputOf(1, 6000)},
      {Variant::kLong, PackThreads{-1}, inputOf(2, 6000)},
      {Variant::kPlain, PackThreads{0, 4096, 4}, inputOf(3, 5000)},
      {Variant::kLong, PackThreads{0, 4096, 4}, inputOf(4, 5000)},
  };
  const std::size_t n = jobs.size();
  std::vector<Bytes> alone(n);
  for (std::size_t k = 0; k < n; ++k) {
    alone[k] = pack(jobs[k]);
    ASSERT_EQ(unpack(jobs[k], alone[k]), jobs[k].input) << "job " << k;
  }
  for (std::size_t k = 1; k < n; ++k) ASSERT_NE(alone[k], alone[0]) << "job " << k;

  // Each on a thread of its own, all let go at once: pack, then decode what it packed.
  std::vector<Bytes> packed(n), decoded(n);
  {
    std::latch go(static_cast<std::ptrdiff_t>(n));
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < n; ++k)
      threads.emplace_back([&, k] {
        go.arrive_and_wait();
        packed[k] = pack(jobs[k]);
        decoded[k] = unpack(jobs[k], packed[k]);
      });
    for (std::thread& t : threads) t.join();
  }
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_EQ(packed[k], alone[k]) << "job " << k << " on a thread of its own";
    EXPECT_EQ(decoded[k], jobs[k].input) << "job " << k << " on a thread of its own";
  }

  // All on this thread, byte by byte in turn: any state shared between them would be drawn from
  // or written to in an order no lone Encoder sees.
  std::vector<MemorySink> sinks(n);
  std::vector<std::unique_ptr<Encoder>> packers;
  for (std::size_t k = 0; k < n; ++k) packers.push_back(packer(jobs[k], sinks[k]));
  for (std::size_t i = 0;; ++i) {
    bool any = false;
    for (std::size_t k = 0; k < n; ++k)
      if (i < jobs[k].input.size()) {
        packers[k]->compress(jobs[k].input[i]);
        any = true;
      }
    if (!any) break;
  }
  packers.clear();  // each writes its final byte
  std::vector<std::unique_ptr<MemorySource>> sources;
  std::vector<std::unique_ptr<Encoder>> unpackers;
  for (std::size_t k = 0; k < n; ++k) {
    EXPECT_EQ(sinks[k].bytes(), alone[k]) << "job " << k << " in turn";
    sources.push_back(std::make_unique<MemorySource>(alone[k]));
    unpackers.push_back(unpacker(jobs[k], *sources[k]));
  }
  std::vector<Bytes> inTurn(n);
  for (std::size_t i = 0;; ++i) {
    bool any = false;
    for (std::size_t k = 0; k < n; ++k)
      if (i < jobs[k].input.size()) {
        inTurn[k].push_back(static_cast<uint8_t>(unpackers[k]->decompress()));
        any = true;
      }
    if (!any) break;
  }
  for (std::size_t k = 0; k < n; ++k)
    EXPECT_EQ(inTurn[k], jobs[k].input) << "job " << k << " decoded in turn";
}

}  // namespace
}  // namespace vorn
