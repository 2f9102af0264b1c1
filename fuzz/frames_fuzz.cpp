// The block archive's framing on arbitrary bytes, read as an archive file: the header, the index
// at the end and the walk over the frames must stay in bounds whatever the bytes say, and what
// they accept must fit the archive: every block found lies between the header and the index (or
// the archive's end), holds at most the header's block size, and the blocks of each kind hold no
// more than the header's entries of that kind; an index found is the very bytes its fields encode.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/block_format.h"
#include "app/header.h"
#include "coder/byte_io.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vorn;
  MemorySource in(data, size);
  ArchiveHeader h;
  if (!readArchiveHeader(in, "fuzz.vorn", h, fuzz::quiet()) || h.format != Format::kBlocks)
    return 0;
  // The archive as a file, for the readers that pread.
  static const int fd = memfd_create("fuzz.vorn", MFD_CLOEXEC);
  VORN_FUZZ_CHECK(fd >= 0 && ftruncate(fd, 0) == 0);
  VORN_FUZZ_CHECK(pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));

  uint64_t archiveSize = 0;
  const FoundIndex found = findIndex(fd, h.length, h.names.size(), &archiveSize);
  VORN_FUZZ_CHECK(archiveSize == size);
  const bool indexed = found.status == IndexStatus::kValid;
  if (indexed) {
    VORN_FUZZ_CHECK(found.offset >= h.length && found.offset <= size);
    const std::vector<uint8_t> again = encodeIndex(found.index);
    VORN_FUZZ_CHECK(again.size() == size - found.offset);
    for (std::size_t k = 0; k < again.size(); ++k)
      VORN_FUZZ_CHECK(again[k] == data[found.offset + k]);
  }
  uint64_t totals[2] = {0, 0};
  for (std::size_t i = 0; i < h.names.size(); ++i) {
    if (h.info[i].storage == Storage::kCoded) totals[0] += static_cast<uint64_t>(h.sizes[i]);
    if (h.info[i].storage == Storage::kStored) totals[1] += static_cast<uint64_t>(h.sizes[i]);
  }
  const uint64_t end = indexed ? found.offset : size;
  const BlockWalk walk =
      walkBlocks(fd, h.length, end, h.blockSize, totals, indexed ? &found.index : nullptr);
  uint64_t held[2] = {0, 0};
  uint64_t at = h.length;
  for (const FoundBlock& b : walk.blocks) {
    VORN_FUZZ_CHECK(b.frame.rawLength >= 1 && b.frame.rawLength <= h.blockSize);
    VORN_FUZZ_CHECK(b.dataAt == at + kFrameBytes);
    held[b.frame.kind == kCodedBlock ? 0 : 1] += b.frame.rawLength;
    at = b.dataAt + b.frame.dataLength + kBlockCrcBytes;
    VORN_FUZZ_CHECK(b.cut == (at > end));
  }
  VORN_FUZZ_CHECK(held[0] <= totals[0] && held[1] <= totals[1]);
  VORN_FUZZ_CHECK(walk.end <= end && walk.end >= h.length);
  if (!walk.cut && !walk.damaged) VORN_FUZZ_CHECK(held[0] == totals[0] && held[1] == totals[1]);
  if (walk.agrees) VORN_FUZZ_CHECK(indexed && walk.end == end);
  return 0;
}
