// The archive's text header: the bytes written, the reader's leniency and its two failures, and
// the line rule.
#include "app/header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "coder/byte_io.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes headerBytes(const std::vector<std::string>& names, const std::vector<int64_t>& sizes) {
  MemorySink sink;
  writeHeader(sink, names, sizes);
  return sink.bytes();
}

TEST(HeaderWrite, EntryLines) {
  struct Case {
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
    std::string bytes;
  };
  const std::string end("\x1a\x0c\x00", 3);
  const Case cases[] = {
      {{"a"}, {3}, "VORN\r\n         3 a\r\n" + end},
      {{"a"}, {0}, "VORN\r\n         0 a\r\n" + end},
      {{"a"}, {2147483647}, "VORN\r\n2147483647 a\r\n" + end},
      {{"dir/long name.txt", "x"},
       {1234567, 42},
       "VORN\r\n   1234567 dir/long name.txt\r\n        42 x\r\n" + end},
      // A file that could not be opened keeps its place in the lists but gets no line.
      {{"gone", "kept", "\xe9t\xe9"},
       {-1, 5, 1},
       "VORN\r\n         5 kept\r\n         1 \xe9t\xe9\r\n" + end},
      {{}, {}, "VORN\r\n" + end},
  };
  for (const Case& c : cases) EXPECT_EQ(headerBytes(c.names, c.sizes), bytesOf(c.bytes));
  // The coded stream of the one-entry archive starts at offset 23.
  EXPECT_EQ(headerBytes({"a"}, {3}).size(), 23u);
}

// Reads a header from `bytes`, returning what was printed; the entries go to names and sizes.
struct ReadResult {
  bool ok;
  std::vector<std::string> names;
  std::vector<int64_t> sizes;
  std::string printed;
  int next;  // the byte after the header (-1 at the end)
};

ReadResult read(const std::string& bytes) {
  MemorySource source(bytesOf(bytes));
  ReadResult r;
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* console = open_memstream(&buffer, &size);
  r.ok = readHeader(source, "arc.vorn", r.names, r.sizes, console);
  std::fclose(console);
  r.printed.assign(buffer, size);
  std::free(buffer);
  r.next = source.get();
  return r;
}

TEST(HeaderRead, WrittenHeaderReadsBack) {
  const std::vector<std::string> names = {"one", "", "x y", "\xff\x80"};
  const std::vector<int64_t> sizes = {3, 0, 2147483647, 12};
  Bytes archive = headerBytes(names, sizes);
  archive.push_back(0x5A);  // the first stream byte
  const ReadResult r = read(std::string(archive.begin(), archive.end()));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.names, names);
  EXPECT_EQ(r.sizes, sizes);
  EXPECT_EQ(r.printed, "");
  EXPECT_EQ(r.next, 0x5A);
}

TEST(HeaderRead, AcceptsWhatTheWriterNeverProduces) {
  struct Case {
    std::string bytes;
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
  };
  const std::string end("\x1a\x0c\x00", 3), tail("\x0c\x00", 2);
  const Case cases[] = {
      {"VORN\r\n" + end, {}, {}},
      {"VORN\n         3 a\n" + end, {"a"}, {3}},           // line feeds alone
      {"VORN\x01         3 a\x1f" + end, {"a"}, {3}},       // any control byte ends a line
      {"VORN\rX         3 a\rZ" + end, {"a"}, {3}},         // after 13 one byte is dropped
      {"VORN\r\n         3 \r\n" + end, {""}, {3}},         // 11 characters: an empty name
      {"VORN\r\nshort line\r\n" + tail, {}, {}},            // any line below 11 ends the list
      {"VORN\r\n         3 a\r\n\r\n" + tail, {"a"}, {3}},  // a blank line does too
      {"VORN\r\n  nodigits name\r\n" + end, {"name"}, {0}},
      {"VORN\r\n        -5 neg\r\n" + end, {"neg"}, {-5}},
      {"VORN\r\n        +7 pos\r\n" + end, {"pos"}, {7}},
      {"VORN\r\n12abcdefghXname\r\n" + end, {"name"}, {12}},  // offset 10 is not checked
      {"VORN\r\n         3Xa\r\n" + end, {"a"}, {3}},
      {"VORN\r\n0000000042 b\r\n" + end, {"b"}, {42}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const ReadResult r = read(c.bytes + "S");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.names, c.names);
    EXPECT_EQ(r.sizes, c.sizes);
    EXPECT_EQ(r.printed, "");
    EXPECT_EQ(r.next, 'S');
  }
}

