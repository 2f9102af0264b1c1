// Packing the block archive: every file read once to find the copies and what to store, the
// blocks planned from that, coded on the workers and written in order, each file's line printed
// once its blocks are written out. With -r, a folder named is packed whole: its files, its links
// (their targets, never what they lead to) and its folders, each an entry of its own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/block_format.h"
#include "app/crc32.h"
#include "app/header.h"
#include "app/little_endian.h"
#include "app/near_copies.h"
#include "app/pack.h"
#include "app/pack_files.h"
#include "app/pages.h"
#include "app/progress.h"
#include "app/store_rule.h"
#include "app/threads.h"
#include "app/walk.h"
#include "coder/block_coder.h"
#include "coder/block_workers.h"
#include "coder/byte_io.h"

namespace vorn {

namespace {

constexpr std::size_t kChunkBytes = std::size_t{1} << 16;

// A stretch of a file's bytes as packing codes them: `length` bytes from `offset`. A file that
// cannot be opened gives zeros, one that has become shorter gives 255 for each missing byte (the
// end-of-file value's low byte), as the plain format codes them; either way the reader says the
// file changed. After the last byte, state() is the file's state as it stood then.
class FileStretch {
 public:
  FileStretch(const std::string& name, uint64_t offset, uint64_t length)
      : fd_(openForPacking(name)), offset_(offset), left_(length) {
    changed_ = fd_ < 0;
  }
  ~FileStretch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileStretch(const FileStretch&) = delete;
  FileStretch& operator=(const FileStretch&) = delete;

  // The next up to n bytes into buf; 0 once all are given.
  std::size_t read(uint8_t* buf, std::size_t n) {
    n = static_cast<std::size_t>(std::min<uint64_t>(n, left_));
    if (n == 0) return 0;
    std::size_t got = 0;
    while (fd_ >= 0 && !ended_ && got < n) {
      const ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset_ + got));
      if (r > 0) {
        got += static_cast<std::size_t>(r);
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        ended_ = changed_ = true;
      }
    }
    std::memset(buf + got, fd_ < 0 ? 0 : 255, n - got);
    offset_ += n;
    left_ -= n;
    if (left_ == 0 && fd_ >= 0 && ::fstat(fd_, &state_) != 0) changed_ = true;
    return n;
  }
  bool changed() const { return changed_; }
  bool opened() const { return fd_ >= 0; }
  const struct stat& state() const { return state_; }

 private:
  int fd_;
  uint64_t offset_;
  uint64_t left_;
  bool ended_ = false;
  bool changed_ = false;
  struct stat state_ {};
};

// What reading a piece of an entry found: the CRC-32 of its bytes as coded, and whether the file
// showed a change (it would not open, came up short, failed, or no longer has the state its size
// was taken with).
struct PieceRead {
  uint32_t crc = 0;
  bool changed = false;
};

// A coded block on its way: what a worker makes of it, and when.
struct CodedBlock {
  const PlannedBlock* plan = nullptr;
  std::vector<uint8_t> data;
  uint32_t crc = 0;
  std::vector<PieceRead> pieces;
  int64_t ms = 0;
  uint64_t ticket = 0;
};

// Whether the files a and b hold the same first `size` bytes, as packing reads them.
bool sameBytes(const std::string& a, const std::string& b, uint64_t size) {
  FileStretch x(a, 0, size), y(b, 0, size);
  if (!x.opened() || !y.opened()) return false;
  std::vector<uint8_t> bx(kChunkBytes), by(kChunkBytes);
  for (;;) {
    const std::size_t nx = x.read(bx.data(), bx.size());
    const std::size_t ny = y.read(by.data(), by.size());
    if (nx != ny || std::memcmp(bx.data(), by.data(), nx) != 0) return false;
    if (nx == 0) return !x.changed() && !y.changed();
  }
}

class BlockPacker {
 public:
  BlockPacker(const std::string& archiveName, const PackOptions& options)
      : archiveName_(archiveName),
        askedThreads_(options.threads),
        blockSize_(options.blockSize),
        recursive_(options.recursive),
        quiet_(options.quiet) {}
  int run(const std::vector<std::string>& names);

