// The entries of a block archive, from its blocks decoded in parallel (see block_source.h).
#include "app/block_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>

#include "app/crc32.h"
#include "app/little_endian.h"
#include "app/progress.h"
#include "app/threads.h"
#include "app/trailer.h"
#include "coder/block_coder.h"
#include "coder/block_workers.h"

namespace vorn {

// The originals' bytes that later copies need: in memory up to kMemoryBytes, then in an unnamed
// file in the temporary folder (or, if none can be made, in memory all the same). An original's
// bytes go once its last copy has been given them.
class BlockSource::CopyStore {
 public:
  ~CopyStore() {
    if (spill_ >= 0) ::close(spill_);
  }
  void begin(std::size_t original, uint64_t size) {
    Kept& k = kept_[original];
    k.size = size;
    if (memoryBytes_ + size <= kMemoryBytes || !openSpill()) {
      memoryBytes_ += size;
      k.bytes.reserve(static_cast<std::size_t>(size));
    } else {
      k.spillAt = spillEnd_;
      spillEnd_ += size;
    }
  }
  void append(std::size_t original, const uint8_t* p, std::size_t n) {
    Kept& k = kept_[original];
    if (k.spillAt == kInMemory) {
      k.bytes.insert(k.bytes.end(), p, p + n);
      return;
    }
    const uint64_t at = k.spillAt + k.written;
    k.written += n;
    for (std::size_t done = 0; done < n && k.whole;) {
      const ssize_t w = ::pwrite(spill_, p + done, n - done, static_cast<off_t>(at + done));
      if (w > 0)
        done += static_cast<std::size_t>(w);
      else if (w < 0 && errno == EINTR)
        continue;
      else
        k.whole = false;
    }
  }
  // n bytes of the original's from offset into out; false if they could not be kept.
  bool get(std::size_t original, uint64_t offset, uint8_t* out, std::size_t n) {
    const Kept& k = kept_[original];
    if (k.spillAt == kInMemory) {
      if (offset + n > k.bytes.size()) return false;
      std::memcpy(out, k.bytes.data() + offset, n);
      return true;
    }
    return k.whole && readAt(spill_, out, n, k.spillAt + offset);
  }
  void release(std::size_t original) {
    const auto it = kept_.find(original);
    if (it == kept_.end()) return;
    if (it->second.spillAt == kInMemory) memoryBytes_ -= it->second.size;
    kept_.erase(it);
  }

 private:
  static constexpr uint64_t kMemoryBytes = uint64_t{64} << 20;
  static constexpr uint64_t kInMemory = UINT64_MAX;
  struct Kept {
    uint64_t size = 0;
    uint64_t spillAt = kInMemory;
    uint64_t written = 0;
    bool whole = true;
    std::vector<uint8_t> bytes;
  };
  bool openSpill() {
    if (spill_ < 0 && !spillTried_) {
      spillTried_ = true;
      const char* dir = std::getenv("TMPDIR");
      spill_ = ::open(dir != nullptr && *dir != '\0' ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC,
                      0600);
    }
    return spill_ >= 0;
  }
  std::map<std::size_t, Kept> kept_;
  uint64_t memoryBytes_ = 0;
  int spill_ = -1;
  bool spillTried_ = false;
  uint64_t spillEnd_ = 0;
};

BlockSource::BlockSource(const std::string& archiveName, int fd, FileSource& archive,
                         const ArchiveHeader& header, int threads, bool test)
    : archiveName_(archiveName),
      fd_(fd),
      archive_(archive),
      header_(header),
      test_(test),
      askedThreads_(threads) {
  const std::size_t n = header.names.size();
  entryStream_.assign(n, -1);
  entryStart_.assign(n, 0);
  copiesLeft_.assign(n, 0);
  bad_.assign(n, Verdict::kGood);
  entryCrc_.assign(n, 0);
  served_.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const EntryInfo& e = header.info[i];
    const int s = e.storage == Storage::kCoded ? 0 : e.storage == Storage::kStored ? 1 : -1;
    if (e.storage == Storage::kCopy) ++copiesLeft_[e.copyOf];
    if (s < 0) continue;
    entryStream_[i] = s;
    entryStart_[i] = streamTotal_[s];
    streamTotal_[s] += static_cast<uint64_t>(header.sizes[i]);
  }
}

