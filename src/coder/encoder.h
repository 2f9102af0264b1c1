// Encoder: the binary arithmetic coder of the archive's coded stream.
//
// Every byte is coded as eight decisions, most significant bit first. For each decision the
// Predictor's probability of a 0 splits the interval [x1, x2]; the 0 bit owns the lower part. While
// the top bytes of x1 and x2 agree, that byte is shifted out to the stream (or, decoding, a stream
// byte is shifted into x). The destructor of a compressing Encoder writes the top byte of x2 as the
// whole flush. The stream has no length, marker or checksum: the header's sizes say how many bytes
// to decode.
//
// The Encoder also keeps the per-file and total statistics behind the lines printed by printStatus
// and by the destructor. Those counters are 64-bit, so runs beyond 2^31 bits report true figures.
//
// All the state the coding depends on is the Encoder's own: the models and their random source
// (in the Predictor) and the refinement table. Encoders on different threads code at the same time
// each exactly as a lone one does; one Encoder is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "coder/byte_io.h"
#include "coder/predictor.h"

namespace vorn {

enum Mode { COMPRESS = 0, DECOMPRESS = 1 };

// The statistics line: "%lld/%lld = %6.4f bpc (%4.2f%%) in %1.2f sec\n" of `bytes` coded for
// `bits` / 8 input bytes in `ms` milliseconds. REQUIRES: bits > 0.
void printStatisticsLine(std::FILE* out, int64_t bytes, int64_t bits, int64_t ms);

class PackPipeline;

// When packing moves its stages to threads of their own (see PackPipeline).
// The archive is the same either way.
struct PackThreads {
  // The threads start once this many bytes have been coded on one thread (0: from the
  // first byte; negative: never).
  int64_t startAfterBytes;
  uint32_t chunkBits = 8192;  // bits handed over at a time
  uint32_t chunks = 4;        // chunks in flight

  // Threads when the process may run on two CPUs or more, from kStartAfterBytes on.
  static PackThreads automatic();
  // Below this starting the threads costs more than it saves.
  static constexpr int64_t kStartAfterBytes = 32768;
};

class Encoder {
 public:
  // The variant (the archive header's first line) chooses the match model's history. The console
  // takes the statistics and totals lines and the message of a premature end; when it is null the
  // Encoder prints nothing at all, and codes and accounts for the run all the same.
  Encoder(Mode mode, ByteSink& archive, std::FILE* console = stdout,
          Variant variant = Variant::kPlain);
  // Packing with the given use of threads.
  Encoder(Mode mode, ByteSink& archive, std::FILE* console, const PackThreads& threads,
          Variant variant = Variant::kPlain);
  Encoder(Mode mode, ByteSource& archive, std::FILE* console = stdout,
          Variant variant = Variant::kPlain);
  // Ends the run, as finish does, unless it has been ended already.
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Codes bits 7..0 of c, bit 7 first.
  void compress(int c) {
    if (pipeline_) {
      handOff(c);
      return;
    }
    predictor.prefetchByteAfter(c);
    codeByte(c);
    if (--bytesBeforeThreads_ == 0) startPipeline();
  }
  // Decodes one byte, 0..255.
  int decompress() { return decodeByte(); }
  // Prints the statistics line of the decisions since the last call and starts a new period.
  // While packing runs on several threads, it first waits for every bit handed over to be coded.
  void printStatus();

  // True once the stream has ended too early (the sixth read past its end): "Premature end of
  // archive" and the statistics line have been printed (where there is a console), and the caller
  // must end the run with exit code 1. Decoding goes on reading zeros, and the destructor prints
  // no totals line.
  bool prematureEnd() const { return prematureEnd_; }
  // Ends the run: when packing, the final byte (after every bit handed to threads is coded), then
  // the totals line. Afterwards the Encoder codes nothing until restart; destroying it does
  // nothing more.
  void finish();
  // Starts a new run on `archive`, ending the current one first as finish does: from here on the
  // Encoder is in every respect one newly constructed with the same mode, console, use of threads
  // and variant (the models, their random source and the refinement table started afresh), and
  // codes exactly what that one would, bit for bit; only the memory is kept (see
  // Predictor::reset). The sink form is for COMPRESS, the source form for DECOMPRESS.
  // For a process that codes many runs in turn, each far shorter than allocating the models.
  void restart(ByteSink& archive);
  void restart(ByteSource& archive);

