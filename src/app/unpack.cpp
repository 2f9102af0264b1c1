// Unpacking: every entry decoded in turn and extracted where nothing is at its name, or compared
// with the file that is there; the checks of the trailer, of truncation and of the stream's end.
#include "app/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/block_source.h"
#include "app/crc32.h"
#include "app/entry_source.h"
#include "app/header.h"
#include "app/pages.h"
#include "app/progress.h"
#include "app/safe_path.h"
#include "app/signals.h"
#include "app/stream_source.h"
#include "app/trailer.h"
#include "coder/byte_io.h"
#include "coder/encoder.h"

namespace vorn {

namespace {

// Bytes taken from the source at a time; it divides Progress::kCheckBytes, so that the offsets the
// progress is told of still meet its multiples.
constexpr std::size_t kChunkBytes = 4096;
static_assert(Progress::kCheckBytes % kChunkBytes == 0);

std::size_t chunkAt(int64_t done, int64_t size) {
  return static_cast<std::size_t>(std::min<int64_t>(size - done, kChunkBytes));
}

// An entry decoded in full that nothing vouches for yet: without a trailer, whether its bytes are
// right depends on where the stream ends, which only later decoding tells. Until then an extracted
// one stays under its temporary name (or unnamed).
//  - Decoded after the stream had met the end of the archive: right only if the run's last
//    decision shows that the stream really ended there (safeFrom 0).
//  - Decoded before, from real bytes: those are the stream's, unless the stream ended within the
//    last three of them (a complete stream is read exactly three bytes past its final byte) and
//    other bytes follow it. So the entry is right once the decoder has read three bytes beyond
//    where it stood at the entry's end (safeFrom), or the end of the archive; and otherwise only
//    if the three bytes after the stream's final byte were zeros, as an end of file gives.
struct Pending {
  std::size_t entry;
  bool extracted;
  CreatedFile file;       // the folder and temporary name of an extracted entry
  uint64_t safeFrom = 0;  // the archive position from which on it is known to be right
  bool tested = false;    // tested only (neither extracted nor compared)
};

class Unpacker {
 public:
  Unpacker(const std::string& archiveName, int archiveFd, const UnpackOptions& options)
      : archiveName_(archiveName), options_(options), fd_(archiveFd), archive_(archiveFd) {}

  int run();

 private:
  using Verdict = EntrySource::Verdict;

  bool readIntegrity();
  uint64_t damagedTrailerStart(const FoundTrailer& found) const;
  void compare(std::size_t i, int existing);
  void extract(std::size_t i, const std::string& relative);
  // Decodes entry i and checks it as extraction would, touching no file.
  void test(std::size_t i);
  // The run's closing lines: the entries not restored (or, testing, not verified), the missing
  // folders, and a test's verdict.
  void summarise();
  // An extracted entry still waiting under its temporary name (or unnamed) to be given the name
  // that `created` is for, or null. A later entry of that name is compared with it, as it would
  // be with the file under its real name.
  Pending* waitingAt(const CreatedFile& created);
  // Pending::safeFrom for entry i, whose last byte has just been decoded.
  uint64_t heldUntil(std::size_t i) const { return stream_->heldUntil(i); }
  void skip(std::size_t i);
  // The verdict on entry i, once its last byte has been decoded with the running checksum crc.
  Verdict verdict(std::size_t i, uint32_t crc) const { return source_->verdict(i, crc); }
  bool streamComplete() const { return stream_->streamComplete(); }
  // An entry whose bytes are known to be lost before they are read: reported as the run would
  // report them once read, `existing` telling whether a file is at its name (compared, not
  // extracted).
  void reportLost(Verdict why, bool existing);
  // A block archive's entry just extracted, whole: its recorded mode and time, given to the file
  // before it is named. False if the system refused them.
  bool restoreMetadata(int fd, std::size_t i) const;
  // Entry i's next bytes into buf: fewer than asked only at a premature end (premature_).
  std::size_t take(uint8_t* buf, int64_t done, int64_t size) {
    const std::size_t got = source_->read(buf, chunkAt(done, size));
    premature_ = source_->prematureEnd();
    return got;
  }
  // After the last entry, when the decoder never met the end of what it could read: whether the
  // bytes after the stream are this archive's trailer, or a cut prefix of it.
  void checkWhatFollowsTheStream();
  // The CRC-32 of the header's bytes as the archive holds them, read once.
  bool headerCrc(uint32_t* crc);
  // Gives an extracted entry, whole, its real name; false, with the message to print, if not.
  bool commit(const CreatedFile& file, const char** failure);
  void truncated();