 private:
  // Takes the names given (with -r, what each stands for) as entries, printing why any is
  // skipped; false if one was.
  bool takeEntries(const std::vector<std::string>& names);
  void addEntry(const std::string& name, char type, const struct stat& st, int64_t size,
                std::string target = {});
  // Reads every entry once: its CRC-32, whether to store it, whether it is a copy of an earlier
  // one.
  void survey();
  // Reads piece p through buf, handing each chunk to `take`. A link's bytes come from its target
  // as surveyed, never from opening its name, which would follow it.
  template <class Take>
  PieceRead readPiece(const Piece& p, uint8_t* buf, Take&& take) const;
  // Whether entry i (its own name, not its original's) is still as surveyed.
  bool unchanged(std::size_t i) const;
  void writeCodedBlock(CodedBlock& block);
  void writeStoredBlock(const PlannedBlock& plan);
  void account(const PlannedBlock& plan, uint64_t dataLength, int64_t ms,
               const std::vector<PieceRead>& pieces);
  void putFrame(char kind, uint32_t rawLength, uint32_t dataLength, uint32_t crc);
  void putBytes(const uint8_t* p, std::size_t n) { archive_->write(p, n); }
  // Prints the line of every entry, in header order, whose blocks are all written.
  void printDone();

  const std::string archiveName_;
  const int askedThreads_;
  const uint32_t blockSize_;
  const bool recursive_;
  const bool quiet_;
  std::vector<std::string> names_;
  std::vector<int64_t> sizes_;
  std::vector<struct stat> states_;  // a link's and a folder's lstat
  std::vector<char> types_;
  std::vector<std::string> targets_;  // a link's target, read once; empty for other entries
  std::vector<EntryInfo> info_;
  std::vector<uint32_t> surveyCrcs_;  // each entry's CRC as first read
  std::vector<uint32_t> codedCrcs_;   // as coded, joined from its pieces
  std::vector<std::size_t> piecesLeft_;
  std::vector<double> codedShare_;  // the entry's share of its blocks' data
  std::vector<double> msShare_;     // and of their coding time
  std::vector<char> changed_;
  std::size_t printed_ = 0;
  // The bytes done, for the run's status: coded by the workers, and those of the entries stored
  // or copied.
  std::atomic<uint64_t> codedBytes_{0};
  int64_t otherBytes_ = 0;
  bool damaged_ = false;
  std::size_t specials_ = 0;  // with -r: FIFOs, devices and sockets skipped
  bool unreadable_ = false;   // with -r: a folder whose contents could not be read
  ByteSink* archive_ = nullptr;
  BlockIndex index_;
};

template <class Take>
PieceRead BlockPacker::readPiece(const Piece& p, uint8_t* buf, Take&& take) const {
  PieceRead r;
  if (types_[p.entry] == kLinkType) {
    const auto* target = reinterpret_cast<const uint8_t*>(targets_[p.entry].data());
    r.crc = crc32(0, target + p.offset, p.length);
    take(target + p.offset, static_cast<std::size_t>(p.length));
    return r;
  }
  FileStretch in(names_[p.entry], p.offset, p.length);
  Crc32 crc;
  for (std::size_t n; (n = in.read(buf, kChunkBytes)) > 0;) {
    crc.add(buf, n);
    take(buf, n);
  }
  r.crc = crc.value();
  r.changed = in.changed() || !sameFileState(in.state(), states_[p.entry]);
  return r;
}

bool BlockPacker::unchanged(std::size_t i) const {
  struct stat now {};
  if (types_[i] != kLinkType)
    return ::stat(names_[i].c_str(), &now) == 0 && sameFileState(now, states_[i]);
  if (::lstat(names_[i].c_str(), &now) != 0 || !S_ISLNK(now.st_mode) ||
      !sameFileState(now, states_[i]))
    return false;
  std::string target(targets_[i].size() + 1, '\0');
  const ssize_t n = ::readlink(names_[i].c_str(), target.data(), target.size());
  return n >= 0 && static_cast<std::size_t>(n) == targets_[i].size() &&
         target.compare(0, targets_[i].size(), targets_[i]) == 0;
}

void BlockPacker::addEntry(const std::string& name, char type, const struct stat& st, int64_t size,
                           std::string target) {
  names_.push_back(name);
  types_.push_back(type);
  sizes_.push_back(size);
  states_.push_back(st);
  targets_.push_back(std::move(target));
}

