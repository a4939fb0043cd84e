// Two-pole formant resonator used by the speech engine's formant branches and output stage.
#pragma once

#include <cstdint>

namespace q7 {

// Input gain and the two feedback coefficients.
struct ResonatorCoeffs {
  float a = 0.0f;
  float b = 0.0f;
  float c = 0.0f;
};

// Reads its coefficients through a pointer, so moving the coefficient set moves the resonator.
struct Resonator {
  const ResonatorCoeffs* coeffs = nullptr;
  float y1 = 0.0f;
  float y2 = 0.0f;
};

// Angle constants of a sample rate: 2 pi / rate and -pi / rate. 44100 Hz until a rate is
// set, so a resonator is never built from a zero angle.
struct ResonatorAngles {
  float twoPiOverRate = 1.42475857e-04f;
  float minusPiOverRate = -7.12379284e-05f;
};
ResonatorAngles resonatorAnglesFor(int32_t sampleRate);

// Resonance at frequency (Hz) with the given bandwidth (Hz); the response at 0 Hz is gain.
void setResonator(ResonatorCoeffs& coeffs, float frequency, float bandwidth, float gain,
                  const ResonatorAngles& angles);

inline float runResonator(Resonator& resonator, float x) {
  const ResonatorCoeffs& k = *resonator.coeffs;
  const float y = k.a * x + k.b * resonator.y1 + k.c * resonator.y2;
  resonator.y2 = resonator.y1;
  resonator.y1 = y;
  return y;
}

}  // namespace q7
