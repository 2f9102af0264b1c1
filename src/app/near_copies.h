// Near copies: entries that share long stretches of bytes with another entry of the archive, found
// while packing reads every entry once, so that the store rule's verdict can be overturned where
// the long model would code one entry in a few bytes against the other.
//
// The store rule judges each entry alone, and a second gzip stream of nearly the same text is as
// flat as the first; stored, it costs its whole size, while coded after its twin it costs a few
// bytes. Whole-file copies are found by their CRC-32; near copies differ somewhere (a changed
// tail, a header field, a middle), so they are found by content-defined anchors instead:
//
// - A gear hash (h = 2h + G[byte], G a fixed table of random 64-bit words) runs over each entry
//   from its first byte; from the kNearWindow-th byte on it is a function of the last kNearWindow
//   bytes alone, and from there a position is an anchor where its top kNearAnchorBits bits are 0
//   (one position in 2^kNearAnchorBits). Where two entries hold the same stretch, they have the
//   same anchors at the same places within it, however far apart and at whatever offsets the
//   stretches stand.
// - Each anchor's hash goes into a table of 2 slots per anchor the archive's bytes hold on average
//   (at most 2^kNearSlotBits, at least 2^kNearMinSlotBits), each keeping the last anchor
//   that fell on it and the entry it came from. An anchor found there from an earlier entry is a
//   stretch shared with that entry, and is credited to it; an anchor found there from the same
//   entry is a repeat within the entry, and is not counted at all, so that a run of one byte (the
//   same hash at every position) counts once.
// - Entry b and an earlier entry t are twins when at least kMinNearAnchors of b's anchors were
//   found from t, and those are at least 1 / kNearShareDivisor of the anchors of each stored entry
//   among the two: the shared bytes then make up that much of every stored entry that would be
//   coded, so coding time is spent only where it buys a fair share of the bytes in size. Both
//   twins are coded then (a coded entry can only use what the coded run held before it).
// - The coded run is cut into blocks coded apart from each other, and the long model looks back
//   kNearReach bytes at most, so a pair is taken only when the twin's first byte stands at most
//   that far (and no more than a block) before the later entry's first byte in the coded run as
//   it stands once every pair is taken. A pair within reach may still be split by a cut between
//   blocks, which the rule does not foresee: it then costs coding time and buys nothing.
//
// The table forgets: half of the slots are overwritten after 0.69 times their number of further
// anchors, at most about 90 MiB of bytes of any kind, well beyond what the coded run reaches once
// stored entries stand between the twins; a smaller archive has a smaller table, so that packing
// a few small files does not zero 8 MiB.
//
// The finder sees the bytes in whatever chunks packing reads them and keeps the hash across
// chunks, so the twins depend on the bytes and the entries' order alone, never on names or chunks;
// it allocates its table and one record per entry when constructed, and nothing after.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/header.h"

namespace vorn {

// The gear hash's reach: the bytes each anchor's hash stands for (the oldest of them weigh least).
// Long enough that unrelated compressed streams never share one, while near copies share
// thousands of them; the gzip header (10 bytes, the same in every stream written without a name or
// time) is far shorter.
inline constexpr std::size_t kNearWindow = 64;

// One anchor in 2^7 = 128 positions: 8 anchors in an entry at the store rule's floor (1 KiB), and
// one probe of the table per 128 bytes, most often missing the cache (so fetched ahead).
inline constexpr int kNearAnchorBits = 7;

// The table: at most 2^20 slots of 8 bytes (8 MiB), at least 2^10 (8 KiB).
inline constexpr int kNearSlotBits = 20;
inline constexpr int kNearMinSlotBits = 10;

// The fewest shared anchors that make two entries twins: one or two could be a window both
// entries hold by chance (a run of zeros), four stand for some 500 shared bytes.
inline constexpr uint32_t kMinNearAnchors = 4;

// The shared anchors are at least this part of the anchors of each stored twin.
inline constexpr uint32_t kNearShareDivisor = 8;

// How far back in the coded run the long model can find a twin: its history.
inline constexpr uint64_t kNearReach = uint64_t{1} << 24;

class NearCopyFinder {
 public:
  // For an archive of entries of these sizes, in header order.
  explicit NearCopyFinder(const std::vector<int64_t>& sizes);

  // Starts the given entry; entries come in header order, each at most once (those without bytes
  // may be left out).
  void begin(std::size_t entry);

  // The current entry's next n bytes.
  void add(const uint8_t* data, std::size_t n);

  // The entries among those the survey has marked kStored that are to be coded, in header order,
  // given every entry's storage as the survey leaves them (copies point at their originals) and
  // the block size.
  std::vector<std::size_t> storedToCode(const std::vector<EntryInfo>& info,
                                        uint64_t blockSize) const;

  // What the finder saw of one entry: its anchors (repeats within it apart), and up to kTwins
  // earlier entries with the number of its anchors found from each (the first ones met).
  static constexpr std::size_t kTwins = 4;
  struct Twin {
    uint32_t entry = 0;  // the earlier entry's index + 1; 0 for none
    uint32_t shared = 0;
  };
  struct Seen {
    uint32_t anchors = 0;
    std::array<Twin, kTwins> twins{};
  };
  const Seen& seen(std::size_t entry) const { return seen_[entry]; }

 private:
  // Visits the anchors waiting, in the order they were met, and empties the list.
  void visitAnchors();

  struct Slot {
    uint32_t check = 0;  // bits of the anchor's hash that its slot's number leaves out
    uint32_t entry = 0;  // the entry it came from + 1; 0 for an empty slot
  };
  std::vector<int64_t> sizes_;
  int slotBits_;
  std::unique_ptr<Slot[]> slots_;
  std::vector<Seen> seen_;
  uint32_t current_ = 0;  // the current entry + 1; 0 before the first, or past 2^32 - 2 entries
  uint64_t hash_ = 0;
  uint64_t bytes_ = 0;  // of the current entry so far
  // The mixed hashes of the anchors met but not yet visited, their slots being fetched.
  static constexpr uint32_t kWaiting = 32;
  std::array<uint64_t, kWaiting> waitingHashes_{};
  uint32_t waiting_ = 0;
};

}  // namespace vorn