BlockSource::~BlockSource() = default;

bool BlockSource::open() {
  struct stat st {};
  pipe_ = ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode);
  if (!pipe_) {
    index_ = findIndex(fd_, header_.length, header_.names.size(), &archiveSize_);
    walkFrames();
  }
  const uint64_t b = header_.blockSize;
  // A pipe's blocks are not known yet: as many as its coded bytes fill, and one more (a writer
  // cuts a run of half a block or more in two).
  threads_ = blockThreads(
      askedThreads_,
      pipe_ ? static_cast<std::size_t>((streamTotal_[0] + b - 1) / b + 1) : streamBlocks_[0].size(),
      header_.blockSize);
  // Without coded bytes no worker is needed (nor its model's memory).
  workers_ = std::make_unique<BlockWorkers>(DECOMPRESS, streamTotal_[0] > 0 ? threads_ : 0);
  if (workers_->threads() > 0) threads_ = workers_->threads();
  if (!test_) copies_ = std::make_unique<CopyStore>();
  bool whole = true;
  // The header's CRC is kept after it and in the index: where the first fails and the second
  // holds, only those four bytes are damaged. Where nothing vouches for the header, no name or
  // size of it is trusted: restoring an entry under a name that may be another's would be worse
  // than restoring none, so every entry is lost.
  headerSound_ = header_.crcHolds ||
                 (index_.status == IndexStatus::kValid && index_.index.headerCrc == header_.crc);
  if (!headerSound_) {
    std::printf("Warning: header of %s is damaged (checksum mismatch), nothing is restored\n",
                archiveName_.c_str());
    whole = false;
  } else if (!header_.crcHolds) {
    std::printf("Warning: header checksum of %s is damaged, the index's holds\n",
                archiveName_.c_str());
    whole = false;
  }
  if (framesPassed_ > 0) {
    std::printf("Warning: %zu block %s of %s damaged, the index gives %s lengths\n", framesPassed_,
                framesPassed_ == 1 ? "frame" : "frames", archiveName_.c_str(),
                framesPassed_ == 1 ? "its" : "their");
    whole = false;
  }
  if (index_.status == IndexStatus::kDamaged) {
    std::printf("Warning: index of %s is damaged, its blocks are found by their frames\n",
                archiveName_.c_str());
    whole = false;
  } else if (index_.status == IndexStatus::kValid && !indexUsed_) {
    std::printf("Warning: index of %s does not match its blocks, it is not used\n",
                archiveName_.c_str());
    whole = false;
  }
  return whole;
}

void BlockSource::walkFrames() {
  const bool indexed = index_.status == IndexStatus::kValid;
  const BlockWalk walk =
      walkBlocks(fd_, header_.length, indexed ? index_.offset : archiveSize_, header_.blockSize,
                 streamTotal_, indexed ? &index_.index : nullptr);
  for (const FoundBlock& found : walk.blocks) {
    const int s = found.frame.kind == kCodedBlock ? 0 : 1;
    Block b;
    b.frame = found.frame;
    b.dataAt = found.dataAt;
    b.streamStart = streamKnown_[s];
    if (found.cut) {
      b.state = State::kLost;
      b.why = Verdict::kTruncated;
    }
    streamKnown_[s] += found.frame.rawLength;
    streamBlocks_[s].push_back(blocks_.size());
    blocks_.push_back(std::move(b));
  }
  if (walk.damaged) endWhy_ = Verdict::kDamaged;
  framesPassed_ = walk.framesPassed;
  blocksEnd_ = walk.end;
  walkEnded_ = true;
  indexUsed_ = walk.agrees && index_.index.entryCrcs.size() == header_.names.size();
}

