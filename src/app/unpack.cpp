// Unpacking: every entry decoded in turn and extracted where nothing is at its name, or compared
// with the file that is there; the checks of the trailer, of truncation and of the stream's end.
#include "app/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/block_source.h"
#include "app/choose.h"
#include "app/crc32.h"
#include "app/entry_source.h"
#include "app/header.h"
#include "app/little_endian.h"
#include "app/pages.h"
#include "app/progress.h"
#include "app/safe_path.h"
#include "app/signals.h"
#include "app/stream_source.h"
#include "app/trailer.h"
#include "app/walk.h"
#include "coder/byte_io.h"
#include "coder/encoder.h"

namespace vorn {

namespace {

// Bytes taken from the source at a time; it divides Progress::kCheckBytes, so that the offsets the
// progress is told of still meet its multiples.
constexpr std::size_t kChunkBytes = 4096;
static_assert(Progress::kCheckBytes % kChunkBytes == 0);

constexpr const char* kAppeared = "appeared meanwhile, left untouched, not extracted";

// The end of an entry's line when its file, link or folder could not be created (errno `error`).
std::string cannotCreateText(int error) {
  return std::string("cannot create (") + std::strerror(error) + "), skipping...";
}

std::size_t chunkAt(int64_t done, int64_t size) {
  return static_cast<std::size_t>(std::min<int64_t>(size - done, kChunkBytes));
}

// An entry decoded in full that nothing vouches for yet: without a trailer, whether its bytes are
// right depends on where the stream ends, which only later decoding tells. Until then an extracted
// one has no name. A small one (see kInMemoryBytes) waits as its bytes in memory, holding no
// descriptor, so that any number of them may wait: its file is written once on trial, so that
// its own line tells whether it can be, and made again once the entry is known to be right. A
// larger one stays unnamed (or under its temporary name), its folder and file held open.
//  - Decoded after the stream had met the end of the archive: right only if the run's last
//    decision shows that the stream really ended there (safeFrom 0).
//  - Decoded before, from real bytes: those are the stream's, unless the stream ended within the
//    last three of them (a complete stream is read exactly three bytes past its final byte) and
//    other bytes follow it. So the entry is right once the decoder has read three bytes beyond
//    where it stood at the entry's end (safeFrom), or the end of the archive; and otherwise only
//    if the three bytes after the stream's final byte were zeros, as an end of file gives.
// A suspect (Verdict::kSuspect) waits for other news: the trailer is damaged and the entry does not
// match its checksum there, or no checksum can be read for it yet. Damage in a coded stream spoils
// every entry after it, so a later entry that matches its checksum shows that the stream was right
// through the suspect: the checksum, not the entry, was damaged. Failing that, the end of the run
// decides (see resolveSuspects).
struct Pending {
  std::size_t entry;
  bool extracted;
  CreatedFile file;       // the folder and temporary name of a large extracted entry
  uint64_t safeFrom = 0;  // the archive position from which on it is known to be right
  bool tested = false;    // tested only (neither extracted nor compared)
  bool suspect = false;
  std::vector<uint8_t> bytes{};  // a small extracted entry's bytes, whose file is not made yet
  // Where an extracted entry is to be named: its folder (device and inode) and last component,
  // by which a later entry of that name finds it.
  uint64_t folderDev = 0, folderIno = 0;
  std::string base{};
  bool inMemory() const { return extracted && file.dirFd() < 0; }
};

// Entries up to this size are decoded into memory before any file is made for them: the file is
// then made, written, synced and named in one go (an empty one, which cannot be short, is created
// at its name: no temporary file, nothing to sync), and none is made for one found damaged or cut
// short. A decision costs at least log2(65536/65535) bits, so a coded byte decodes to at most
// about 45,000 bytes, and the few coded bytes within which entries wait (see Pending) to a few
// hundred KiB: of the entries waiting at once, only the first, begun before those bytes, can be
// larger than this and hold descriptors.
constexpr int64_t kInMemoryBytes = int64_t{1} << 20;

class Unpacker {
 public:
  Unpacker(const std::string& archiveName, int archiveFd, const UnpackOptions& options)
      : archiveName_(archiveName), options_(options), fd_(archiveFd), archive_(archiveFd) {}

  int run();

 private:
  using Verdict = EntrySource::Verdict;

