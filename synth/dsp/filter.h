// Twice-oversampled state-variable filter (modes 1-5) and four-stage ladder (modes 6-7).
#pragma once

#include <cstdint>

namespace q7 {

struct Filter {
  int32_t mode = 0;
  float cutoff = 0.0f;
  float damping = 0.0f;
  float ladderPole = 0.0f;
  float ladderGain = 0.0f;
  float ladderFeedback = 0.0f;
  float low = 0.0f;
  float band = 0.0f;
  float ladderState[5] = {};
  int32_t stride = 1;

  void init();
  // P: mode, cutoff, resonance (0..128).
  void set(const float* p);
  // Filters n samples; in and out advance by stride samples per sample and may alias.
  void render(const float* in, float* out, int n);
};

}  // namespace q7