bool BlockSource::readPipeFrame(Block* b) {
  uint8_t bytes[kFrameBytes];
  if (archive_.read(bytes, sizeof bytes) != sizeof bytes) {
    endWhy_ = Verdict::kTruncated;
    return false;
  }
  const std::optional<BlockFrame> frame = parseFrame(bytes, header_.blockSize);
  const int s = frame && frame->kind == kCodedBlock ? 0 : 1;
  if (!frame || streamKnown_[s] + frame->rawLength > streamTotal_[s]) {
    endWhy_ = Verdict::kDamaged;
    return false;
  }
  b->frame = *frame;
  b->streamStart = streamKnown_[s];
  streamKnown_[s] += frame->rawLength;
  streamBlocks_[s].push_back(blocks_.size());
  return true;
}

bool BlockSource::readNextBlock() {
  if (!pipe_) return false;  // a file's blocks are all known, and read where needed
  if (walkEnded_) return false;
  if (streamKnown_[0] == streamTotal_[0] && streamKnown_[1] == streamTotal_[1]) {
    walkEnded_ = true;
    return false;
  }
  Block b;
  if (!readPipeFrame(&b)) {
    walkEnded_ = true;
    return false;
  }
  blocks_.push_back(std::move(b));
  loadData(blocks_.size() - 1);
  return true;
}

void BlockSource::loadData(std::size_t k) {
  Block& b = blocks_[k];
  if (b.state != State::kKnown) return;
  if (!blockWanted(b)) {
    // No entry read needs it: a pipe's bytes are read past, a file's not read at all.
    if (pipe_) {
      uint8_t scratch[1 << 16];
      bool whole = true;
      for (uint64_t left = b.frame.dataLength; left > 0 && whole;) {
        const std::size_t step = static_cast<std::size_t>(std::min<uint64_t>(left, sizeof scratch));
        whole = archive_.read(scratch, step) == step;
        left -= step;
      }
      if (whole && archive_.read(scratch, kBlockCrcBytes) == kBlockCrcBytes) {
        b.frame.crc = get32(scratch);
      } else {
        walkEnded_ = true;
        endWhy_ = Verdict::kTruncated;
      }
    }
    b.state = State::kReleased;
    return;
  }
  std::vector<uint8_t> data(b.frame.dataLength);
  uint8_t crc[kBlockCrcBytes];
  const bool got = pipe_ ? archive_.read(data.data(), data.size()) == data.size() &&
                               archive_.read(crc, sizeof crc) == sizeof crc
                         : readAt(fd_, data.data(), data.size(), b.dataAt) &&
                               readAt(fd_, crc, sizeof crc, b.dataAt + data.size());
  b.loaded = true;
  if (!got) {
    b.state = State::kLost;
    b.why = Verdict::kTruncated;
    if (pipe_) {
      walkEnded_ = true;
      endWhy_ = Verdict::kTruncated;
    }
    return;
  }
  b.frame.crc = get32(crc);
  // The index's copy of the CRC must agree; a frame passed by the index has only that one.
  if (indexUsed_ && index_.index.blocks[k].crc != b.frame.crc) {
    b.state = State::kLost;
    b.why = Verdict::kDamaged;
    return;
  }
  if (b.frame.kind == kStoredBlock) {
    const bool whole = crc32(0, data.data(), data.size()) == b.frame.crc;
    b.state = whole ? State::kReady : State::kLost;
    b.why = whole ? Verdict::kGood : Verdict::kDamaged;
    if (whole) {
      heldStored_ += data.size();
      b.raw = std::move(data);
    }
    return;
  }
  ++inFlight_;
  ++blocksDecoded_;
  b.data = std::move(data);
  b.raw.resize(b.frame.rawLength);
  b.state = State::kDecoding;
  Block* block = &b;  // blocks_ is a deque: its elements stay where they are as it grows
  b.ticket = workers_->submit([this, block](Encoder& decoder) {
    block->complete = decodeBlock(decoder, block->data.data(), block->data.size(),
                                  block->raw.data(), block->raw.size(), &decoded_);
    block->rawCrc = crc32(0, block->raw.data(), block->raw.size());
  });
}

