// Five-state envelope generator advanced once per block.
#pragma once

#include <cstdint>

#include "synth/dsp/math.h"

namespace q7 {

struct Envelope {
  enum State : int32_t { Off = 0, Attack = 1, Decay = 2, Sustain = 3, Release = 4 };

  float output = 0.0f;  // level * amplify
  int32_t state = Off;
  float level = 0.0f;   // 0..128
  float attackStep = 0.0f;
  float decayFactor = 0.0f;
  float sustainLevel = 0.0f;
  float sustainFactor = 0.0f;
  float releaseFactor = 0.0f;
  float amplify = 0.0f;
  Pow2Memo attackMemo, decayMemo, sustainMemo, releaseMemo;

  void init();
  // P: attack, decay, sustain level, sustain time, release, amplify (0..128).
  void set(const float* p);
  void tick(int32_t gate);
};

}  // namespace q7
