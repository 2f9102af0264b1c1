// Predictor: the sum of the context models' evidence, as one 16-bit probability.
//
// Every decision starts from the counts n0 = n1 = 1; the models add their weighted evidence in
// member order and the sum becomes the probability of a 0 in units of 1/65536. The bit is passed
// back to every model in the same order, which is part of the coded format: the Counters of
// several models draw from the one shared random source.
#pragma once

#include <cstdint>

#include "coder/refine.h"
#include "model/cyclic_model.h"
#include "model/match_model.h"
#include "model/nonstationary_ppm.h"
#include "model/word_model.h"

namespace vorn {

class Predictor {
 public:
  // The probability that the next bit is 0, 1..65535. Changes nothing.
  int p() const {
    int n0 = 1, n1 = 1;
    ppm.predict(n0, n1);
    match.predict(n0, n1);
    word.predict(n0, n1);
    cyclic.predict(n0, n1);
    return probability(n0, n1);
  }

  void update(int y) {
    ppm.update(y);
    match.update(y);
    word.update(y);
    cyclic.update(y);
  }

  // The refinement row for the next bit: the bits of the current byte, with the class of the match
  // evidence alone and the class of the word and record evidence together. Reads the models
  // again through predict, which changes nothing, so this sees exactly what p() saw.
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

  // 65535 - floor(65535 * n1 / (n0 + n1)). The exact integer quotient equals the floating-point
  // form truncated toward zero for every count that can occur: the product stays below 2^53, and
  // a non-integer quotient lies at least 1/(n0 + n1) > 2^-23 from the next integer, far more than
  // one rounding step of a double near 2^16.
  static int probability(int n0, int n1) {
    const auto q =
        static_cast<int>(65535ull * static_cast<uint32_t>(n1) / static_cast<uint32_t>(n0 + n1));
    return 65535 - q;
  }

  NonstationaryPPM ppm;
  MatchModel match;
  WordModel word;
  CyclicModel cyclic;
};

}  // namespace vorn
