// One-pole, one-zero DC blocker with the pole from the sample-rate constants.
#pragma once

#include "synth/dsp/types.h"

namespace q7 {

struct DcFilter {
  float prevInput = 0.0f;
  float prevOutput = 0.0f;

  void init();
  void render(const float* in, float* out, int n);  // in and out may alias
};

struct StereoDcFilter {
  DcFilter left;
  DcFilter right;

  void init();
  void render(const StereoSample* in, StereoSample* out, int n);  // may alias
};

}  // namespace q7
