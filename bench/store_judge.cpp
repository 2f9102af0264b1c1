// vorn_store_judge: the store rule's evidence and verdict for files, and the judge's own speed.
//
//   vorn_store_judge [--null] [--chunk BYTES] < NAMES
//       one line per file named on standard input (one a line, or NUL-separated with --null):
//       bytes, histogram saving, anchors, repeats, repeat share, verdict (store or
//       code), name. The file is fed to the judge in chunks of BYTES (default 65536).
//   vorn_store_judge --speed MB
//       feeds MB MiB of random bytes and of text-like bytes to a judge in 64 KiB chunks, five
//       times each, and prints the least nanoseconds per byte of each.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/store_rule.h"
#include "sample_bytes.h"

namespace {

int judgeFiles(bool null, std::size_t chunk) {
  std::vector<uint8_t> buf(chunk);
  std::string name;
  int status = 0;
  for (int c; (c = std::getchar()) != EOF || !name.empty();) {
    if (c != EOF && c != (null ? '\0' : '\n')) {
      name.push_back(static_cast<char>(c));
      continue;
    }
    if (name.empty()) continue;
    std::FILE* f = std::fopen(name.c_str(), "rb");
    if (f == nullptr) {
      std::fprintf(stderr, "vorn_store_judge: cannot open %s\n", name.c_str());
      status = 1;
    } else {
      vorn::StoreJudge judge;
      for (std::size_t got; (got = std::fread(buf.data(), 1, buf.size(), f)) > 0;)
        judge.add(buf.data(), got);
      std::fclose(f);
      const vorn::StoreEvidence e = judge.evidence();
      std::printf("%llu\t%.6f\t%llu\t%llu\t%.6f\t%s\t%s\n",
                  static_cast<unsigned long long>(e.bytes), e.histogramSaving,
                  static_cast<unsigned long long>(e.anchors),
                  static_cast<unsigned long long>(e.repeats), e.repeatShare(),
                  judge.store() ? "store" : "code", name.c_str());
    }
    name.clear();
    if (c == EOF) break;
  }
  return status;
}

double nsPerByte(const std::vector<uint8_t>& data) {
  constexpr std::size_t kChunk = 65536;
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    vorn::StoreJudge judge;
    for (std::size_t at = 0; at < data.size(); at += kChunk)
      judge.add(data.data() + at, std::min(kChunk, data.size() - at));
    const bool verdict = judge.store();
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    if (ns < best) best = ns;
    // The verdict is printed so that the work cannot be optimised away.
    std::fprintf(stderr, "run %d: %s\n", run, verdict ? "store" : "code");
  }
  return best / static_cast<double>(data.size());
}

int speed(std::size_t mib) {
  const vorn::bench::SampleBytes samples = vorn::bench::sampleBytes(mib);
  const std::vector<uint8_t>& random = samples.random;
  const std::vector<uint8_t>& text = samples.text;
  std::printf("random bytes: %.3f ns/byte\n", nsPerByte(random));
  std::printf("text-like bytes: %.3f ns/byte\n", nsPerByte(text));
  // What an entry costs besides its bytes: a judge made, fed 1 KiB and asked, many times over.
  constexpr int kEntries = 20000;
  int stored = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int k = 0; k < kEntries; ++k) {
    vorn::StoreJudge judge;
    judge.add(random.data() + (k % 1024) * 1024, 1024);
    stored += judge.store();
  }
  const auto t1 = std::chrono::steady_clock::now();
  std::printf("a 1 KiB entry, judge made and asked: %.2f us (%d stored)\n",
              std::chrono::duration<double, std::micro>(t1 - t0).count() / kEntries, stored);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool null = false;
  std::size_t chunk = 65536;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--null") == 0) {
      null = true;
    } else if (std::strcmp(argv[k], "--chunk") == 0 && k + 1 < argc) {
      chunk = std::strtoull(argv[++k], nullptr, 10);
      if (chunk == 0) chunk = 1;
    } else if (std::strcmp(argv[k], "--speed") == 0 && k + 1 < argc) {
      return speed(std::strtoull(argv[++k], nullptr, 10));
    } else {
      std::fputs("usage: vorn_store_judge [--null] [--chunk BYTES] < NAMES | --speed MB\n", stderr);
      return 2;
    }
  }
  return judgeFiles(null, chunk);
}
