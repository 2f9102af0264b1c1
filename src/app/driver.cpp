#include "app/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/crc32.h"
#include "app/header.h"
#include "app/progress.h"
#include "app/safe_path.h"
#include "app/trailer.h"
#include "coder/byte_io.h"
#include "coder/encoder.h"
#include "model/allocate.h"

namespace vorn {

namespace {

constexpr int64_t kMaxFileBytes = int64_t{1} << 31;  // the header's size field is signed 32-bit

const char kUsage[] =
    "VORN file compressor/archiver 1.0: packs files into one archive with a context-mixing\n"
    "model that learns across files. Extraction never overwrites: files that exist are\n"
    "compared byte for byte instead. There is no warranty of any kind.\n"
    "\n"
    "To compress:         VORN archive filenames...  (archive will be created)\n"
    "  or (MSDOS):        dir/b | VORN archive  (reads file names from input)\n"
    "To extract/compare:  VORN archive  (does not clobber existing files)\n"
    "To view contents:    more < archive\n";

const char kVersion[] = "vorn 1.0\n";

// Every message goes to standard output: if it could not be written, the run has failed to report
// what it did, and says so by its exit status.
int finishOutput(int status) {
  const bool lost = std::fflush(stdout) != 0 || std::ferror(stdout);
  return lost ? 1 : status;
}

// ---- Removal of an incomplete output on SIGINT, SIGTERM, SIGHUP or SIGPIPE -------------------
//
// While an archive or an extracted file is being written, its folder and name are armed here; the
// handler removes it (unlinkat is async-signal-safe) and re-raises the signal with its default
// action, so the shell sees the usual 128 + signal status. Creation and arming happen with the
// signals blocked, so the handler never removes a file that this run did not create. SIGPIPE
// (standard output was a pipe whose reader has gone) ends the run as it always would, but no
// longer leaves a truncated archive behind.

volatile std::sig_atomic_t cleanupArmed = 0;
int cleanupDir = AT_FDCWD;
const char* cleanupName = nullptr;
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

extern "C" void onFatalSignal(int sig) {
  eraseProgressForSignal();
  if (cleanupArmed) unlinkat(cleanupDir, cleanupName, 0);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void installSignalHandlers() {
  // A file size limit makes the write fail (and the run report it) instead of killing the process
  // with the incomplete output left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  for (int sig : kCleanupSignals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // e.g. SIGHUP under nohup: stay ignored
    struct sigaction sa {};
    sa.sa_handler = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

class SignalBlock {
 public:
  SignalBlock() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : kCleanupSignals) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalBlock() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

void arm(int dir, const std::string& name) {
  cleanupDir = dir;
  cleanupName = name.c_str();
  cleanupArmed = 1;
}

void disarm() { cleanupArmed = 0; }

}  // namespace

// Like a signal, running out of memory ends the run at once: the incomplete output goes with it.
void outOfMemory() {
  eraseProgressForSignal();
  if (cleanupArmed) unlinkat(cleanupDir, cleanupName, 0);
  std::fputs("Out of memory\n", stdout);
  std::fflush(stdout);
  std::_Exit(1);
}

namespace {

// ---- Compress mode ---------------------------------------------------------------------------

bool hasControlByte(const std::string& name) {
  for (unsigned char ch : name)
    if (ch < 32) return true;
  return false;
}

// The name with every byte below 32 shown as \ooo, so that a message cannot drive the terminal.
std::string escapeControlBytes(const std::string& name) {
  std::string shown;
  for (unsigned char ch : name) {
    if (ch < 32) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\%03o", ch);
      shown += esc;
    } else {
      shown += static_cast<char>(ch);
    }
  }
  return shown;
}

// Opens a file for packing without blocking on a FIFO or taking over a terminal.
int openForPacking(const std::string& name) {
  return ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

// The size to record for `name`, or -1 after printing why it is skipped.
int64_t takeSize(const std::string& name) {
  if (hasControlByte(name)) {
    std::printf("Bad file name, skipping: %s\n", escapeControlBytes(name).c_str());
    return -1;
  }
  // The type is checked before opening: opening a device or a FIFO can block or act on it.
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) {
    std::printf("File not found, skipping: %s\n", name.c_str());
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    std::printf("Not a regular file, skipping: %s\n", name.c_str());
    return -1;
  }
  const int fd = openForPacking(name);
  if (fd < 0) {
    std::printf("File not found, skipping: %s\n", name.c_str());
    return -1;
  }
  // Checked again on the open file, in case the name was replaced after the stat.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const off_t size = regular ? ::lseek(fd, 0, SEEK_END) : -1;
  ::close(fd);
  if (!regular) {
    std::printf("Not a regular file, skipping: %s\n", name.c_str());
    return -1;
  }
  if (size < 0) {
    std::printf("File not found, skipping: %s\n", name.c_str());
    return -1;
  }
  if (size >= kMaxFileBytes) {
    std::printf("File too large, skipping: %s\n", name.c_str());
    return -1;
  }
  return size;
}

// Huge pages for the model tables pay from some tens of input bytes on (measured: worse for one
// byte, better for a hundred); below that, the few pages a run touches cost less as ordinary
// pages than zeroing a 2 MiB page for each.
void choosePages(const std::vector<int64_t>& sizes) {
  int64_t total = 0;
  for (int64_t s : sizes) total += s > 0 ? s : 0;
  preferHugePages(total >= 64);
}

void warnChanged(const std::string& name) {
  std::printf("Warning: %s changed while packing, its archived copy is damaged\n", name.c_str());
}

// What tells a file that changed while it was read, even to the same size: its size and its
// modification and change times, as they stood before and after.
bool sameFileState(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

void putBytes(ByteSink& out, const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) out.put(b);
}

// The archive is written under a temporary name beside its real one and takes the real name only
// once it is complete, so that a run killed at any moment never leaves a short archive that looks
// finished. Nothing that appears at the real name meanwhile is ever replaced.
int packArchive(const std::string& archiveName, const std::vector<std::string>& names,
                Variant variant) {
  std::vector<int64_t> sizes;
  sizes.reserve(names.size());
  bool skipped = false;
  for (const std::string& name : names) {
    sizes.push_back(takeSize(name));
    skipped |= sizes.back() < 0;
  }
  int64_t largest = -1;
  for (int64_t s : sizes) largest = s > largest ? s : largest;
  if (names.empty() || largest < 0) {
    std::printf("No files to compress, no archive created.\n");
    return 1;
  }

  const std::string base = baseName(archiveName);
  struct stat existing {};
  const int dir = base.empty() || ::lstat(archiveName.c_str(), &existing) == 0
                      ? -1
                      : openParentFolder(archiveName);
  std::string temp;
  int fd = -1;
  if (dir >= 0) {
    SignalBlock block;
    fd = createTempFile(dir, base, &temp);
    if (fd >= 0) arm(dir, temp);
  }
  if (fd < 0) {
    if (dir >= 0) ::close(dir);
    std::printf("Cannot create archive: %s\n", archiveName.c_str());
    return 1;
  }
  FileSink archive(fd);
  auto giveUp = [&] {
    archive.close();
    unlinkat(dir, temp.c_str(), 0);
    disarm();
    ::close(dir);
    return 1;
  };
  auto cannotWrite = [&](Encoder* encoder) {
    if (encoder) encoder->abandon();
    std::printf("Cannot write archive: %s\n", archiveName.c_str());
    return giveUp();
  };

  MemorySink headerBytes;
  writeHeader(headerBytes, names, sizes, variant);
  const std::vector<uint8_t> header = headerBytes.bytes();
  putBytes(archive, header);
  Trailer trailer;
  trailer.headerCrc = crc32(0, header.data(), header.size());

  choosePages(sizes);
  bool damaged = false;
  {
    startRunProgress(sizes);
    Encoder encoder(COMPRESS, archive, stdout, variant);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (sizes[i] < 0) continue;
      entryProgress(i);
      const std::string& name = names[i];
      std::printf("%s: ", name.c_str());
      // The checksums are of the bytes actually coded: those are what a reader gets back.
      Crc32 crc;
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
        const bool changed = shrank || grew || !statted || ::fstat(file.fd(), &after) != 0 ||
                             !sameFileState(before, after) || file.readError();
        progress.finish();
        encoder.printStatus();
        if (changed) {
          warnChanged(name);
          damaged = true;
        }
      }
      trailer.entryCrcs.push_back(crc.value());
      if (!archive.flush()) return cannotWrite(&encoder);
    }
    finishRunProgress();
  }  // the Encoder's destructor writes the stream's final byte and prints the totals line
  trailer.streamLength = archive.position() - header.size();
  putBytes(archive, encodeTrailer(trailer));
  if (!archive.sync() || !archive.close()) return cannotWrite(nullptr);
  const CommitStatus commit = commitNoReplace(dir, temp, base);
  if (commit != CommitStatus::kDone) {
    if (commit == CommitStatus::kExists)
      std::printf("Cannot create archive: %s (it appeared meanwhile, left untouched)\n",
                  archiveName.c_str());
    else
      std::printf("Cannot write archive: %s\n", archiveName.c_str());
    return giveUp();
  }
  disarm();
  ::close(dir);
  return damaged || skipped ? 1 : 0;
}

// Names typed on standard input end at a line feed (a carriage return before it is dropped) or at
// the end of the input, so that a name may hold any other byte; the names that then hold a control
// byte are refused one by one when their sizes are taken. An empty line ends the list.
std::vector<std::string> namesFromInput() {
  std::printf("Enter names of files to compress, followed by blank line or EOF.\n");
  std::fflush(stdout);
  FileSource in(STDIN_FILENO, /*owns=*/false);
  std::vector<std::string> names;
  for (;;) {
    std::string name;
    int c;
    while ((c = in.get()) >= 0 && c != '\n') name.push_back(static_cast<char>(c));
    if (!name.empty() && name.back() == '\r') name.pop_back();
    if (name.empty()) break;
    names.push_back(std::move(name));
  }
  return names;
}

// ---- Extract/compare mode --------------------------------------------------------------------

// An entry that was decoded in full after the stream had met its end. Without a trailer, whether
// its bytes are right is known only when the run's last decision shows whether the stream really
// ended there; until then an extracted one stays under its temporary name.
struct Pending {
  std::size_t entry;
  bool extracted;
  CreatedFile file;  // the folder and temporary name of an extracted entry
};

class Unpacker {
 public:
  Unpacker(const std::string& archiveName, int archiveFd)
      : archiveName_(archiveName), fd_(archiveFd), archive_(archiveFd) {}

