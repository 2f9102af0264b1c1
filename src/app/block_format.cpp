// The block archive's frames, its index and its plan (see block_format.h).
#include "app/block_format.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "app/crc32.h"
#include "app/little_endian.h"
#include "app/trailer.h"

namespace vorn {

namespace {

constexpr char kIndexMagic[8] = {'V', 'O', 'R', 'N', '-', 'I', 'D', 'X'};
constexpr std::size_t kIndexTail = 20;  // length, CRC and magic, at the index's end
constexpr std::size_t kIndexBlockBytes = 13;
// The most blocks an index is read for: 2^22 blocks hold 64 TiB at the default block size. An
// index that says it is longer is damaged, and is not read into memory on its word.
constexpr uint64_t kMostIndexedBlocks = uint64_t{1} << 22;

bool knownKind(char kind) { return kind == kCodedBlock || kind == kStoredBlock; }

void putBlock(uint8_t* p, const BlockFrame& b) {
  p[0] = static_cast<uint8_t>(b.kind);
  put32(p + 1, b.rawLength);
  put32(p + 5, b.dataLength);
  put32(p + 9, b.crc);
}

BlockFrame getBlock(const uint8_t* p) {
  return BlockFrame{static_cast<char>(p[0]), get32(p + 1), get32(p + 5), get32(p + 9)};
}

}  // namespace

void encodeFrame(const BlockFrame& frame, uint8_t out[kFrameBytes]) {
  out[0] = static_cast<uint8_t>(frame.kind);
  put32(out + 1, frame.rawLength);
  put32(out + 5, frame.dataLength);
  put32(out + 9, crc32(0, out, 9));
}

std::optional<BlockFrame> parseFrame(const uint8_t in[kFrameBytes], uint32_t blockSize) {
  if (get32(in + 9) != crc32(0, in, 9)) return std::nullopt;
  BlockFrame f{static_cast<char>(in[0]), get32(in + 1), get32(in + 5), 0};
  if (!knownKind(f.kind) || f.rawLength == 0 || f.rawLength > blockSize) return std::nullopt;
  if (f.kind == kStoredBlock && f.dataLength != f.rawLength) return std::nullopt;
  return f;
}

std::vector<uint8_t> encodeIndex(const BlockIndex& index) {
  const std::size_t n = index.entryCrcs.size(), m = index.blocks.size();
  std::vector<uint8_t> out(indexSize(n, m), 0);
  uint8_t* p = out.data();
  put32(p, static_cast<uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) put32(p + 4 + 4 * i, index.entryCrcs[i]);
  put32(p + 4 + 4 * n, index.headerCrc);
  put32(p + 8 + 4 * n, static_cast<uint32_t>(m));
  for (std::size_t k = 0; k < m; ++k)
    putBlock(p + 12 + 4 * n + kIndexBlockBytes * k, index.blocks[k]);
  const std::size_t lengthAt = out.size() - kIndexTail;
  put64(p + lengthAt, out.size());
  put32(p + lengthAt + 8, crc32(0, p, lengthAt + 8));
  std::memcpy(p + lengthAt + 12, kIndexMagic, sizeof kIndexMagic);
  return out;
}

FoundIndex findIndex(int fd, uint64_t blocksStart, std::size_t entries, uint64_t* archiveSize) {
  FoundIndex found;
  if (archiveSize != nullptr) *archiveSize = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return found;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (archiveSize != nullptr) *archiveSize = size;
  if (size < blocksStart + kIndexTail) return found;
  uint8_t tail[kIndexTail];
  if (!readAt(fd, tail, sizeof tail, size - sizeof tail) ||
      std::memcmp(tail + 12, kIndexMagic, sizeof kIndexMagic) != 0)
    return found;
  found.status = IndexStatus::kDamaged;
  const uint64_t length = get64(tail);
  if (length < indexSize(0, 0) || length > size - blocksStart ||
      length > indexSize(entries, kMostIndexedBlocks))
    return found;
  std::vector<uint8_t> bytes(static_cast<std::size_t>(length));
  if (!readAt(fd, bytes.data(), bytes.size(), size - length)) return found;
  std::optional<BlockIndex> index = parseIndex(bytes.data(), bytes.size());
  if (!index) return found;
  found.index = std::move(*index);
  found.status = IndexStatus::kValid;
  found.offset = size - length;
  return found;
}

std::optional<BlockIndex> parseIndex(const uint8_t* p, std::size_t length) {
  if (length < indexSize(0, 0)) return std::nullopt;
  const std::size_t lengthAt = length - kIndexTail;
  if (std::memcmp(p + lengthAt + 12, kIndexMagic, sizeof kIndexMagic) != 0 ||
      get64(p + lengthAt) != length || get32(p + lengthAt + 8) != crc32(0, p, lengthAt + 8))
    return std::nullopt;
  const uint64_t n = get32(p);
  if (indexSize(n, 0) > length) return std::nullopt;
  const uint64_t m = get32(p + 8 + 4 * n);
  if (indexSize(n, m) != length) return std::nullopt;
  BlockIndex index;
  index.entryCrcs.resize(n);
  for (uint64_t i = 0; i < n; ++i) index.entryCrcs[i] = get32(p + 4 + 4 * i);
  index.headerCrc = get32(p + 4 + 4 * n);
  index.blocks.resize(m);
  for (uint64_t k = 0; k < m; ++k) {
    index.blocks[k] = getBlock(p + 12 + 4 * n + kIndexBlockBytes * k);
    if (!knownKind(index.blocks[k].kind)) return std::nullopt;
  }
  return index;
}

BlockWalk walkBlocks(int fd, uint64_t start, uint64_t end, uint32_t blockSize,
                     const uint64_t totals[2], const BlockIndex* index) {
  BlockWalk walk;
  uint64_t known[2] = {0, 0};
  uint64_t offset = start;
  bool agrees = index != nullptr;
  while (known[0] < totals[0] || known[1] < totals[1]) {
    const std::size_t k = walk.blocks.size();
    const BlockFrame* listed =
        index != nullptr && k < index->blocks.size() ? &index->blocks[k] : nullptr;
    uint8_t bytes[kFrameBytes];
    std::optional<BlockFrame> frame;
    const bool room = offset + kFrameBytes <= end;
    if (room && readAt(fd, bytes, sizeof bytes, offset)) frame = parseFrame(bytes, blockSize);
    if (!frame) {
      // A damaged frame is passed by the index's copy of it; without one, nothing after it can
      // be found.
      if (listed == nullptr) {
        (room ? walk.damaged : walk.cut) = true;
        break;
      }
      frame = *listed;
      frame->crc = 0;
      ++walk.framesPassed;
    } else if (listed == nullptr || listed->kind != frame->kind ||
               listed->rawLength != frame->rawLength || listed->dataLength != frame->dataLength) {
      agrees = false;
    }
    const int s = frame->kind == kCodedBlock ? 0 : 1;
    if (known[s] + frame->rawLength > totals[s]) {  // more bytes than the header's
      walk.damaged = true;
      agrees = false;
      break;
    }
    known[s] += frame->rawLength;
    FoundBlock found{*frame, offset + kFrameBytes, false};
    const uint64_t next = found.dataAt + frame->dataLength + kBlockCrcBytes;
    if (next > end) {
      found.cut = walk.cut = true;
      walk.blocks.push_back(found);
      break;
    }
    walk.blocks.push_back(found);
    offset = next;
  }
  walk.end = offset;
  walk.agrees = agrees && !walk.cut && !walk.damaged &&
                walk.blocks.size() == index->blocks.size() && offset == end;
  return walk;
}

std::vector<uint64_t> cutRun(const std::vector<uint64_t>& parts, uint64_t blockSize,
                             bool halves) {
  std::vector<uint64_t> ends;  // where each part ends within the run
  uint64_t total = 0;
  for (uint64_t p : parts) ends.push_back(total += p);
  std::vector<uint64_t> blocks;
  const uint64_t fewest = halves && total >= blockSize / 2 ? 2 : 1;
  for (uint64_t start = 0; start < total;) {
    const uint64_t rest = total - start;
    const uint64_t count = std::max((rest + blockSize - 1) / blockSize, start == 0 ? fewest : 1);
    if (count == 1) {
      blocks.push_back(rest);
      break;
    }
    const uint64_t length = (rest + count - 1) / count;  // at most blockSize
    uint64_t cut = start + length;
    const auto after = std::upper_bound(ends.begin(), ends.end(), cut);
    // Only as long as what is left still fits in the blocks counted for it.
    if (after != ends.begin()) {
      const uint64_t end = *(after - 1);
      if (end > start && end >= cut - length / 8 && total - end <= (count - 1) * blockSize)
        cut = end;
    }
    blocks.push_back(cut - start);
    start = cut;
  }
  return blocks;
}

std::vector<PlannedBlock> planBlocks(const std::vector<int64_t>& sizes,
                                     const std::vector<EntryInfo>& info, uint32_t blockSize) {
  // Each run's blocks, with their pieces, in the run's order.
  auto runOf = [&](Storage storage, char kind) {
    // Only coded blocks gain from being two: they are coded in parallel.
    std::vector<std::size_t> entries;
    std::vector<uint64_t> parts;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      if (info[i].storage != storage || sizes[i] <= 0) continue;
      entries.push_back(i);
      parts.push_back(static_cast<uint64_t>(sizes[i]));
    }
    std::vector<PlannedBlock> blocks;
    std::size_t at = 0;   // the entry (of `entries`) the next piece comes from
    uint64_t offset = 0;  // and where in it
    for (uint64_t length : cutRun(parts, blockSize, kind == kCodedBlock)) {
      PlannedBlock b{kind, length, {}};
      for (uint64_t left = length; left > 0;) {
        const uint64_t take = std::min(left, parts[at] - offset);
        b.pieces.push_back(Piece{entries[at], offset, take});
        left -= take;
        offset += take;
        if (offset == parts[at]) ++at, offset = 0;
      }
      blocks.push_back(std::move(b));
    }
    return blocks;
  };
  const std::vector<PlannedBlock> coded = runOf(Storage::kCoded, kCodedBlock);
  const std::vector<PlannedBlock> stored = runOf(Storage::kStored, kStoredBlock);
  // Merged by the place of each block's first byte in header order: the entry, then the offset.
  auto before = [](const PlannedBlock& a, const PlannedBlock& b) {
    const Piece& x = a.pieces.front();
    const Piece& y = b.pieces.front();
    return x.entry != y.entry ? x.entry < y.entry : x.offset < y.offset;
  };
  std::vector<PlannedBlock> all;
  all.reserve(coded.size() + stored.size());
  std::merge(coded.begin(), coded.end(), stored.begin(), stored.end(), std::back_inserter(all),
             before);
  return all;
}

std::optional<uint32_t> parseBlockSize(const std::string& text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 10 || text.size() > digits + 1) return std::nullopt;
  uint64_t value = std::stoull(text.substr(0, digits));
  if (text.size() == digits + 1) {
    const char suffix = text.back();
    const int shift = suffix == 'K' || suffix == 'k'   ? 10
                      : suffix == 'M' || suffix == 'm' ? 20
                      : suffix == 'G' || suffix == 'g' ? 30
                                                       : -1;
    if (shift < 0) return std::nullopt;
    if (value > (uint64_t{kMaxBlockSize} >> shift)) return std::nullopt;
    value <<= shift;
  }
  if (value < kMinBlockSize || value > kMaxBlockSize) return std::nullopt;
  return static_cast<uint32_t>(value);
}

}  // namespace vorn
