// One sounding note: three oscillators, two filters, two envelopes, two LFOs,
// distortion and DC filter, with the amplitude ramp and equal-power panning.
#pragma once

#include <cstdint>

#include "synth/dsp/dc_filter.h"
#include "synth/dsp/distortion.h"
#include "synth/dsp/envelope.h"
#include "synth/dsp/filter.h"
#include "synth/dsp/lfo.h"
#include "synth/dsp/oscillator.h"

namespace q7 {

struct Synth;

struct Voice {
  int32_t note = 0;
  float velocity = 0.0f;
  int32_t gate = 0;
  float amplitude = 0.0f;
  float amplitudeStep = 0.0f;
  float transpose = 0.0f;
  int32_t filterRouting = 0;  // 0 filter 1 only, 2 parallel, otherwise serial
  float panLeft = 0.0f, panRight = 0.0f;
  float filter1Gain = 0.0f, filter2Gain = 0.0f;
  int32_t resetMode = 0;  // 0 nothing, 2 everything, otherwise the oscillators
  Oscillator oscillators[3];
  Filter filters[2];
  Envelope envelopes[2];
  Lfo lfos[2];
  Distortion distortion;
  DcFilter dcFilter;

  void init();
  // P: the 59 voice parameter values.
  void set(const float* p);
  void noteOn(int32_t k, int32_t v);
  void noteOff();
  void tick();
  // Renders n frames through the synth's voice buffer and adds them into its channel buffer.
  void render(Synth& synth, int n);
};

// Rebuilds voice `index`'s parameters from its channel's patch and routes, then `set`.
void updateVoice(Synth& synth, int index);

}  // namespace q7