bool BlockPacker::takeEntries(const std::vector<std::string>& names) {
  bool skipped = false;
  std::vector<WalkItem> found;
  for (const std::string& name : names) {
    if (!recursive_) {
      struct stat st {};
      const int64_t size = takeSize(name, &st);
      if (size < 0)
        skipped = true;
      else
        addEntry(name, kFileType, st, size);
      continue;
    }
    found.clear();
    walkName(name, found);
    for (WalkItem& f : found) {
      switch (f.kind) {
        case WalkItem::Kind::kFile: {
          struct stat st {};
          const int64_t size = takeSize(f.name, &st, /*folderHint=*/false);
          if (size < 0)
            skipped = true;
          else
            addEntry(f.name, kFileType, st, size);
          break;
        }
        case WalkItem::Kind::kLink: {
          const auto size = static_cast<int64_t>(f.target.size());
          addEntry(f.name, kLinkType, f.state, size, std::move(f.target));
          break;
        }
        case WalkItem::Kind::kFolder:
          // The folder is kept even when what it holds cannot be read: its mode and time are
          // known, and it comes back.
          addEntry(f.name, kFolderType, f.state, 0);
          if (f.error != 0) {
            std::printf("Cannot read folder, skipping its contents: %s: %s\n", f.name.c_str(),
                        std::strerror(f.error));
            unreadable_ = true;
          }
          break;
        case WalkItem::Kind::kSpecial:
          // Within a folder packed whole it is left out by design; named, it was asked for, and
          // fails the run as without -r.
          std::printf("Not a regular file, skipping: %s\n", f.name.c_str());
          ++specials_;
          skipped |= &f == &found.front();
          break;
        case WalkItem::Kind::kBadName:
          std::printf("Bad file name, skipping: %s\n", escapeControlBytes(f.name).c_str());
          skipped = true;
          break;
        case WalkItem::Kind::kMissing:
          std::printf("File not found, skipping: %s\n", f.name.c_str());
          skipped = true;
          break;
      }
    }
  }
  return !skipped;
}

void BlockPacker::survey() {
  const std::size_t n = names_.size();
  info_.assign(n, EntryInfo());
  surveyCrcs_.assign(n, 0);
  // Candidates for copies by type, size and CRC; a candidate is taken only once its bytes are
  // compared.
  std::map<std::tuple<char, int64_t, uint32_t>, std::vector<std::size_t>> seen;
  std::vector<uint8_t> buf(kChunkBytes);
  NearCopyFinder near(sizes_);
  for (std::size_t i = 0; i < n; ++i) {
    EntryInfo& e = info_[i];
    const struct stat& st = states_[i];
    e.type = types_[i];
    e.mode = static_cast<uint32_t>(st.st_mode) & 07777;
    e.mtimeSec = st.st_mtim.tv_sec;
    e.mtimeNsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    if (sizes_[i] == 0) continue;
    if (e.type == kLinkType) {
      // A link's target is coded, neither judged by the store rule nor shown to the near-copy
      // finder: it is a few bytes of a name. It is a copy only of an earlier link's.
      const std::string& target = targets_[i];
      surveyCrcs_[i] = crc32(0, reinterpret_cast<const uint8_t*>(target.data()), target.size());
      e.storage = Storage::kCoded;
      std::vector<std::size_t>& same = seen[{kLinkType, sizes_[i], surveyCrcs_[i]}];
      for (std::size_t j : same) {
        if (targets_[j] == target) {
          e.storage = Storage::kCopy;
          e.copyOf = j;
          break;
        }
      }
      if (e.storage != Storage::kCopy) same.push_back(i);
      continue;
    }
    FileStretch in(names_[i], 0, static_cast<uint64_t>(sizes_[i]));
    Crc32 crc;
    // Below its floor the rule always codes: no judge (and no table of its) is made for such an
    // entry, which is most entries of a tree of small files.
    std::optional<StoreJudge> judge;
    if (static_cast<uint64_t>(sizes_[i]) >= kStoreFloor) judge.emplace();
    near.begin(i);
    for (std::size_t got; (got = in.read(buf.data(), buf.size())) > 0;) {
      crc.add(buf.data(), got);
      if (judge) judge->add(buf.data(), got);
      near.add(buf.data(), got);
    }
    surveyCrcs_[i] = crc.value();
    e.storage = judge && judge->store() ? Storage::kStored : Storage::kCoded;
    std::vector<std::size_t>& same = seen[{kFileType, sizes_[i], crc.value()}];
    for (std::size_t j : same) {
      if (sameBytes(names_[j], names_[i], static_cast<uint64_t>(sizes_[i]))) {
        e.storage = Storage::kCopy;
        e.copyOf = j;
        break;
      }
    }
    if (e.storage != Storage::kCopy) same.push_back(i);
  }
  // Stored entries that share long stretches with another entry are coded, next to their twins.
  for (const std::size_t i : near.storedToCode(info_, blockSize_))
    info_[i].storage = Storage::kCoded;
}

void BlockPacker::putFrame(char kind, uint32_t rawLength, uint32_t dataLength, uint32_t crc) {
  uint8_t frame[kFrameBytes];
  encodeFrame(BlockFrame{kind, rawLength, dataLength, 0}, frame);
  putBytes(frame, sizeof frame);
  index_.blocks.push_back(BlockFrame{kind, rawLength, dataLength, crc});
}

