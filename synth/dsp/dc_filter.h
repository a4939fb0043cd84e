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

// One stereo DC filter a frame at a time, both sides as lanes 0 and 1 of a vector (the others
// zero): for render, and for a caller's loop that runs other stages too.
struct StereoDcFrame {
  LaneVector x1, y1;

  explicit StereoDcFrame(const StereoDcFilter& f)
      : x1{f.left.prevInput, f.right.prevInput, 0.0f, 0.0f},
        y1{f.left.prevOutput, f.right.prevOutput, 0.0f, 0.0f} {}
  [[gnu::always_inline]] LaneVector step(const LaneVector& x, float pole) {
    advanceDc(x, x1, y1, pole);
    return y1;
  }
  void store(StereoDcFilter& f) const {
    f.left.prevInput = x1[0];
    f.right.prevInput = x1[1];
    f.left.prevOutput = y1[0];
    f.right.prevOutput = y1[1];
  }
};

// Runs the stereo DC filters of `count` blocks side by side, each exactly as its own
// StereoDcFilter::render in place on blocks[k][0..n-1].
void renderStereoDcLanes(StereoDcFilter* const* filters, StereoSample* const* blocks, int count,
                         int n, float pole);

}  // namespace q7