  // Gives the run up (the archive could not be written): the destructor then writes no final
  // byte and prints no totals line. The coder's thread, if any, is stopped and joined at once and
  // the sink is not touched again.
  void abandon();

  // End-of-stream accounting for the reader (DECOMPRESS). A complete stream makes exactly three
  // reads past its final byte, all during the run's last normalisations; more mean the archive was
  // cut. Every decision up to and including the one whose normalisation first met the end was
  // decoded from real stream bytes only; the decisions after it read the zeros put in place of
  // missing bytes, so they are right only if the stream really ended there.
  int eofReads() const { return eofCount; }
  // Decisions decoded before the first read past the end (0 when the constructor's reads met it),
  // or -1 while the end has not been met.
  int64_t decisionsBeforeEof() const { return eofDecisions_; }
  // True when the window holds what the end of a complete stream leaves in it after the run's last
  // decision: the final byte (the top byte of x2) followed by the three zeros read past it.
  bool endsAsComplete() const { return x == (x2 & 0xFF000000u); }

  // Interval state, for tests of the split and normalisation rules (on one thread).
  uint32_t low() const { return x1; }
  uint32_t high() const { return x2; }
  void setInterval(uint32_t lo, uint32_t hi) {
    x1 = lo;
    x2 = hi;
  }

  // Codes one decision with the probability p of a 0, bypassing the Predictor; for tests of the
  // split and normalisation rules only.
  int codeWithProbability(int y, int p);

  // d in xmid = x1 + d: r * p / 65536, with r cut to at most 16 significant bits before the
  // product so that it never exceeds 32 bits.
  static uint32_t split(uint32_t r, uint32_t p) {
    if (r >= (1u << 28)) return (r >> 16) * p;
    if (r >= (1u << 24)) return ((r >> 12) * p) >> 4;
    if (r >= (1u << 20)) return ((r >> 8) * p) >> 8;
    if (r >= (1u << 16)) return ((r >> 4) * p) >> 12;
    return (r * p) >> 16;
  }

 private:
  template <Mode kMode>
  int code(int y);
  void codeByte(int c);
  int decodeByte();
  // Packing on three threads: runs the data-only models for the bits of c and hands their
  // results and the bits to the models' thread.
  void handOff(int c);
  void startPipeline();
  // Splits the interval by p (the probability of a 0) and keeps the side of the bit, which is y
  // when compressing and is decoded from x when decompressing. Returns the bit.
  template <Mode kMode>
  int narrow(int y, int p);
  // Moves whole bytes between the interval and the stream while the top bytes of x1 and x2 agree.
  template <Mode kMode>
  void normalise();
  int readStreamByte();
  // The constructors' work after the members are set, shared with restart.
  void startPacking();
  void startUnpacking();
  void restartRun();
  static int64_t nowMs();

  Predictor predictor;
  Refinement refinement;
  Mode mode;
  ByteSource* source = nullptr;  // DECOMPRESS
  ByteSink* sink = nullptr;      // COMPRESS
  std::FILE* console;            // or null: nothing printed
  uint32_t x1 = 0;
  uint32_t x2 = 0xFFFFFFFF;
  uint32_t x = 0;
  int eofCount = 0;
  int64_t byteCount = 0;
  int64_t bitCount = 0;
  int64_t startTime = 0;
  int64_t totalBits = 0;
  int64_t totalTime = 0;
  int64_t eofDecisions_ = -1;
  bool prematureEnd_ = false;
  bool abandoned_ = false;
  bool finished_ = false;
  PackThreads threads_{-1};
  int64_t bytesBeforeThreads_ = -1;  // bytes to code on one thread before starting the pipeline
  std::unique_ptr<PackPipeline> pipeline_;
};

}  // namespace vorn