  bool readIntegrity();
  void compare(std::size_t i, int existing);
  void compare(std::size_t i, ByteSource& existing);
  void extract(std::size_t i, const std::string& relative);
  // extract for an entry of at most kInMemoryBytes: decoded into memory first.
  void extractInMemory(std::size_t i, const std::string& relative, MadeFolders* made);
  // Entry i compared with an extracted entry of its name that still waits (see Pending).
  void compareWithWaiting(std::size_t i, const Pending& earlier);
  // Decodes entry i and checks it as extraction would, touching no file.
  void test(std::size_t i);
  // The run's closing lines: the entries not restored (or, testing, not verified), the missing
  // folders, and a test's verdict.
  void summarise();
  // An entry's text goes to out_: standard output, or, where only what is not fine is printed
  // (-q; -d, which prints the entries that differ), a buffer that endEntry prints unless it says
  // only that the entry is fine.
  void beginEntry();
  void endEntry();
  // Entry i restored: extracted, or compared with what is at its name (the run without -d).
  void restore(std::size_t i, Verdict gone);
  // Entry i compared only, with the file at its name (-d): what differs, in words.
  void check(std::size_t i, Verdict gone);
  // A block archive's symbolic link or folder entry, restored or compared.
  void restoreLink(std::size_t i, const std::string& relative);
  void restoreFolder(std::size_t i, const std::string& relative);
  void checkLink(std::size_t i, const std::string& relative);
  void checkFolder(std::size_t i, const std::string& relative);
  // -d: what is at entry i's name, without following a link there (false, the entry's line
  // ended with what is missing or cannot be read, when nothing can be looked at).
  bool lookAt(std::size_t i, const std::string& relative, PlaceBeneath* place, struct stat* st);
  // The place for a link or folder entry of that name (-p making its folders first, listed in
  // *made); false, the entry's line ended with why not and those folders removed, when there is
  // none.
  bool placeFor(const std::string& relative, PlaceBeneath* place, MadeFolders* made);
  // The entry's line ended with why its file, link or folder has no place (`status`, `error` and
  // `linkOnTheWay` as finding the place gave them), or, with -p, why the making of its folders,
  // `made`, stopped before.
  void cannotPlace(CreateStatus status, int error, const std::string& linkOnTheWay,
                   const MadeFolders& made);
  // The entry's line ended with why a link or folder could not be made (errno `error`), and the
  // folders made for it removed.
  void cannotMake(int error, MadeFolders* made);
  // The target of the link at `place` ("" if it cannot be read).
  static std::string linkAt(const PlaceBeneath& place);
  // The target of link entry i, read from the source (fewer bytes at a premature end); false
  // when its bytes are not whole.
  bool linkTarget(std::size_t i, std::string* target);
  // The folders this run made get their recorded modes and times, the deepest first: only after
  // everything beneath them is in place.
  void finishFolders();
  // -d -r: what lies beneath the folders named (or, without names, the archive's outermost
  // folders) and is no entry of the archive, listed as new.
  void listNew();
  // The run's exit status: 1 on any failure; comparing only (-d), as cmp gives it: 0 all
  // identical, 1 some difference, 2 the archive is damaged.
  int status() const {
    if (!options_.compareOnly) return failed_ ? 1 : 0;
    if (damaged_) return 2;
    return failed_ || changed_ + missing_ + unreadable_ + fresh_ > 0 ? 1 : 0;
  }
  // Whether `relative` lies beneath an entry that is a symbolic link: nothing is ever written or
  // read through a link an archive holds.
  bool beneathLink(const std::string& relative) const;
  // What a block archive's entry i records of its mode and time that the file's state `st` does
  // not show, in words ("" when both agree).
  std::string metadataDifference(std::size_t i, const struct stat& st) const;
  // Decodes entry i whole, comparing each byte with the file on `existing` (owned from here), and
  // keeps its CRC; where they first differ (archive -1: the file goes on past the copy; file -1:
  // the file ends first).
  struct Difference {
    bool differ = false;
    int64_t offset = 0;
    int archive = 0, file = 0;
  };
  Difference compareWith(std::size_t i, ByteSource& file);
  // Decodes entry i and drops its bytes where later entries need them read: every entry of a
  // stream, a block archive's entry whose copies follow.
  void skipIfNeeded(std::size_t i) {
    if (stream_ != nullptr || feedsCopies_[i]) skip(i);
  }
  // An extracted entry still waiting (see Pending) to be given the name `base` in folder `dir`, or
  // null. A later entry of that name is compared with it, as it would be with the file under its
  // real name.
  Pending* waitingAt(int dir, const std::string& base);
  // Entry i waits, extracted or not; `dir` and `base` are where an extracted one is to be named.
  void hold(Pending p, int dir, const std::string& base);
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
  // bytes after the stream are this archive's trailer, or a cut prefix of it (true; false when
  // other bytes follow, which is reported).
  bool checkWhatFollowsTheStream();
  // The CRC-32 of the header's bytes as the archive holds them, read once.
  bool headerCrc(uint32_t* crc);
  // Gives an extracted entry, whole, its real name; false, with the message to print, if not.
  bool commit(const CreatedFile& file, std::string* failure) {
    return commit(file.dirFd(), file.tempBase, file.base, file.linkFd, failure);
  }
  bool commit(int dir, const std::string& tempBase, const std::string& base, int linkFd,
              std::string* failure);
  // Makes entry i's file, named `base` in folder `dir`, from its n bytes at `bytes`, whole:
  // unnamed (or under a temporary name) until it is written, given its recorded mode and time (a
  // block archive's) and synced; an empty one of a plain or long archive is created at its name
  // at once. False, with the message to print, if not; *metadata false if the mode or time was
  // refused. With `trial`, the file is written, neither synced nor named, and dropped: for an
  // entry that must wait (see Pending).
  bool writeOut(std::size_t i, int dir, const std::string& base, const uint8_t* bytes,
                std::size_t n, bool trial, std::string* failure, bool* metadata);
  // A waiting extracted entry, now known to be whole, given its name (a small one's file made
  // first); a failure is reported on a line of its own and the entry counts as not restored.
  void release(Pending& p);
  // A waiting extracted entry that is not to be named after all: its temporary file removed, and
  // no later entry of its name finds it.
  void forget(const Pending& p);
  // A waiting extracted entry taken off the count by which waitingAt finds one of its name.
  void unlist(const Pending& p);
  // The end of the line of an entry decoded to its end and found damaged or cut (`v`).
  void notExtracted(Verdict v);
  // The end of the line of entry i, its file made (`done`) or not (`failure` says why), and a
  // warning when its mode or time (`metadata`) could not be restored.
  void sayExtracted(std::size_t i, bool done, const std::string& failure, bool metadata);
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
  FoundTrailer found_;
  uint64_t cut_ = 0;  // the bytes of the trailer that the archive lost at its end
  // The checksums that may vouch for entries where no trailer holds (StreamSource::vouchSome):
  // a damaged trailer's, or, where traces of a trailer are all there is, those of the places where
  // one cut short would stand. Empty while neither is there.
  std::vector<EntrySums> sums_;
  bool someSums_ = false;  // the entries are checked by sums_; those it does not vouch for are suspects
  bool traces_ = false;    // sums_ from traces: the decoder is not stopped, the stream's end decides
  // A suspect is released once entry i (with bytes) matches a checksum: the stream was right
  // through it.
  void confirmSuspects(std::size_t i);
  // Gives the suspects that `right` holds for (by their entry) their names.
  void releaseSuspects(const std::function<bool(std::size_t)>& right);
  void releaseAllSuspects() {
    releaseSuspects([](std::size_t) { return true; });
  }
  // Reports every suspect left as `why` ("damaged in archive (checksum mismatch)", ...), removing
  // the extracted ones.
  void dropSuspects(const char* why);
  // The end of the run, for the suspects of a damaged trailer: released if the trailer's own CRC
  // holds with their checksums taken from what was decoded, else dropped.
  void resolveSuspects();
  // The traces' suspects once the decoder stopped before the archive's end, and what follows was
  // found not to be this archive's trailer: each is judged by the checksum that would stand for it
  // in a trailer starting at the stream's end.
  void judgeSuspectsAfterTheStream();
  bool anySuspect() const {
    return std::any_of(pending_.begin(), pending_.end(), [](const Pending& p) { return p.suspect; });
  }
  // The closing line of an archive whose trailer lost its end: the stream whole or not.
  void reportCutTrailer();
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
  std::vector<uint8_t> decoded_;  // the bytes of the entry that extractInMemory decodes
  // The entries of pending_ looked at by releaseHeld, and the least safeFrom among them.
  std::size_t foldedPending_ = 0;
  uint64_t earliestSafe_ = UINT64_MAX;
  // How many extracted entries wait for each last component: most names have none, and are not
  // looked for among the waiting entries.
  std::unordered_map<std::string, std::size_t> waitingNames_;

