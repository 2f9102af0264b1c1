// BlockSource: the entries of a block archive, from its blocks, decoded in parallel and handed
// back in order.
//
// The blocks are read in archive order, which is the order the entries need them in: from a file
// by their places (found by the frames, or by the index where a frame is damaged), from a pipe in
// turn. Each coded block goes to the decoding workers as soon as it is read, as many ahead of the
// entry being unpacked as there are workers, so at most that many blocks' bytes are held. An
// entry's bytes are handed out only from blocks that have been checked whole (decoded to their
// end, their CRC-32 matching); a block that is not (damaged, or missing from a cut archive) makes
// exactly the entries that overlap it fail, and every other entry is restored as if it were not
// there.
//
// A copy's bytes are its original's, kept from when the original was read (in memory, or past a
// limit in an unnamed temporary file), never read back from the file the original was extracted
// to, which may have changed since.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/block_format.h"
#include "app/crc32.h"
#include "app/entry_source.h"
#include "app/header.h"
#include "coder/byte_io.h"

namespace vorn {

class BlockWorkers;

class BlockSource final : public EntrySource {
 public:
  // The archive open on fd (and read so far through `archive`, which stands just after the
  // header), with this header. `threads` as -T gives it (0 or less: every CPU); testing needs no
  // copy's bytes, only its original's verdict.
  BlockSource(const std::string& archiveName, int fd, FileSource& archive,
              const ArchiveHeader& header, int threads, bool test);
  ~BlockSource() override;
  BlockSource(const BlockSource&) = delete;
  BlockSource& operator=(const BlockSource&) = delete;

  // Reads the index (of a file) and finds the blocks, saying what is damaged; false when anything
  // is (the run then fails, though the entries whose blocks are whole are restored).
  bool open();

  // Only the entries marked in `needed` will be read: no other block is read ahead or decoded
  // (a pipe's are read past). Before the first entry; without it, every entry is needed.
  void want(const std::vector<char>& needed);

  Verdict lost(std::size_t i) override;
  std::size_t read(uint8_t* out, std::size_t n) override;
  bool prematureEnd() const override { return false; }
  // The coded blocks decoded so far, and the coded blocks the archive is known to hold.
  std::size_t blocksDecoded() const { return blocksDecoded_; }
  std::size_t codedBlocks() const { return streamBlocks_[0].size(); }
  Verdict verdict(std::size_t i, uint32_t crc) const override;

  // After the last entry: the blocks not yet read are checked, and what follows them must be the
  // index, whole, at the archive's end, its CRCs those of the entries handed out. False, with the
  // damage reported, otherwise.
  bool finish();

 private:
  // kKnown: found, not read; kDecoding: with the workers; kReady: its bytes checked whole;
  // kLost: damaged or missing; kReleased: the entries are past it.
  enum class State { kKnown, kDecoding, kReady, kLost, kReleased };
  struct Block {
    BlockFrame frame;     // its crc: the one after the data
    uint64_t dataAt = 0;  // a file's: where the data begins
    uint64_t streamStart = 0;
    State state = State::kKnown;
    Verdict why = Verdict::kGood;  // kLost: kDamaged or kTruncated
    std::vector<uint8_t> data;     // the coded data while it is decoded
    std::vector<uint8_t> raw;      // kReady: the bytes, until the entries are past them
    bool loaded = false;           // its data has been read
    bool complete = false;         // the decoder met the stream's end as written
    uint32_t rawCrc = 0;
    uint64_t ticket = 0;
  };
  class CopyStore;

  // Finds the frames of a file from the start of the blocks, up to the index.
  void walkFrames();
  // Reads the next block in archive order (its data, and for a coded block hands it to the
  // workers); false when there is none.
  bool readNextBlock();
  bool readPipeFrame(Block* b);
  void loadData(std::size_t k);
  // Waits for block k's decoding and judges it.
  void settle(std::size_t k);
  // Reads ahead while the workers have room.
  void readAhead();
  // The block of stream s holding byte `pos` of it, read (and settled) first; SIZE_MAX when the
  // archive has none.
  std::size_t blockAt(int s, uint64_t pos);
  // Lets go of the bytes of stream s's blocks that end at or before `pos`.
  void releaseBefore(int s, uint64_t pos);
  // Up to n of the current entry's bytes from `done` on, from one block; how many.
  std::size_t readEntry(uint64_t done, uint8_t* out, std::size_t n);

  const std::string archiveName_;
  const int fd_;
  FileSource& archive_;
  const ArchiveHeader& header_;
  const bool test_;
  const int askedThreads_;
  bool pipe_ = false;
  uint64_t archiveSize_ = 0;
  FoundIndex index_;
  bool indexUsed_ = false;   // the index holds and fits the blocks found
  bool headerSound_ = true;  // the header's CRC holds, after it or in the index
  // In archive order, as far as known; a deque, so that a block stays where it is (a worker
  // writes into it) as more are found.
  std::deque<Block> blocks_;
  std::size_t cursor_ = 0;  // the next block to read
  uint64_t blocksEnd_ = 0;  // a file's: where the blocks found end
  // Why the blocks after the last one found are missing: the archive ends (kTruncated), or a
  // frame is damaged and no index tells past it (kDamaged).
  Verdict endWhy_ = Verdict::kTruncated;
  bool walkEnded_ = false;                    // no block beyond those in blocks_
  std::size_t framesPassed_ = 0;              // damaged frames the index told the lengths of
  std::vector<std::size_t> streamBlocks_[2];  // per stream (coded, stored): indices in blocks_
  uint64_t streamKnown_[2] = {0, 0};          // the raw bytes of the blocks found so far
  uint64_t streamTotal_[2] = {0, 0};          // as the header says
  std::size_t released_[2] = {0, 0};          // per stream: blocks let go of
  // Whether the block holds bytes of an entry that will be read (see want).
  bool blockWanted(const Block& b) const;

  std::vector<int> entryStream_;  // -1: no bytes of its own
  // Per stream, the raw bytes [start, end) of the entries that will be read, in order (unless
  // every entry will be).
  std::vector<std::pair<uint64_t, uint64_t>> wantedRanges_[2];
  bool everyEntry_ = true;
  std::vector<uint64_t> entryStart_;
  std::vector<std::size_t> copiesLeft_;
  std::vector<Verdict> bad_;  // per entry: kGood, or why its bytes are not whole
  std::size_t current_ = 0;
  uint64_t done_ = 0;         // bytes of the current entry handed out
  std::size_t inFlight_ = 0;  // coded blocks read and not let go of
  uint64_t heldStored_ = 0;   // bytes of stored blocks read and not let go of
  std::size_t ahead_ = 0;     // a file's: the next coded block (of stream 0) to read ahead
  Crc32 running_;             // the current entry's bytes
  // For the run's status: the bytes handed out, and of those from coded blocks, and the bytes the
  // workers have decoded.
  uint64_t handedOut_ = 0;
  uint64_t decodedUsed_ = 0;
  std::size_t blocksDecoded_ = 0;
  std::atomic<uint64_t> decoded_{0};
  std::vector<uint32_t> entryCrc_;  // of every entry handed out whole
  std::vector<char> served_;        // which entries were, bytes of their own
  std::unique_ptr<CopyStore> copies_;
  std::unique_ptr<BlockWorkers> workers_;
  unsigned threads_ = 1;
};

}  // namespace vorn