  int run();

 private:
  enum class Verdict { kGood, kDamaged, kTruncated, kPending };

  bool readIntegrity();
  void compare(std::size_t i, int existing);
  void extract(std::size_t i, const std::string& relative);
  void skip(std::size_t i);
  // The verdict on entry i, once its last byte has been decoded with the running checksum crc.
  Verdict verdict(std::size_t i, uint32_t crc) const;
  // Once the stream has met its end: whether it ended as a complete one does. Fewer than three
  // reads past the end mean one or two zero bytes followed: a stream cut to the complete coding of
  // other bytes looks just like that, so it does not pass for complete either.
  bool streamComplete() const {
    return encoder_->eofReads() == 3 && encoder_->endsAsComplete();
  }
  bool trailerCutShort();
  // The CRC-32 of the header's bytes as the archive holds them, read once.
  bool headerCrc(uint32_t* crc);
  // Gives an extracted entry, whole, its real name; false, with the message to print, if not.
  bool commit(const CreatedFile& file, const char** failure);
  void truncated();

  const std::string archiveName_;
  const int fd_;
  FileSource archive_;
  std::vector<std::string> names_;
  std::vector<int64_t> sizes_;
  std::vector<int64_t> endBits_;  // decisions decoded once each entry is done
  std::vector<uint32_t> crcs_;    // CRC-32 of each entry's bytes as decoded
  Encoder* encoder_ = nullptr;
  Trailer trailer_;
  uint64_t headerLength_ = 0;
  uint64_t archiveSize_ = 0;  // 0 when the archive is no regular file (a pipe)
  bool headerCrcRead_ = false;
  uint32_t headerCrc_ = 0;
  bool verified_ = false;  // a valid trailer vouches for each entry
  bool failed_ = false;
  bool premature_ = false;
  std::vector<Pending> pending_;
};

// Reads the trailer, if the archive ends in one, and checks the header against it. A valid trailer
// also fixes where the coded stream ends: reads stop there, so the decoder meets the end exactly
// as in an archive without one.
bool Unpacker::readIntegrity() {
  const uint64_t headerLength = headerLength_ = archive_.position();
  const TrailerStatus status =
      readTrailer(fd_, headerLength, names_.size(), &trailer_, &archiveSize_);
  if (status == TrailerStatus::kAbsent) return true;
  const uint64_t trailerBytes = trailerSize(names_.size());
  if (archiveSize_ >= headerLength + trailerBytes) archive_.limit(archiveSize_ - trailerBytes);
  if (status == TrailerStatus::kDamaged) {
    std::printf("Warning: integrity trailer of %s is damaged, contents not verified\n",
                archiveName_.c_str());
    return false;
  }
  verified_ = true;
  uint32_t crc = 0;
  if (!headerCrc(&crc) || crc != trailer_.headerCrc) {
    std::printf("Warning: header of %s is damaged (checksum mismatch)\n", archiveName_.c_str());
    return false;
  }
  return true;
}

bool Unpacker::headerCrc(uint32_t* crc) {
  if (!headerCrcRead_) {
    std::vector<uint8_t> header(headerLength_);
    if (!readAt(fd_, header.data(), header.size(), 0)) return false;
    headerCrc_ = crc32(0, header.data(), header.size());
    headerCrcRead_ = true;
  }
  *crc = headerCrc_;
  return true;
}

bool Unpacker::commit(const CreatedFile& file, const char** failure) {
  const CommitStatus status = commitNoReplace(file.dirFd(), file.tempBase, file.base);
  if (status == CommitStatus::kDone) return true;
  unlinkat(file.dirFd(), file.tempBase.c_str(), 0);
  *failure = status == CommitStatus::kExists ? "appeared meanwhile, left untouched, not extracted"
                                             : "cannot write, removed";
  failed_ = true;
  return false;
}

Unpacker::Verdict Unpacker::verdict(std::size_t i, uint32_t crc) const {
  if (verified_) return crc == trailer_.entryCrcs[i] ? Verdict::kGood : Verdict::kDamaged;
  const int64_t sure = encoder_->decisionsBeforeEof();
  if (sizes_[i] <= 0 || sure < 0 || endBits_[i] <= sure) return Verdict::kGood;
  // The entry read zeros put in place of missing stream bytes. If no decision is left to code,
  // the end of the run tells now whether the stream really ended there.
  if (endBits_[i] == endBits_.back()) return streamComplete() ? Verdict::kGood : Verdict::kTruncated;
  return Verdict::kPending;
}

void Unpacker::skip(std::size_t i) {
  Crc32 crc;
  Progress progress(sizes_[i]);
  for (int64_t k = 0; k < sizes_[i] && !premature_; ++k) {
    progress.tick(k);
    crc.add(static_cast<uint8_t>(encoder_->decompress()));
    premature_ = encoder_->prematureEnd();
  }
  crcs_[i] = crc.value();
}

// Compares only: the existing file is read, never written.
void Unpacker::compare(std::size_t i, int existing) {
  const std::string& name = names_[i];
  const int64_t size = sizes_[i];
  FileSource file(existing);
  bool differ = false;
  Crc32 crc;
  Progress progress(size);
  // Decoding runs to the end of the entry whatever is found, so the stream stays in step with the
  // header.
  for (int64_t offset = 0; offset < size; ++offset) {
    progress.tick(offset);
    const int a = encoder_->decompress();
    if ((premature_ = encoder_->prematureEnd())) return;
    crc.add(static_cast<uint8_t>(a));
    const int g = file.get();
    if (!differ && g != a) {
      progress.finish();
      std::printf("differ at offset %" PRId64 ", archive=%d file=%d\n", offset, a, g);
      differ = true;
    }
  }
  progress.finish();
  crcs_[i] = crc.value();
  switch (verdict(i, crc.value())) {
    case Verdict::kGood:
      if (!differ) std::printf("identical\n");
      break;
    case Verdict::kDamaged:
      if (!differ) std::printf("identical\n");
      std::printf("Warning: %s: archive copy is damaged (checksum mismatch)\n", name.c_str());
      failed_ = true;
      break;
    case Verdict::kTruncated:
      if (differ) std::printf("%10" PRId64 " %s: ", size, name.c_str());
      std::printf("damaged (archive truncated), comparison not valid\n");
      failed_ = true;
      break;
    case Verdict::kPending:
      if (!differ) std::printf("identical\n");
      pending_.push_back(Pending{i, false, CreatedFile()});
      break;
  }
}

void Unpacker::extract(std::size_t i, const std::string& relative) {
  const int64_t size = sizes_[i];
  CreatedFile created;
  {
    SignalBlock block;
    created = createTempBeneath(relative);
    if (created.fd >= 0) arm(created.dirFd(), created.tempBase);
  }
  if (created.fd < 0) {
    std::printf(created.status == CreateStatus::kUnsafe ? "unsafe path, skipping...\n"
                                                         : "cannot create, skipping...\n");
    failed_ = true;
    skip(i);
    return;
  }
  auto removeTemp = [&created] { unlinkat(created.dirFd(), created.tempBase.c_str(), 0); };
  FileSink out(created.fd);
  created.fd = -1;  // owned by `out` from here
  Crc32 crc;
  Progress progress(size);
  for (int64_t k = 0; k < size; ++k) {
    progress.tick(k);
    const int c = encoder_->decompress();
    if ((premature_ = encoder_->prematureEnd())) {
      out.close();
      removeTemp();
      disarm();
      return;
    }
    crc.add(static_cast<uint8_t>(c));
    out.put(static_cast<uint8_t>(c));
  }
  progress.finish();
  crcs_[i] = crc.value();
  if (!out.sync() || !out.close()) {
    removeTemp();
    disarm();
    std::printf("cannot write, removed\n");
    failed_ = true;
    return;
  }
  const Verdict v = verdict(i, crc.value());
  if (v == Verdict::kDamaged || v == Verdict::kTruncated) {
    removeTemp();
    disarm();
    std::printf(v == Verdict::kDamaged ? "damaged in archive (checksum mismatch), not extracted\n"
                                       : "damaged (archive truncated), not extracted\n");
    failed_ = true;
    return;
  }
  if (v == Verdict::kPending) {
    // Stays under its temporary name until the run's end tells whether it is whole.
    disarm();
    std::printf("extracted\n");
    pending_.push_back(Pending{i, true, std::move(created)});
    return;
  }
  const char* failure = nullptr;
  const bool committed = commit(created, &failure);
  disarm();
  std::printf("%s\n", committed ? "extracted" : failure);
}

// An archive of ours cut inside its trailer, after its three zero bytes: the decoder never met the
// end, so every decision came from real bytes, and what follows the stream is the start of the
// very trailer this run's own checksums make. A plain stream, as other writers make, has nothing
// after it and meets the end exactly three times.
bool Unpacker::trailerCutShort() {
  if (encoder_->eofReads() > 0) return false;
  // The decoder reads three bytes past the stream's final byte.
  const uint64_t streamEnd = archive_.position() - 3;
  const uint64_t size = archiveSize_;
  Trailer expected;
  expected.entryCrcs = crcs_;
  expected.streamLength = streamEnd - headerLength_;
  if (!headerCrc(&expected.headerCrc)) return false;
  const std::vector<uint8_t> trailer = encodeTrailer(expected);
  if (size <= streamEnd || size - streamEnd >= trailer.size()) return false;
  std::vector<uint8_t> rest(size - streamEnd);
  if (!readAt(fd_, rest.data(), rest.size(), streamEnd)) return false;
  return std::equal(rest.begin(), rest.end(), trailer.begin());
}

// The stream ended before the archive's last decision: every entry decoded from the zeros put in
// place of its missing bytes is reported and none is left under its name.
void Unpacker::truncated() {
  for (Pending& p : pending_) {
    std::printf("%10" PRId64 " %s: ", sizes_[p.entry], names_[p.entry].c_str());
    if (p.extracted) {
      unlinkat(p.file.dirFd(), p.file.tempBase.c_str(), 0);
      std::printf("damaged (archive truncated), removed\n");
    } else {
      std::printf("damaged (archive truncated), comparison not valid\n");
    }
  }
  pending_.clear();
  std::printf("Archive %s is truncated\n", archiveName_.c_str());
  failed_ = true;
}

int Unpacker::run() {
  std::printf("Extracting archive %s ...\n", archiveName_.c_str());
  Variant variant = Variant::kPlain;
  if (!readHeader(archive_, archiveName_, names_, sizes_, stdout, &variant)) return 1;
  if (!readIntegrity()) failed_ = true;
  int64_t bits = 0;
  for (int64_t size : sizes_) endBits_.push_back(bits += 8 * (size > 0 ? size : 0));
  crcs_.assign(names_.size(), 0);

  choosePages(sizes_);
  startRunProgress(sizes_);
  // Its "Premature end of archive" can come in the middle of an entry: erase the progress first.
  Encoder encoder(DECOMPRESS, archive_, progressConsole(), variant);
  encoder_ = &encoder;
  bool stripNoted = false;
  for (std::size_t i = 0; i < names_.size() && !premature_; ++i) {
    entryProgress(i);
    const std::string& name = names_[i];
    // Names made from absolute paths are restored beneath the current folder, like any other.
    const std::size_t first = name.find_first_not_of('/');
    const std::string relative = first == std::string::npos ? std::string() : name.substr(first);
    if (first != 0 && !name.empty() && !stripNoted) {
      std::printf("Note: leading '/' removed from names, entries are restored beneath the current "
                  "folder\n");
      stripNoted = true;
    }
    std::printf("%10" PRId64 " %s: ", sizes_[i], name.c_str());
    const OpenedFile existing = openBeneath(relative);
    switch (existing.status) {
      case OpenStatus::kOpened:
        compare(i, existing.fd);
        break;
      case OpenStatus::kUnsafe:
        std::printf("unsafe path, skipping...\n");
        failed_ = true;
        skip(i);
        break;
      case OpenStatus::kNotRegular:
        std::printf("not a regular file, skipping...\n");
        failed_ = true;
        skip(i);
        break;
      case OpenStatus::kMissing:
      case OpenStatus::kCannot:
        // One that cannot be read is not overwritten: its exclusive creation fails.
        extract(i, relative);
        break;
    }
  }
  finishRunProgress();
  if (premature_) {
    // "Premature end of archive" and the statistics line are printed; the partial file is gone.
    // A valid trailer gives the stream's true length: then the stream is damaged, not cut.
    if (verified_)
      std::printf("Archive %s is damaged: its coded stream ends before its last entry\n",
                  archiveName_.c_str());
    else
      truncated();
    return 1;
  }
  // Checked whenever the stream met its end, even if no entry was left waiting: a cut can fall
  // after the last entry's bytes were safe, and the archive is still not whole.
  if (!verified_ && encoder.decisionsBeforeEof() >= 0 && !streamComplete()) {
    truncated();
  } else if (!verified_ && trailerCutShort()) {
    std::printf("Archive %s is truncated: its integrity trailer is cut short, the coded stream "
                "is whole\n",
                archiveName_.c_str());
    failed_ = true;
  }
  for (Pending& p : pending_) {
    const char* failure = nullptr;
    if (p.extracted && !commit(p.file, &failure))
      std::printf("%10" PRId64 " %s: %s\n", sizes_[p.entry], names_[p.entry].c_str(), failure);
  }
  return failed_ ? 1 : 0;
}

int unpackArchive(const std::string& archiveName, int archiveFd) {
  Unpacker unpacker(archiveName, archiveFd);
  return unpacker.run();
}

}  // namespace

