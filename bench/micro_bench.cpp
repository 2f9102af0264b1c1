// Micro-benchmarks of the per-bit path: the whole coder per byte, the Predictor per bit, and the
// pieces every bit goes through many times (Counter::update, Hashtable::get, the random source).
//
// The text they code is VORN_BENCH_TEXT when set, else the corpus's English prose beside the
// project, else a generated word salad (see loadText). The coder and Predictor benchmarks run a
// fixed number of iterations on one long-lived model, because a model is 49 MiB of tables whose
// cost per byte depends on how far into the input it is: "warm" variants first code 1 MiB
// untimed, so that the tables are as full and as cache-cold as in the middle of a real run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "coder/byte_io.h"
#include "coder/encoder.h"
#include "coder/predictor.h"
#include "model/counter.h"
#include "model/hashtable.h"
#include "model/random.h"

namespace {

using vorn::Counter;

constexpr int64_t kTimedBytes = int64_t{1} << 18;
constexpr int64_t kWarmBytes = int64_t{1} << 20;

// A small xorshift generator for the benchmarks' own inputs, apart from the coder's random
// sources, whose sequences are part of the format.
struct XorShift {
  uint64_t s = 0x9E3779B97F4A7C15ull;
  uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s >> 32);
  }
};

std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// At least kWarmBytes + kTimedBytes bytes of text.
const std::vector<uint8_t>& loadText() {
  static const std::vector<uint8_t> text = [] {
    std::vector<uint8_t> t;
    if (const char* env = std::getenv("VORN_BENCH_TEXT")) t = readAll(env);
    if (t.empty()) t = readAll(VORN_BENCH_DEFAULT_TEXT);
    if (t.empty()) {
      // Words of 2 to 9 letters, a few capitals and line ends: text-like enough for the word and
      // order-n models to find structure.
      static const char* const words[] = {"the",   "of",    "and",     "compress", "archive",
                                          "model", "bits",  "counter", "hash",     "predict",
                                          "files", "every", "context", "stream",   "order"};
      XorShift g;
      std::string s;
      while (s.size() < static_cast<size_t>(kWarmBytes + kTimedBytes)) {
        s += words[g.next() % std::size(words)];
        s += (g.next() % 12 == 0) ? ".\n" : " ";
      }
      t.assign(s.begin(), s.end());
    }
    const std::vector<uint8_t> once = t;
    while (t.size() < static_cast<size_t>(kWarmBytes + kTimedBytes))
      t.insert(t.end(), once.begin(), once.end());
    return t;
  }();
  return text;
}

std::FILE* devNull() {
  static std::FILE* f = std::fopen("/dev/null", "w");
  return f;
}

// One decision's worth of Predictor work: every prediction the coder makes for a bit, then the
// update. Builds where the Predictor yields probability and refinement row together use that;
// older ones ask for them separately.
template <class P>
int predictBit(P& predictor, int y) {
  int p = 0;
  if constexpr (requires(const P& q) { q.predict(); }) {
    const auto prediction = predictor.predict();
    p = prediction.p + prediction.row;
  } else {
    p = predictor.p() + predictor.refinementRow();
  }
  predictor.update(y);
  return p;
}

// Encoder::compress of text into a MemorySink, per byte (8 coded bits).
void BM_EncoderCompress(benchmark::State& state) {
  const std::vector<uint8_t>& text = loadText();
  const int64_t warm = state.range(0);
  vorn::MemorySink sink;
  auto encoder = std::make_unique<vorn::Encoder>(vorn::COMPRESS, sink, devNull());
  for (int64_t i = 0; i < warm; ++i) encoder->compress(text[i]);
  size_t i = static_cast<size_t>(warm);
  for (auto _ : state) {
    encoder->compress(text[i]);
    if (++i == text.size()) i = 0;
  }
  state.SetBytesProcessed(state.iterations());
}
BENCHMARK(BM_EncoderCompress)->ArgName("warm")->Arg(0)->Arg(kWarmBytes)->Iterations(kTimedBytes);

// Encoder::decompress from a MemorySource, per byte. The stream is packed beforehand (untimed)
// and the decoded bytes are checked against the text afterwards.
void BM_EncoderDecompress(benchmark::State& state) {
  const std::vector<uint8_t>& text = loadText();
  const int64_t warm = state.range(0);
  const int64_t total = warm + kTimedBytes;
  vorn::MemorySink sink;
  {
    vorn::Encoder packer(vorn::COMPRESS, sink, devNull());
    for (int64_t i = 0; i < total; ++i) packer.compress(text[i]);
  }
  vorn::MemorySource source(sink.bytes());
  vorn::Encoder encoder(vorn::DECOMPRESS, source, devNull());
  bool same = true;
  for (int64_t i = 0; i < warm; ++i) same &= encoder.decompress() == text[i];
  int64_t i = warm;
  for (auto _ : state) {
    // Iterations are fixed at kTimedBytes, so i never runs past the packed bytes.
    same &= encoder.decompress() == text[i];
    ++i;
  }
  if (!same) state.SkipWithError("decoded bytes differ from the packed text");
  state.SetBytesProcessed(state.iterations());
}
BENCHMARK(BM_EncoderDecompress)->ArgName("warm")->Arg(0)->Arg(kWarmBytes)->Iterations(kTimedBytes);

