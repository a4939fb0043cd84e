// One-pole, one-zero DC blocker; the pole comes from the sample-rate constants.
#pragma once

#include "synth/dsp/lanes.h"
#include "synth/dsp/types.h"

namespace q7 {

// One sample, for a float or a vector of lanes (by reference, so no vector crosses a function
// boundary); the output is the new prevOutput. Adding and removing the guard rounds anything
// within about 2^-42 of zero to exactly 0, so the recursion never decays into denormals and
// leaves no offset behind.
template <typename T>
[[gnu::always_inline]] inline void advanceDc(const T& x, T& prevInput, T& prevOutput,
                                             float pole) {
  T y = (pole * prevOutput - prevInput) + x;
  y = (y + kDenormalGuard) - kDenormalGuard;
  prevInput = x;
  prevOutput = y;
}

struct DcFilter {
  float prevInput = 0.0f;
  float prevOutput = 0.0f;

  void init();
  void render(const float* in, float* out, int n, float pole);  // in and out may alias
};

struct StereoDcFilter {
  DcFilter left;
  DcFilter right;

  void init();
  void render(const StereoSample* in, StereoSample* out, int n, float pole);  // may alias
};

// Runs the stereo DC filters of `count` blocks side by side, each exactly as its own
// StereoDcFilter::render in place on blocks[k][0..n-1].
void renderStereoDcLanes(StereoDcFilter* const* filters, StereoSample* const* blocks, int count,
                         int n, float pole);

}  // namespace q7
