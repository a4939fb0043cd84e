// The values of the selector bytes, named once: the signal code switches on these names and
// the parameter table lists its choices by them.
#pragma once

#include <cstdint>

namespace q7 {

enum OscMode : int32_t {
  kOscOff = 0,
  kOscTriSaw,  // "saw" and "triangle" in song files
  kOscPulse,
  kOscSine,
  kOscNoise,
  kOscFm,
  kOscAuxA,
  kOscAuxB,
};

enum FilterMode : int32_t {
  kFilterPass = 0,
  kFilterLowPass,
  kFilterBandPass,
  kFilterHighPass,
  kFilterNotch,
  kFilterPeak,
  kFilterLadderLowPass,
  kFilterLadderHighPass,
};

// How a voice's two filters are combined; every value but these two runs them in series.
enum FilterRouting : int32_t {
  kRoutingFilter1Only = 0,
  kRoutingSerial,
  kRoutingParallel,
};

enum DistortionMode : int32_t {
  kDistortionOff = 0,
  kOverdrive,
  kClip,
  kBitCrush,
  kDecimate,
  // Modes 5..11 are the filter modes 1..7 run on the signal.
  kDistortionFirstFilter,
  kDistortionLastFilter = kDistortionFirstFilter + kFilterLadderHighPass - 1,
};

// The distortion mode that runs filter mode `m` (1..7).
constexpr int32_t distortionFilterMode(FilterMode m) {
  return int32_t{kDistortionFirstFilter} + int32_t{m} - 1;
}

enum LfoShape : int32_t { kLfoSaw = 0, kLfoTriangle, kLfoSquare, kLfoSine, kLfoSampleHold };

enum LfoPolarity : int32_t { kLfoPositive = 0, kLfoNegative, kLfoCentred };

}  // namespace q7
