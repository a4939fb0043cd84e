// Low-shelf biquad at 150 Hz on a channel's stereo buffer.
#pragma once

#include <cstdint>

#include "synth/dsp/math.h"
#include "synth/dsp/rate.h"
#include "synth/dsp/types.h"

namespace q7 {

struct BassBoost {
  int32_t enabled = 0;  // amount rounded; 0 = bypass
  float a1 = 0.0f, a2 = 0.0f;
  float b0 = 0.0f, b1 = 0.0f, b2 = 0.0f;
  float x1Left = 0.0f, x1Right = 0.0f;
  float x2Left = 0.0f, x2Right = 0.0f;
  float y1Left = 0.0f, y1Right = 0.0f;
  float y2Left = 0.0f, y2Right = 0.0f;
  Pow2Memo gainMemo;

  void init();
  void set(float amount, const RateConstants& rate);  // amount 0..128
  void render(StereoSample* buffer, int frames);
};

// Runs boosts[k] on blocks[k] for k < count, each exactly as its render, two at a time, so
// their recursions overlap.
void renderBassBoosts(BassBoost* const* boosts, StereoSample* const* blocks, int count,
                      int frames);

}  // namespace q7
