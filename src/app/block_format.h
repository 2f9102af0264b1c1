// The block archive's binary parts: the frame around each block, the index that ends the archive,
// and the plan that cuts the entries' bytes into blocks.
//
// After the text header (first line "VORN3") and the four bytes of its CRC-32 come the blocks, one
// after another, each framed so that a reader of a file can jump from block to block and a reader
// of a pipe can take them in turn (all numbers little-endian):
//   0   1  kind: 'C' coded (the long model's stream of the block's bytes), 'S' stored (the bytes)
//   1   4  raw length r: the block's bytes, 1..B
//   5   4  data length d: the coded stream's length ('C'), r ('S')
//   9   4  CRC-32 of bytes 0..8, so that no damaged length is ever followed
//   13  d  the data
//   13+d 4 CRC-32 of the block's r raw bytes
// A coded block is exactly the coded stream that packing those r bytes alone with the long model
// writes (its final byte included): a decoder reads it from fresh models and meets its end after
// the data, three reads past it, as at the end of any complete stream.
//
// The bytes: the entries whose header line says "c" (coded) hold theirs, in header order, in one
// run cut into the 'C' blocks; those marked "s" (stored) in another, cut into the 'S' blocks. A
// copy ("=N") and an entry without bytes ("-") add nothing to either. Blocks follow one another in
// the order of their first bytes' places in header order, which is the order that unpacking needs
// them in; so where coded and stored entries alternate, a coded block spans the stored ones
// between its entries, and its models keep what they learnt from each.
//
// The index after the last block repeats every frame, so that a block is found even when a frame
// before it is damaged, and gives every entry's CRC-32:
//   0        4   n, the entry count
//   4        4n  CRC-32 of each entry's bytes, in header order (a copy's are its original's; an
//                entry without bytes has the CRC of nothing, 0)
//   4+4n     4   CRC-32 of the header, as after it
//   8+4n     4   m, the block count
//   12+4n    13m per block, in order: kind (1), raw length (4), data length (4), raw CRC-32 (4)
//   12+4n+13m 8  the index's length, 32 + 4n + 13m
//   20+4n+13m 4  CRC-32 of the index's bytes before this field
//   24+4n+13m 8  "VORN-IDX"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/header.h"

namespace vorn {

inline constexpr std::size_t kFrameBytes = 13;
inline constexpr std::size_t kBlockCrcBytes = 4;
inline constexpr char kCodedBlock = 'C';
inline constexpr char kStoredBlock = 'S';

struct BlockFrame {
  char kind = kCodedBlock;
  uint32_t rawLength = 0;
  uint32_t dataLength = 0;
  uint32_t crc = 0;  // of the raw bytes: after the data, and in the index
};

// The frame's 13 bytes (its own CRC computed here).
void encodeFrame(const BlockFrame& frame, uint8_t out[kFrameBytes]);
// The frame in these 13 bytes, if its CRC holds and its fields make sense: a known kind, a raw
// length of 1 to blockSize, and for a stored block a data length equal to it.
std::optional<BlockFrame> parseFrame(const uint8_t in[kFrameBytes], uint32_t blockSize);

struct BlockIndex {
  std::vector<uint32_t> entryCrcs;
  uint32_t headerCrc = 0;
  std::vector<BlockFrame> blocks;
};

constexpr uint64_t indexSize(uint64_t entries, uint64_t blocks) {
  return 32 + 4 * entries + 13 * blocks;
}
std::vector<uint8_t> encodeIndex(const BlockIndex& index);
// The index in these bytes (all of it, magic included), if its length, CRC and counts hold.
std::optional<BlockIndex> parseIndex(const uint8_t* bytes, std::size_t length);

enum class IndexStatus {
  kAbsent,   // the archive does not end in the index's magic (cut, or not a file)
  kValid,    // found, its CRC holds, it fits the archive
  kDamaged,  // the magic is there, but the rest does not hold together
};
struct FoundIndex {
  IndexStatus status = IndexStatus::kAbsent;
  BlockIndex index;
  uint64_t offset = 0;  // where the index starts (kValid)
};
// The index at the end of the archive open on fd (pread only), given the offset where the blocks
// begin (an index cannot start before it) and the header's entry count (which bounds what is
// read). kAbsent for a file not ending in the magic, and for anything that is not a regular file.
FoundIndex findIndex(int fd, uint64_t blocksStart, std::size_t entries, uint64_t* archiveSize);

// ---- Finding the blocks of a file --------------------------------------------------------------

struct FoundBlock {
  BlockFrame frame;  // its crc is unknown here (0)
  uint64_t dataAt = 0;
  bool cut = false;  // the archive ends inside it
};
struct BlockWalk {
  std::vector<FoundBlock> blocks;  // in archive order
  uint64_t end = 0;                // where the blocks found end
  bool cut = false;                // the archive ends before the blocks hold all the header's bytes
  bool damaged = false;  // a damaged frame that no index passes, or more bytes than the header's
  bool agrees = false;   // the index lists exactly these blocks, and they end where it begins
  std::size_t framesPassed = 0;  // damaged frames passed by the index's copies of them
};
// Walks the blocks of the archive open on fd from `start`, where the header ends, up to `end` (the
// index's start, or the archive's end without one), until they hold `totals` raw bytes: the coded
// entries' bytes (0) and the stored entries' (1) as the header gives them. A frame whose own CRC
// fails is passed by the index's copy of it where there is an index.
BlockWalk walkBlocks(int fd, uint64_t start, uint64_t end, uint32_t blockSize,
                     const uint64_t totals[2], const BlockIndex* index);

// ---- The plan: which bytes of which entries each block holds ----------------------------------

struct Piece {
  std::size_t entry;
  uint64_t offset;  // within the entry
  uint64_t length;
};

struct PlannedBlock {
  char kind;
  uint64_t rawLength;
  std::vector<Piece> pieces;  // in header order; their lengths add up to rawLength
};

// Cuts a run of bytes made of parts of the given lengths (in order) into blocks of at most
// blockSize bytes, returning the length of each. The run is cut into as few blocks as blockSize
// allows, of about equal length, so that the blocks of one run take about equal time to code in
// parallel, and with `halves`, a run of half a block or more into two at least: a run that fits
// one block would otherwise be coded and decoded on one core, at twice the time of two halves,
// which cost about 0.7 % in size (measured on a documentation tree of 15 MB of coded bytes). Each
// cut moves back to the end of a part when one lies within an eighth of a block before it and
// what is left still fits in as many blocks, so that fewer parts are split. Depends on the
// lengths, blockSize and halves alone.
std::vector<uint64_t> cutRun(const std::vector<uint64_t>& parts, uint64_t blockSize,
                             bool halves = false);

// The blocks of a block archive whose entries have these sizes and storage, in archive order: the
// coded entries' run cut with halves, the stored entries' without.
std::vector<PlannedBlock> planBlocks(const std::vector<int64_t>& sizes,
                                     const std::vector<EntryInfo>& info, uint32_t blockSize);

// ---- Block sizes on the command line -----------------------------------------------------------

// "SIZE" of --block-size=SIZE: decimal digits with an optional suffix K, M or G (powers of 1024,
// either case), from kMinBlockSize to kMaxBlockSize; nothing otherwise.
std::optional<uint32_t> parseBlockSize(const std::string& text);

}  // namespace vorn