// Predictor prediction and update for one bit of text, without the arithmetic coder and the
// refinement stage: the models' share of the per-bit cost.
void BM_PredictorBit(benchmark::State& state) {
  const std::vector<uint8_t>& text = loadText();
  const int64_t warm = state.range(0);
  auto predictor = std::make_unique<vorn::Predictor>();
  int sum = 0;
  for (int64_t i = 0; i < warm * 8; ++i)
    sum += predictBit(*predictor, (text[static_cast<size_t>(i >> 3)] >> (7 - (i & 7))) & 1);
  int64_t bit = warm * 8;
  for (auto _ : state) {
    sum += predictBit(*predictor, (text[static_cast<size_t>(bit >> 3)] >> (7 - (bit & 7))) & 1);
    ++bit;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PredictorBit)->ArgName("warm")->Arg(0)->Arg(kWarmBytes)->Iterations(kTimedBytes * 8);

// Counter::update on 4096 Counters (cache-resident), bits drawn with P(1) = 1/range(0). Skewed
// bits drive the Counters into the high states, where every update draws from the random source.
void BM_CounterUpdate(benchmark::State& state) {
  const auto oneIn = static_cast<uint32_t>(state.range(0));
  constexpr size_t kCounters = 4096, kBits = 1 << 16;
  std::vector<Counter> counters(kCounters, Counter{});
  std::vector<uint8_t> bits(kBits);
  XorShift g;
  for (auto& b : bits) b = g.next() % oneIn == 0;
  vorn::Random random;
  size_t i = 0;
  for (auto _ : state) {
    counters[i & (kCounters - 1)].update(bits[i & (kBits - 1)], random);
    ++i;
  }
  benchmark::DoNotOptimize(counters.data());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterUpdate)->ArgName("one_in")->Arg(2)->Arg(16);

// Hashtable<Counter, N, 3>::get for N = 12 (cache-resident) and N = 24 (the order-n table, 32 MiB),
// followed by an update of the Counter found, as the models do, so that the table fills and probes
// meet occupied slots. Patterns (range(0)):
//   0  a fresh random hash each time, lookups independent of each other: the out-of-order core
//      overlaps their misses, so this is the throughput bound;
//   1  the lookups of one byte as the order-n model makes them, a random byte context plus the
//      partial byte c0 (index moved by c0 mod 53, c0 in the checksum): the first lookup misses and
//      the next seven land in the same few cache lines;
//   2  like 0, but each hash waits for the Counter the previous lookup returned (through a zero
//      the compiler cannot see), so every miss costs its full latency, as when a probe's branches
//      depend on the slot just loaded.
template <int N>
void BM_HashtableGet(benchmark::State& state) {
  const int pattern = static_cast<int>(state.range(0));
  auto table = std::make_unique<vorn::Hashtable<Counter, N, 3>>();
  constexpr size_t kHashes = 1 << 16;
  std::vector<uint32_t> hashes(kHashes);
  std::vector<uint8_t> bits(kHashes);
  XorShift g;
  uint32_t base = 0, c0 = 1;
  for (size_t k = 0; k < kHashes; ++k) {
    bits[k] = g.next() & 1;
    if (pattern != 1) {
      hashes[k] = g.next();
      continue;
    }
    if (k % 8 == 0) {
      base = g.next();
      c0 = 1;
    }
    hashes[k] = base + c0 % 53 + (c0 << 24);
    c0 = 2 * c0 + bits[k];
  }
  vorn::Random random;
  size_t i = 0;
  if (pattern == 2) {
    uint32_t zero = 0;
    benchmark::DoNotOptimize(zero);
    uint32_t last = 0;
    for (auto _ : state) {
      Counter& c = table->get(hashes[i & (kHashes - 1)] + (last & zero));
      c.update(bits[i & (kHashes - 1)], random);
      last = c.state;
      ++i;
    }
  } else {
    for (auto _ : state) {
      table->get(hashes[i & (kHashes - 1)]).update(bits[i & (kHashes - 1)], random);
      ++i;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HashtableGet<12>)->ArgName("pattern")->Arg(0)->Arg(1)->Arg(2);
BENCHMARK(BM_HashtableGet<24>)->ArgName("pattern")->Arg(0)->Arg(1)->Arg(2);

// One draw from the random source, which every Counter update in a high state makes.
void BM_RandomNext(benchmark::State& state) {
  vorn::Random r;
  uint32_t x = 0;
  for (auto _ : state) x ^= r.next();
  benchmark::DoNotOptimize(x);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RandomNext);

}  // namespace

BENCHMARK_MAIN();
