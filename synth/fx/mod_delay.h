// Stereo delay line with a triangle-modulated read position: channel chorus and global delay.
#pragma once

#include <cstdint>

#include "synth/dsp/rate.h"
#include "synth/dsp/types.h"

namespace q7 {

struct ModDelay {
  float* leftRing = nullptr;
  float* rightRing = nullptr;
  int32_t mask = 0;  // ring length - 1, a power of two minus one
  uint32_t writePosition = 0;
  int32_t leftDelay = 0;
  int32_t rightDelay = 0;
  uint32_t phase = 0;
  uint32_t phaseIncrement = 0;
  uint32_t phaseOffset = 0;
  int32_t depth = 0;
  float feedback = 0.0f;
  float dry = 0.0f;
  float wet = 0.0f;  // exactly 0 = bypass

  void setRings(float* left, float* right, int32_t ringMask);
  void reset();
  // P: amount, feedback, left delay, right delay, modulation rate, depth, phase (0..128).
  void set(const float* p, const RateConstants& rate);
  void renderChorus(StereoSample* buffer, int frames);
  void renderDelay(const float* sendBus, StereoSample* mix, int frames);
};

}  // namespace q7
