// Predictor: the sum of the context models' evidence, as one 16-bit probability.
//
// Every decision starts from the counts n0 = n1 = 1; the models add their weighted evidence in
// member order and the sum becomes the probability of a 0 in units of 1/65536. The bit is passed
// back to every model in the same order, which is part of the coded format: the Counters of
// several models draw from one random source, the Predictor's own.
#pragma once

#include <cstdint>

#include "coder/refine.h"
#include "model/arch.h"
#include "model/cyclic_model.h"
#include "model/match_model.h"
#include "model/nonstationary_ppm.h"
#include "model/word_model.h"

namespace vorn {

// On cache lines of its own, and so padded to whole lines: while packing runs on several threads,
// the models' thread writes its models on every bit, and the statistics kept beside it in the
// Encoder are written by the caller's thread.
class alignas(64) Predictor {
 public:
  explicit Predictor(Variant v = Variant::kPlain)
      : ppm(random), match(v), word(random), cyclic(random) {}
  Predictor(const Predictor&) = delete;
  Predictor& operator=(const Predictor&) = delete;

  // The probability that the next bit is 0, 1..65535, and the refinement row for the same bit.
  struct Prediction {
    int p;
    int row;
  };

  // The models' evidence for the next bit, as three sums, and the bits of the current byte: all
  // that the probability and the refinement row are made of (see combine).
  struct Parts {
    Evidence ppm;         // the orders
    Evidence match;       // the match model
    Evidence wordCyclic;  // the word and record models together
    int c0;               // 1 followed by the bits of the current byte seen so far
  };
  Parts parts() const {
    return {ppm.evidence(), match.evidence(), word.evidence() + cyclic.evidence(), ppm.c0};
  }

  // Both results from one reading of every model: each model's evidence is taken once and serves
  // the total and the row's classes alike. predict changes nothing, so reading a model twice, as
  // the row's definition says, would give the same evidence; the sums are exact integer sums, so
  // their grouping does not matter.
  static Prediction combine(const Parts& e) {
    const Evidence total = makeEvidence(1, 1) + e.ppm + e.match + e.wordCyclic;
    const Evidence w = makeEvidence(1, 1) + e.wordCyclic;
    const int wordCyclicClass = refineClass(evidence0(w), evidence1(w));
    return {probability(evidence0(total), evidence1(total)),
            e.c0 * 16 + matchClassOf(e.match) * 4 + wordCyclicClass};
  }

  // The class of the match evidence alone, refineClass(1 + n0, 1 + n1): the match model gives
  // nothing, or a weight of at least 3 (3 * len^2, len >= 1) on one side only. Nothing is (1, 1),
  // class 1; (1 + w, 1) with w >= 3 passes all three of the class's tests, class 3; (1, 1 + w)
  // passes none, class 0.
  static int matchClassOf(Evidence match) {
    const int forZero = static_cast<uint32_t>(match) != 0 ? 3 : 0;
    return match == 0 ? 1 : forZero;
  }
  Prediction predict() const { return combine(parts()); }

  // The probability alone, summed model by model through predict.
  int p() const {
    int n0 = 1, n1 = 1;
    ppm.predict(n0, n1);
    match.predict(n0, n1);
    word.predict(n0, n1);
    cyclic.predict(n0, n1);
    return probability(n0, n1);
  }

  // Always inlined into the coder's step: GCC keeps it out of line for its size, and the call
  // with its register saves and restores cost 3-4% of packing.
  [[gnu::always_inline]] void update(int y) { step<false>(y, nullptr); }

