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
#include "synth/dsp/types.h"

namespace q7 {

// Voices rendered side by side in one group: every voice has a lane.
constexpr int kVoiceLanes = 64;
constexpr int kVoiceLfos = 2;
static_assert(2 * kVoiceLanes <= kMaxFilterLanes, "a parallel group runs both filters at once");

// Work buffers of the voice group: each voice's W and W2, its filters' interleaved lanes,
// and every grouped voice's finished block ramped and panned, as a row of stereo frames (so
// a channel adds its voices' rows frame by frame with whole vectors).
// lane[v] is voice v's column, or -1 when voice v is not in the level being rendered;
// panned[lane[v]] is its row.
struct VoiceLanes {
  float work[kVoiceLanes][2][kMaxBlockFrames];
  float interleaved[kFilterLaneScratch];
  float panned[kVoiceLanes][2 * kMaxBlockFrames];
  int32_t lane[kVoiceLanes];
};

// What a voice reads and writes in a block: the aux buses its oscillators may read, two work
// buffers and the channel buffer it adds into.
struct VoiceIo {
  const StereoSample* auxA;
  const StereoSample* auxB;
  float* w;
  float* w2;
  StereoSample* out;
  float dcPole;
};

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
  Lfo lfos[kVoiceLfos];
  Distortion distortion;
  DcFilter dcFilter;

  void init();
  // P: the 59 voice parameter values.
  void set(const float* p, const RateConstants& rate);
  void noteOn(int32_t k, int32_t v, const RateConstants& rate);
  void noteOff();
  // lfoSines: each LFO's sine(sineArgument()) when it wants one.
  void tick(const RateConstants& rate, const float* lfoSines);
  // Renders n frames through io's work buffers and adds them into io.out.
  void render(const VoiceIo& io, int n);

  // Stages of render. renderSource zeroes w and runs the oscillators into it; mixFilters
  // is the parallel routing's mix of filter 1 (w) and filter 2 (w2) into w; addToChannel
  // applies the amplitude ramp and panning and adds w into out.
  void renderSource(float* w, int n, const StereoSample* auxA, const StereoSample* auxB);
  void mixFilters(float* w, const float* w2, int n) const;
  void addToChannel(const float* w, StereoSample* out, int n);
  // The aux buses its oscillators read (kAuxBusA, kAuxBusB), which lower channels fill
  // during the block.
  uint32_t auxBusesRead() const;
  bool readsAuxBus() const { return auxBusesRead() != 0; }
};

// One frame of the amplitude ramp and the panning: the two addends for the channel. For a
// float or a vector of lanes (by reference, so no vector crosses a function boundary).
template <typename T>
[[gnu::always_inline]] inline void panStep(const T& x, T& amp, const T& step, const T& left,
                                           const T& right, T& toLeft, T& toRight) {
  const T s = x * amp;
  amp = amp + step;
  toLeft = s * left + kDenormalGuard;
  toRight = s * right + kDenormalGuard;
}

// Renders voices[indices[0..count-1]] (increasing, count <= kVoiceLanes) in the voice lanes,
// voice indices[j] in column j: each voice exactly as Voice::render, its filters, filter-mode
// distortion and DC filter side by side, up to the amplitude ramp and panning, whose results
// wait in the voices' panned rows for addVoiceLanes. Sets the voices' lanes. Voices that read
// an aux bus read auxA and auxB.
void renderVoiceGroup(Voice* voices, VoiceLanes& lanes, const int* indices, int count, int n,
                      float dcPole, const StereoSample* auxA, const StereoSample* auxB);

// Adds the panned rows of voices indices[0..count-1], in that order, into out, frame by frame
// exactly as Voice::addToChannel on each in turn.
void addVoiceLanes(const VoiceLanes& lanes, const int* indices, int count, StereoSample* out,
                   int n);

}  // namespace q7
