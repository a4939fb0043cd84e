// The rate rule: the rate the synth runs at for an output rate, and whether the render is
// converted to the output rate on its way out.
#pragma once

#include <cstdint>

namespace q7 {

constexpr int32_t kMinOutputRate = 8000;
constexpr int32_t kMaxOutputRate = 192000;

// The lowest rate at which every in-range song keeps its recursive filters stable. The binding
// one is the reverb's comb loop at reverb.time and reverb.high_cut 127: its damping
// d = 127/128 * 44100 / rate passes 1 just below 44,100 Hz, and the comb gain times the
// damping pole's gain at Nyquist, d / (2 - d), must stay below 1. Next come the noise
// oscillator's colour filter (36,657 Hz: transpose and detune 128 through routes, colour 0)
// and the voice and distortion filters (35,678 Hz: cutoff 128, resonance 0), whose
// state-variable steps get a pole beyond -1. The ladder's stages stay stable above 11,025 Hz;
// its clipper folds back under loud input at every rate, at cutoff 128 a little sooner below
// 44,100 Hz.
constexpr int32_t kMinNativeRate = 43567;
// The highest rate whose block (128 frames at 44,100 Hz) fits the synth's 280-frame buffers.
constexpr int32_t kMaxNativeRate = 96468;

// Where the synth runs for outputs it cannot run at: below kMinNativeRate at its reference
// rate, so the output is that render band-limited; above kMaxNativeRate at the widest
// common rate below it, which 192,000 Hz doubles exactly.
constexpr int32_t kLowOutputSourceRate = 44100;
constexpr int32_t kHighOutputSourceRate = 96000;

struct RatePlan {
  int32_t synthRate = 0;
  int32_t outputRate = 0;
  bool converted() const { return synthRate != outputRate; }
};

// True when the synth runs at `rate` itself: stable for every in-range patch and with a
// block that fits its buffers.
bool isNativeRate(int32_t rate);

// The rate rule: native rates as they are, any other rate from a native one through the
// rate converter.
RatePlan planRate(int32_t outputRate);

}  // namespace q7