void BlockPacker::account(const PlannedBlock& plan, uint64_t dataLength, int64_t ms,
                          const std::vector<PieceRead>& pieces) {
  for (std::size_t k = 0; k < plan.pieces.size(); ++k) {
    const Piece& p = plan.pieces[k];
    const double share = static_cast<double>(p.length) / static_cast<double>(plan.rawLength);
    codedShare_[p.entry] += share * static_cast<double>(dataLength);
    msShare_[p.entry] += share * static_cast<double>(ms);
    codedCrcs_[p.entry] = crc32Combine(codedCrcs_[p.entry], pieces[k].crc, p.length);
    changed_[p.entry] |= pieces[k].changed;
    --piecesLeft_[p.entry];
  }
}

void BlockPacker::writeCodedBlock(CodedBlock& block) {
  const PlannedBlock& plan = *block.plan;
  putFrame(kCodedBlock, static_cast<uint32_t>(plan.rawLength),
           static_cast<uint32_t>(block.data.size()), block.crc);
  putBytes(block.data.data(), block.data.size());
  uint8_t crc[4];
  put32(crc, block.crc);
  putBytes(crc, sizeof crc);
  account(plan, block.data.size(), block.ms, block.pieces);
  std::vector<uint8_t>().swap(block.data);
}

void BlockPacker::writeStoredBlock(const PlannedBlock& plan) {
  const int64_t start = nowMs();
  const uint32_t raw = static_cast<uint32_t>(plan.rawLength);
  putFrame(kStoredBlock, raw, raw, 0);
  std::vector<uint8_t> buf(kChunkBytes);
  Crc32 crc;
  std::vector<PieceRead> pieces;
  for (const Piece& p : plan.pieces)
    pieces.push_back(readPiece(p, buf.data(), [&](const uint8_t* d, std::size_t n) {
      crc.add(d, n);
      putBytes(d, n);
    }));
  uint8_t tail[4];
  put32(tail, crc.value());
  putBytes(tail, sizeof tail);
  index_.blocks.back().crc = crc.value();
  account(plan, raw, nowMs() - start, pieces);
}

void BlockPacker::printDone() {
  for (; printed_ < names_.size() && piecesLeft_[printed_] == 0; ++printed_) {
    const std::size_t i = printed_;
    const EntryInfo& e = info_[i];
    if (e.storage == Storage::kCopy) {
      // The copy's bytes are its original's as coded; its own file was read when it was found
      // equal, and must still be as it was then.
      codedCrcs_[i] = codedCrcs_[e.copyOf];
      changed_[i] = changed_[e.copyOf] || !unchanged(i);
    } else if (e.storage != Storage::kNone) {
      changed_[i] |= codedCrcs_[i] != surveyCrcs_[i];
      // A link's bytes came from memory: the link itself tells whether it changed meanwhile. A
      // folder's state moves as files come and go beneath it, which changes nothing of its entry.
      if (e.type == kLinkType) changed_[i] |= !unchanged(i);
    }
    if (e.storage != Storage::kCoded) otherBytes_ += sizes_[i];
    if (!quiet_) {
      entryProgress(i);
      std::printf("%s: ", names_[i].c_str());
      if (e.type == kFolderType)
        std::printf("folder\n");
      else if (sizes_[i] == 0)
        std::printf("0 bytes\n");
      else
        printStatisticsLine(stdout, static_cast<int64_t>(codedShare_[i] + 0.5), 8 * sizes_[i],
                            static_cast<int64_t>(msShare_[i] + 0.5));
    }
    if (changed_[i]) {
      warnChanged(names_[i]);
      damaged_ = true;
    }
    index_.entryCrcs.push_back(codedCrcs_[i]);
  }
}

