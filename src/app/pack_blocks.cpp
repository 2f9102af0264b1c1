// Packing the block archive: every file read once to find the copies and what to store, the
// blocks planned from that, coded on the workers and written in order, each file's line printed
// once its blocks are in.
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
#include "coder/block_coder.h"
#include "coder/block_workers.h"
#include "coder/byte_io.h"

namespace vorn {

namespace {

constexpr std::size_t kChunkBytes = std::size_t{1} << 16;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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

// Reads piece p of the files `names` through buf, handing each chunk to `take`.
template <class Take>
PieceRead readPiece(const std::vector<std::string>& names, const std::vector<struct stat>& states,
                    const Piece& p, uint8_t* buf, Take&& take) {
  FileStretch in(names[p.entry], p.offset, p.length);
  Crc32 crc;
  for (std::size_t n; (n = in.read(buf, kChunkBytes)) > 0;) {
    crc.add(buf, n);
    take(buf, n);
  }
  PieceRead r;
  r.crc = crc.value();
  r.changed = in.changed() || !sameFileState(in.state(), states[p.entry]);
  return r;
}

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
  BlockPacker(const std::string& archiveName, int threads, uint32_t blockSize)
      : archiveName_(archiveName), askedThreads_(threads), blockSize_(blockSize) {}
  int run(const std::vector<std::string>& names);

 private:
  // Reads every entry once: its CRC-32, whether to store it, whether it is a copy of an earlier
  // one.
  void survey();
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
  std::vector<std::string> names_;
  std::vector<int64_t> sizes_;
  std::vector<struct stat> states_;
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
  ByteSink* archive_ = nullptr;
  BlockIndex index_;
};

void BlockPacker::survey() {
  const std::size_t n = names_.size();
  info_.assign(n, EntryInfo());
  surveyCrcs_.assign(n, 0);
  // Candidates for copies by size and CRC; a candidate is taken only once its bytes are compared.
  std::map<std::pair<int64_t, uint32_t>, std::vector<std::size_t>> seen;
  std::vector<uint8_t> buf(kChunkBytes);
  NearCopyFinder near(sizes_);
  for (std::size_t i = 0; i < n; ++i) {
    EntryInfo& e = info_[i];
    const struct stat& st = states_[i];
    e.mode = static_cast<uint32_t>(st.st_mode) & 07777;
    e.mtimeSec = st.st_mtim.tv_sec;
    e.mtimeNsec = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    if (sizes_[i] == 0) continue;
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
    std::vector<std::size_t>& same = seen[{sizes_[i], crc.value()}];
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
    pieces.push_back(
        readPiece(names_, states_, p, buf.data(), [&](const uint8_t* d, std::size_t n) {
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
      struct stat now {};
      changed_[i] = changed_[e.copyOf] || ::stat(names_[i].c_str(), &now) != 0 ||
                    !sameFileState(now, states_[i]);
    } else if (e.storage != Storage::kNone) {
      changed_[i] |= codedCrcs_[i] != surveyCrcs_[i];
    }
    if (e.storage != Storage::kCoded) otherBytes_ += sizes_[i];
    entryProgress(i);
    std::printf("%s: ", names_[i].c_str());
    if (sizes_[i] == 0)
      std::printf("0 bytes\n");
    else
      printStatisticsLine(stdout, static_cast<int64_t>(codedShare_[i] + 0.5), 8 * sizes_[i],
                          static_cast<int64_t>(msShare_[i] + 0.5));
    if (changed_[i]) {
      warnChanged(names_[i]);
      damaged_ = true;
    }
    index_.entryCrcs.push_back(codedCrcs_[i]);
  }
}

int BlockPacker::run(const std::vector<std::string>& names) {
  const int64_t start = nowMs();
  bool skipped = false;
  for (const std::string& name : names) {
    struct stat st {};
    const int64_t size = takeSize(name, &st);
    if (size < 0) {
      skipped = true;
      continue;
    }
    names_.push_back(name);
    sizes_.push_back(size);
    states_.push_back(st);
  }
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
  startRunProgress(sizes_);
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
            block->pieces.push_back(
                readPiece(names_, states_, p, buf.data(), [&](const uint8_t* d, std::size_t m) {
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
      printDone();
      if (!archive_->flush()) return newArchive.cannotWrite();
    }
    printDone();
  }
  finishRunProgress();
  const std::vector<uint8_t> index = encodeIndex(index_);
  const int64_t total = totalBytes(sizes_);
  if (total > 0)
    printStatisticsLine(stdout, static_cast<int64_t>(archive_->position() + index.size()),
                        8 * total, nowMs() - start);
  putBytes(index.data(), index.size());
  if (!newArchive.commit()) return 1;
  return damaged_ || skipped ? 1 : 0;
}

}  // namespace

int packBlockArchive(const std::string& archiveName, const std::vector<std::string>& names,
                     const PackOptions& options) {
  BlockPacker packer(archiveName, options.threads, options.blockSize);
  return packer.run(names);
}

}  // namespace vorn