void BlockSource::settle(std::size_t k) {
  Block& b = blocks_[k];
  if (b.state != State::kDecoding) return;
  // On a terminal the run's status counts the bytes decoded ahead while the entries wait.
  if (runScreen() == nullptr)
    workers_->wait(b.ticket);
  else
    while (!workers_->waitFor(b.ticket, ProgressPace::kRedrawMs))
      runProgress(static_cast<int64_t>(handedOut_ + decoded_.load(std::memory_order_relaxed) -
                                       decodedUsed_));
  std::vector<uint8_t>().swap(b.data);
  if (b.complete && b.rawCrc == b.frame.crc) {
    b.state = State::kReady;
    return;
  }
  b.state = State::kLost;
  b.why = Verdict::kDamaged;
  std::vector<uint8_t>().swap(b.raw);
}

void BlockSource::readAhead() {
  // Twice a thread's blocks of stored bytes may wait in memory while a pipe is read on to the
  // next coded block.
  const uint64_t storedLimit = 2 * uint64_t{threads_} * header_.blockSize;
  if (pipe_) {
    while (inFlight_ < threads_ && heldStored_ < storedLimit && readNextBlock()) {
    }
    return;
  }
  for (; inFlight_ < threads_ && ahead_ < streamBlocks_[0].size(); ++ahead_)
    loadData(streamBlocks_[0][ahead_]);
}

std::size_t BlockSource::blockAt(int s, uint64_t pos) {
  while (streamKnown_[s] <= pos && readNextBlock()) {
  }
  const std::vector<std::size_t>& list = streamBlocks_[s];
  std::size_t at = released_[s];
  while (at < list.size() &&
         blocks_[list[at]].streamStart + blocks_[list[at]].frame.rawLength <= pos)
    ++at;
  if (at == list.size()) return SIZE_MAX;
  const std::size_t k = list[at];
  loadData(k);
  // The blocks after it go to the workers before this one is waited for.
  readAhead();
  settle(k);
  return k;
}

void BlockSource::releaseBefore(int s, uint64_t pos) {
  const std::vector<std::size_t>& list = streamBlocks_[s];
  for (; released_[s] < list.size(); ++released_[s]) {
    Block& b = blocks_[list[released_[s]]];
    if (b.streamStart + b.frame.rawLength > pos) break;
    settle(list[released_[s]]);
    if (b.loaded && s == 0) --inFlight_;
    if (b.loaded && s == 1 && b.state == State::kReady) heldStored_ -= b.raw.size();
    std::vector<uint8_t>().swap(b.raw);
    b.state = State::kReleased;
  }
}

void BlockSource::want(const std::vector<char>& needed) {
  everyEntry_ = false;
  for (int s = 0; s < 2; ++s) wantedRanges_[s].clear();
  for (std::size_t i = 0; i < needed.size(); ++i) {
    const int s = entryStream_[i];
    if (!needed[i] || s < 0) continue;
    const uint64_t start = entryStart_[i], end = start + static_cast<uint64_t>(header_.sizes[i]);
    std::vector<std::pair<uint64_t, uint64_t>>& ranges = wantedRanges_[s];
    if (!ranges.empty() && ranges.back().second == start)
      ranges.back().second = end;
    else
      ranges.emplace_back(start, end);
  }
}

bool BlockSource::blockWanted(const Block& b) const {
  if (everyEntry_) return true;
  const std::vector<std::pair<uint64_t, uint64_t>>& ranges =
      wantedRanges_[b.frame.kind == kCodedBlock ? 0 : 1];
  const uint64_t start = b.streamStart, end = b.streamStart + b.frame.rawLength;
  // The first range that ends after the block's start: it holds some of the block, or it comes
  // after the block.
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), start,
                                   [](uint64_t at, const auto& r) { return at < r.second; });
  return it != ranges.end() && it->first < end;
}

