// The rate rule: the rate the synth runs at for an output rate, and whether the render is
// converted to the output rate on its way out.
#pragma once

#include <cstdint>

namespace q7 {

constexpr int32_t kMinOutputRate = 8000;
constexpr int32_t kMaxOutputRate = 192000;

// The lowest rate at which every in-range patch keeps its recursive filters stable. The
// binding one is the noise oscillator's colour filter at transpose and detune 128 (reachable
// through routes) and colour 0: f = 1.0275 * 44100 / rate must stay below sqrt(5) - 1, where
// the state-variable step's pole reaches -1. The voice and distortion filters at cutoff 128
// and resonance 0 follow at 35,678 Hz, the reverb damping at 22,050 Hz. The ladder's stages
// stay stable down to 11,025 Hz; its clipper folds back under loud input at every rate, at
// cutoff 128 and high resonance at lower levels below 44,100 Hz than at it.
constexpr int32_t kMinNativeRate = 36657;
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