TEST(HeaderRead, Failures) {
  struct Case {
    std::string bytes, message;
  };
  const std::string notVorn = "Archive file arc.vorn not in VORN format\n";
  const std::string bad = "arc.vorn: Bad VORN header format ";
  const Case cases[] = {
      {"", notVorn},
      {"VORN \r\n" + std::string("\x1a\x0c\x00", 3), notVorn},
      {"vorn\r\n" + std::string("\x1a\x0c\x00", 3), notVorn},
      {"VORNX\r\n", notVorn},
      {"VOR", notVorn},
      {"\r\nVORN\r\n", notVorn},
      {"VORN\r\n", bad + "-1 0\n"},                  // ends right after the magic line
      {"VORN\r\n         3 a\r\n", bad + "-1 0\n"},  // breaks off inside the list
      {"VORN\r\n" + std::string("\x1a\x0c\x01", 3), bad + "12 1\n"},
      {"VORN\r\n\x1a\x0d", bad + "13 0\n"},
      {"VORN\r\n\x1a\x0c", bad + "12 -1\n"},
      {"VORN\r\n" + std::string("\x1a\x00\x00", 3), bad + "0 0\n"},
      {"VORN\r\n\x1a\xff", bad + "255 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const ReadResult r = read(c.bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.printed, c.message);
  }
}

// The long variant's header is the plain one with "VORN2" for "VORN". A reader that asks for the
// variant gets it from the first line; one that does not (as any reader of the plain format)
// refuses such an archive at that line, and no other first line passes for either.
TEST(HeaderVariant, FirstLineNamesTheVariant) {
  MemorySink sink;
  writeHeader(sink, {"a"}, {3}, Variant::kLong);
  const Bytes longHeader = sink.bytes();
  EXPECT_EQ(longHeader, bytesOf("VORN2\r\n         3 a\r\n" + std::string("\x1a\x0c\x00", 3)));

  struct Case {
    std::string firstLine;
    bool ok;
    Variant variant;
  };
  const Case cases[] = {
      {"VORN", true, Variant::kPlain},   {"VORN2", true, Variant::kLong},
      {"VORN3", false, Variant::kPlain}, {"VORN22", false, Variant::kPlain},
      {"VORN 2", false, Variant::kPlain}, {"vorn2", false, Variant::kPlain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstLine);
    const std::string bytes = c.firstLine + "\r\n         3 a\r\n" + std::string("\x1a\x0c\x00S", 4);
    MemorySource source(bytesOf(bytes));
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
    Variant variant = Variant::kLong == c.variant ? Variant::kPlain : Variant::kLong;
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* console = open_memstream(&buffer, &size);
    EXPECT_EQ(readHeader(source, "arc.vorn", names, sizes, console, &variant), c.ok);
    std::fclose(console);
    const std::string printed(buffer, size);
    std::free(buffer);
    if (c.ok) {
      EXPECT_EQ(variant, c.variant);
      EXPECT_EQ(names, std::vector<std::string>{"a"});
      EXPECT_EQ(source.get(), 'S');
    } else {
      EXPECT_EQ(printed, "Archive file arc.vorn not in VORN format\n");
    }
    // Without the question, only the plain first line is a VORN archive.
    const ReadResult plainReader = read(bytes);
    EXPECT_EQ(plainReader.ok, c.firstLine == "VORN");
    if (!plainReader.ok) {
      EXPECT_EQ(plainReader.printed, "Archive file arc.vorn not in VORN format\n");
    }
  }
}

// Lines that no writer makes are refused at once, in every format, naming the line and the cause:
// a size past the signed 32-bit range, and a line longer than the longest name and the fields
// before it, of which no more is read than that (from a pipe its end may never come). Both
// readers agree; the longest name is read.
TEST(HeaderRead, RefusesLinesNoWriterMakes) {
  const std::string end("\x1a\x0c\x00", 3), crc = "CRC!";
  const std::string blocks = "VORN3\r\nblock size 65536\r\n";
  const std::string fields = " -rw-r--r-- c 2026-12-30 20:07:04.123456789 ";  // a block line's
  const std::string longest(kMostNameBytes, 'n');
  const std::string endless(std::size_t{1} << 20, 'a');  // a line that goes on
  const std::string notVorn = "Archive file arc.vorn not in VORN format\n";
  const std::string line = "arc.vorn: Bad VORN header line ";
  const std::string tooLong = " (name longer than 8191 bytes)\n";
  const std::string tooLarge = " (size beyond 2147483647)\n";
  struct Case {
    std::string bytes, printed;
    std::size_t mostRead = SIZE_MAX;  // the bytes the reader may take
  };
  const Case cases[] = {
      {"VORN\r\n         3 a\r\n4294967299 b\r\n" + end, line + "3" + tooLarge},
      {"VORN2\r\n2147483648 b\r\n" + end, line + "2" + tooLarge},
      {"VORN\r\n-2147483649 b\r\n" + end, line + "2 (size beyond -2147483648)\n"},
      {blocks + "4294967299" + fields + "b\r\n" + end + crc, line + "3" + tooLarge},
      {"VORN\r\n         5 " + longest + "\r\n" + end, ""},
      {"VORN2\r\n         5 " + longest + "\r\n" + end, ""},
      {blocks + "         5" + fields + longest + "\r\n" + end + crc, ""},
      {"VORN\r\n         5 " + longest + "n\r\n" + end, line + "2" + tooLong},
      {"VORN2\r\n         3 a\r\n         5 " + longest + "n\r\n" + end, line + "3" + tooLong},
      {blocks + "         5" + fields + longest + "n\r\n" + end + crc, line + "3" + tooLong},
      {"VORN\r\n         5 " + endless, line + "2" + tooLong, 6 + 11 + kMostNameBytes + 1},
      {blocks + "         5" + fields + endless, line + "3" + tooLong,
       blocks.size() + 64 + kMostNameBytes + 1},
      {"VORN3\r\nblock size " + endless, line + "2 (block size)\n", 7 + 22},
      {"VORN" + endless, notVorn, 6},
      {endless, notVorn, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 40) + " (" + std::to_string(c.bytes.size()) + " bytes)");
    const bool ok = c.printed.empty();
    MemorySource source(bytesOf(c.bytes));
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* console = open_memstream(&buffer, &size);
    ArchiveHeader h;
    EXPECT_EQ(readArchiveHeader(source, "arc.vorn", h, console), ok);
    std::fclose(console);
    EXPECT_EQ(std::string(buffer, size), c.printed);
    std::free(buffer);
    EXPECT_LE(source.position(), c.mostRead);
    if (ok) {
      EXPECT_EQ(h.names.back(), longest);
      EXPECT_EQ(source.position(), c.bytes.size());
    }
    if (c.bytes.rfind("VORN3", 0) == 0) continue;  // a format the plain reader refuses
    MemorySource again(bytesOf(c.bytes));
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
    Variant variant;
    console = open_memstream(&buffer, &size);
    EXPECT_EQ(readHeader(again, "arc.vorn", names, sizes, console, &variant), ok);
    std::fclose(console);
    EXPECT_EQ(std::string(buffer, size), c.printed);
    std::free(buffer);
    EXPECT_LE(again.position(), c.mostRead);
  }
}

