// Packing: the sizes of the files named, the archive written under a temporary name (or none)
// and named once complete, the names typed on standard input.
#include "app/pack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/crc32.h"
#include "app/header.h"
#include "app/pack_files.h"
#include "app/pages.h"
#include "app/progress.h"
#include "app/safe_path.h"
#include "app/signals.h"
#include "app/trailer.h"
#include "coder/byte_io.h"
#include "coder/encoder.h"

namespace vorn {

namespace {

void putBytes(ByteSink& out, const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) out.put(b);
}

// The Encoder's lines, held back until the bytes they report on are in the archive: a file whose
// bytes could not be written never gets the line of one that was packed. The Encoder prints a
// file's line as it drains its pipeline into the archive's buffer, so the line is held while that
// buffer is written out, and printed (or dropped) after.
class HeldLines {
 public:
  HeldLines() {
    cookie_io_functions_t io{};
    io.write = &HeldLines::append;
    stream_ = fopencookie(this, "w", io);
    if (stream_ != nullptr) std::setvbuf(stream_, nullptr, _IONBF, 0);
  }
  ~HeldLines() {
    if (stream_ != nullptr) std::fclose(stream_);
  }
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;

  // Where the Encoder prints; standard output itself, should the stream not be had.
  std::FILE* stream() const { return stream_ != nullptr ? stream_ : stdout; }
  // Prints what is held, if `show`, and forgets it.
  void release(bool show) {
    if (show) std::fputs(text_.c_str(), stdout);
    text_.clear();
  }

 private:
  static ssize_t append(void* self, const char* data, std::size_t size) {
    static_cast<HeldLines*>(self)->text_.append(data, size);
    return static_cast<ssize_t>(size);
  }
  std::FILE* stream_ = nullptr;
  std::string text_;
};

}  // namespace

int packArchive(const std::string& archiveName, const std::vector<std::string>& names,
                const PackOptions& options) {
  const int64_t start = nowMs();
  const Variant variant = options.variant;
  const bool quiet = options.quiet;
  std::vector<int64_t> sizes;
  sizes.reserve(names.size());
  bool skipped = false;
  PackedCounts counts;
  for (const std::string& name : names) {
    sizes.push_back(takeSize(name));
    skipped |= sizes.back() < 0;
    counts.files += sizes.back() >= 0;
  }
  int64_t largest = -1;
  for (int64_t s : sizes) largest = s > largest ? s : largest;
  if (names.empty() || largest < 0) {
    std::printf("No files to compress, no archive created.\n");
    return 1;
  }

  NewArchive newArchive;
  if (!newArchive.create(archiveName)) return 1;
  FileSink& archive = newArchive.sink();
  auto cannotWrite = [&](Encoder* encoder) {
    if (encoder) encoder->abandon();
    return newArchive.cannotWrite();
  };

  MemorySink headerBytes;
  writeHeader(headerBytes, names, sizes, variant);
  const std::vector<uint8_t> header = headerBytes.bytes();
  putBytes(archive, header);
  Trailer trailer;
  trailer.headerCrc = crc32(0, header.data(), header.size());

  choosePages(sizes);
  bool damaged = false;
  HeldLines held;
  {
    // Quiet, there is no line for an entry's progress to follow, and none is drawn.
    if (!quiet) startRunProgress(sizes);
    Encoder encoder(COMPRESS, archive, held.stream(), variant);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (sizes[i] < 0) continue;
      const std::string& name = names[i];
      if (!quiet) {
        entryProgress(i);
        std::printf("%s: ", name.c_str());
      }
      // The checksums are of the bytes actually coded: those are what a reader gets back.
      Crc32 crc;
      bool changed = false;
      const int in = openForPacking(name);
      if (in < 0) {
        // Zeros keep the stream in step with the recorded size; the console line stays open.
        warnChanged(name);
        damaged = true;
        for (int64_t k = 0; k < sizes[i]; ++k) {
          encoder.compress(0);
          crc.add(0);
        }
      } else {
        struct stat before {};
        const bool statted = ::fstat(in, &before) == 0;
        FileSource file(in);
        bool shrank = false;
        Progress progress(sizes[i]);
        for (int64_t k = 0; k < sizes[i]; ++k) {
          progress.tick(k);
          const int c = file.get();
          shrank |= c < 0;
          // A missing byte is coded as the end-of-file value's 255.
          encoder.compress(c & 255);
          crc.add(static_cast<uint8_t>(c & 255));
        }
        const bool grew = !shrank && file.get() >= 0;
        struct stat after {};
        changed = shrank || grew || !statted || ::fstat(file.fd(), &after) != 0 ||
                  !sameFileState(before, after) || file.readError();
        progress.finish();
        encoder.printStatus();
      }
      trailer.entryCrcs.push_back(crc.value());
      if (!archive.flush()) return cannotWrite(&encoder);
      held.release(!quiet);
      if (changed) {
        warnChanged(name);
        damaged = true;
      }
    }
    finishRunProgress();
  }  // the Encoder's destructor writes the stream's final byte and the totals line (held)
  trailer.streamLength = archive.position() - header.size();
  putBytes(archive, encodeTrailer(trailer));
  const uint64_t archiveBytes = archive.position();
  if (!archive.flush()) return cannotWrite(nullptr);
  if (!newArchive.commit()) return 1;
  held.release(!quiet);
  if (quiet) printPacked(counts, totalBytes(sizes), archiveName, archiveBytes, nowMs() - start);
  return damaged || skipped ? 1 : 0;
}

// Names typed on standard input end at a line feed (a carriage return before it is dropped) or at
// the end of the input, so that a name may hold any other byte; the names that then hold a control
// byte are refused one by one when their sizes are taken. An empty line ends the list. A carriage
// return is an ending only with the line feed after it: one at the very end of the input stays in
// the name (and has it refused), or a file other than the one named would be packed.
std::vector<std::string> namesFromInput(bool quiet) {
  if (!quiet) std::printf("Enter names of files to compress, followed by blank line or EOF.\n");
  std::fflush(stdout);
  FileSource in(STDIN_FILENO, /*owns=*/false);
  std::vector<std::string> names;
  for (;;) {
    std::string name;
    int c;
    while ((c = in.get()) >= 0 && c != '\n') name.push_back(static_cast<char>(c));
    if (c == '\n' && !name.empty() && name.back() == '\r') name.pop_back();
    if (name.empty()) break;
    names.push_back(std::move(name));
  }
  return names;
}

}  // namespace vorn