  // What the front stage of packing, which runs the models that depend on the data alone (the
  // match model and the record model's cycle), hands on for one bit to the thread of the models
  // with Counters: the match evidence, whether a cycle is in force for the bit, the record
  // model's context for the bit after (hash and column), the byte being coded and the bit.
  struct FrontBit {
    Evidence match;
    uint32_t cyclicHash;
    uint16_t column;  // the column's Counter index
    uint8_t byte;
    uint8_t flags;  // bit 0: the bit; bit 1: a cycle in force for it
  };
  // The front stage's part of bit y of byte c: what the bit's prediction needs of those models,
  // then their update, as update makes it.
  [[gnu::always_inline]] FrontBit front(int c, int y) {
    FrontBit f;
    f.match = match.evidence();
    f.flags = static_cast<uint8_t>(y | (cyclic.cycle != 0) << 1);
    f.byte = static_cast<uint8_t>(c);
    match.update(y);
    cyclic.ageCycle();
    f.cyclicHash = cyclic.advanceRecords(y);
    f.column = static_cast<uint16_t>(static_cast<uint32_t>(cyclic.column) &
                                     (CyclicModel::kColumnCounters - 1));
    return f;
  }
  // The update on the Counters' thread, given the front stage's data for the bit: the same as
  // update of a Predictor that runs every model itself.
  [[gnu::always_inline]] void updateFed(int y, const FrontBit& f) { step<true>(y, &f); }

  // update with the data-only models run apart (kFed, see front) or here.
  template <bool kFed>
  [[gnu::always_inline]] void step(int y, const FrontBit* f) {
    // Every Counter selected for this bit learns it in one pass, in the order of the models'
    // updates (and so of their random draws): the nine orders, the two word contexts, the two
    // record contexts. Then each model advances its own state, and the lookups for the next bit
    // come after all of that. No part reads what another model's parts write, and the lookups
    // draw nothing, so this codes exactly what calling update on each model in turn would.
    if constexpr (!kFed) cyclic.ageCycle();
    static_assert(NonstationaryPPM::kOrders + 2 + 2 <= Random::kLookahead,
                  "the Counters of one bit draw within one batch");
    {
      Random::Batch draws(random);
      const StepTables& t = stepTables[y];
      for (Counter* c : ppm.cp) c->update(t, draws);
      for (Counter* c : word.cp) c->update(t, draws);
      for (Counter* c : cyclic.cp) c->update(t, draws);
    }
    ppm.advance(y);
    word.advance(y);
    if constexpr (kFed) {
      cyclic.select(f->cyclicHash, f->column);
    } else {
      match.update(y);
      cyclic.advance(y);
    }
    // When the bytes are known in advance, prefetchByteAfter has asked for all of this at the
    // start of the byte before.
    if (!kFed && !bytesKnownAhead) {
      if (ppm.c0 == 1) {
        ppm.prefetchNextByte();
        word.prefetchNextByte();
      } else if (ppm.c0 >= 128) {
        ppm.prefetchFirstLookups();
        word.prefetchFirstLookups();
        match.prefetchNextByte();
      }
    }
    ppm.select();
    word.select();
  }

  // Called once a byte, by whoever runs the Counters' models, after its last bit or at the start
  // of the next. Every 8192 bits the context tables weigh how often their lookups have replaced a
  // slot (the record table, small and rarely full, keeps its one form). The word table is given
  // its most lookups; it makes fewer while both of its contexts are one. Which form of lookup a
  // table uses changes no coded bit (see Hashtable::get), so where in its byte the review falls
  // is free, and the count is kept by bytes rather than tested bit by bit.
  void byteDone() {
    if ((bitsSinceReview += 8) == kReviewBits) {
      ppm.ht.review(kReviewBits * (NonstationaryPPM::kOrders - 2));
      word.ht.review(kReviewBits * 2);
      bitsSinceReview = 0;
    }
  }

  // The refinement row for the next bit, as defined: the bits of the current byte, with the class
  // of the match evidence alone and the class of the word and record evidence together, read
  // through second calls of predict on fresh counts.
  int refinementRow() const {
    int m0 = 1, m1 = 1;
    match.predict(m0, m1);
    const int matchClass = refineClass(m0, m1);
    int w0 = 1, w1 = 1;
    word.predict(w0, w1);
    cyclic.predict(w0, w1);
    const int wordCyclicClass = refineClass(w0, w1);
    return ppm.c0 * 16 + matchClass * 4 + wordCyclicClass;
  }