EntrySource::Verdict BlockSource::lost(std::size_t i) {
  current_ = i;
  done_ = 0;
  running_ = Crc32();
  const EntryInfo& e = header_.info[i];
  if (!headerSound_) return bad_[i] = Verdict::kDamaged;
  if (header_.sizes[i] <= 0) return Verdict::kGood;
  if (e.storage == Storage::kCopy) return bad_[i] = bad_[e.copyOf];
  const int s = entryStream_[i];
  releaseBefore(s, entryStart_[i]);
  const std::size_t k = blockAt(s, entryStart_[i]);
  readAhead();
  if (k == SIZE_MAX)
    bad_[i] = endWhy_;
  else if (blocks_[k].state == State::kLost)
    bad_[i] = blocks_[k].why;
  if (bad_[i] == Verdict::kGood && copies_ && copiesLeft_[i] > 0)
    copies_->begin(i, static_cast<uint64_t>(header_.sizes[i]));
  return bad_[i];
}

std::size_t BlockSource::readEntry(uint64_t done, uint8_t* out, std::size_t n) {
  const std::size_t i = current_;
  const int s = entryStream_[i];
  const uint64_t pos = entryStart_[i] + done;
  const std::size_t k = blockAt(s, pos);
  std::size_t take = n;
  if (k == SIZE_MAX) {
    if (bad_[i] == Verdict::kGood) bad_[i] = endWhy_;
    std::memset(out, 0, take);
  } else {
    const Block& b = blocks_[k];
    const uint64_t in = pos - b.streamStart;
    take = static_cast<std::size_t>(std::min<uint64_t>(n, b.frame.rawLength - in));
    if (b.state == State::kLost) {
      if (bad_[i] == Verdict::kGood) bad_[i] = b.why;
      std::memset(out, 0, take);
    } else {
      std::memcpy(out, b.raw.data() + in, take);
    }
    if (s == 0) decodedUsed_ += take;
  }
  releaseBefore(s, pos + take);
  readAhead();
  return take;
}

std::size_t BlockSource::read(uint8_t* out, std::size_t n) {
  const std::size_t i = current_;
  const EntryInfo& e = header_.info[i];
  const uint64_t size = static_cast<uint64_t>(header_.sizes[i]);
  n = static_cast<std::size_t>(std::min<uint64_t>(n, size - done_));
  std::size_t got = 0;
  if (e.storage == Storage::kCopy) {
    // Testing needs no copy's bytes: they are its original's, whose verdict is the copy's.
    if (test_ || !copies_->get(e.copyOf, done_, out, n)) {
      if (!test_ && bad_[i] == Verdict::kGood) bad_[i] = Verdict::kDamaged;
      std::memset(out, 0, n);
    }
    got = n;
  } else {
    while (got < n) got += readEntry(done_ + got, out + got, n - got);
    if (copies_ && copiesLeft_[i] > 0) copies_->append(i, out, got);
  }
  running_.add(out, got);
  done_ += got;
  handedOut_ += got;
  if (done_ == size) {
    if (e.storage == Storage::kCopy && --copiesLeft_[e.copyOf] == 0 && copies_)
      copies_->release(e.copyOf);
    if (e.storage != Storage::kCopy || !test_) {
      entryCrc_[i] = running_.value();
      served_[i] = 1;
    }
  }
  return got;
}

EntrySource::Verdict BlockSource::verdict(std::size_t i, uint32_t crc) const {
  const EntryInfo& e = header_.info[i];
  if (bad_[i] != Verdict::kGood) return bad_[i];
  if (e.storage == Storage::kCopy) {
    const Verdict original = verdict(e.copyOf, entryCrc_[e.copyOf]);
    if (original != Verdict::kGood) return original;
    if (test_) return Verdict::kGood;  // the bytes are the original's, which were checked
  }
  // The blocks hold, so the bytes are what was written where the header says; the entry's own
  // checksum in the index must say so too.
  if (indexUsed_ && crc != index_.index.entryCrcs[i]) return Verdict::kDamaged;
  return headerSound_ ? Verdict::kGood : Verdict::kDamaged;
}

