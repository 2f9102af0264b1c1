// Model: the interface of the context models that the Predictor calls in turn for every bit.
#pragma once

namespace vorn {

class Model {
 public:
  // Adds this model's evidence for the next bit to the running counts. Must change no state:
  // the refinement stage calls it a second time for the same bit.
  virtual void predict(int& n0, int& n1) const = 0;
  // Learns the coded bit y (0 or 1); called once per bit, after every predict of that bit.
  virtual void update(int y) = 0;
  virtual ~Model() = default;
};

}  // namespace vorn