TEST(HeaderRead, SizeField) {
  struct Case {
    std::string field;
    int64_t size;
  };
  const Case cases[] = {
      {"         3", 3},
      {"2147483647", 2147483647},
      {"  -2147483648", INT32_MIN},
      {"", 0},
      {"   ", 0},
      {"-", 0},
      {"+", 0},
      {" - 5", 0},
      {"007", 7},
      // Past the range the value stays one beyond it, however many digits follow, for the
      // reader to refuse.
      {"2147483648", int64_t{INT32_MAX} + 1},
      {"4294967299", int64_t{INT32_MAX} + 1},
      {std::string(40, '9'), int64_t{INT32_MAX} + 1},
      {"-2147483649", int64_t{INT32_MIN} - 1},
      {"-" + std::string(40, '9'), int64_t{INT32_MIN} - 1},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSize(c.field), c.size) << "'" << c.field << "'";
}

TEST(ReadLine, Endings) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;  // successive readLine results until the stream is used up
  };
  const Case cases[] = {
      {"abc\r\nnext", {"abc", "next"}},
      {"abc\nnext", {"abc", "next"}},
      {"abc", {"abc"}},
      {"abc\rXnext", {"abc", "next"}},  // the letter after 13 is lost
      {"abc\r", {"abc"}},
      {"abc\x1anext", {"abc", "next"}},
      {"abc\n\nnext", {"abc", "", "next"}},
      {"abc\r\r\nnext",
       {"abc", "", "next"}},  // 13 swallows the second 13; the 10 ends a blank line
      {"\xe9t\xe9 \x7f\n", {"\xe9t\xe9 \x7f"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    MemorySource source(bytesOf(c.bytes));
    std::vector<std::string> lines;
    while (source.position() < c.bytes.size()) lines.push_back(readLine(source));
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(readLine(source), "");  // and the end of the stream reads as an empty line
  }
}

}  // namespace
}  // namespace vorn
