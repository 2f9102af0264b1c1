// WordModel: whole words, and pairs of the previous and the current word.
//
// The model follows the letters (A-Z, a-z only) of the word being read and remembers the word
// before it. Two hashed contexts are consulted per bit: the current word with the last byte and
// the bits of the current byte, and the same combined with the previous word. Their evidence is
// weighted by (wordLen + 1)^2 and (wordLen + prevWordLen + 2)^2, so the model speaks louder the
// further into a word the coder is.
//
// Format details that can never change:
// - wordHash = (wordHash + lowercase letter + 1) * 3753244016. The multiplier is a multiple of 16,
//   so the hash forgets letters beyond the seventh from last, and with the length cap of 8 all long
//   words weigh the same.
// - The slot index moves with c0 modulo 59 (the partial bytes of one context fall within 59
//   consecutive slots) while c0 itself reaches the checksum byte only.
// - The word lookup is made before the word-pair lookup, and both Counters are updated in that
//   order, every bit, even when they are the same slot.
// WordModel is called directly by the Predictor, not through Model.
#pragma once

#include <cstdint>

#include "model/counter.h"
#include "model/hashtable.h"

namespace vorn {

class WordModel {
 public:
  static constexpr uint32_t kLetterMultiplier = 3753244016u;
  static constexpr uint32_t kWordMultiplier = 123456791u;
  static constexpr uint32_t kByteMultiplier = 345689647u;
  static constexpr int kMaxLen = 8;
  // The slots one context's lookups of a byte can touch: c0mod59 (0..58) plus the probe window.
  static constexpr uint32_t kByteWindow = 59 + 2;

  // `source` is what update's Counters draw from: the Predictor gives its own.
  explicit WordModel(Random& source) : random(source) {
    cp[0] = &ht.get(0);
    cp[1] = &ht.get(0);
  }
  WordModel(const WordModel&) = delete;
  WordModel& operator=(const WordModel&) = delete;

  void predict(int& n0, int& n1) const {
    const Evidence e = evidence();
    n0 += evidence0(e);
    n1 += evidence1(e);
  }

  // (wordLen + 1)^2 times the word context's counts plus (wordLen + prevWordLen + 2)^2 times the
  // word-pair context's.
  Evidence evidence() const {
    return evidenceOf(wordWeight, cp[0]->counts(), pairWeight, cp[1]->counts());
  }
  // The same of the two contexts' counts and weights, wherever they are kept.
  static Evidence evidenceOf(Evidence wordW, Evidence word, Evidence pairW, Evidence pair) {
    return wordW * word + pairW * pair;
  }

  void update(int y) {
    updateCounters(cp, 2, y, random);
    advance(y);
    select();
  }

  // The parts of update, called apart by the Predictor (see NonstationaryPPM::advance).
  void advance(int y) {
    c0 = 2 * c0 + y;
    if (c0 >= 256) {
      const int c = c0 - 256;
      if (isLetter(c)) {
        wordHash = extendWord(wordHash, c);
        if (wordLen < kMaxLen) ++wordLen;
      } else if (wordHash != 0) {
        prevWordLen = wordLen;
        wordLen = 0;
        prevWordHash = wordHash;
        wordHash = 0;
      }
      c1 = c;
      c0 = 1;
      startByte();
    }
  }

  void select() {
    const uint32_t h = context + c0mod59() + (static_cast<uint32_t>(c0) << 24);
    if (ht.replacingOften())
      selectHashed<true>(h);
    else
      selectHashed<false>(h);
  }

  // The lookups of select, in the table's current form (see Hashtable::get).
  template <bool kBranchFree>
  void selectHashed(uint32_t h) {
    cp[0] = &ht.template get<kBranchFree>(h);
    // Before the first word has ended both contexts hash alike, and a second lookup of the same
    // hash, with nothing written to the table in between but the first one's checksum, returns the
    // same slot; taking it directly spares a load that would wait for that checksum's store.
    cp[1] = prevWordHash == 0 ? cp[0] : &ht.template get<kBranchFree>(prevWordHash + h);
  }

  // At the start of a byte: each context's lookups of the byte fall within 59 + 2 slots from its
  // byte context (c0mod59 is 0..58), so both windows can be fetched at once, together with the
  // other models' (see NonstationaryPPM::prefetchNextByte). Nothing is changed.
  [[gnu::always_inline]] void prefetchNextByte() const { prefetchWindows(context, prevWordHash); }

  // A bit before the byte ends (c0 >= 128) the next byte is one of two, and so are the word states
  // after it. The first bit of the next byte looks up its two contexts at byte context + 1
  // (c0mod59 = 1): asking for those lines of both candidates a bit ahead lets the first lookups
  // hit (see NonstationaryPPM::prefetchFirstLookups). Nothing is changed.
  [[gnu::always_inline]] void prefetchFirstLookups() const {
    for (int last = 0; last < 2; ++last) {
      const int c = 2 * c0 + last - 256;
      const Hashes h = hashesAfter(c);
      const uint32_t base = byteContext(h.word, c) + 1;
      __builtin_prefetch(ht.slotAddress(base));
      __builtin_prefetch(ht.slotAddress(h.prevWord + base));
    }
  }

