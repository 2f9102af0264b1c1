// vorn_near_copies: what the near-copy finder sees of files, and its own speed.
//
//   vorn_near_copies [--null] < NAMES
//       feeds the files named on standard input (one a line, or NUL-separated with --null), in
//       that order, to one finder as packing does, with the store rule's verdict and whole-file
//       copies taken as packing takes them; one line per file: bytes, storage (c, s or =N, as the
//       block archive's header will show it), anchors, the twins (INDEX:SHARED, from 0), the
//       verdict (flip when the finder turns a stored file into a coded one), name. Ends with the
//       flipped files' count and bytes.
//   vorn_near_copies --speed MB
//       feeds MB MiB of random bytes and of text-like bytes to a finder in 64 KiB chunks, five
//       times each, and prints the least nanoseconds per byte of each, beside the store rule's
//       judge and the CRC-32 that packing's survey also runs over every byte.
#include "app/near_copies.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/crc32.h"
#include "app/header.h"
#include "app/store_rule.h"
#include "sample_bytes.h"

namespace {

std::vector<uint8_t> readFile(const std::string& name, bool* ok) {
  std::vector<uint8_t> b;
  std::FILE* f = std::fopen(name.c_str(), "rb");
  *ok = f != nullptr;
  if (f == nullptr) return b;
  uint8_t buf[65536];
  for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;)
    b.insert(b.end(), buf, buf + got);
  std::fclose(f);
  return b;
}

int survey(bool null) {
  std::vector<std::string> names;
  std::string name;
  for (int c; (c = std::getchar()) != EOF || !name.empty();) {
    if (c != EOF && c != (null ? '\0' : '\n')) {
      name.push_back(static_cast<char>(c));
      continue;
    }
    if (!name.empty()) names.push_back(name);
    name.clear();
    if (c == EOF) break;
  }
  const std::size_t n = names.size();
  std::vector<vorn::EntryInfo> info(n);
  // The sizes as packing takes them before its survey, for the finder's table.
  std::vector<int64_t> sizes(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    struct stat st {};
    if (::stat(names[i].c_str(), &st) == 0) sizes[i] = st.st_size;
  }
  vorn::NearCopyFinder near(sizes);
  std::map<std::pair<int64_t, uint32_t>, std::vector<std::size_t>> seen;
  std::vector<std::vector<uint8_t>> kept(n);  // the bytes of files that are no copy, for compares
  constexpr std::size_t kChunk = 65536;
  int status = 0;
  for (std::size_t i = 0; i < n; ++i) {
    bool ok = false;
    std::vector<uint8_t> b = readFile(names[i], &ok);
    if (!ok) {
      std::fprintf(stderr, "vorn_near_copies: cannot open %s\n", names[i].c_str());
      status = 1;
    }
    if (b.empty()) continue;
    vorn::Crc32 crc;
    vorn::StoreJudge judge;
    near.begin(i);
    for (std::size_t at = 0; at < b.size(); at += kChunk) {
      const std::size_t m = std::min(kChunk, b.size() - at);
      crc.add(b.data() + at, m);
      judge.add(b.data() + at, m);
      near.add(b.data() + at, m);
    }
    info[i].storage = judge.store() ? vorn::Storage::kStored : vorn::Storage::kCoded;
    std::vector<std::size_t>& same = seen[{sizes[i], crc.value()}];
    for (std::size_t j : same)
      if (kept[j] == b) {
        info[i].storage = vorn::Storage::kCopy;
        info[i].copyOf = j;
        break;
      }
    if (info[i].storage != vorn::Storage::kCopy) {
      same.push_back(i);
      kept[i] = std::move(b);
    }
  }
  const std::vector<std::size_t> flips = near.storedToCode(info, vorn::kDefaultBlockSize);
  std::vector<char> flipped(n, 0);
  uint64_t flippedBytes = 0;
  for (std::size_t i : flips) {
    flipped[i] = 1;
    flippedBytes += static_cast<uint64_t>(sizes[i]);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const vorn::EntryInfo& e = info[i];
    char storage[24] = "-";
    if (e.storage == vorn::Storage::kCoded) std::snprintf(storage, sizeof storage, "c");
    if (e.storage == vorn::Storage::kStored) std::snprintf(storage, sizeof storage, "s");
    if (e.storage == vorn::Storage::kCopy) std::snprintf(storage, sizeof storage, "=%zu", e.copyOf);
    std::printf("%lld\t%s\t%u\t", static_cast<long long>(sizes[i]), storage, near.seen(i).anchors);
    bool any = false;
    for (const auto& t : near.seen(i).twins) {
      if (t.entry == 0) continue;
      std::printf("%s%u:%u", any ? "," : "", t.entry - 1, t.shared);
      any = true;
    }
    std::printf("%s\t%s\t%s\n", any ? "" : "-", flipped[i] ? "flip" : "-", names[i].c_str());
  }
  std::printf("flipped: %zu files, %llu bytes\n", flips.size(),
              static_cast<unsigned long long>(flippedBytes));
  return status;
}

