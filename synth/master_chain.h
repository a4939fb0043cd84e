// The global effects after the channels, in place on the main mix: reverb and delay returns,
// DC filter, low and high cut, compressor.
#pragma once

#include "synth/dsp/dc_filter.h"
#include "synth/dsp/rate.h"
#include "synth/dsp/types.h"
#include "synth/fx/compressor.h"
#include "synth/fx/mod_delay.h"
#include "synth/fx/reverb.h"

namespace q7 {

struct MasterChain {
  Reverb reverb;
  ModDelay<kDelayRingFrames> delay;
  StereoDcFilter dcFilter;
  Compressor compressor;
  float lowCutCoef = 0.0f;
  float lowCutState[2] = {};
  float highCutCoef = 0.0f;
  float highCutState[2] = {};

  // Clears every state; the coefficients stay until the next set.
  void init();
  // The global parameter bytes as floats: reverb 0..3, delay 4..10, cuts 11 and 12,
  // compressor 13...
  void set(const float* globals, const RateConstants& rate);
  // False when the block came out non-finite: the chain is then reset and the mix silenced.
  bool render(const float* reverbBus, const float* delayBus, StereoSample* mix, int n,
              float dcPole);
  void cuts(StereoSample* mix, int n);  // low cut then high cut
};

}  // namespace q7
