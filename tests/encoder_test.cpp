// The arithmetic coder: the split of the interval, normalisation, the final byte, the statistics
// and totals lines, and the handling of a stream that ends too early.
#include "coder/encoder.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "coder/byte_io.h"
#include "test_util.h"

namespace vorn {
namespace {

using test::Bytes;

// A console that keeps what is printed on it.
class Console {
 public:
  Console() : file_(open_memstream(&buffer_, &size_)) {}
  ~Console() {
    std::fclose(file_);
    std::free(buffer_);
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  std::FILE* file() { return file_; }
  std::string text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// The next `n` bytes that `decoder` decodes.
Bytes decodeBytes(Encoder& decoder, std::size_t n) {
  Bytes output;
  for (std::size_t i = 0; i < n; ++i) output.push_back(static_cast<uint8_t>(decoder.decompress()));
  return output;
}

// A memory stream that counts the reads that meet its end.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(Bytes bytes) : bytes_(std::move(bytes)) {}
  int eofReads() const { return eofReads_; }

 protected:
  bool refill() override {
    if (handedOut_ || bytes_.empty()) {
      ++eofReads_;
      return false;
    }
    handedOut_ = true;
    cur_ = bytes_.data();
    end_ = cur_ + bytes_.size();
    consumed_ = bytes_.size();
    return true;
  }

 private:
  Bytes bytes_;
  bool handedOut_ = false;
  int eofReads_ = 0;
};

// The statistics line as the format defines it, with the seconds masked.
std::string statsLine(long long bytes, long long bits) {
  char line[128];
  std::snprintf(line, sizeof line, "%lld/%lld = %6.4f bpc (%4.2f%%) in T sec\n", bytes, bits / 8,
                bytes * 64.0 / bits, bytes * 800.0 / bits);
  return line;
}

Bytes sampleText(std::size_t n) {
  const std::string phrase = "Sixty zippers were quickly picked from the woven jute bag. ";
  Bytes b;
  while (b.size() < n) b.push_back(static_cast<uint8_t>(phrase[b.size() % phrase.size()]));
  return b;
}

TEST(EncoderSplit, EachRowOfTheTable) {
  struct Case {
    uint32_t r, p, d;
  };
  // Next to a row boundary the neighbouring row's formula gives a different d (or overflows).
  const Case cases[] = {
      {0xFFFFFFFFu, 32768, 2147450880u},  // first row: (r >> 16) * p
      {0xFFFFFFFFu, 65535, 4294836225u},
      {0x1000F000u, 65535, 268431360u},
      {0x10000000u, 65535, 268431360u},  // r = 2^28: still the first row
      {0x12345678u, 12345, 57527700u},
      {0x0FFFFFFFu, 32768, 134215680u},  // r = 2^28 - 1: second row, ((r >> 12) * p) >> 4
      {0x0FFFFFFFu, 65535, 268427264u},
      {0x0ABCDEF1u, 54321, 149318243u},
      {0x01000000u, 65535, 16776960u},
      {0x00FFFFFFu, 65535, 16776704u},  // third row, ((r >> 8) * p) >> 8
      {0x00F0F0F0u, 40000, 9637500u},
      {0x00100000u, 32768, 524288u},
      {0x000FFFFFu, 65535, 1048544u},  // fourth row, ((r >> 4) * p) >> 12
      {0x000FEDCBu, 777, 12376u},
      {0x00010000u, 65535, 65535u},
      {0x0000FFFFu, 32768, 32767u},  // r = 2^16 - 1: the plain product (r * p) >> 16
      {0x0000FFFFu, 65535, 65534u},
      {0x0000BEEFu, 65535, 48878u},
      {2, 32768, 1},
      {2, 65535, 1},
      {1, 1, 0},  // r = 1: xmid = x1 whatever p is
      {1, 32768, 0},
      {1, 65535, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Encoder::split(c.r, c.p), c.d) << "r = " << c.r << ", p = " << c.p;
}

// Every row stays below r (both sub-intervals non-empty) and close under the exact r * p / 65536:
// the cut to 16 significant bits loses less than r >> 12, plus one for the final shift.
TEST(EncoderSplit, BelowRangeAndNearExactProduct) {
  uint32_t s = 12345;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  for (int i = 0; i < 200000; ++i) {
    const uint32_t r = std::max<uint32_t>(1, next() >> (next() % 32));
    const uint32_t p = i % 3 == 0 ? 65535 : 1 + next() % 65535;
    const uint32_t d = Encoder::split(r, p);
    const uint64_t exact = uint64_t{r} * p >> 16;
    ASSERT_LT(d, r) << "r = " << r << ", p = " << p;
    ASSERT_LE(d, exact) << "r = " << r << ", p = " << p;
    ASSERT_LE(exact - d, (r >> 12) + 1) << "r = " << r << ", p = " << p;
  }
}

TEST(EncoderInterval, FirstDecisionAtEvenOdds) {
  for (int bit : {0, 1}) {
    MemorySink sink;
    Console console;
    Encoder encoder(COMPRESS, sink, console.file());
    ASSERT_EQ(encoder.low(), 0u);
    ASSERT_EQ(encoder.high(), 0xFFFFFFFFu);
    EXPECT_EQ(encoder.codeWithProbability(bit, 32768), bit);
    EXPECT_EQ(encoder.low(), bit ? 0x7FFF8001u : 0u);
    EXPECT_EQ(encoder.high(), bit ? 0xFFFFFFFFu : 0x7FFF8000u);
    EXPECT_TRUE(sink.bytes().empty()) << "bit " << bit;
  }
}

TEST(EncoderInterval, RangeOfOneShiftsOutFourBytes) {
  struct Case {
    int bit;
    Bytes written;
  };
  const Case cases[] = {{0, {0x00, 0xFF, 0xFF, 0xFF}}, {1, {0x01, 0x00, 0x00, 0x00}}};
  for (const Case& c : cases) {
    for (int p : {1, 32768, 65535}) {
      MemorySink sink;
      Console console;
      Encoder encoder(COMPRESS, sink, console.file());
      encoder.setInterval(0x00FFFFFFu, 0x01000000u);
      encoder.codeWithProbability(c.bit, p);
      EXPECT_EQ(sink.bytes(), c.written) << "bit " << c.bit << ", p = " << p;
      EXPECT_EQ(encoder.low(), 0u);
      EXPECT_EQ(encoder.high(), 0xFFFFFFFFu);
    }
  }
}

TEST(EncoderFinalByte, TopByteOfHighEnd) {
  struct Case {
    std::vector<int> bits;  // decisions at p = 32768
    uint8_t finalByte;
  };
  const Case cases[] = {{{}, 0xFF}, {{0}, 0x7F}, {{1}, 0xFF}, {{0, 0}, 0x3F}, {{0, 1}, 0x7F}};
  for (const Case& c : cases) {
    MemorySink sink;
    Console console;
    {
      Encoder encoder(COMPRESS, sink, console.file());
      for (int bit : c.bits) encoder.codeWithProbability(bit, 32768);
    }
    EXPECT_EQ(sink.bytes(), Bytes{c.finalByte}) << c.bits.size() << " decisions";
    EXPECT_EQ(console.text(), "");  // no decision was reported, so no totals line
  }
}

// Any sequence of probabilities, the extremes included, decodes to the bits that were coded,
// and the decoder reads exactly three bytes past the end of the stream.
TEST(EncoderInterval, RoundTripAtAnyProbability) {
  std::vector<int> bits, probabilities;
  uint32_t s = 99;
  for (int i = 0; i < 20000; ++i) {
    s = s * 1103515245u + 12345u;
    const int kind = (s >> 16) % 4;
    const int p = kind == 0 ? 1 : kind == 1 ? 65535 : 1 + static_cast<int>((s >> 8) % 65535);
    // Mostly the likely bit, sometimes the bit a probability of 1 or 65535 makes least likely.
    const int likely = p >= 32768 ? 0 : 1;
    bits.push_back((s >> 4) % 7 == 0 ? 1 - likely : likely);
    probabilities.push_back(p);
  }
  MemorySink sink;
  Console console;
  {
    Encoder encoder(COMPRESS, sink, console.file());
    for (std::size_t i = 0; i < bits.size(); ++i)
      encoder.codeWithProbability(bits[i], probabilities[i]);
  }
  CountingSource source(sink.bytes());
  Encoder decoder(DECOMPRESS, source, console.file());
  for (std::size_t i = 0; i < bits.size(); ++i)
    ASSERT_EQ(decoder.codeWithProbability(0, probabilities[i]), bits[i]) << "decision " << i;
  EXPECT_EQ(source.eofReads(), 3);
  EXPECT_FALSE(decoder.prematureEnd());
}

TEST(EncoderStatistics, PeriodsAndTotals) {
  const std::string header = "HEAD!";  // the totals count the whole archive, header included
  MemorySink sink;
  Console console;
  std::string expected;
  {
    Encoder encoder(COMPRESS, sink, console.file());
    for (char ch : header) sink.put(static_cast<uint8_t>(ch));
    const Bytes first = sampleText(1000), second = test::randomBytes(300, 5);
    for (uint8_t b : first) encoder.compress(b);
    const auto afterFirst = static_cast<long long>(sink.position());
    encoder.printStatus();
    expected += statsLine(afterFirst - static_cast<long long>(header.size()), 8000);
    encoder.printStatus();  // nothing coded since the last call
    expected += "0 bytes\n";
    for (uint8_t b : second) encoder.compress(b);
    encoder.printStatus();
    expected += statsLine(static_cast<long long>(sink.position()) - afterFirst, 2400);
  }
  expected += statsLine(static_cast<long long>(sink.position()), 10400);
  EXPECT_EQ(test::maskTimes(console.text()), expected);
  // The seconds themselves: the last line ends "in D.DD sec".
  const std::string text = console.text();
  const std::size_t in = text.rfind(" in ");
  ASSERT_NE(in, std::string::npos);
  const std::string seconds = text.substr(in + 4);
  ASSERT_GE(seconds.size(), 9u);
  EXPECT_EQ(seconds.substr(seconds.size() - 5), " sec\n");
  const std::string number = seconds.substr(0, seconds.size() - 5);
  EXPECT_EQ(number.find_first_not_of("0123456789."), std::string::npos) << number;
  EXPECT_EQ(number[number.size() - 3], '.') << number;
}

TEST(EncoderStatistics, NoTotalsWithoutStatusCalls) {
  MemorySink sink;
  Console console;
  {
    Encoder encoder(COMPRESS, sink, console.file());
    for (uint8_t b : sampleText(200)) encoder.compress(b);
  }
  EXPECT_GT(sink.bytes().size(), 1u);
  EXPECT_EQ(console.text(), "");
}

// Decoding, the first period also holds the four bytes read at construction: a complete stream
// of n bytes reports all n of them.
TEST(EncoderStatistics, DecodingCountsTheWindowBytes) {
  const Bytes input = sampleText(2000);
  const Bytes stream = test::packInMemory({input});
  MemorySource source(stream);
  Console console;
  {
    Encoder decoder(DECOMPRESS, source, console.file());
    EXPECT_EQ(decodeBytes(decoder, input.size()), input);
    decoder.printStatus();
  }
  const auto n = static_cast<long long>(stream.size());
  EXPECT_EQ(test::maskTimes(console.text()), statsLine(n, 16000) + statsLine(n, 16000));
}

// Without a console the Encoder prints nothing at all, neither the lines nor the message of a
// premature end, and codes and accounts for the run as one with a console does.
TEST(EncoderStatistics, SilentWithoutAConsole) {
  const Bytes input = sampleText(3000);
  MemorySink loud, silent;
  Console console;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    Encoder a(COMPRESS, loud, console.file());
    Encoder b(COMPRESS, silent, nullptr);
    for (Encoder* e : {&a, &b}) {
      for (uint8_t c : input) e->compress(c);
      e->printStatus();
      e->printStatus();  // "0 bytes"
    }
  }
  EXPECT_EQ(silent.bytes(), loud.bytes());
  const std::string lines = console.text();
  EXPECT_TRUE(test::matchesWithStats(lines, "{stats}0 bytes\n{stats}")) << lines;
  // A cut stream: the same end, flagged, with nothing said. (No assertion may leave the test
  // while standard output is being caught.)
  const Bytes stream = loud.bytes();
  const Bytes cut(stream.begin(), stream.begin() + 40);
  MemorySource withConsole(cut), without(cut);
  Encoder told(DECOMPRESS, withConsole, console.file());
  Encoder untold(DECOMPRESS, without, nullptr);
  bool same = true;
  for (int i = 0; i < 100000 && !told.prematureEnd(); ++i)
    same &= untold.decompress() == told.decompress();
  EXPECT_TRUE(same);
  EXPECT_TRUE(told.prematureEnd());
  EXPECT_TRUE(untold.prematureEnd());
  EXPECT_EQ(untold.decisionsBeforeEof(), told.decisionsBeforeEof());
  untold.printStatus();
  untold.finish();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(console.text().find("Premature end of archive\n", lines.size()), std::string::npos);
}

// The stream is cut short by various amounts, and decoding goes on until the run ends. Reads past
// the end supply zeros; the sixth such read overall, and only that one, ends the run with the
// message and the statistics line. The complete stream decodes its input with exactly three.
TEST(EncoderPrematureEnd, SixthReadPastTheEnd) {
  const Bytes input = test::randomBytes(600, 3);
  const Bytes stream = test::packInMemory({input});
  ASSERT_GT(stream.size(), 100u);
  const std::size_t n = stream.size();
  for (std::size_t kept : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                           std::size_t{4}, std::size_t{50}, n - 3, n - 2, n - 1, n}) {
    SCOPED_TRACE("stream cut to " + std::to_string(kept) + " of " + std::to_string(n) + " bytes");
    CountingSource source(Bytes(stream.begin(), stream.begin() + static_cast<long>(kept)));
    Console console;
    std::size_t decoded = 0;
    {
      Encoder decoder(DECOMPRESS, source, console.file());
      // At most four reads at construction, none of them fatal.
      EXPECT_EQ(source.eofReads(), static_cast<int>(4 - std::min<std::size_t>(kept, 4)));
      EXPECT_EQ(console.text(), "");
      Bytes output;
      // Decoding zeros at a probability near 1 shifts bytes slowly: allow for many bytes.
      const std::size_t limit = kept == n ? input.size() : 100000;
      while (decoded < limit && !decoder.prematureEnd()) {
        output.push_back(static_cast<uint8_t>(decoder.decompress()));
        ++decoded;
        ASSERT_EQ(decoder.prematureEnd(), source.eofReads() >= 6) << "byte " << decoded;
        ASSERT_LE(source.eofReads(), 6);  // no read after the fatal one
        if (!decoder.prematureEnd()) {
          ASSERT_EQ(console.text(), "");
        }
      }
      if (kept == n) {
        EXPECT_FALSE(decoder.prematureEnd());
        EXPECT_EQ(output, input);
        EXPECT_EQ(source.eofReads(), 3);
        continue;
      }
      ASSERT_TRUE(decoder.prematureEnd());
    }
    // The message, then the statistics line of the period: every byte of the cut stream, and
    // the decisions up to the fatal read, which may come at any bit of its byte. The destructor
    // adds no totals line.
    const std::string text = test::maskTimes(console.text());
    const std::string message = "Premature end of archive\n";
    ASSERT_EQ(text.compare(0, message.size(), message), 0) << text;
    ASSERT_EQ(text.find('\n', message.size()), text.size() - 1) << text;  // one more line
    ASSERT_EQ(text.substr(text.size() - 10), " in T sec\n") << text;
    std::size_t bytesRead = 0, bytesBefore = 0;
    char rest = 0;
    ASSERT_EQ(
        std::sscanf(text.c_str() + message.size(), "%zu/%zu = %c", &bytesRead, &bytesBefore, &rest),
        3)
        << text;
    EXPECT_EQ(bytesRead, kept);
    EXPECT_TRUE(bytesBefore == decoded || bytesBefore + 1 == decoded) << bytesBefore;
  }
}

// Four zeros at construction without a message; the fatal read is the second one after them.
TEST(EncoderPrematureEnd, EmptyStream) {
  CountingSource source(Bytes{});
  Console console;
  Encoder decoder(DECOMPRESS, source, console.file());
  EXPECT_EQ(source.eofReads(), 4);
  for (int i = 0; i < 100000 && !decoder.prematureEnd(); ++i) decoder.decompress();
  EXPECT_TRUE(decoder.prematureEnd());
  EXPECT_EQ(source.eofReads(), 6);
  EXPECT_EQ(console.text().rfind("Premature end of archive\n0/", 0), 0u) << console.text();
}

// What the reader checks at the end of a run: a complete stream meets its end exactly three times,
// only in its last decisions, and leaves its final byte and three zeros in the window; real zero
// bytes after it (as an integrity trailer begins) decode alike without meeting the end at all.
TEST(EncoderEndOfStream, CompleteStreamAccounting) {
  const Bytes input = test::randomBytes(2000, 9);
  const Bytes stream = test::packInMemory({input});
  Bytes followed = stream;
  followed.insert(followed.end(), {0, 0, 0, 0x5A, 0xA5});
  for (const Bytes* bytes : {&stream, static_cast<const Bytes*>(&followed)}) {
    MemorySource source(*bytes);
    Console console;
    Encoder decoder(DECOMPRESS, source, console.file());
    EXPECT_EQ(decodeBytes(decoder, input.size()), input);
    EXPECT_TRUE(decoder.endsAsComplete());
    if (bytes == &stream) {
      EXPECT_EQ(decoder.eofReads(), 3);
      EXPECT_GT(decoder.decisionsBeforeEof(), 0);
      EXPECT_LT(decoder.decisionsBeforeEof(), static_cast<int64_t>(8 * input.size()));
    } else {
      EXPECT_EQ(decoder.eofReads(), 0);
      EXPECT_EQ(decoder.decisionsBeforeEof(), -1);
      EXPECT_EQ(source.position(), stream.size() + 3);
    }
  }
  // A stream shorter than the window meets the end at construction, before any decision.
  MemorySource two(Bytes(stream.begin(), stream.begin() + 2));
  Console console;
  Encoder decoder(DECOMPRESS, two, console.file());
  EXPECT_EQ(decoder.decisionsBeforeEof(), 0);
  EXPECT_EQ(decoder.eofReads(), 2);
}

// A limit ends a file source where it says, bytes already buffered beyond it included.
TEST(FileSourceLimit, EndsTheStreamThere) {
  test::TempDir dir;
  const Bytes bytes = test::randomBytes(100, 4);
  test::writeFile(dir / "f", bytes);
  for (const std::size_t before : {std::size_t{0}, std::size_t{10}, std::size_t{60}}) {
    FileSource source(::open((dir / "f").c_str(), O_RDONLY));
    Bytes got;
    for (std::size_t k = 0; k < before; ++k) got.push_back(static_cast<uint8_t>(source.get()));
    source.limit(50);
    int c;
    while ((c = source.get()) >= 0) got.push_back(static_cast<uint8_t>(c));
    const std::size_t expected = std::max<std::size_t>(before, 50);
    EXPECT_EQ(got, Bytes(bytes.begin(), bytes.begin() + static_cast<long>(expected)));
    EXPECT_EQ(source.position(), expected);
  }
}

TEST(EncoderDeterminism, SameInputSameStream) {
  const std::vector<Bytes> a = {sampleText(3000), test::randomBytes(1000, 11)};
  const std::vector<Bytes> b = {test::randomBytes(2000, 12)};
  const Bytes first = test::packInMemory(a);
  const Bytes other = test::packInMemory(b);  // an Encoder in between changes nothing
  const Bytes second = test::packInMemory(a);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  EXPECT_EQ(test::unpackInMemory(second, {3000, 1000}), a);
}

// A restarted Encoder is a new one: whatever the run before it coded (a short run whose touched
// slots are found again, a long one past which the tables are cleared whole, a decode left
// unfinished or ended too early), it writes the same stream and the same lines as a new Encoder
// of its mode, threads and variant, and decodes that stream back with the same end accounting.
TEST(EncoderRestart, CodesWhatANewEncoderCodes) {
  const std::vector<Bytes> x = {sampleText(2500), test::randomBytes(400, 21), sampleText(900)};
  Bytes shortRun = sampleText(3000);
  const Bytes noise = test::randomBytes(700, 22);
  shortRun.insert(shortRun.end(), noise.begin(), noise.end());
  const Bytes& shortInput = shortRun;
  const Bytes longRun = test::randomBytes(60000, 23);
  // Packs `files` on `encoder`, each followed by its statistics line.
  auto pack = [](Encoder& encoder, const std::vector<Bytes>& files) {
    for (const Bytes& f : files) {
      for (uint8_t b : f) encoder.compress(b);
      encoder.printStatus();
    }
  };
  for (const Variant variant : {Variant::kPlain, Variant::kLong}) {
    for (const PackThreads threads : {PackThreads{-1}, PackThreads{0}}) {
      SCOPED_TRACE(testing::Message() << "variant " << static_cast<int>(variant)
                                      << ", threads from " << threads.startAfterBytes);
      MemorySink freshSink;
      Console freshConsole;
      {
        Encoder fresh(COMPRESS, freshSink, freshConsole.file(), threads, variant);
        pack(fresh, x);
      }
      const Bytes expected = freshSink.bytes();
      const std::string expectedLines = test::maskTimes(freshConsole.text());

      for (const Bytes* before : {&shortInput, &longRun}) {
        SCOPED_TRACE(testing::Message() << "after " << before->size() << " bytes");
        MemorySink first, second;
        Console console;
        Encoder encoder(COMPRESS, first, console.file(), threads, variant);
        pack(encoder, {*before});
        encoder.restart(second);
        const std::size_t linesBefore = console.text().size();
        pack(encoder, x);
        encoder.finish();
        EXPECT_EQ(second.bytes(), expected);
        EXPECT_EQ(test::maskTimes(console.text().substr(linesBefore)), expectedLines);
        // The first run was ended as a destructor ends it, with its final byte.
        const Bytes firstStream = first.bytes();
        MemorySource source(firstStream);
        Console quiet;
        Encoder decoder(DECOMPRESS, source, quiet.file(), variant);
        EXPECT_EQ(decodeBytes(decoder, before->size()), *before);
        EXPECT_EQ(decoder.eofReads(), 3);
      }
    }

    const Bytes shortStream = test::packInMemory({shortRun});
    const std::size_t total = x[0].size() + x[1].size() + x[2].size();
    MemorySink sink;
    Console packerConsole;
    {
      Encoder packer(COMPRESS, sink, packerConsole.file(), PackThreads{-1}, variant);
      for (const Bytes& f : x)
        for (uint8_t b : f) packer.compress(b);
    }
    const Bytes stream = sink.bytes();
    Bytes all;
    for (const Bytes& f : x) all.insert(all.end(), f.begin(), f.end());
    // Half of a stream decoded, the rest never read; a stream cut short and decoded past its end.
    struct EarlierRun {
      Bytes stream;
      std::size_t decoded;
    };
    const EarlierRun earlier[] = {{shortStream, shortRun.size() / 2},
                                  {Bytes(shortStream.begin(), shortStream.begin() + 100), 2000}};
    for (const EarlierRun& run : earlier) {
      MemorySource first(run.stream), second(stream);
      Console console;
      Encoder decoder(DECOMPRESS, first, console.file(), variant);
      decodeBytes(decoder, run.decoded);
      decoder.restart(second);
      EXPECT_FALSE(decoder.prematureEnd());
      EXPECT_EQ(decodeBytes(decoder, total), all);
      EXPECT_EQ(decoder.eofReads(), 3);
      EXPECT_TRUE(decoder.endsAsComplete());
    }
  }
}

}  // namespace
}  // namespace vorn