  // At the start of byte c, known in advance: the windows of both contexts of the byte after it
  // (see Predictor::prefetchByteAfter). Nothing is changed.
  [[gnu::always_inline]] void prefetchByteAfter(int c) const {
    const Hashes h = hashesAfter(c);
    prefetchWindows(byteContext(h.word, c), h.prevWord);
  }

  // The windows of a byte's two contexts, from its byte context and previous word hash.
  [[gnu::always_inline]] void prefetchWindows(uint32_t base, uint32_t prevWord) const {
    ht.prefetchWindow<kByteWindow>(base);
    ht.prefetchWindow<kByteWindow>(prevWord + base);
  }

  // The word hashes that the end of byte c would leave, as advance sets them, for the prefetches.
  struct Hashes {
    uint32_t word, prevWord;
  };
  Hashes hashesAfter(int c) const {
    if (isLetter(c)) return {extendWord(wordHash, c), prevWordHash};
    if (wordHash != 0) return {0, wordHash};
    return {wordHash, prevWordHash};
  }

  // Back to the state of a new model, the table's memory kept. `coded` holds the n bytes coded
  // since construction or the last reset, in order, or is null when they are not all known. Each
  // byte context's lookups fall within the 59 offsets from its two context hashes that the
  // partial byte adds, so emptying those runs for contexts 0..n undoes every slot written (see
  // NonstationaryPPM::reset); where they would cover more than the table, or the bytes are
  // unknown, it is cleared whole.
  void reset(const uint8_t* coded, uint64_t n) {
    if (coded != nullptr && n < ht.kSlots / (2 * kByteWindow)) {
      // The word hashes are followed through the bytes in their own members, as coding did.
      wordHash = prevWordHash = 0;
      int last = 0;
      for (uint64_t k = 0;; ++k) {
        const uint32_t base = byteContext(wordHash, last);
        ht.clearWindows(base, 59);
        ht.clearWindows(prevWordHash + base, 59);
        if (k == n) break;
        last = coded[k];
        const Hashes h = hashesAfter(last);
        wordHash = h.word;
        prevWordHash = h.prevWord;
      }
      ht.restartReview();
    } else {
      ht.clear();
    }
    prevWordHash = wordHash = 0;
    prevWordLen = wordLen = 0;
    c1 = 0;
    c0 = 1;
    context = 0;
    wordWeight = 1;
    pairWeight = 4;
    // The constructor's lookups of hash 0 for both contexts, as they go in an empty table: each
    // claims slot 0 and writes checksum 0, which the slot holds already. (Written out: more calls
    // of get made GCC keep a part of it out of line on the coding path.)
    cp[0] = cp[1] = &ht.slot(0);
  }

  // Only the 52 ASCII letters count; bytes 128..255 end words like any other non-letter.
  static bool isLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

  // The word hash after the letter c, compared without case.
  static uint32_t extendWord(uint32_t word, int c) {
    const uint32_t lc = static_cast<uint32_t>(c <= 'Z' ? c + ('a' - 'A') : c);
    return (word + lc + 1) * kLetterMultiplier;
  }

  // The part of the context hash that stays the same through a byte, for the current word and
  // the last byte.
  static uint32_t byteContext(uint32_t word, int last) {
    return word * kWordMultiplier + static_cast<uint32_t>(last) * kByteMultiplier;
  }

  // What stays the same through a byte, worked out once at its start instead of on every bit: the
  // byte context and the two weights.
  void startByte() {
    context = byteContext(wordHash, c1);
    wordWeight = static_cast<Evidence>((wordLen + 1) * (wordLen + 1));
    pairWeight = static_cast<Evidence>((wordLen + prevWordLen + 2) * (wordLen + prevWordLen + 2));
  }

  // The slot offset of the partial byte: c0 modulo 59.
  uint32_t c0mod59() const { return kPartialByteSlot<59>[static_cast<uint32_t>(c0)]; }

  uint32_t prevWordHash = 0;
  uint32_t wordHash = 0;
  int prevWordLen = 0;
  int wordLen = 0;
  Hashtable<Counter, 22, 3> ht;
  int c1 = 0;
  int c0 = 1;
  Counter* cp[2];
  uint32_t context = 0;                     // byteContext(wordHash, c1) for the current byte
  Evidence wordWeight = 1, pairWeight = 4;  // (wordLen + 1)^2, (wordLen + prevWordLen + 2)^2
  Random& random;  // the source of update's draws (see NonstationaryPPM::random)
};

}  // namespace vorn
