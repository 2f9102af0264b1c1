#include "app/near_copies.h"

#include <algorithm>
#include <bit>

#include "model/match_model.h"

namespace vorn {

namespace {

static_assert(kNearReach == MatchModel::kLongBufSize, "the reach is the long model's history");
// The gear hash forgets a byte once it has been shifted out of all 64 bits.
static_assert(kNearWindow == 64, "the window is the hash's width");

// An anchor's hash is below this: its top kNearAnchorBits bits are 0.
constexpr uint64_t kAnchorLimit = uint64_t{1} << (64 - kNearAnchorBits);

// The gear table: 256 words of splitmix64 from a fixed seed, the same on every machine.
constexpr std::array<uint64_t, 256> makeGear() {
  std::array<uint64_t, 256> g{};
  uint64_t s = 0x6E656172636F7079u;
  for (uint64_t& x : g) {
    s += 0x9E3779B97F4A7C15u;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    x = z ^ (z >> 31);
  }
  return g;
}
constexpr std::array<uint64_t, 256> kGear = makeGear();

// Two slots per anchor that the archive's bytes hold on average, within the bounds.
int slotBitsFor(const std::vector<int64_t>& sizes) {
  uint64_t total = 0;
  for (const int64_t s : sizes) total += s > 0 ? static_cast<uint64_t>(s) : 0;
  const int bits = std::bit_width(total >> (kNearAnchorBits - 1));
  return std::clamp(bits, kNearMinSlotBits, kNearSlotBits);
}

}  // namespace

NearCopyFinder::NearCopyFinder(const std::vector<int64_t>& sizes)
    : sizes_(sizes),
      slotBits_(slotBitsFor(sizes)),
      slots_(new Slot[std::size_t{1} << slotBits_]()),
      seen_(sizes.size()) {}

void NearCopyFinder::begin(std::size_t entry) {
  current_ = entry < seen_.size() && entry < UINT32_MAX - 1 ? static_cast<uint32_t>(entry + 1) : 0;
  hash_ = 0;
  bytes_ = 0;
}

void NearCopyFinder::visitAnchors() {
  Seen& seen = seen_[current_ - 1];
  for (uint32_t k = 0; k < waiting_; ++k) {
    const uint64_t f = waitingHashes_[k];
    Slot& slot = slots_[f >> (64 - slotBits_)];
    const auto check = static_cast<uint32_t>(f >> (32 - slotBits_));
    if (slot.check == check && slot.entry == current_) continue;
    ++seen.anchors;
    if (slot.check == check && slot.entry != 0) {
      for (Twin& t : seen.twins) {
        if (t.entry == 0) t.entry = slot.entry;
        if (t.entry == slot.entry) {
          ++t.shared;
          break;
        }
      }
    }
    slot = Slot{check, current_};
  }
  waiting_ = 0;
}

void NearCopyFinder::add(const uint8_t* p, std::size_t n) {
  if (current_ == 0) return;
  uint64_t h = hash_;
  std::size_t i = 0;
  // The entry's first kNearWindow - 1 bytes only fill the window: a hash of fewer bytes could
  // stand for what every entry of a kind begins with.
  if (bytes_ < kNearWindow - 1) {
    const auto fill = static_cast<std::size_t>(std::min<uint64_t>(n, kNearWindow - 1 - bytes_));
    for (; i < fill; ++i) h = (h << 1) + kGear[p[i]];
  }
  for (; i < n; ++i) {
    h = (h << 1) + kGear[p[i]];
    if (h < kAnchorLimit) [[unlikely]] {
      // The anchor's top bits are 0: multiplying by an odd number spreads the rest over all 64.
      // Its slot is fetched now and visited a few anchors later, in order, so that the table's
      // cache misses overlap with the hashing instead of stalling it.
      const uint64_t f = h * 0x9E3779B97F4A7C15u;
      __builtin_prefetch(&slots_[f >> (64 - slotBits_)]);
      waitingHashes_[waiting_++] = f;
      if (waiting_ == kWaiting) visitAnchors();
    }
  }
  visitAnchors();
  hash_ = h;
  bytes_ += n;
}

std::vector<std::size_t> NearCopyFinder::storedToCode(const std::vector<EntryInfo>& info,
                                                      uint64_t blockSize) const {
  const std::size_t n = std::min(info.size(), seen_.size());
  auto stored = [&](std::size_t i) { return info[i].storage == Storage::kStored; };
  struct Pair {
    std::size_t twin, later;
  };
  std::vector<Pair> pairs;
  std::vector<char> flip(n, 0);
  for (std::size_t b = 0; b < n; ++b) {
    if (info[b].storage != Storage::kCoded && !stored(b)) continue;
    for (const Twin& tw : seen_[b].twins) {
      if (tw.entry == 0 || tw.shared < kMinNearAnchors) continue;
      // A copy adds no bytes to the coded run: its original's stand in its place.
      std::size_t t = tw.entry - 1;
      if (t >= b) continue;
      if (info[t].storage == Storage::kCopy) t = info[t].copyOf;
      if (t >= b || (!stored(t) && !stored(b))) continue;
      auto fair = [&](std::size_t x) {
        return !stored(x) || uint64_t{tw.shared} * kNearShareDivisor >= seen_[x].anchors;
      };
      if (!fair(t) || !fair(b)) continue;
      pairs.push_back(Pair{t, b});
      flip[t] |= stored(t);
      flip[b] |= stored(b);
    }
  }
  if (pairs.empty()) return {};
  // Each entry's place in the coded run with every pair taken. Dropping the pairs out of reach
  // only brings the others closer, so those kept stay within it.
  std::vector<uint64_t> at(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const bool coded = info[i].storage == Storage::kCoded || flip[i];
    at[i + 1] = at[i] + (coded && sizes_[i] > 0 ? static_cast<uint64_t>(sizes_[i]) : 0);
  }
  const uint64_t reach = std::min(kNearReach, blockSize);
  std::vector<char> take(n, 0);
  for (const Pair& p : pairs) {
    if (at[p.later] - at[p.twin] > reach) continue;
    take[p.twin] |= flip[p.twin];
    take[p.later] |= flip[p.later];
  }
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < n; ++i)
    if (take[i]) out.push_back(i);
  return out;
}

}  // namespace vorn
