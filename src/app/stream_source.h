// StreamSource: the entries of a plain or long archive, decoded from its one coded stream.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/entry_source.h"
#include "app/trailer.h"
#include "coder/byte_io.h"
#include "coder/encoder.h"

namespace vorn {

class StreamSource final : public EntrySource {
 public:
  // Decodes the stream that `archive` stands at the start of (the Encoder reads its first bytes
  // here), for entries of the given sizes; `console` gets "Premature end of archive".
  StreamSource(FileSource& archive, const std::vector<int64_t>& sizes, Variant variant,
               std::FILE* console);

  // The trailer whose checksums vouch for the entries, or null when none does.
  void vouch(const Trailer* trailer) { trailer_ = trailer; }
  // Checksums that may vouch for entries where no trailer holds: those of a damaged trailer, or
  // those where a trailer cut short would stand. An entry that matches one of them is good; every
  // other one is suspect.
  void vouchSome(const std::vector<EntrySums>* sums) { sums_ = sums; }

  Verdict lost(std::size_t) override { return Verdict::kGood; }
  std::size_t read(uint8_t* out, std::size_t n) override;
  bool prematureEnd() const override { return encoder_.prematureEnd(); }
  // Without a trailer, whether an entry's bytes are right depends on where the stream ends, which
  // only later decoding tells (see Pending in unpack.cpp).
  Verdict verdict(std::size_t i, uint32_t crc) const override;

  // For an entry just decoded that nothing vouches for yet: the archive position from which on it
  // is known to be right (0: only the stream's end can tell).
  uint64_t heldUntil(std::size_t i) const {
    return encoder_.decisionsBeforeEof() < 0 && sizes_[i] > 0 ? archive_.position() + 3 : 0;
  }
  // Once the stream has met its end: whether it ended as a complete one does. Fewer than three
  // reads past the end mean one or two zero bytes followed: a stream cut to the complete coding of
  // other bytes looks just like that, so it does not pass for complete either.
  bool streamComplete() const { return encoder_.eofReads() == 3 && encoder_.endsAsComplete(); }
  const Encoder& encoder() const { return encoder_; }

 private:
  FileSource& archive_;
  const std::vector<int64_t>& sizes_;
  std::vector<int64_t> endBits_;  // decisions decoded once each entry is done
  const Trailer* trailer_ = nullptr;
  const std::vector<EntrySums>* sums_ = nullptr;
  Encoder encoder_;
};

}  // namespace vorn
