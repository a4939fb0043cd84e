// One voice oscillator: off, triangle/saw, pulse, sine, noise, FM and two aux-bus inputs.
#pragma once

#include <cstdint>

#include "synth/dsp/math.h"
#include "synth/dsp/rate.h"
#include "synth/dsp/types.h"

namespace q7 {

struct Oscillator {
  int32_t mode = 0;      // low three bits select the mode
  int32_t ringMod = 0;   // bit 0: multiply into the buffer
  uint32_t phase = 0;
  int32_t increment = 0;
  uint32_t colourThreshold = 0;
  float noiseCutoff = 0.0f;
  float noiseDamping = 0.0f;
  uint32_t seed = 0;
  float gain = 0.0f;
  float noiseLow = 0.0f;
  float noiseBand = 0.0f;
  float note = 0.0f;         // voice note plus voice transpose, written by the voice
  float pitchOffset = 0.0f;  // oscillator transpose and detune, semitones
  int32_t index = 0;         // 0..2 within the voice; selects the initial seed
  Pow2Memo cutoffMemo, pitchMemo;

  void init(int32_t oscillatorIndex);
  // P: mode, ring modulation, transpose, detune, colour, volume (0..128).
  void set(const float* p, const RateConstants& rate);
  void updatePitch(const RateConstants& rate);
  // Processes w[0..n-1] in place; the aux modes read the given buses.
  void render(float* w, int n, const StereoSample* auxA, const StereoSample* auxB);
};

}  // namespace q7
