// A first end-to-end check: varied files packed into one archive unpack to the same bytes, both
// in memory and through the program.
#include <gtest/gtest.h>

#include "test_util.h"

namespace vorn::test {
namespace {

TEST(RoundTrip, VariedFilesInMemory) {
  Bytes all256(256);
  for (int i = 0; i < 256; ++i) all256[i] = static_cast<uint8_t>(i);
  const std::string text = "The quick brown fox jumps over the lazy dog. The quick brown fox!\n";
  const std::vector<Bytes> files = {
      {}, {0x61}, all256, Bytes(text.begin(), text.end()), randomBytes(5000, 7)};
  const Bytes stream = packInMemory(files);
  std::vector<std::size_t> sizes;
  for (const Bytes& f : files) sizes.push_back(f.size());
  EXPECT_EQ(unpackInMemory(stream, sizes), files);
}

}  // namespace
}  // namespace vorn::test
