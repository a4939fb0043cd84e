// Global reverb: four damped combs, two all-passes and a low cut per side.
#pragma once

#include <cstdint>

#include "synth/dsp/rate.h"
#include "synth/dsp/types.h"

namespace q7 {

struct Reverb {
  static constexpr int kRings = 12;
  // Left combs 0..3, left all-passes 0..1, right combs 0..3, right all-passes 0..1.
  static constexpr int kRingLength[kRings] = {1309, 1635, 1811, 1926, 220, 74,
                                              1327, 1631, 1833, 1901, 205, 77};
  static constexpr int kRingTotal = 1309 + 1635 + 1811 + 1926 + 220 + 74 +
                                    1327 + 1631 + 1833 + 1901 + 205 + 77;
  // Ring k starts in `rings` after the rings before it.
  static constexpr int ringOffset(int k) {
    int offset = 0;
    for (int i = 0; i < k; ++i) offset += kRingLength[i];
    return offset;
  }

  float gain[6] = {};  // comb gains g0..g3, all-pass gains g4, g5
  float volume = 0.0f;
  float damping = 0.0f;
  float lowCutCoef = 0.0f;
  int32_t index[kRings] = {};
  float combState[8] = {};
  float lowCutState[2] = {};
  float rings[kRingTotal] = {};

  void init();
  // P: time, high cut, low cut, volume (0..128).
  void set(const float* p, const RateConstants& rate);
  void render(const float* sendBus, StereoSample* mix, int frames);
  void clearMemory();
};

}  // namespace q7