int BlockPacker::run(const std::vector<std::string>& names) {
  const int64_t start = nowMs();
  const bool skipped = !takeEntries(names);
  if (names_.empty()) {
    std::printf("No files to compress, no archive created.\n");
    return 1;
  }
  survey();
  const std::vector<PlannedBlock> plan = planBlocks(sizes_, info_, blockSize_);
  std::size_t codedBlocks = 0;
  for (const PlannedBlock& b : plan) codedBlocks += b.kind == kCodedBlock;

  NewArchive newArchive;
  if (!newArchive.create(archiveName_)) return 1;
  archive_ = &newArchive.sink();
  const std::vector<uint8_t> header = blockHeaderBytes(names_, sizes_, info_, blockSize_);
  putBytes(header.data(), header.size());
  index_.headerCrc = get32(header.data() + header.size() - 4);

  const std::size_t n = names_.size();
  codedCrcs_.assign(n, 0);
  piecesLeft_.assign(n, 0);
  codedShare_.assign(n, 0);
  msShare_.assign(n, 0);
  changed_.assign(n, 0);
  for (const PlannedBlock& b : plan)
    for (const Piece& p : b.pieces) ++piecesLeft_[p.entry];

  choosePages(sizes_);
  // Quiet, there is no line for an entry's progress to follow, and none is drawn.
  if (!quiet_) startRunProgress(sizes_);
  {
    // The coded blocks, in order; each is handed to the workers once fewer than inFlight of the
    // ones before it are still to be written, so that at most that many coded blocks are held.
    // They outlive the workers, which write into them until they are stopped, on every path.
    std::vector<CodedBlock> coded;
    coded.reserve(codedBlocks);
    for (const PlannedBlock& b : plan)
      if (b.kind == kCodedBlock) coded.push_back(CodedBlock{&b, {}, 0, {}, 0, 0});
    // With half the threads asked for or more to spare, each block is packed on three (the
    // coder's pipeline): what the blocks alone would leave idle.
    const unsigned threads = blockThreads(askedThreads_, codedBlocks, blockSize_);
    const bool pipelined = threadsAsked(askedThreads_) >= 2 * threads;
    BlockWorkers workers(COMPRESS, codedBlocks > 0 ? threads : 0, pipelined);
    const unsigned inFlight = std::max(1u, workers.threads());
    std::size_t submitted = 0, written = 0;
    auto topUp = [&] {
      for (; submitted < coded.size() && submitted < written + inFlight; ++submitted) {
        CodedBlock* block = &coded[submitted];
        block->ticket = workers.submit([this, block, &workers](Encoder& encoder) {
          const int64_t begin = nowMs();
          VectorSink sink(block->data);
          beginBlock(encoder, sink);
          std::vector<uint8_t> buf(kChunkBytes);
          Crc32 crc;
          for (const Piece& p : block->plan->pieces) {
            block->pieces.push_back(readPiece(p, buf.data(), [&](const uint8_t* d, std::size_t m) {
              crc.add(d, m);
              // A run given up (the archive cannot be written) waits for no block to be
              // coded to its end: the rest is read, and not coded.
              if (workers.stopping().load(std::memory_order_relaxed)) return;
              for (std::size_t k = 0; k < m; ++k) encoder.compress(d[k]);
              codedBytes_.fetch_add(m, std::memory_order_relaxed);
            }));
          }
          endBlock(encoder);
          sink.flush();
          block->crc = crc.value();
          block->ms = nowMs() - begin;
        });
      }
    };
    for (const PlannedBlock& b : plan) {
      topUp();
      if (b.kind == kCodedBlock) {
        CodedBlock& block = coded[written++];
        // On a terminal the run's status moves on while the block is coded.
        if (runScreen() == nullptr)
          workers.wait(block.ticket);
        else
          while (!workers.waitFor(block.ticket, ProgressPace::kRedrawMs))
            runProgress(static_cast<int64_t>(codedBytes_.load(std::memory_order_relaxed)) +
                        otherBytes_);
        writeCodedBlock(block);
      } else {
        writeStoredBlock(b);
      }
      // The entries' lines only once their bytes are written out: a write that fails is never
      // preceded by the line of an entry it lost.
      if (!archive_->flush()) return newArchive.cannotWrite();
      printDone();
    }
    printDone();
  }
  finishRunProgress();
  if (specials_ > 0)
    std::printf("%zu special file%s skipped\n", specials_, specials_ == 1 ? "" : "s");
  const std::vector<uint8_t> index = encodeIndex(index_);
  putBytes(index.data(), index.size());
  const uint64_t archiveBytes = archive_->position();
  if (!archive_->flush()) return newArchive.cannotWrite();
  if (!newArchive.commit()) return 1;
  const int64_t total = totalBytes(sizes_);
  if (quiet_) {
    PackedCounts counts;
    for (const char type : types_) {
      counts.files += type == kFileType;
      counts.links += type == kLinkType;
      counts.folders += type == kFolderType;
    }
    printPacked(counts, total, archiveName_, archiveBytes, nowMs() - start);
  } else if (total > 0) {
    printStatisticsLine(stdout, static_cast<int64_t>(archiveBytes), 8 * total, nowMs() - start);
  }
  return damaged_ || skipped || unreadable_ ? 1 : 0;
}

}  // namespace

int packBlockArchive(const std::string& archiveName, const std::vector<std::string>& names,
                     const PackOptions& options) {
  BlockPacker packer(archiveName, options);
  return packer.run(names);
}

}  // namespace vorn
