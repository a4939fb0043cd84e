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

// One step of the recursion, for a float or for resonators side by side in lanes (by
// reference, so no vector crosses a function boundary).
template <typename T>
[[gnu::always_inline]] inline void resonatorStep(const T& a, const T& b, const T& c, const T& x,
                                                 T& y1, T& y2, T& y) {
  y = a * x + b * y1 + c * y2;
  y2 = y1;
  y1 = y;
}

inline float runResonator(Resonator& resonator, float x) {
  const ResonatorCoeffs& k = *resonator.coeffs;
  float y;
  resonatorStep(k.a, k.b, k.c, x, resonator.y1, resonator.y2, y);
  return y;
}

}  // namespace q7