int runVorn(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stdout);
    return finishOutput(1);
  }
  // An argument before the archive's name that looks like an option is one, unless a file of
  // that name exists: then it is the archive, as always. No archive is ever created under an
  // option's name.
  Variant variant = Variant::kPlain;
  int first = 1;
  for (struct stat st {}; first < argc && argv[first][0] == '-' && ::lstat(argv[first], &st) != 0;
       ++first) {
    const std::string option = argv[first];
    if (option == "-h" || option == "--help" || option == "-?") {
      std::fputs(kUsage, stdout);
      return finishOutput(0);
    }
    if (option == "--version") {
      std::fputs(kVersion, stdout);
      std::fputs(kUsage, stdout);
      return finishOutput(0);
    }
    if (option == "--long") {
      variant = Variant::kLong;
      continue;
    }
    std::printf("Unknown option: %s\n", escapeControlBytes(option).c_str());
    std::fputs(kUsage, stdout);
    return finishOutput(1);
  }
  if (first == argc) {
    std::fputs(kUsage, stdout);
    return finishOutput(1);
  }
  const std::string archiveName = argv[first];
  installSignalHandlers();
  const int fd = ::open(archiveName.c_str(), O_RDONLY | O_CLOEXEC);
  int status;
  // --long packs: an archive that exists is refused as when files to pack are named.
  if (fd >= 0 && (argc > first + 1 || variant == Variant::kLong)) {
    ::close(fd);
    std::printf("File %s already exists\n", archiveName.c_str());
    status = 1;
  } else if (fd >= 0) {
    status = unpackArchive(archiveName, fd);
  } else {
    std::vector<std::string> names = argc > first + 1
                                         ? std::vector<std::string>(argv + first + 1, argv + argc)
                                         : namesFromInput();
    status = packArchive(archiveName, names, variant);
  }
  return finishOutput(status);
}

}  // namespace vorn