  // 65535 - floor(65535 * n1 / (n0 + n1)). Defined in double precision, truncated; the exact
  // integer quotient is the same number for every count that can occur: the product stays below
  // 2^53, and a non-integer quotient lies at least 1/(n0 + n1) > 2^-23 from the next integer, far
  // more than one rounding step of a double near 2^16. The division sits on every bit's critical
  // path, so it is done in the quickest exact form: on x86, one 64-by-32-bit divide, whose
  // quotient (below 65535, since n1 < n0 + n1) always fits 32 bits; elsewhere a 64-bit divide.
  static int probability(int n0, int n1) {
    const uint64_t product = 65535ull * static_cast<uint32_t>(n1);
    const auto sum = static_cast<uint32_t>(n0 + n1);
#if VORN_X86_64
    uint32_t quotient;
    uint32_t high = static_cast<uint32_t>(product >> 32);
    asm("divl %[sum]"
        : "=a"(quotient), "+d"(high)
        : "a"(static_cast<uint32_t>(product)), [sum] "r"(sum)
        : "cc");
#else
    const auto quotient = static_cast<uint32_t>(product / sum);
#endif
    return 65535 - static_cast<int>(quotient);
  }

  // Packing knows every byte before it is coded, so the windows the byte after c will look up
  // can be asked for when c's first bit is coded, a whole byte (some microseconds) ahead, rather
  // than at its own first bit, where the first lookups still wait for them. Call at the start of
  // byte c, and set bytesKnownAhead, which drops the prefetches made while coding for lack of
  // this. A prefetch reads nothing and changes no data; unpacking cannot know the byte ahead.
  [[gnu::always_inline]] void prefetchByteAfter(int c) const {
    prefetchCountersByteAfter(c);
    match.prefetchByteAfter(static_cast<uint32_t>(c));
  }
  // The part of it for the models with Counters (the rest is the match model's).
  [[gnu::always_inline]] void prefetchCountersByteAfter(int c) const {
    ppm.prefetchByteAfter(256 + static_cast<uint32_t>(c));
    word.prefetchByteAfter(c);
  }
  bool bytesKnownAhead = false;

  // Back to the state of a new Predictor of the same variant, the models' memory kept: what a
  // process that codes many short runs in turn (the fuzzers) does instead of allocating and
  // faulting in 50 MiB afresh for each. `decisions` is the count of bits coded since
  // construction or the last reset, or any larger count. Only what those bits can have written
  // is emptied, which costs about what coding them did: the models with hashed tables replay the
  // bytes, which the match model's history still holds while it has not wrapped, to find the
  // runs of slots they looked up (past that, or when replaying would cost more, they clear their
  // tables whole). The history is read before the match model clears it. The random source
  // starts afresh, as a new Predictor's does.
  void reset(uint64_t decisions) {
    const uint64_t bytes = decisions / 8;
    const uint8_t* coded = match.holdsAll(bytes) ? match.buf.data() : nullptr;
    ppm.reset(coded, bytes);
    word.reset(coded, bytes);
    cyclic.reset();
    match.reset(bytes);
    bitsSinceReview = 0;
    bytesKnownAhead = false;
    random = Random::initial();
  }

  static constexpr uint32_t kReviewBits = 8192;
  uint32_t bitsSinceReview = 0;
  // The one source of every draw of the run, given to the models for their own update and drawn
  // from directly by step. Owned here, so that Predictors on different threads (one per Encoder)
  // code each as a lone one does; while packing runs on several threads, only the models' thread
  // draws (see PackPipeline).
  Random random = Random::initial();
  NonstationaryPPM ppm;
  MatchModel match;
  WordModel word;
  CyclicModel cyclic;
};

}  // namespace vorn
