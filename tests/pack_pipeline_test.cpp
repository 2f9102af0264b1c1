// Packing on two threads makes the archive and the statistics lines of packing on one, whatever
// the chunk size and wherever the chunk edges fall: at file ends, inside a byte, between the
// statistics lines of empty files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "coder/byte_io.h"
#include "coder/encoder.h"
#include "test_util.h"

namespace vorn {
namespace {

using test::Bytes;

struct Packed {
  Bytes stream;
  std::string console;  // with the seconds masked
};

// One input file; `status` false codes it without a statistics line after it, as the driver
// does with the zeros of a file that could not be opened.
struct File {
  Bytes bytes;
  bool status = true;
};

Packed pack(const std::vector<File>& files, const PackThreads& threads) {
  MemorySink sink;
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* console = open_memstream(&text, &size);
  {
    Encoder encoder(COMPRESS, sink, console, threads);
    for (const File& f : files) {
      for (uint8_t b : f.bytes) encoder.compress(b);
      if (f.status) encoder.printStatus();
    }
  }
  std::fclose(console);
  Packed packed{sink.bytes(), test::maskTimes(std::string(text, size))};
  std::free(text);
  return packed;
}

Bytes textBytes(std::size_t n, uint32_t seed) {
  static const char* const words[] = {"the ", "pipeline ", "codes ", "every ", "bit ", "\n",
                                      "exactly ", "once, ", "in ", "order. "};
  Bytes b;
  uint32_t s = seed;
  while (b.size() < n) {
    s = s * 1103515245u + 12345u;
    for (const char* w = words[(s >> 16) % 10]; *w && b.size() < n; ++w)
      b.push_back(static_cast<uint8_t>(*w));
  }
  return b;
}

// Sets of files that put the chunk edges in different places.
std::vector<std::vector<File>> inputSets() {
  std::vector<std::vector<File>> sets;
  sets.push_back({});                                    // no file at all
  sets.push_back({{{}}, {{}}, {{}}});                    // empty files only
  sets.push_back({{{'x'}}});                             // one byte
  sets.push_back({{textBytes(20000, 1)}});               // one file over many chunks
  std::vector<File> tiny;                                // many tiny files, empty ones among them
  for (uint32_t i = 0; i < 300; ++i) tiny.push_back({textBytes(i % 7, i)});
  sets.push_back(tiny);
  sets.push_back({{textBytes(3000, 2)},                  // text, binary, zeros without a line
                  {test::randomBytes(2500, 3)},
                  {Bytes(777, 0), false},
                  {{}},
                  {textBytes(5001, 4), false},
                  {textBytes(64, 5)}});
  return sets;
}

TEST(PackPipeline, SameArchiveAndLinesAsOneThread) {
  // Chunk sizes of a few bits (edges inside nearly every byte), a byte and a bit, a size that is
  // no multiple of 8, and the program's own; rings of one chunk (every hand-off waits) and more.
  const PackThreads variants[] = {{0, 1, 1},    {0, 3, 2},    {0, 8, 1},     {0, 9, 3},
                                  {0, 13, 8},   {0, 4099, 2}, {0, 4096, 8},  {1, 5, 4},
                                  {777, 64, 2}, {4097, 4096, 8}};
  const auto sets = inputSets();
  for (std::size_t s = 0; s < sets.size(); ++s) {
    const Packed one = pack(sets[s], PackThreads{-1});
    for (const PackThreads& t : variants) {
      const Packed two = pack(sets[s], t);
      EXPECT_EQ(two.stream, one.stream) << "set " << s << ", start " << t.startAfterBytes
                                        << ", chunk " << t.chunkBits << ", chunks " << t.chunks;
      EXPECT_EQ(two.console, one.console) << "set " << s << ", chunk " << t.chunkBits;
    }
  }
}

// The stream decodes on one thread to the files packed on two.
TEST(PackPipeline, UnpacksOnOneThread) {
  const Bytes a = textBytes(30000, 7), b = test::randomBytes(3000, 8);
  const Bytes stream = pack({{a}, {b}}, PackThreads{0, 1000, 4}).stream;
  EXPECT_EQ(test::unpackInMemory(stream, {a.size(), b.size()}), (std::vector<Bytes>{a, b}));
}

// Given up, the Encoder stops its thread at once and puts nothing more into the sink, neither
// the bytes still in flight nor the final byte.
TEST(PackPipeline, AbandonTouchesTheSinkNoMore) {
  MemorySink sink;
  std::FILE* quiet = std::fopen("/dev/null", "w");
  std::size_t atAbandon = 0;
  {
    Encoder encoder(COMPRESS, sink, quiet, PackThreads{0, 64, 2});
    for (uint8_t c : textBytes(5000, 9)) encoder.compress(c);
    encoder.printStatus();
    for (uint8_t c : textBytes(5000, 10)) encoder.compress(c);
    encoder.abandon();
    atAbandon = sink.bytes().size();
  }
  std::fclose(quiet);
  EXPECT_EQ(sink.bytes().size(), atAbandon);
}

}  // namespace
}  // namespace vorn
