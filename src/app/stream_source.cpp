#include "app/stream_source.h"

namespace vorn {

StreamSource::StreamSource(FileSource& archive, const std::vector<int64_t>& sizes, Variant variant,
                           std::FILE* console)
    : archive_(archive), sizes_(sizes), encoder_(DECOMPRESS, archive, console, variant) {
  int64_t bits = 0;
  for (int64_t size : sizes_) endBits_.push_back(bits += 8 * (size > 0 ? size : 0));
}

std::size_t StreamSource::read(uint8_t* out, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    const int c = encoder_.decompress();
    if (encoder_.prematureEnd()) return k;
    out[k] = static_cast<uint8_t>(c);
  }
  return n;
}

EntrySource::Verdict StreamSource::verdict(std::size_t i, uint32_t crc) const {
  // An entry beyond the trailer's count has no checksum to pass.
  if (trailer_ != nullptr)
    return i < trailer_->entryCrcs.size() && crc == trailer_->entryCrcs[i] ? Verdict::kGood
                                                                           : Verdict::kDamaged;
  if (sums_ != nullptr) {
    if (sizes_[i] <= 0) return Verdict::kGood;  // no bits decoded: nothing can have gone wrong
    for (const EntrySums& sums : *sums_)
      if (sums.matches(i, crc)) return Verdict::kGood;
    return Verdict::kSuspect;
  }
  const int64_t sure = encoder_.decisionsBeforeEof();
  if (sizes_[i] <= 0) return Verdict::kGood;
  if (sure < 0) return Verdict::kHeld;
  if (endBits_[i] <= sure) return Verdict::kGood;
  // More reads past the end than a complete stream makes in all: the stream was cut, and this
  // entry read zeros in place of missing bytes. (A missing stream is read past its end four times
  // before the first decision.)
  if (encoder_.eofReads() > 3) return Verdict::kTruncated;
  // The entry read zeros put in place of missing stream bytes. If no decision is left to code,
  // the end of the run tells now whether the stream really ended there.
  if (endBits_[i] == endBits_.back())
    return streamComplete() ? Verdict::kGood : Verdict::kTruncated;
  return Verdict::kPending;
}

}  // namespace vorn
