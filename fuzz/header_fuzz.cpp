// The header reader on arbitrary bytes: it must stay in bounds, and whatever it accepts must be a
// set of lists in step, ended by the bytes 12 and 0, with the format its first line named ("VORN",
// "VORN2" or "VORN3"); written again and read again, it gives the same entries. A block archive's
// header must also have every field of every line within its bounds and its copies pointing back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/header.h"
#include "coder/byte_io.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace vorn;
  MemorySource in(data, size);
  ArchiveHeader h;
  const bool ok = readArchiveHeader(in, "fuzz.vorn", h, fuzz::quiet());
  VORN_FUZZ_CHECK(h.names.size() == h.sizes.size());
  if (!ok) return 0;

  const bool blocks = h.format == Format::kBlocks;
  const uint64_t end = in.position();
  VORN_FUZZ_CHECK(end == h.length && end <= size);
  VORN_FUZZ_CHECK(data[3] == 'N' && (h.format == Format::kPlain) == (data[4] < 32));
  if (!blocks) VORN_FUZZ_CHECK(data[end - 2] == 12 && data[end - 1] == 0);
  for (std::size_t i = 0; i < h.names.size(); ++i) {
    VORN_FUZZ_CHECK(h.sizes[i] >= INT32_MIN && h.sizes[i] <= INT32_MAX);
    VORN_FUZZ_CHECK(h.names[i].size() <= kMostNameBytes);
    for (unsigned char ch : h.names[i]) VORN_FUZZ_CHECK(ch >= 32);
  }

  std::vector<uint8_t> written;
  if (blocks) {
    VORN_FUZZ_CHECK(h.info.size() == h.names.size());
    VORN_FUZZ_CHECK(h.blockSize >= kMinBlockSize && h.blockSize <= kMaxBlockSize);
    for (std::size_t i = 0; i < h.info.size(); ++i) {
      const EntryInfo& e = h.info[i];
      VORN_FUZZ_CHECK(h.sizes[i] >= 0 && e.mode <= 07777 && e.mtimeNsec <= 999999999);
      VORN_FUZZ_CHECK(e.mtimeSec >= kEarliestTime && e.mtimeSec <= kLatestTime);
      VORN_FUZZ_CHECK((h.sizes[i] == 0) == (e.storage == Storage::kNone));
      if (e.storage == Storage::kCopy)
        VORN_FUZZ_CHECK(e.copyOf < i && h.sizes[e.copyOf] == h.sizes[i] &&
                        h.info[e.copyOf].storage != Storage::kCopy);
    }
    written = blockHeaderBytes(h.names, h.sizes, h.info, h.blockSize);
  } else {
    MemorySink out;
    writeHeader(out, h.names, h.sizes, variantOf(h.format));
    written = out.bytes();
  }
  // Written again, the entries with a size of 0 or more read back as they are.
  MemorySource again(written);
  ArchiveHeader h2;
  VORN_FUZZ_CHECK(readArchiveHeader(again, "again.vorn", h2, fuzz::quiet()));
  VORN_FUZZ_CHECK(h2.format == h.format && h2.crcHolds);
  VORN_FUZZ_CHECK(again.position() == written.size() && h2.length == written.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < h.names.size(); ++i) {
    if (h.sizes[i] < 0) continue;
    VORN_FUZZ_CHECK(k < h2.names.size() && h2.names[k] == h.names[i] && h2.sizes[k] == h.sizes[i]);
    if (blocks) {
      const EntryInfo &a = h.info[i], &b = h2.info[k];
      VORN_FUZZ_CHECK(a.mode == b.mode && a.mtimeSec == b.mtimeSec && a.mtimeNsec == b.mtimeNsec &&
                      a.storage == b.storage && a.copyOf == b.copyOf);
    }
    ++k;
  }
  VORN_FUZZ_CHECK(k == h2.names.size());
  return 0;
}
