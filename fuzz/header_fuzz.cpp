// The header reader on arbitrary bytes: it must stay in bounds, and whatever it accepts must be a
// pair of lists in step, ended by the bytes 12 and 0, that writing and reading again reproduces,
// with the variant its first line named ("VORN" or "VORN2").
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
  std::vector<std::string> names;
  std::vector<int64_t> sizes;
  Variant variant = Variant::kPlain;
  const bool ok = readHeader(in, "fuzz.vorn", names, sizes, fuzz::quiet(), &variant);
  VORN_FUZZ_CHECK(names.size() == sizes.size());
  if (!ok) return 0;

  const uint64_t end = in.position();
  VORN_FUZZ_CHECK(end >= (variant == Variant::kLong ? 9u : 8u) && end <= size);
  VORN_FUZZ_CHECK(data[3] == 'N' && (variant == Variant::kLong) == (data[4] == '2'));
  VORN_FUZZ_CHECK(data[end - 2] == 12 && data[end - 1] == 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    VORN_FUZZ_CHECK(sizes[i] >= INT32_MIN && sizes[i] <= INT32_MAX);
    for (unsigned char ch : names[i]) VORN_FUZZ_CHECK(ch >= 32);
  }

  // Written again, the entries with a size of 0 or more read back as they are.
  MemorySink out;
  writeHeader(out, names, sizes, variant);
  const std::vector<uint8_t> written = out.bytes();
  MemorySource again(written);
  std::vector<std::string> names2;
  std::vector<int64_t> sizes2;
  Variant variant2 = variant == Variant::kLong ? Variant::kPlain : Variant::kLong;
  VORN_FUZZ_CHECK(readHeader(again, "again.vorn", names2, sizes2, fuzz::quiet(), &variant2));
  VORN_FUZZ_CHECK(variant2 == variant);
  VORN_FUZZ_CHECK(again.position() == written.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (sizes[i] < 0) continue;
    VORN_FUZZ_CHECK(k < names2.size() && names2[k] == names[i] && sizes2[k] == sizes[i]);
    ++k;
  }
  VORN_FUZZ_CHECK(k == names2.size());
  return 0;
}
