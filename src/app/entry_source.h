// EntrySource: the decoded bytes of an archive's entries, for the one entry loop of unpacking
// (extracting, comparing, testing), whatever the archive's variant.
//
// The loop takes the entries in header order, each once: it asks whether the entry's bytes are
// known to be lost before it touches any file for it, reads all its bytes, and then asks what the
// archive says of them. A plain or long archive is one coded stream (StreamSource); a block
// archive is blocks decoded in parallel and handed back in order (BlockSource).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

class EntrySource {
 public:
  // What the archive says of an entry's bytes.
  enum class Verdict {
    kGood,       // they are the bytes written
    kDamaged,    // they are not (a checksum says so)
    kTruncated,  // the archive ends before them
    kPending,    // a stream without a trailer: right unless the stream's end shows otherwise
    kHeld,       // the same, read after the stream met the end of the archive
    // No checksum vouches for them yet, though the archive seems to have one for them: the
    // trailer is damaged, and its checksum for the entry does not match (or none can be read).
    // Right only if a later entry, or the end of the stream, shows it.
    kSuspect,
  };
  virtual ~EntrySource() = default;

  // kGood unless entry i's bytes are known to be lost before any of them is read: then kDamaged
  // or kTruncated, and the loop touches no file for it (its bytes may still be read, and are of
  // no use). Called once per entry, in header order, before its bytes.
  virtual Verdict lost(std::size_t i) = 0;
  // Up to n of the current entry's next bytes into out. Fewer only when the archive has ended too
  // early: prematureEnd() is then true and the run is over.
  virtual std::size_t read(uint8_t* out, std::size_t n) = 0;
  virtual bool prematureEnd() const = 0;
  // What the archive says of entry i, all of whose bytes have been read, with CRC-32 crc.
  virtual Verdict verdict(std::size_t i, uint32_t crc) const = 0;
};

}  // namespace vorn