template <class Feed>
double nsPerByte(const std::vector<uint8_t>& data, Feed&& feed) {
  constexpr std::size_t kChunk = 65536;
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t result = feed([&](auto&& add) {
      for (std::size_t at = 0; at < data.size(); at += kChunk)
        add(data.data() + at, std::min(kChunk, data.size() - at));
    });
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    if (ns < best) best = ns;
    // The result is printed so that the work cannot be optimised away.
    std::fprintf(stderr, "run %d: %llu\n", run, static_cast<unsigned long long>(result));
  }
  return best / static_cast<double>(data.size());
}

int speed(std::size_t mib) {
  const vorn::bench::SampleBytes samples = vorn::bench::sampleBytes(mib);
  const std::vector<uint8_t>& random = samples.random;
  const std::vector<uint8_t>& text = samples.text;
  for (const auto& [label, data] : {std::pair{"random", &random}, std::pair{"text-like", &text}}) {
    // One finder for all runs, as for all the entries of one archive: later runs meet the first's
    // anchors, which is the path of a near copy.
    vorn::NearCopyFinder near(std::vector<int64_t>(8, static_cast<int64_t>(data->size())));
    std::size_t entry = 0;
    const double finder = nsPerByte(*data, [&](auto&& chunks) {
      near.begin(entry);
      chunks([&](const uint8_t* p, std::size_t n) { near.add(p, n); });
      return uint64_t{near.seen(entry++).anchors};
    });
    const double judge = nsPerByte(*data, [&](auto&& chunks) {
      vorn::StoreJudge j;
      chunks([&](const uint8_t* p, std::size_t n) { j.add(p, n); });
      return uint64_t{j.store()};
    });
    const double crc = nsPerByte(*data, [&](auto&& chunks) {
      vorn::Crc32 c;
      chunks([&](const uint8_t* p, std::size_t n) { c.add(p, n); });
      return uint64_t{c.value()};
    });
    std::printf("%s bytes: near-copy finder %.3f ns/byte, store judge %.3f, CRC-32 %.3f\n", label,
                finder, judge, crc);
  }
  // What the finder costs besides its bytes, once for an archive: its table zeroed, as large as
  // the archive's size asks for.
  for (const int64_t total : {int64_t{1024}, int64_t{1} << 20, int64_t{50} << 20}) {
    const auto t0 = std::chrono::steady_clock::now();
    uint64_t anchors = 0;
    for (int k = 0; k < 20; ++k) {
      vorn::NearCopyFinder near({total});
      near.begin(0);
      near.add(random.data(), 1024);
      anchors += near.seen(0).anchors;
    }
    const auto t1 = std::chrono::steady_clock::now();
    std::printf("a finder made for %lld bytes and fed 1 KiB: %.1f us (%llu anchors)\n",
                static_cast<long long>(total),
                std::chrono::duration<double, std::micro>(t1 - t0).count() / 20,
                static_cast<unsigned long long>(anchors));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool null = false;
  for (int k = 1; k < argc; ++k) {
    if (std::strcmp(argv[k], "--null") == 0) {
      null = true;
    } else if (std::strcmp(argv[k], "--speed") == 0 && k + 1 < argc) {
      return speed(std::strtoull(argv[++k], nullptr, 10));
    } else {
      std::fputs("usage: vorn_near_copies [--null] < NAMES | --speed MB\n", stderr);
      return 2;
    }
  }
  return survey(null);
}