bool BlockSource::finish() {
  bool whole = true;
  if (pipe_) {
    // Blocks no entry needed (behind a lost one) are read past, and then the index follows.
    while (readNextBlock()) {
    }
    for (std::size_t k = 0; k < blocks_.size(); ++k) settle(k);
    const bool allThere = streamKnown_[0] == streamTotal_[0] && streamKnown_[1] == streamTotal_[1];
    bool blocksWhole = allThere;
    for (const Block& b : blocks_) blocksWhole &= b.why == Verdict::kGood;
    if (!allThere || endWhy_ != Verdict::kTruncated || !blocksWhole) {
      // The damage is told by the entries; a cut archive is named here.
      bool cut = !allThere && endWhy_ == Verdict::kTruncated;
      for (const Block& b : blocks_) cut |= b.why == Verdict::kTruncated;
      if (cut) std::printf("Archive %s is truncated\n", archiveName_.c_str());
      return false;
    }
    std::vector<uint8_t> bytes(indexSize(header_.names.size(), blocks_.size()));
    if (archive_.read(bytes.data(), bytes.size()) < bytes.size()) {
      std::printf("Archive %s is truncated: its index is cut short, its blocks are whole\n",
                  archiveName_.c_str());
      return false;
    }
    uint64_t after = 0;
    for (uint8_t byte; archive_.read(&byte, 1) == 1;) ++after;
    const std::optional<BlockIndex> index = parseIndex(bytes.data(), bytes.size());
    bool holds = index && index->headerCrc == header_.crc &&
                 index->entryCrcs.size() == served_.size() &&
                 index->blocks.size() == blocks_.size();
    for (std::size_t k = 0; holds && k < blocks_.size(); ++k) {
      const BlockFrame& x = index->blocks[k];
      const BlockFrame& y = blocks_[k].frame;
      holds = x.kind == y.kind && x.rawLength == y.rawLength && x.dataLength == y.dataLength &&
              x.crc == y.crc;
    }
    // The entries handed out whole (a copy tested has no bytes of its own to have a CRC of).
    for (std::size_t i = 0; holds && i < served_.size(); ++i)
      holds = !served_[i] || index->entryCrcs[i] == entryCrc_[i];
    if (!holds) {
      std::printf("Warning: index of %s is damaged\n", archiveName_.c_str());
      whole = false;
    }
    if (after > 0) {
      std::printf("Archive %s has %" PRIu64
                  " bytes after its index: damaged, or something was appended\n",
                  archiveName_.c_str(), after);
      whole = false;
    }
    return whole;
  }
  bool cut = false;
  for (const Block& b : blocks_) cut |= b.why == Verdict::kTruncated;
  const bool allThere = streamKnown_[0] == streamTotal_[0] && streamKnown_[1] == streamTotal_[1];
  if (!allThere && endWhy_ == Verdict::kTruncated) cut = true;
  if (cut) {
    std::printf("Archive %s is truncated\n", archiveName_.c_str());
    return false;
  }
  if (!allThere) return false;  // a damaged frame: its entries tell
  if (index_.status == IndexStatus::kAbsent) {
    // No index ends the archive: it is missing, cut short, or followed by bytes appended.
    const uint64_t expected = indexSize(header_.names.size(), blocks_.size());
    const uint64_t after = archiveSize_ - blocksEnd_;
    std::vector<uint8_t> bytes(static_cast<std::size_t>(std::min(after, expected)));
    const bool whole = after > expected && readAt(fd_, bytes.data(), bytes.size(), blocksEnd_) &&
                       parseIndex(bytes.data(), bytes.size());
    if (whole)
      std::printf("Archive %s has %" PRIu64
                  " bytes after its index: damaged, or something was appended\n",
                  archiveName_.c_str(), after - expected);
    else if (after == 0)
      std::printf("Archive %s is truncated: its index is missing\n", archiveName_.c_str());
    else if (after < expected)
      std::printf("Archive %s is truncated: its index is cut short\n", archiveName_.c_str());
    else
      std::printf("Warning: index of %s is damaged\n", archiveName_.c_str());
    return false;
  }
  for (const Block& b : blocks_) whole &= b.why == Verdict::kGood;
  return whole && indexUsed_ && headerSound_;
}

}  // namespace vorn