  const std::string archiveName_;
  const UnpackOptions options_;
  const int fd_;
  FileSource archive_;
  std::vector<std::string> names_;
  std::vector<int64_t> sizes_;
  std::vector<uint32_t> crcs_;  // CRC-32 of each entry's bytes as decoded
  // Whether each entry was restored: extracted, or compared (whatever the comparison found), or,
  // testing, verified; so far as known (an entry held back counts until it is dropped).
  std::vector<char> restored_;
  std::size_t missingFolders_ = 0;  // entries not created for a folder that does not exist
  ArchiveHeader header_;
  EntrySource* source_ = nullptr;
  StreamSource* stream_ = nullptr;  // a plain or long archive's
  BlockSource* blocks_ = nullptr;   // a block archive's
  Trailer trailer_;
  uint64_t headerLength_ = 0;
  uint64_t archiveSize_ = 0;  // 0 when the archive is no regular file (a pipe)
  uint64_t readableEnd_ = 0;  // where the decoder's reads end: before the trailer, if one is known
  bool trailerDamaged_ = false;
  // Gives the entries held back (Pending::safeFrom) that the decoder has since read far enough
  // past their names; `all` gives every one still held (the end of the archive was met).
  void releaseHeld(bool all);
  // The end of the stream was never met and its last three reads were not all zeros: the entries
  // held back read bytes that follow the stream. Reports them; none is left under its name.
  void dropHeld();
  // Reports every entry still pending as damaged for `why`, removing the extracted ones.
  void dropPending(const char* why);
  // Damage to the header, the stream's length or an entry is reported already: the end of the
  // stream, which such damage throws off as a rule, is not reported on its own then.
  bool damageReported_ = false;
  bool headerCrcRead_ = false;
  uint32_t headerCrc_ = 0;
  bool verified_ = false;  // a valid trailer vouches for each entry
  bool failed_ = false;
  bool damaged_ = false;  // damage or truncation found: the entries not restored are counted
  bool premature_ = false;
  std::vector<Pending> pending_;
};

// Reads the trailer, if the archive ends in one, and checks the header and the stream's length
// against it. A trailer that holds by its own checksum is used whatever the header's count or the
// archive's length say (see findTrailer): where they disagree with it, the archive is damaged,
// which is said once here, and each entry is still checked against the checksum written for its
// place in the header. The trailer also fixes where the coded stream ends: reads stop there, so
// the decoder meets the end exactly as in an archive without one.
bool Unpacker::readIntegrity() {
  const uint64_t headerLength = headerLength_ = archive_.position();
  const FoundTrailer found = findTrailer(fd_, headerLength, names_.size(), &archiveSize_);
  readableEnd_ = archiveSize_;
  if (found.status == TrailerStatus::kAbsent) return true;
  const std::size_t entries =
      found.status == TrailerStatus::kValid ? found.trailer.entryCrcs.size() : names_.size();
  const uint64_t trailerBytes = trailerSize(entries);
  if (archiveSize_ >= headerLength + trailerBytes) readableEnd_ = archiveSize_ - trailerBytes;
  if (found.status == TrailerStatus::kDamaged) readableEnd_ = damagedTrailerStart(found);
  archive_.limit(readableEnd_);
  if (found.status == TrailerStatus::kDamaged) {
    std::printf("Warning: integrity trailer of %s is damaged, contents not verified\n",
                archiveName_.c_str());
    trailerDamaged_ = true;
    return false;
  }
  trailer_ = found.trailer;
  verified_ = true;
  bool whole = true;
  if (!found.magicIntact) {
    std::printf(
        "Warning: integrity trailer of %s is damaged (its magic), its checksums are used "
        "all the same\n",
        archiveName_.c_str());
    whole = false;
  }
  // The header's bytes decide its count, so a count that differs from the trailer's is a header
  // that differs from the one written: its checksum says so.
  uint32_t crc = 0;
  if (!headerCrc(&crc) || crc != trailer_.headerCrc || entries != names_.size()) {
    std::printf("Warning: header of %s is damaged (checksum mismatch)\n", archiveName_.c_str());
    damageReported_ = true;
    whole = false;
  }
  const uint64_t streamLength = readableEnd_ - headerLength;
  if (streamLength != trailer_.streamLength) {
    std::printf("Warning: coded stream of %s is damaged (%" PRIu64
                " bytes, its trailer says %" PRIu64 ")\n",
                archiveName_.c_str(), streamLength, trailer_.streamLength);
    damageReported_ = true;
    whole = false;
  }
  return whole;
}

// Where the stream ends when the trailer after it is damaged: the decoder must stop there, since
// a stream cut short by even one byte can read as the complete coding of other bytes, and one
// read on into the trailer decodes its last bits from whatever is there. Two places are known:
// the header's count gives the trailer's start, and the stream-length field (unless it is the
// damage) the stream's end. Where they disagree, the trailer slipped or a field is damaged, and
// the one that the trailer's three zeros follow is taken; with neither, the count's.
uint64_t Unpacker::damagedTrailerStart(const FoundTrailer& found) const {
  const uint64_t byCount = readableEnd_;
  const uint64_t room = archiveSize_ - headerLength_;
  if (found.streamLengthField > room) return byCount;
  const uint64_t byLength = headerLength_ + found.streamLengthField;
  if (byLength == byCount) return byCount;
  auto zerosAt = [this](uint64_t at) {
    uint8_t three[3];
    return at + 3 <= archiveSize_ && readAt(fd_, three, 3, at) && three[0] == 0 && three[1] == 0 &&
           three[2] == 0;
  };
  if (byCount != archiveSize_ && zerosAt(byCount)) return byCount;
  if (zerosAt(byLength)) return byLength;
  return byCount;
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
  const CommitStatus status = commitNoReplace(file.dirFd(), file.tempBase, file.base, file.linkFd);
  if (status == CommitStatus::kDone) return true;
  removeTemp(file.dirFd(), file.tempBase);
  *failure = status == CommitStatus::kExists ? "appeared meanwhile, left untouched, not extracted"
                                             : "cannot write, removed";
  failed_ = true;
  return false;
}

void Unpacker::skip(std::size_t i) {
  Crc32 crc;
  Progress progress(sizes_[i]);
  uint8_t buf[kChunkBytes];
  for (int64_t k = 0; k < sizes_[i] && !premature_;) {
    progress.tick(k);
    const std::size_t got = take(buf, k, sizes_[i]);
    crc.add(buf, got);
    k += static_cast<int64_t>(got);
  }
  crcs_[i] = crc.value();
}

void Unpacker::reportLost(Verdict why, bool existing) {
  const bool cut = why == Verdict::kTruncated;
  if (options_.test)
    std::printf(cut ? "damaged (archive truncated)\n" : "damaged in archive (checksum mismatch)\n");
  else if (existing)
    std::printf(cut ? "damaged (archive truncated), comparison not valid\n"
                    : "damaged in archive (checksum mismatch), comparison not valid\n");
  else
    std::printf(cut ? "damaged (archive truncated), not extracted\n"
                    : "damaged in archive (checksum mismatch), not extracted\n");
  failed_ = damaged_ = true;
  damageReported_ |= !cut;
}

// Set-user-ID, set-group-ID and sticky only as root: for anyone else they would give a file to
// another's rights, or be refused.
bool Unpacker::restoreMetadata(int fd, std::size_t i) const {
  const EntryInfo& e = header_.info[i];
  const mode_t mode = static_cast<mode_t>(e.mode & (::geteuid() == 0 ? 07777u : 0777u));
  const struct timespec times[2] = {
      {0, UTIME_OMIT}, {static_cast<time_t>(e.mtimeSec), static_cast<long>(e.mtimeNsec)}};
  const bool modeSet = ::fchmod(fd, mode) == 0;
  return ::futimens(fd, times) == 0 && modeSet;
}

// Compares only: the existing file is read, never written.
void Unpacker::compare(std::size_t i, int existing) {
  const std::string& name = names_[i];
  const int64_t size = sizes_[i];
  FileSource file(existing);
  bool differ = false;
  Crc32 crc;
  Progress progress(size);
  uint8_t buf[kChunkBytes];
  // Decoding runs to the end of the entry whatever is found, so the stream stays in step with the
  // header.
  for (int64_t offset = 0; offset < size;) {
    progress.tick(offset);
    const std::size_t got = take(buf, offset, size);
    crc.add(buf, got);
    for (std::size_t k = 0; k < got; ++k) {
      const int g = file.get();
      if (!differ && g != buf[k]) {
        progress.finish();
        std::printf("differ at offset %" PRId64 ", archive=%d file=%d\n",
                    offset + static_cast<int64_t>(k), buf[k], g);
        differ = true;
      }
    }
    offset += static_cast<int64_t>(got);
    if (premature_) return;
  }
  progress.finish();
  // A file that goes on past the archive's copy is not that copy: the mirror of a shorter one.
  if (!differ) {
    const int g = file.get();
    if (g >= 0) {
      std::printf("differ at offset %" PRId64 ", archive=-1 file=%d\n", size, g);
      differ = true;
    }
  }
  crcs_[i] = crc.value();
  switch (verdict(i, crc.value())) {
    case Verdict::kGood:
      if (!differ) std::printf("identical\n");
      restored_[i] = 1;
      break;
    case Verdict::kDamaged:
      if (!differ) std::printf("identical\n");
      std::printf("Warning: %s: archive copy is damaged (checksum mismatch)\n", name.c_str());
      failed_ = damageReported_ = damaged_ = true;
      break;
    case Verdict::kTruncated:
      if (differ) std::printf("%10" PRId64 " %s: ", size, name.c_str());
      std::printf("damaged (archive truncated), comparison not valid\n");
      failed_ = damaged_ = true;
      break;
    case Verdict::kPending:
    case Verdict::kHeld:
      if (!differ) std::printf("identical\n");
      restored_[i] = 1;
      pending_.push_back(Pending{i, false, CreatedFile(), heldUntil(i)});
      break;
  }
}

void Unpacker::extract(std::size_t i, const std::string& relative) {
  const int64_t size = sizes_[i];
  CreatedFile created;
  // A folder that cannot be made leaves the creation to fail as it would without -p.
  if (options_.makeFolders) makeFoldersBeneath(relative);
  {
    SignalBlock block;
    created = createTempBeneath(relative);
    if (created.fd >= 0) arm(created.dirFd(), created.tempBase);
  }
  if (created.fd < 0) {
    std::printf(created.status == CreateStatus::kUnsafe ? "unsafe path, skipping...\n"
                                                        : "cannot create, skipping...\n");
    missingFolders_ += created.status == CreateStatus::kNoFolder;
    failed_ = true;
    skip(i);
    return;
  }
  auto dropTemp = [&created] { removeTemp(created.dirFd(), created.tempBase); };
  if (Pending* earlier = waitingAt(created)) {
    ::close(created.fd);
    dropTemp();
    disarm();
    const CreatedFile& file = earlier->file;
    int readFd = -1;
    if (file.tempBase.empty()) {
      readFd = ::fcntl(file.linkFd, F_DUPFD_CLOEXEC, 0);
      if (readFd >= 0 && ::lseek(readFd, 0, SEEK_SET) != 0) {
        ::close(readFd);
        readFd = -1;
      }
    } else {
      readFd = ::openat(file.dirFd(), file.tempBase.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (readFd >= 0) {
      compare(i, readFd);
    } else {
      std::printf("cannot create, skipping...\n");
      failed_ = true;
      skip(i);
    }
    return;
  }
  FileSink out(created.fd);
  created.fd = -1;  // owned by `out` from here
  Crc32 crc;
  Progress progress(size);
  uint8_t buf[kChunkBytes];
  for (int64_t k = 0; k < size;) {
    progress.tick(k);
    const std::size_t got = take(buf, k, size);
    if (premature_) {
      out.close();
      dropTemp();
      disarm();
      return;
    }
    crc.add(buf, got);
    out.write(buf, got);
    k += static_cast<int64_t>(got);
  }
  progress.finish();
  crcs_[i] = crc.value();
  // A block archive's entry is whole or not once its last byte is read; a whole one gets its
  // mode and time now, after its bytes are on their way (writing them afterwards would change its
  // time), on the file's own descriptor, so never through a symbolic link.
  bool metadata = true;
  if (blocks_ != nullptr && verdict(i, crc.value()) == Verdict::kGood)
    metadata = out.flush() && restoreMetadata(out.fd(), i);
  if (!out.sync() || !out.close()) {
    dropTemp();
    disarm();
    std::printf("cannot write, removed\n");
    failed_ = true;
    return;
  }
  const Verdict v = verdict(i, crc.value());
  if (v == Verdict::kDamaged || v == Verdict::kTruncated) {
    dropTemp();
    disarm();
    std::printf(v == Verdict::kDamaged ? "damaged in archive (checksum mismatch), not extracted\n"
                                       : "damaged (archive truncated), not extracted\n");
    failed_ = damageReported_ = damaged_ = true;
    return;
  }
  if (v == Verdict::kPending || v == Verdict::kHeld) {
    // Stays under its temporary name until later decoding tells whether it is whole.
    disarm();
    std::printf("extracted\n");
    restored_[i] = 1;
    pending_.push_back(Pending{i, true, std::move(created), heldUntil(i)});
    return;
  }
  const char* failure = nullptr;
  const bool committed = commit(created, &failure);
  disarm();
  restored_[i] = committed;
  std::printf("%s\n", committed ? "extracted" : failure);
  if (committed && !metadata) {
    std::printf("Warning: %s: its mode or modification time could not be restored\n",
                names_[i].c_str());
    failed_ = true;
  }
}

Pending* Unpacker::waitingAt(const CreatedFile& created) {
  for (Pending& p : pending_)
    if (p.extracted && p.file.base == created.base && sameFolder(p.file.dirFd(), created.dirFd()))
      return &p;
  return nullptr;
}

// The decoder never met the end of what it could read, so the stream ended three bytes before
// where it stopped: a complete stream is read exactly three bytes past its final byte. In an
// archive of ours that was not found to end in a trailer, what follows is then the very trailer
// this run's own checksums make, cut short (at least its three zeros are there: the decoder read
// them); or it is whole, and something follows it. Anything else is damage, or bytes appended to
// an archive: they are counted, since nothing vouches for the entries decoded before them. A plain
// stream, as other writers make, has nothing after it and meets the end exactly three times.
void Unpacker::checkWhatFollowsTheStream() {
  if (archiveSize_ == 0) return;  // a pipe: what follows cannot be measured
  const uint64_t streamEnd = archive_.position() - 3;
  if (readableEnd_ <= streamEnd) return;
  uint64_t unaccounted = readableEnd_ - streamEnd;
  Trailer expected;
  expected.entryCrcs = crcs_;
  expected.streamLength = streamEnd - headerLength_;
  // A damaged trailer is past readableEnd_ and reported already; no trailer is looked for then.
  if (!trailerDamaged_ && headerCrc(&expected.headerCrc)) {
    const std::vector<uint8_t> trailer = encodeTrailer(expected);
    const uint64_t compared = std::min<uint64_t>(unaccounted, trailer.size());
    std::vector<uint8_t> rest(compared);
    if (readAt(fd_, rest.data(), rest.size(), streamEnd) &&
        std::equal(rest.begin(), rest.end(), trailer.begin())) {
      if (compared < trailer.size()) {
        std::printf(
            "Archive %s is truncated: its integrity trailer is cut short, the coded stream "
            "is whole\n",
            archiveName_.c_str());
        failed_ = damaged_ = true;
        return;
      }
      unaccounted -= compared;
    }
  }
  if (unaccounted > 0) {
    std::printf("Archive %s has %" PRIu64
                " bytes after the end of its coded stream: damaged, or "
                "something was appended\n",
                archiveName_.c_str(), unaccounted);
    failed_ = damaged_ = true;
  }
}

void Unpacker::releaseHeld(bool all) {
  std::vector<Pending> still;
  for (Pending& p : pending_) {
    if (p.safeFrom == 0 || (!all && archive_.position() < p.safeFrom)) {
      still.push_back(std::move(p));
      continue;
    }
    const char* failure = nullptr;
    if (p.extracted && !commit(p.file, &failure)) {
      std::printf("%10" PRId64 " %s: %s\n", sizes_[p.entry], names_[p.entry].c_str(), failure);
      restored_[p.entry] = 0;
    }
  }
  pending_ = std::move(still);
}

void Unpacker::dropPending(const char* why) {
  for (Pending& p : pending_) {
    std::printf("%10" PRId64 " %s: damaged (%s)", sizes_[p.entry], names_[p.entry].c_str(), why);
    restored_[p.entry] = 0;
    if (p.extracted) removeTemp(p.file.dirFd(), p.file.tempBase);
    std::printf(p.extracted ? ", removed\n" : p.tested ? "\n" : ", comparison not valid\n");
  }
  pending_.clear();
  failed_ = damaged_ = true;
}

void Unpacker::dropHeld() { dropPending("bytes after the coded stream"); }

// The stream ended before the archive's last decision: every entry decoded from the zeros put in
// place of its missing bytes is reported and none is left under its name. Those decoded before
// the end was met came from real bytes and are whole.
void Unpacker::truncated() {
  releaseHeld(true);
  dropPending("archive truncated");
  std::printf("Archive %s is truncated\n", archiveName_.c_str());
}

int Unpacker::run() {
  std::printf(options_.test ? "Testing archive %s ...\n" : "Extracting archive %s ...\n",
              archiveName_.c_str());
  if (!readArchiveHeader(archive_, archiveName_, header_, stdout)) return 1;
  names_ = header_.names;
  sizes_ = header_.sizes;
  const bool blockArchive = header_.format == Format::kBlocks;
  // Before any model's memory is taken, by this thread or a worker.
  choosePages(sizes_);
  std::unique_ptr<BlockSource> blockSource;
  if (blockArchive) {
    blockSource = std::make_unique<BlockSource>(archiveName_, fd_, archive_, header_,
                                                options_.threads, options_.test);
    if (!blockSource->open()) failed_ = damaged_ = damageReported_ = true;
  } else if (!readIntegrity()) {
    failed_ = damaged_ = true;
  }
  crcs_.assign(names_.size(), 0);
  restored_.assign(names_.size(), 0);

  startRunProgress(sizes_);
  std::unique_ptr<StreamSource> streamSource;
  if (blockArchive) {
    source_ = blocks_ = blockSource.get();
    verified_ = true;  // every block's checksum vouches for its bytes
  } else {
    // Its "Premature end of archive" can come in the middle of an entry: erase the progress
    // first.
    streamSource = std::make_unique<StreamSource>(archive_, sizes_, variantOf(header_.format),
                                                  progressConsole());
    if (verified_) streamSource->vouch(&trailer_);
    source_ = stream_ = streamSource.get();
  }
  bool stripNoted = false;
  for (std::size_t i = 0; i < names_.size() && !premature_; ++i) {
    entryProgress(i);
    const std::string& name = names_[i];
    const Verdict gone = source_->lost(i);
    if (options_.test) {
      std::printf("%10" PRId64 " %s: ", sizes_[i], name.c_str());
      if (gone != Verdict::kGood)
        reportLost(gone, false);
      else
        test(i);
      releaseHeld(false);
      continue;
    }
    // Names made from absolute paths are restored beneath the current folder, like any other.
    const std::size_t first = name.find_first_not_of('/');
    const std::string relative = first == std::string::npos ? std::string() : name.substr(first);
    if (first != 0 && !name.empty() && !stripNoted) {
      std::printf(
          "Note: leading '/' removed from names, entries are restored beneath the current "
          "folder\n");
      stripNoted = true;
    }
    std::printf("%10" PRId64 " %s: ", sizes_[i], name.c_str());
    const OpenedFile existing = openBeneath(relative);
    const bool whole = gone == Verdict::kGood;
    switch (existing.status) {
      case OpenStatus::kOpened:
        if (whole) {
          compare(i, existing.fd);
        } else {
          ::close(existing.fd);
          reportLost(gone, true);
        }
        break;
      case OpenStatus::kUnsafe:
        std::printf("unsafe path, skipping...\n");
        failed_ = true;
        if (whole) skip(i);
        break;
      case OpenStatus::kNotRegular:
        std::printf("not a regular file, skipping...\n");
        failed_ = true;
        if (whole) skip(i);
        break;
      case OpenStatus::kMissing:
      case OpenStatus::kCannot:
        // One that cannot be read is not overwritten: its exclusive creation fails.
        if (whole)
          extract(i, relative);
        else
          reportLost(gone, false);
        break;
    }
    releaseHeld(false);
  }
  finishRunProgress();
  if (blockArchive) {
    if (!blocks_->finish(crcs_)) failed_ = damaged_ = true;
    summarise();
    return failed_ ? 1 : 0;
  }
  const Encoder& encoder = stream_->encoder();
  if (premature_) {
    // "Premature end of archive" and the statistics line are printed; the partial file is gone.
    // A valid trailer gives the stream's true length: then the stream is damaged, not cut.
    if (verified_)
      std::printf("Archive %s is damaged: its coded stream ends before its last entry\n",
                  archiveName_.c_str());
    else
      truncated();
    failed_ = damaged_ = true;
    summarise();
    return 1;
  }
  if (verified_) {
    // The entries passed their checksums, but the stream must still end as the one written does:
    // a changed final byte, or stream bytes the decoder never needed, show only here.
    if (!streamComplete() && !damageReported_) {
      std::printf("Archive %s is damaged: its coded stream does not end as written\n",
                  archiveName_.c_str());
      failed_ = damaged_ = true;
    }
  } else if (encoder.decisionsBeforeEof() >= 0) {
    // Checked whenever the stream met its end, even if no entry was left waiting: a cut can fall
    // after the last entry's bytes were safe, and the archive is still not whole.
    if (!streamComplete()) truncated();
    releaseHeld(true);
  } else {
    // The window holds the stream's final byte and the three bytes read after it: zeros, as the
    // trailer begins, leave every entry as the end of the file would.
    if (!encoder.endsAsComplete()) dropHeld();
    releaseHeld(true);
    checkWhatFollowsTheStream();
  }
  for (Pending& p : pending_) {
    const char* failure = nullptr;
    if (p.extracted && !commit(p.file, &failure)) {
      std::printf("%10" PRId64 " %s: %s\n", sizes_[p.entry], names_[p.entry].c_str(), failure);
      restored_[p.entry] = 0;
    }
  }
  summarise();
  return failed_ ? 1 : 0;
}

void Unpacker::test(std::size_t i) {
  // Decoded as a skipped entry is; the verdict is what an extracted one would get.
  skip(i);
  if (premature_) return;
  switch (verdict(i, crcs_[i])) {
    case Verdict::kGood:
      std::printf("ok\n");
      restored_[i] = 1;
      break;
    case Verdict::kDamaged:
      std::printf("damaged in archive (checksum mismatch)\n");
      failed_ = damageReported_ = damaged_ = true;
      break;
    case Verdict::kTruncated:
      std::printf("damaged (archive truncated)\n");
      failed_ = damaged_ = true;
      break;
    case Verdict::kPending:
    case Verdict::kHeld:
      // As a compared entry is: whole unless what the stream's end shows later says otherwise.
      std::printf("ok\n");
      restored_[i] = 1;
      pending_.push_back(Pending{i, false, CreatedFile(), heldUntil(i), true});
      break;
  }
}

void Unpacker::summarise() {
  const std::size_t all = names_.size();
  std::size_t missed = 0, first = all;
  for (std::size_t i = 0; i < all; ++i) {
    if (restored_[i]) continue;
    if (missed++ == 0) first = i;
  }
  const char* done = options_.test ? "verified" : "restored";
  if (missed > 0 && damaged_)
    std::printf("%zu of %zu %s not %s, the first: %s\n", missed, all,
                all == 1 ? "entry" : "entries", done, names_[first].c_str());
  if (missingFolders_ > 0 && !options_.makeFolders)
    std::printf(
        "%zu %s not created because %s folder does not exist: vorn -p %s creates the "
        "folders\n",
        missingFolders_, missingFolders_ == 1 ? "entry was" : "entries were",
        missingFolders_ == 1 ? "its" : "their", archiveName_.c_str());
  if (!options_.test) return;
  if (failed_)
    std::printf("Archive %s: not sound (see above)\n", archiveName_.c_str());
  else if (verified_)
    std::printf("Archive %s: %zu %s, all verified\n", archiveName_.c_str(), all,
                all == 1 ? "entry" : "entries");
  else
    std::printf("Archive %s: %zu %s whole, but checked for truncation only (%s)\n",
                archiveName_.c_str(), all, all == 1 ? "entry" : "entries",
                archiveSize_ == 0 ? "read through a pipe" : "no integrity trailer");
}

}  // namespace

int unpackArchive(const std::string& archiveName, int archiveFd, const UnpackOptions& options) {
  Unpacker unpacker(archiveName, archiveFd, options);
  return unpacker.run();
}

}  // namespace vorn