  std::FILE* out_ = stdout;
  bool fineHidden_ = false;  // out_ is a buffer whose fine entries are not printed
  char* entryText_ = nullptr;
  std::size_t entryTextSize_ = 0;
  std::vector<char> wanted_;       // the entries chosen (-x, -d NAME...), all without names
  std::vector<char> feedsCopies_;  // a block archive's entries whose bytes chosen copies take
  bool stripNoted_ = false;
  std::vector<std::string> unused_;  // names that chose nothing
  // What came of the entries chosen, for the closing line.
  std::size_t extracted_ = 0, identical_ = 0, differing_ = 0;
  // -d: the entries by what was found.
  std::size_t changed_ = 0, missing_ = 0, unreadable_ = 0, fresh_ = 0, damagedEntries_ = 0;
  std::set<std::string> links_;  // the link entries met, as component paths
  struct MadeFolder {
    std::size_t entry;
    std::string relative;
  };
  std::vector<MadeFolder> madeFolders_;
};

// A name's components joined again, without empty and "." ones: the form in which two names of
// one place compare equal.
std::string componentPath(const std::string& name) {
  std::string out, part;
  for (std::size_t k = 0; k <= name.size(); ++k) {
    if (k < name.size() && name[k] != '/') {
      part += name[k];
      continue;
    }
    if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
    part.clear();
  }
  return out;
}

std::string relativeOf(const std::string& name) {
  const std::size_t first = name.find_first_not_of('/');
  return first == std::string::npos ? std::string() : name.substr(first);
}

// Reads the trailer, if the archive ends in one, and checks the header and the stream's length
// against it. A trailer that holds by its own checksum is used whatever the header's count or the
// archive's length say (see findTrailer): where they disagree with it, the archive is damaged,
// which is said once here, and each entry is still checked against the checksum written for its
// place in the header. The trailer also fixes where the coded stream ends: reads stop there, so
// the decoder meets the end exactly as in an archive without one. So does a damaged trailer that
// its marks place: a stream cut short by even one byte can read as the complete coding of other
// bytes, and one read on into the trailer decodes its last bits from whatever is there; its
// checksums are used all the same, and an entry they do not vouch for is a suspect (see Pending).
bool Unpacker::readIntegrity() {
  const uint64_t headerLength = headerLength_ = archive_.position();
  uint32_t crc = 0;
  const bool headerRead = headerCrc(&crc);
  found_ = findTrailer(fd_, headerLength, names_.size(), crc, &archiveSize_);
  const FoundTrailer& found = found_;
  readableEnd_ = archiveSize_;
  if (found.status == TrailerStatus::kAbsent) {
    // Traces of a trailer: every entry is held until the stream's end tells whether the trailer
    // that seems to have been there still vouches for it.
    if (found.traces) {
      sums_ = found.cutSums;
      someSums_ = traces_ = true;
    }
    return true;
  }
  cut_ = found.end - archiveSize_;
  readableEnd_ = found.start;
  archive_.limit(readableEnd_);
  if (found.status == TrailerStatus::kDamaged) {
    // A trailer cut short is reported as such at the end; one damaged, here.
    if (cut_ == 0)
      std::printf(
          "Warning: integrity trailer of %s is damaged, its checksums are used all the same\n",
          archiveName_.c_str());
    trailerDamaged_ = someSums_ = true;
    sums_ = {found.sums};
    return false;
  }
  trailer_ = found.trailer;
  verified_ = true;
  bool whole = cut_ == 0;
  if (!found.magicIntact && cut_ == 0) {
    std::printf(
        "Warning: integrity trailer of %s is damaged (its magic), its checksums are used "
        "all the same\n",
        archiveName_.c_str());
    whole = false;
  }
  // The header's bytes decide its count, so a count that differs from the trailer's is a header
  // that differs from the one written: its checksum says so.
  if (!headerRead || crc != trailer_.headerCrc || trailer_.entryCrcs.size() != names_.size()) {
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

bool Unpacker::commit(int dir, const std::string& tempBase, const std::string& base, int linkFd,
                      std::string* failure) {
  const CommitStatus status = commitNoReplace(dir, tempBase, base, linkFd);
  if (status == CommitStatus::kDone) return true;
  const int error = errno;
  removeTemp(dir, tempBase);
  *failure = status == CommitStatus::kExists
                 ? kAppeared
                 : std::string("cannot write (") + std::strerror(error) + "), removed";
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
    std::fprintf(
        out_, cut ? "damaged (archive truncated)\n" : "damaged in archive (checksum mismatch)\n");
  else if (existing)
    std::fprintf(out_, cut ? "damaged (archive truncated), comparison not valid\n"
                           : "damaged in archive (checksum mismatch), comparison not valid\n");
  else
    std::fprintf(out_, cut ? "damaged (archive truncated), not extracted\n"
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

Unpacker::Difference Unpacker::compareWith(std::size_t i, ByteSource& file) {
  const int64_t size = sizes_[i];
  Difference d;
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
      if (!d.differ && g != buf[k]) {
        progress.finish();
        d = Difference{true, offset + static_cast<int64_t>(k), buf[k], g};
      }
    }
    offset += static_cast<int64_t>(got);
    if (premature_) return d;
  }
  progress.finish();
  // A file that goes on past the archive's copy is not that copy: the mirror of a shorter one.
  if (!d.differ) {
    const int g = file.get();
    if (g >= 0) d = Difference{true, size, -1, g};
  }
  crcs_[i] = crc.value();
  return d;
}

void Unpacker::compare(std::size_t i, int existing) {
  FileSource file(existing);
  compare(i, file);
}

// Compares only: the existing file is read, never written.
void Unpacker::compare(std::size_t i, ByteSource& existing) {
  const std::string& name = names_[i];
  const int64_t size = sizes_[i];
  const Difference d = compareWith(i, existing);
  const bool differ = d.differ;
  if (differ)
    std::fprintf(out_, "differ at offset %" PRId64 ", archive=%d file=%d\n", d.offset, d.archive,
                 d.file);
  if (premature_) return;
  (differ ? differing_ : identical_) += 1;
  switch (verdict(i, crcs_[i])) {
    case Verdict::kGood:
      if (!differ) std::fprintf(out_, "identical\n");
      restored_[i] = 1;
      break;
    case Verdict::kDamaged:
      if (!differ) std::fprintf(out_, "identical\n");
      std::fprintf(out_, "Warning: %s: archive copy is damaged (checksum mismatch)\n",
                   name.c_str());
      failed_ = damageReported_ = damaged_ = true;
      break;
    case Verdict::kTruncated:
      if (differ) std::fprintf(out_, "%10" PRId64 " %s: ", size, name.c_str());
      std::fprintf(out_, "damaged (archive truncated), comparison not valid\n");
      failed_ = damaged_ = true;
      break;
    case Verdict::kPending:
    case Verdict::kHeld:
    case Verdict::kSuspect:
      if (!differ) std::fprintf(out_, "identical\n");
      restored_[i] = 1;
      pending_.push_back(Pending{i, false, CreatedFile(), heldUntil(i), false,
                                 verdict(i, crcs_[i]) == Verdict::kSuspect});
      break;
  }
}

void Unpacker::extract(std::size_t i, const std::string& relative) {
  const int64_t size = sizes_[i];
  CreatedFile created;
  // A folder that cannot be made leaves the creation to fail, which then says why.
  MadeFolders made;
  if (options_.makeFolders) makeFoldersBeneath(relative, &made, true);
  if (size <= kInMemoryBytes) {
    extractInMemory(i, relative, &made);
    return;
  }
  {
    SignalBlock block;
    created = createTempBeneath(relative);
    if (created.fd >= 0) arm(created.dirFd(), created.tempBase);
  }
  if (created.fd < 0) {
    cannotPlace(created.status, created.error, created.linkOnTheWay, made);
    created = CreatedFile();  // its folder's descriptor, which the removal may need
    removeMadeFolders(&made);
    skip(i);
    return;
  }
  auto dropTemp = [&created] { removeTemp(created.dirFd(), created.tempBase); };
  if (Pending* earlier = waitingAt(created.dirFd(), created.base)) {
    ::close(created.fd);
    dropTemp();
    disarm();
    compareWithWaiting(i, *earlier);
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
    std::fprintf(out_, "cannot write (%s), removed\n", std::strerror(out.error()));
    failed_ = true;
    return;
  }
  const Verdict v = verdict(i, crc.value());
  if (v == Verdict::kDamaged || v == Verdict::kTruncated) {
    dropTemp();
    disarm();
    notExtracted(v);
    return;
  }
  if (v == Verdict::kPending || v == Verdict::kHeld || v == Verdict::kSuspect) {
    // Stays under its temporary name until later decoding tells whether it is whole.
    disarm();
    std::fprintf(out_, "extracted\n");
    ++extracted_;
    restored_[i] = 1;
    const int dir = created.dirFd();
    const std::string base = created.base;
    hold(Pending{i, true, std::move(created), heldUntil(i), false, v == Verdict::kSuspect}, dir,
         base);
    return;
  }
  std::string failure;
  const bool committed = commit(created, &failure);
  disarm();
  sayExtracted(i, committed, failure, metadata);
}

void Unpacker::notExtracted(Verdict v) {
  std::fprintf(out_, v == Verdict::kDamaged
                         ? "damaged in archive (checksum mismatch), not extracted\n"
                         : "damaged (archive truncated), not extracted\n");
  failed_ = damageReported_ = damaged_ = true;
}

void Unpacker::sayExtracted(std::size_t i, bool done, const std::string& failure, bool metadata) {
  restored_[i] = done;
  std::fprintf(out_, "%s\n", done ? "extracted" : failure.c_str());
  extracted_ += done;
  if (done && !metadata) {
    std::fprintf(out_, "Warning: %s: its mode or modification time could not be restored\n",
                 names_[i].c_str());
    failed_ = true;
  }
}

void Unpacker::extractInMemory(std::size_t i, const std::string& relative, MadeFolders* made) {
  const int64_t size = sizes_[i];
  PlaceBeneath place = placeBeneath(relative, Resolution::kKernel, true);
  // The folders -p made for an entry that gets no file are removed again; the place's descriptor
  // is given up first, since the removal finds each folder afresh.
  auto noFile = [&](CreateStatus status, int error) {
    cannotPlace(status, error, place.linkOnTheWay, *made);
    place = PlaceBeneath();
    removeMadeFolders(made);
    skip(i);
  };
  if (place.status != CreateStatus::kCreated) {
    noFile(place.status, place.error);
    return;
  }
  if (Pending* earlier = waitingAt(place.dir, place.base)) {
    compareWithWaiting(i, *earlier);
    return;
  }
  // Whatever is at the name already (a dangling symlink included) is left alone, as exclusive
  // creation there would.
  struct stat st {};
  const bool taken = ::fstatat(place.dir, place.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (taken || errno != ENOENT) {
    noFile(CreateStatus::kCannot, taken ? EEXIST : errno);
    return;
  }
  decoded_.resize(size > 0 ? static_cast<std::size_t>(size) : 0);  // a negative size has no bytes
  Crc32 crc;
  Progress progress(size);
  for (int64_t k = 0; k < size;) {
    progress.tick(k);
    uint8_t* at = decoded_.data() + k;
    const std::size_t got = take(at, k, size);
    if (premature_) return;  // nothing was made
    crc.add(at, got);
    k += static_cast<int64_t>(got);
  }
  progress.finish();
  crcs_[i] = crc.value();
  const Verdict v = verdict(i, crcs_[i]);
  if (v == Verdict::kDamaged || v == Verdict::kTruncated) {
    notExtracted(v);
    return;
  }
  // One that must wait is written once now, to learn whether it can be, and made again when
  // later decoding tells that it is whole: meanwhile it holds no descriptor.
  const bool waits = v == Verdict::kPending || v == Verdict::kHeld || v == Verdict::kSuspect;
  std::string failure;
  bool metadata = true;
  const bool written = writeOut(i, place.dir, place.base, decoded_.data(), decoded_.size(), waits,
                                &failure, &metadata);
  if (written && waits) {
    Pending p{i, true, CreatedFile(), heldUntil(i), false, v == Verdict::kSuspect};
    p.bytes = decoded_;
    hold(std::move(p), place.dir, place.base);
  }
  sayExtracted(i, written, failure, metadata);
  if (!written) {
    place = PlaceBeneath();
    removeMadeFolders(made);
  }
}

bool Unpacker::writeOut(std::size_t i, int dir, const std::string& base, const uint8_t* bytes,
                        std::size_t n, bool trial, std::string* failure, bool* metadata) {
  const bool timed = blocks_ != nullptr;  // a block archive's file gets its mode and time
  if (n == 0 && !timed && !trial) {
    const int fd = ::openat(dir, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0666);
    const int error = errno;
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    *failure = error == EEXIST ? kAppeared : cannotCreateText(error);
    failed_ = true;
    return false;
  }
  std::string tempBase;
  int linkFd = -1;
  int fd = -1;
  int error = 0;
  {
    SignalBlock block;
    fd = createTempFile(dir, base, &tempBase, &linkFd);
    error = errno;
    if (fd >= 0) arm(dir, tempBase);
  }
  if (fd < 0) {
    *failure = cannotCreateText(error);
    failed_ = true;
    return false;
  }
  FileSink out(fd);
  out.write(bytes, n);
  if (timed) *metadata = out.flush() && restoreMetadata(out.fd(), i);
  // An empty file has no bytes that a power loss could take from it, and a trial's are dropped.
  bool done = (n == 0 || trial || out.sync()) && out.close();
  if (!done) {
    removeTemp(dir, tempBase);
    *failure = std::string("cannot write (") + std::strerror(out.error()) + "), removed";
    failed_ = true;
  } else if (trial) {
    removeTemp(dir, tempBase);
  } else {
    done = commit(dir, tempBase, base, linkFd, failure);
  }
  disarm();
  if (linkFd >= 0) ::close(linkFd);
  return done;
}

void Unpacker::compareWithWaiting(std::size_t i, const Pending& earlier) {
  if (earlier.inMemory()) {
    SpanSource bytes(earlier.bytes.data(), earlier.bytes.size());
    compare(i, bytes);
    return;
  }
  const CreatedFile& file = earlier.file;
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
  const int error = errno;
  if (readFd >= 0) {
    compare(i, readFd);
  } else {
    cannotPlace(CreateStatus::kCannot, error, std::string(), MadeFolders());
    skip(i);
  }
}

void Unpacker::hold(Pending p, int dir, const std::string& base) {
  struct stat st {};
  if (p.extracted && ::fstat(dir, &st) == 0) {
    p.folderDev = static_cast<uint64_t>(st.st_dev);
    p.folderIno = static_cast<uint64_t>(st.st_ino);
  }
  p.base = base;
  if (p.extracted) ++waitingNames_[base];
  pending_.push_back(std::move(p));
}

Pending* Unpacker::waitingAt(int dir, const std::string& base) {
  const auto named = waitingNames_.find(base);
  if (named == waitingNames_.end() || named->second == 0) return nullptr;
  struct stat st {};
  bool statted = false;
  for (Pending& p : pending_) {
    if (!p.extracted || p.base != base) continue;
    if (!statted && ::fstat(dir, &st) != 0) return nullptr;
    statted = true;
    if (p.folderDev == static_cast<uint64_t>(st.st_dev) &&
        p.folderIno == static_cast<uint64_t>(st.st_ino))
      return &p;
  }
  return nullptr;
}

void Unpacker::unlist(const Pending& p) {
  const auto named = waitingNames_.find(p.base);
  if (named != waitingNames_.end() && named->second > 0) --named->second;
}

void Unpacker::forget(const Pending& p) {
  unlist(p);
  if (!p.inMemory()) removeTemp(p.file.dirFd(), p.file.tempBase);
}

void Unpacker::release(Pending& p) {
  if (!p.extracted) return;
  unlist(p);
  std::string failure;
  bool done = false;
  if (!p.inMemory()) {
    done = commit(p.file, &failure);
  } else {
    // Found again beneath the current folder: nothing of it was held open meanwhile.
    const PlaceBeneath place = placeBeneath(relativeOf(names_[p.entry]), Resolution::kKernel, true);
    const int error = place.error;
    bool metadata = true;
    if (place.status == CreateStatus::kCreated) {
      done = writeOut(p.entry, place.dir, place.base, p.bytes.data(), p.bytes.size(), false,
                      &failure, &metadata);
    } else {
      failure = place.status == CreateStatus::kUnsafe ? "unsafe path, skipping..."
                                                      : cannotCreateText(error);
      failed_ = true;
    }
  }
  if (done) return;
  std::printf("%10" PRId64 " %s: %s\n", sizes_[p.entry], names_[p.entry].c_str(), failure.c_str());
  restored_[p.entry] = 0;
  --extracted_;
}

// The decoder never met the end of what it could read, so the stream ended three bytes before
// where it stopped: a complete stream is read exactly three bytes past its final byte. In an
// archive of ours that was not found to end in a trailer, what follows is then the very trailer
// this run's own checksums make, cut short (at least its three zeros are there: the decoder read
// them); or it is whole, and something follows it. Anything else is damage, or bytes appended to
// an archive: they are counted, since nothing vouches for the entries decoded before them. A plain
// stream, as other writers make, has nothing after it and meets the end exactly three times.
bool Unpacker::checkWhatFollowsTheStream() {
  if (archiveSize_ == 0) return true;  // a pipe: what follows cannot be measured
  const uint64_t streamEnd = archive_.position() - 3;
  if (readableEnd_ <= streamEnd) return true;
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
        return true;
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
    return false;
  }
  return true;
}

void Unpacker::confirmSuspects(std::size_t i) {
  if (!someSums_ || premature_ || sizes_[i] <= 0) return;
  if (verdict(i, crcs_[i]) == Verdict::kGood)
    releaseSuspects([i](std::size_t entry) { return entry < i; });
}

void Unpacker::releaseSuspects(const std::function<bool(std::size_t)>& right) {
  std::vector<Pending> still;
  for (Pending& p : pending_) {
    if (!p.suspect || !right(p.entry)) {
      still.push_back(std::move(p));
      continue;
    }
    release(p);
  }
  pending_ = std::move(still);
  foldedPending_ = 0;  // taken from the middle: releaseHeld looks at every one afresh
  earliestSafe_ = UINT64_MAX;
}

void Unpacker::dropSuspects(const char* why) {
  std::vector<Pending> still;
  for (Pending& p : pending_) {
    if (!p.suspect) {
      still.push_back(std::move(p));
      continue;
    }
    std::printf("%10" PRId64 " %s: %s", sizes_[p.entry], names_[p.entry].c_str(), why);
    restored_[p.entry] = 0;
    extracted_ -= p.extracted;
    if (p.extracted) forget(p);
    std::printf(p.extracted ? ", removed\n" : p.tested ? "\n" : ", comparison not valid\n");
    failed_ = damaged_ = damageReported_ = true;
  }
  pending_ = std::move(still);
  foldedPending_ = 0;  // taken from the middle: releaseHeld looks at every one afresh
  earliestSafe_ = UINT64_MAX;
}

constexpr const char* kMismatch = "damaged in archive (checksum mismatch)";

void Unpacker::resolveSuspects() {
  if (!anySuspect()) return;
  std::vector<char> replace(names_.size(), 0);
  for (const Pending& p : pending_)
    if (p.suspect) replace[p.entry] = 1;
  if (found_.holdsWith(crcs_, replace))
    releaseAllSuspects();
  else
    dropSuspects(kMismatch);
}

void Unpacker::judgeSuspectsAfterTheStream() {
  const uint64_t streamEnd = archive_.position() - 3;
  std::vector<uint8_t> rest(static_cast<std::size_t>(
      std::min<uint64_t>(archiveSize_ - streamEnd, trailerSize(names_.size()))));
  if (!readAt(fd_, rest.data(), rest.size(), streamEnd)) rest.clear();
  // The checksums where a trailer starting at the stream's end holds them: a suspect that
  // matches, or that a later entry with bytes matching its own shows right, keeps its name.
  auto matches = [&](std::size_t i) {
    const std::size_t at = 3 + 4 * i;
    return at + 4 <= rest.size() && get32(rest.data() + at) == crcs_[i];
  };
  std::size_t through = 0;  // the suspects before it are shown right
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (sizes_[i] > 0 && matches(i)) through = i;
  releaseSuspects([&](std::size_t entry) { return entry < through || matches(entry); });
  dropSuspects(kMismatch);
}

void Unpacker::reportCutTrailer() {
  if (cut_ == 0) return;
  const bool whole = !damageReported_ && !premature_ && streamComplete();
  std::printf("Archive %s is truncated: its integrity trailer is cut short%s\n",
              archiveName_.c_str(), whole ? ", the coded stream is whole" : "");
  failed_ = damaged_ = true;
}

void Unpacker::releaseHeld(bool all) {
  // Called after every entry, while thousands of tiny ones may wait: the earliest position at
  // which any waiting entry may be given is kept (entries only ever join the end of pending_,
  // and are folded in once), so that a call that can give none looks at none.
  if (pending_.size() < foldedPending_) {
    foldedPending_ = 0;
    earliestSafe_ = UINT64_MAX;
  }
  // A suspect waits for other news than the position (see Pending).
  for (; foldedPending_ < pending_.size(); ++foldedPending_)
    if (pending_[foldedPending_].safeFrom != 0 && !pending_[foldedPending_].suspect)
      earliestSafe_ = std::min(earliestSafe_, pending_[foldedPending_].safeFrom);
  if (!all && archive_.position() < earliestSafe_) return;
  std::vector<Pending> still;
  earliestSafe_ = UINT64_MAX;
  for (Pending& p : pending_) {
    if (p.suspect || p.safeFrom == 0 || (!all && archive_.position() < p.safeFrom)) {
      if (p.safeFrom != 0 && !p.suspect) earliestSafe_ = std::min(earliestSafe_, p.safeFrom);
      still.push_back(std::move(p));
      continue;
    }
    release(p);
  }
  pending_ = std::move(still);
  foldedPending_ = pending_.size();
}

void Unpacker::dropPending(const char* why) {
  for (Pending& p : pending_) {
    std::printf("%10" PRId64 " %s: damaged (%s)", sizes_[p.entry], names_[p.entry].c_str(), why);
    restored_[p.entry] = 0;
    extracted_ -= p.extracted;
    if (p.extracted) removeTemp(p.file.dirFd(), p.file.tempBase);
    std::printf(p.extracted ? ", removed\n" : p.tested ? "\n" : ", comparison not valid\n");
  }
  pending_.clear();
  waitingNames_.clear();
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
  std::printf(options_.test          ? "Testing archive %s ...\n"
              : options_.compareOnly ? "Comparing archive %s ...\n"
                                     : "Extracting archive %s ...\n",
              archiveName_.c_str());
  if (!readArchiveHeader(archive_, archiveName_, header_, stdout)) {
    // A test ends in its verdict whatever it found, so that its last line always tells.
    if (options_.test) std::printf("Archive %s: not sound (see above)\n", archiveName_.c_str());
    return options_.compareOnly ? 2 : 1;
  }
  names_ = header_.names;
  sizes_ = header_.sizes;
  const std::size_t n = names_.size();
  const bool blockArchive = header_.format == Format::kBlocks;
  // The entries chosen, and the copies' originals that must be read for them.
  EntryChoice choice(options_.chosen);
  wanted_.assign(n, 0);
  feedsCopies_.assign(n, 0);
  std::vector<char> needed(n, 0);
  std::size_t lastNeeded = 0;
  for (std::size_t i = 0; i < n; ++i) {
    wanted_[i] = choice.chooses(names_[i]);
    if (!wanted_[i]) continue;
    needed[i] = 1;
    if (blockArchive && header_.info[i].storage == Storage::kCopy)
      needed[header_.info[i].copyOf] = feedsCopies_[header_.info[i].copyOf] = 1;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (needed[i]) lastNeeded = i + 1;
  unused_ = choice.unused();
  // Before any model's memory is taken, by this thread or a worker.
  choosePages(sizes_);
  std::unique_ptr<BlockSource> blockSource;
  if (blockArchive) {
    blockSource = std::make_unique<BlockSource>(archiveName_, fd_, archive_, header_,
                                                options_.threads, options_.test);
    if (!choice.all()) blockSource->want(needed);
    if (!blockSource->open()) failed_ = damaged_ = damageReported_ = true;
  } else if (!readIntegrity()) {
    failed_ = damaged_ = true;
  }
  crcs_.assign(n, 0);
  restored_.assign(n, 0);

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
    else if (someSums_) streamSource->vouchSome(&sums_);
    source_ = stream_ = streamSource.get();
  }
  fineHidden_ = options_.quiet || options_.compareOnly;
  // A stream with a trailer is decoded only as far as the last entry needed, each entry being
  // checked by its checksum; one without is decoded to its end, which alone vouches for the
  // entries before it.
  bool stoppedEarly = false;
  for (std::size_t i = 0; i < n && !premature_; ++i) {
    if (!needed[i]) {
      if (blockArchive) continue;
      // A damaged trailer's suspects wait for a later entry that matches its checksum.
      if (i >= lastNeeded && (verified_ || (someSums_ && !traces_ && !anySuspect()))) {
        stoppedEarly = true;
        break;
      }
    }
    entryProgress(i);
    const Verdict gone = source_->lost(i);
    if (!wanted_[i]) {  // read only for what comes after it
      if (gone == Verdict::kGood) skip(i);
      confirmSuspects(i);
      releaseHeld(false);
      continue;
    }
    beginEntry();
    if (options_.test) {
      std::fprintf(out_, "%10" PRId64 " %s: ", sizes_[i], names_[i].c_str());
      if (gone != Verdict::kGood)
        reportLost(gone, false);
      else
        test(i);
    } else if (options_.compareOnly) {
      check(i, gone);
    } else {
      restore(i, gone);
    }
    endEntry();
    confirmSuspects(i);
    releaseHeld(false);
  }
  finishFolders();
  if (options_.compareOnly && options_.recursive) listNew();
  finishRunProgress();
  if (blockArchive) {
    if (!blocks_->finish()) failed_ = damaged_ = true;
    summarise();
    return status();
  }
  const Encoder& encoder = stream_->encoder();
  if (stoppedEarly) {
    // The entries chosen are decoded and checked; the rest of the stream is not decoded.
    reportCutTrailer();
    summarise();
    return status();
  }
  if (premature_) {
    // "Premature end of archive" and the statistics line are printed; the partial file is gone.
    // A trailer, valid or placed, gives the stream's true length: then the stream is damaged, not
    // cut.
    if (verified_ || (someSums_ && !traces_)) {
      dropSuspects(kMismatch);
      std::printf("Archive %s is damaged: its coded stream ends before its last entry\n",
                  archiveName_.c_str());
    } else {
      truncated();
    }
    reportCutTrailer();
    failed_ = damaged_ = true;
    summarise();
    return status();
  }
  if (verified_ || (someSums_ && !traces_)) {
    resolveSuspects();
    // The entries passed their checksums, but the stream must still end as the one written does:
    // a changed final byte, or stream bytes the decoder never needed, show only here.
    if (!streamComplete() && !damageReported_) {
      std::printf("Archive %s is damaged: its coded stream does not end as written\n",
                  archiveName_.c_str());
      failed_ = damaged_ = true;
    }
  } else if (traces_) {
    // Every entry the traces' checksums did not vouch for waits here. A stream that ran to the
    // archive's end has no trailer after it: ending as complete streams do, it vouches for them
    // as in an archive without one; cut, for none (nothing tells how far back damage reached).
    // One followed by its trailer, whole or cut short, vouches for them all.
    if (encoder.decisionsBeforeEof() >= 0) {
      if (streamComplete())
        releaseAllSuspects();
      else
        truncated();
    } else if (checkWhatFollowsTheStream()) {
      releaseAllSuspects();
    } else {
      judgeSuspectsAfterTheStream();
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
  // Resolved above, one way or the other: no suspect ever gets its name unverified.
  dropSuspects(kMismatch);
  reportCutTrailer();
  for (Pending& p : pending_) release(p);
  summarise();
  return status();
}

// Standard output is taken anew at each entry: on a terminal the run's screen stands in for it once
// the run has started.
void Unpacker::beginEntry() {
  out_ = fineHidden_ ? open_memstream(&entryText_, &entryTextSize_) : nullptr;
  if (out_ == nullptr) out_ = stdout;
}

void Unpacker::endEntry() {
  if (out_ == stdout) return;
  std::fclose(out_);
  out_ = stdout;
  const std::string text(entryText_, entryTextSize_);
  std::free(entryText_);
  entryText_ = nullptr;
  // One line that says the entry is fine is not printed; anything else is.
  auto endsWith = [&text](const char* tail) {
    const std::size_t n = std::strlen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
  };
  const bool fine = std::count(text.begin(), text.end(), '\n') == 1 &&
                    (endsWith(": extracted\n") || endsWith(": identical\n") || endsWith(": ok\n"));
  if (!fine) std::fputs(text.c_str(), stdout);
}

bool Unpacker::beneathLink(const std::string& relative) const {
  if (links_.empty()) return false;
  const std::string path = componentPath(relative);
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1))
    if (links_.count(path.substr(0, slash)) > 0) return true;
  return false;
}

void Unpacker::restore(std::size_t i, Verdict gone) {
  const std::string& name = names_[i];
  // Names made from absolute paths are restored beneath the current folder, like any other.
  const std::string relative = relativeOf(name);
  if (!name.empty() && name[0] == '/' && !stripNoted_) {
    if (!options_.quiet)
      std::printf(
          "Note: leading '/' removed from names, entries are restored beneath the current "
          "folder\n");
    stripNoted_ = true;
  }
  std::fprintf(out_, "%10" PRId64 " %s: ", sizes_[i], name.c_str());
  const bool whole = gone == Verdict::kGood;
  const char type = blocks_ != nullptr ? header_.info[i].type : '-';
  if (beneathLink(relative)) {
    std::fprintf(out_, "unsafe path, skipping...\n");
    failed_ = true;
    if (whole) skipIfNeeded(i);
    if (type == 'l') links_.insert(componentPath(relative));
    return;
  }
  if (type == 'l') {
    links_.insert(componentPath(relative));
    if (!whole)
      reportLost(gone, false);
    else
      restoreLink(i, relative);
    return;
  }
  if (type == 'd') {
    restoreFolder(i, relative);
    return;
  }
  const OpenedFile existing = openBeneath(relative);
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
      std::fprintf(out_, "unsafe path, skipping...\n");
      failed_ = true;
      if (whole) skipIfNeeded(i);
      break;
    case OpenStatus::kNotRegular:
      std::fprintf(out_, "not a regular file, skipping...\n");
      failed_ = true;
      if (whole) skipIfNeeded(i);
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
}

// The longest target a link can have; a longer "target" in an archive is damage.
constexpr int64_t kMostLinkBytes = 4096;

bool Unpacker::linkTarget(std::size_t i, std::string* target) {
  if (sizes_[i] > kMostLinkBytes) {
    skipIfNeeded(i);
    std::fprintf(out_, "damaged in archive (a link's target of %" PRId64 " bytes), not %s\n",
                 sizes_[i], options_.compareOnly ? "compared" : "extracted");
    failed_ = damaged_ = damageReported_ = true;
    return false;
  }
  target->assign(static_cast<std::size_t>(sizes_[i]), '\0');
  uint8_t* bytes = reinterpret_cast<uint8_t*>(target->data());
  Crc32 crc;
  for (int64_t k = 0; k < sizes_[i] && !premature_;) {
    const std::size_t got = take(bytes + k, k, sizes_[i]);
    crc.add(bytes + k, got);
    k += static_cast<int64_t>(got);
  }
  if (premature_) return false;
  crcs_[i] = crc.value();
  const Verdict v = verdict(i, crc.value());
  if (v == Verdict::kGood && target->find('\0') == std::string::npos) return true;
  std::fprintf(out_,
               v == Verdict::kTruncated ? "damaged (archive truncated), not %s\n"
                                        : "damaged in archive (checksum mismatch), not %s\n",
               options_.compareOnly ? "compared" : "extracted");
  failed_ = damaged_ = true;
  damageReported_ |= v != Verdict::kTruncated;
  return false;
}

void Unpacker::cannotPlace(CreateStatus status, int error, const std::string& linkOnTheWay,
                           const MadeFolders& made) {
  failed_ = true;
  if (status == CreateStatus::kUnsafe) {
    std::fprintf(out_, "unsafe path, skipping...\n");
    return;
  }
  // Neither a run without -p nor one with it makes a folder beyond a symbolic link.
  if (status == CreateStatus::kNoFolder && !linkOnTheWay.empty()) {
    std::fprintf(out_,
                 "cannot create (its folder is missing beyond the symbolic link %s), "
                 "skipping...\n",
                 linkOnTheWay.c_str());
    return;
  }
  // A missing folder without -p is what the run's closing note counts and explains.
  if (status == CreateStatus::kNoFolder && !options_.makeFolders) {
    std::fprintf(out_, "cannot create, skipping...\n");
    ++missingFolders_;
    return;
  }
  // With -p, a folder that could not be made is the cause.
  if (made.error != 0) error = made.error;
  if (error == 0) {
    std::fprintf(out_, "cannot create, skipping...\n");
    return;
  }
  std::fprintf(out_, "%s\n", cannotCreateText(error).c_str());
}

bool Unpacker::placeFor(const std::string& relative, PlaceBeneath* place, MadeFolders* made) {
  if (options_.makeFolders) makeFoldersBeneath(relative, made);
  *place = placeBeneath(relative);
  if (place->status == CreateStatus::kCreated) return true;
  cannotPlace(place->status, place->error, place->linkOnTheWay, *made);
  removeMadeFolders(made);
  return false;
}

void Unpacker::cannotMake(int error, MadeFolders* made) {
  std::fprintf(out_, "%s\n", error == EEXIST ? kAppeared : cannotCreateText(error).c_str());
  failed_ = true;
  removeMadeFolders(made);
}

std::string Unpacker::linkAt(const PlaceBeneath& place) {
  std::string target(static_cast<std::size_t>(kMostLinkBytes) + 1, '\0');
  const ssize_t n = ::readlinkat(place.dir, place.base.c_str(), target.data(), target.size());
  target.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return target;
}

void Unpacker::restoreLink(std::size_t i, const std::string& relative) {
  std::string target;
  if (!linkTarget(i, &target)) return;
  PlaceBeneath place;
  MadeFolders made;
  if (!placeFor(relative, &place, &made)) return;
  struct stat st {};
  if (::fstatat(place.dir, place.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      std::fprintf(out_, "not a symbolic link, skipping...\n");
      failed_ = true;
      return;
    }
    const std::string existing = linkAt(place);
    restored_[i] = 1;
    if (existing == target) {
      std::fprintf(out_, "identical\n");
      ++identical_;
    } else {
      std::fprintf(out_, "differ: a link to %s, the archive's to %s\n",
                   escapeControlBytes(existing).c_str(), escapeControlBytes(target).c_str());
      ++differing_;
    }
    return;
  }
  if (errno != ENOENT || ::symlinkat(target.c_str(), place.dir, place.base.c_str()) != 0) {
    cannotMake(errno, &made);
    return;
  }
  const EntryInfo& e = header_.info[i];
  const struct timespec times[2] = {
      {0, UTIME_OMIT}, {static_cast<time_t>(e.mtimeSec), static_cast<long>(e.mtimeNsec)}};
  const bool timed = ::utimensat(place.dir, place.base.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
  std::fprintf(out_, "extracted\n");
  ++extracted_;
  restored_[i] = 1;
  if (!timed) {
    std::fprintf(out_, "Warning: %s: its modification time could not be restored\n",
                 names_[i].c_str());
    failed_ = true;
  }
}

void Unpacker::restoreFolder(std::size_t i, const std::string& relative) {
  PlaceBeneath place;
  MadeFolders made;
  if (!placeFor(relative, &place, &made)) return;
  struct stat st {};
  if (::fstatat(place.dir, place.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      std::fprintf(out_, "not a folder, skipping...\n");
      failed_ = true;
      return;
    }
    std::fprintf(out_, "identical\n");
    ++identical_;
    restored_[i] = 1;
    return;
  }
  // Made open to its owner, so that what lies beneath can be made; its own mode comes last.
  if (errno != ENOENT || ::mkdirat(place.dir, place.base.c_str(), 0700) != 0) {
    cannotMake(errno, &made);
    return;
  }
  std::fprintf(out_, "extracted\n");
  ++extracted_;
  restored_[i] = 1;
  madeFolders_.push_back(MadeFolder{i, relative});
}

void Unpacker::listNew() {
  std::set<std::string> entries;
  for (const std::string& name : names_) entries.insert(componentPath(relativeOf(name)));
  std::vector<std::string> roots;
  for (const std::string& name : options_.chosen) roots.push_back(relativeOf(name));
  if (roots.empty() && blocks_ != nullptr) {
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (header_.info[i].type != 'd') continue;
      const std::string path = componentPath(relativeOf(names_[i]));
      const std::size_t slash = path.rfind('/');
      bool outermost = true;
      for (std::size_t end = slash; outermost && end != std::string::npos && end > 0;
           end = path.rfind('/', end - 1))
        outermost = entries.count(path.substr(0, end)) == 0;
      if (outermost) roots.push_back(path);
    }
  }
  for (const std::string& given : roots) {
    // A name that leads out of the folder compared is not walked: nothing there is read.
    const std::string root = componentPath(given);
    const bool outside = root.empty() || root == ".." || root.rfind("../", 0) == 0 ||
                         root.find("/../") != std::string::npos ||
                         (root.size() >= 3 && root.compare(root.size() - 3, 3, "/..") == 0);
    if (outside) {
      std::printf("Not looked for new files: %s (it leads out of the folder compared)\n",
                  escapeControlBytes(given).c_str());
      ++unreadable_;
      continue;
    }
    std::vector<WalkItem> found;
    walkName(root, found);
    for (const WalkItem& item : found) {
      if (item.kind == WalkItem::Kind::kMissing || entries.count(componentPath(item.name)) > 0)
        continue;
      // Its size as an entry would have it: a folder's is 0, a link's its target's length.
      struct stat st = item.state;
      if (item.kind == WalkItem::Kind::kFile && ::lstat(item.name.c_str(), &st) != 0) continue;
      const long long size = item.kind == WalkItem::Kind::kFolder ? 0 : st.st_size;
      std::printf("%10lld %s: new\n", size, escapeControlBytes(item.name).c_str());
      ++fresh_;
    }
  }
}

void Unpacker::finishFolders() {
  for (auto it = madeFolders_.rbegin(); it != madeFolders_.rend(); ++it) {
    const PlaceBeneath place = placeBeneath(it->relative);
    const int fd = place.status == CreateStatus::kCreated
                       ? ::openat(place.dir, place.base.c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                       : -1;
    const bool done = fd >= 0 && restoreMetadata(fd, it->entry);
    if (fd >= 0) ::close(fd);
    if (!done) {
      std::printf("Warning: %s: its mode or modification time could not be restored\n",
                  names_[it->entry].c_str());
      failed_ = true;
    }
  }
  madeFolders_.clear();
}

std::string Unpacker::metadataDifference(std::size_t i, const struct stat& st) const {
  if (blocks_ == nullptr) return "";
  const EntryInfo& e = header_.info[i];
  std::string what;
  // The bits unpacking would have restored: set-user-ID and the like only for root.
  const uint32_t mask = ::geteuid() == 0 ? 07777u : 0777u;
  if (e.type != 'l' && (static_cast<uint32_t>(st.st_mode) & mask) != (e.mode & mask))
    what += "mode " + modeText(e.type, static_cast<uint32_t>(st.st_mode) & 07777) + ", archive " +
            modeText(e.type, e.mode);
  if (st.st_mtim.tv_sec != e.mtimeSec || static_cast<uint32_t>(st.st_mtim.tv_nsec) != e.mtimeNsec)
    what += (what.empty() ? "" : "; ") + std::string("modified ") +
            timeText(st.st_mtim.tv_sec, static_cast<uint32_t>(st.st_mtim.tv_nsec)) + ", archive " +
            timeText(e.mtimeSec, e.mtimeNsec);
  return what;
}

void Unpacker::check(std::size_t i, Verdict gone) {
  const std::string& name = names_[i];
  const std::string relative = relativeOf(name);
  std::fprintf(out_, "%10" PRId64 " %s: ", sizes_[i], name.c_str());
  const char type = blocks_ != nullptr ? header_.info[i].type : '-';
  auto result = [this, i](const std::string& what, std::size_t& count) {
    std::fprintf(out_, "%s\n", what.c_str());
    ++count;
    restored_[i] = 1;
  };
  if (gone != Verdict::kGood) {
    std::fprintf(out_, gone == Verdict::kTruncated
                           ? "damaged (archive truncated), not compared\n"
                           : "damaged in archive (checksum mismatch), not compared\n");
    ++damagedEntries_;
    failed_ = damaged_ = true;
    return;
  }
  if (type == 'l') links_.insert(componentPath(relative));
  if (beneathLink(relative)) {
    result("unsafe path", unreadable_);
    skipIfNeeded(i);
    return;
  }
  if (type == 'l') {
    checkLink(i, relative);
    return;
  }
  if (type == 'd') {
    checkFolder(i, relative);
    return;
  }
  const OpenedFile existing = openBeneath(relative);
  const int error = errno;
  if (existing.status != OpenStatus::kOpened) {
    skipIfNeeded(i);
    if (existing.status == OpenStatus::kMissing)
      result("missing", missing_);
    else if (existing.status == OpenStatus::kNotRegular)
      result("not a regular file", changed_);
    else if (existing.status == OpenStatus::kUnsafe)
      result("unsafe path", unreadable_);
    else
      result(std::string("cannot be read (") + std::strerror(error) + ")", unreadable_);
    return;
  }
  struct stat st {};
  const bool statted = ::fstat(existing.fd, &st) == 0;
  FileSource file(existing.fd);
  const Difference d = compareWith(i, file);
  if (premature_) return;
  const Verdict v = verdict(i, crcs_[i]);
  if (v == Verdict::kDamaged || v == Verdict::kTruncated) {
    std::fprintf(out_, v == Verdict::kTruncated
                           ? "damaged (archive truncated), not compared\n"
                           : "damaged in archive (checksum mismatch), not compared\n");
    ++damagedEntries_;
    failed_ = damaged_ = true;
    damageReported_ |= v == Verdict::kDamaged;
    return;
  }
  // Whole unless the stream's end says otherwise (see Pending).
  if (v == Verdict::kPending || v == Verdict::kHeld || v == Verdict::kSuspect)
    pending_.push_back(
        Pending{i, false, CreatedFile(), heldUntil(i), false, v == Verdict::kSuspect});
  std::string what;
  char text[96];
  if (d.differ && d.file < 0)
    std::snprintf(text, sizeof text, "shrunk to %" PRId64 " bytes, the same up to there", d.offset);
  else if (d.differ && d.archive < 0)
    std::snprintf(text, sizeof text, "grown to %lld bytes, the same up to the archive's %" PRId64,
                  static_cast<long long>(st.st_size), d.offset);
  else if (d.differ)
    std::snprintf(text, sizeof text, "changed at offset %" PRId64, d.offset);
  if (d.differ) what = text;
  const std::string meta = statted ? metadataDifference(i, st) : "";
  if (!meta.empty()) what += (what.empty() ? "" : "; ") + meta;
  if (what.empty())
    result("identical", identical_);
  else
    result(what, changed_);
}

void Unpacker::checkLink(std::size_t i, const std::string& relative) {
  std::string target;
  if (!linkTarget(i, &target)) {
    ++damagedEntries_;
    return;
  }
  PlaceBeneath place;
  struct stat st {};
  if (!lookAt(i, relative, &place, &st)) return;
  if (!S_ISLNK(st.st_mode)) {
    std::fprintf(out_, "not a symbolic link\n");
    ++changed_;
    return;
  }
  const std::string existing = linkAt(place);
  std::string what;
  if (existing != target)
    what = "a link to " + escapeControlBytes(existing) + ", the archive's to " +
           escapeControlBytes(target);
  const std::string meta = metadataDifference(i, st);
  if (!meta.empty()) what += (what.empty() ? "" : "; ") + meta;
  std::fprintf(out_, "%s\n", what.empty() ? "identical" : what.c_str());
  ++(what.empty() ? identical_ : changed_);
}

bool Unpacker::lookAt(std::size_t i, const std::string& relative, PlaceBeneath* place,
                      struct stat* st) {
  *place = placeBeneath(relative);
  restored_[i] = 1;
  if (place->status == CreateStatus::kCreated &&
      ::fstatat(place->dir, place->base.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0)
    return true;
  const bool gone = place->status == CreateStatus::kNoFolder ||
                    (place->status == CreateStatus::kCreated && errno == ENOENT);
  std::fprintf(out_, "%s\n",
               gone                                     ? "missing"
               : place->status == CreateStatus::kUnsafe ? "unsafe path"
                                                        : "cannot be read");
  ++(gone ? missing_ : unreadable_);
  return false;
}

void Unpacker::checkFolder(std::size_t i, const std::string& relative) {
  PlaceBeneath place;
  struct stat st {};
  if (!lookAt(i, relative, &place, &st)) return;
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(out_, "not a folder\n");
    ++changed_;
    return;
  }
  const std::string what = metadataDifference(i, st);
  std::fprintf(out_, "%s\n", what.empty() ? "identical" : what.c_str());
  ++(what.empty() ? identical_ : changed_);
}

void Unpacker::test(std::size_t i) {
  // Decoded as a skipped entry is; the verdict is what an extracted one would get.
  skip(i);
  if (premature_) return;
  switch (verdict(i, crcs_[i])) {
    case Verdict::kGood:
      std::fprintf(out_, "ok\n");
      restored_[i] = 1;
      break;
    case Verdict::kDamaged:
      std::fprintf(out_, "damaged in archive (checksum mismatch)\n");
      failed_ = damageReported_ = damaged_ = true;
      break;
    case Verdict::kTruncated:
      std::fprintf(out_, "damaged (archive truncated)\n");
      failed_ = damaged_ = true;
      break;
    case Verdict::kPending:
    case Verdict::kHeld:
    case Verdict::kSuspect:
      // As a compared entry is: whole unless what the stream's end shows later says otherwise.
      std::fprintf(out_, "ok\n");
      restored_[i] = 1;
      pending_.push_back(Pending{i, false, CreatedFile(), heldUntil(i), true,
                                 verdict(i, crcs_[i]) == Verdict::kSuspect});
      break;
  }
}

void Unpacker::summarise() {
  const std::size_t all = names_.size();
  std::size_t chosen = 0, missed = 0, first = all;
  for (std::size_t i = 0; i < all; ++i) {
    if (!wanted_[i]) continue;
    ++chosen;
    if (restored_[i]) continue;
    if (missed++ == 0) first = i;
  }
  for (const std::string& name : unused_) {
    std::printf("No entry matches %s\n", escapeControlBytes(name).c_str());
    failed_ = true;
  }
  const char* done = options_.test ? "verified" : options_.compareOnly ? "compared" : "restored";
  if (missed > 0 && damaged_)
    std::printf("%zu of %zu %s not %s, the first: %s\n", missed, chosen,
                chosen == 1 ? "entry" : "entries", done, names_[first].c_str());
  if (missingFolders_ > 0 && !options_.makeFolders)
    std::printf(
        "%zu %s not created because %s folder does not exist: vorn -p %s creates the "
        "folders\n",
        missingFolders_, missingFolders_ == 1 ? "entry was" : "entries were",
        missingFolders_ == 1 ? "its" : "their", archiveName_.c_str());
  if (options_.compareOnly) {
    std::printf("%zu identical, %zu changed, %zu missing, %zu new, %zu unreadable", identical_,
                changed_, missing_, fresh_, unreadable_);
    if (damagedEntries_ > 0) std::printf(", %zu damaged in the archive", damagedEntries_);
    std::printf("\n");
    return;
  }
  if (!options_.test) {
    // The closing line of a run whose lines are not all there (-q, or only the chosen entries'),
    // never of a plain run, whose output stays as it always was.
    if (options_.quiet || !options_.chosen.empty()) {
      std::printf("%zu extracted, %zu identical, %zu differing, %zu not restored", extracted_,
                  identical_, differing_, missed);
      // What choosing saved: the blocks no chosen entry needed were not decoded.
      if (blocks_ != nullptr && !options_.chosen.empty())
        std::printf("; %zu of %zu coded blocks decoded", blocks_->blocksDecoded(),
                    blocks_->codedBlocks());
      std::printf("\n");
    }
    return;
  }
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

namespace {

// Makes `dir` the current folder, where every name is resolved beneath: the folder given may be
// reached through symbolic links, as any folder a user names; with -p a missing one is made, with
// its missing parents. False, with the reason printed, if it cannot be.
bool enterFolder(const std::string& dir, bool make) {
  if (::chdir(dir.c_str()) == 0) return true;
  int error = errno;
  if (error == ENOENT && make) {
    for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
      const std::string part = dir.substr(0, slash);
      if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) break;
      if (slash == std::string::npos) break;
    }
    if (::chdir(dir.c_str()) == 0) return true;
    error = errno;
  }
  std::printf("Cannot open folder %s: %s\n", escapeControlBytes(dir).c_str(), std::strerror(error));
  return false;
}

}  // namespace

int unpackArchive(const std::string& archiveName, int archiveFd, const UnpackOptions& options) {
  // Testing reads no other file: where the names lead does not matter.
  if (!options.directory.empty() && !options.test &&
      !enterFolder(options.directory, options.makeFolders)) {
    ::close(archiveFd);
    return options.compareOnly ? 2 : 1;
  }
  Unpacker unpacker(archiveName, archiveFd, options);
  const int status = unpacker.run();
  return status;
}

}  // namespace vorn
