// Two-pole formant resonator coefficients.
#include "speech/resonator.h"

#include <cmath>

namespace q7 {

// 44100 Hz until a sample rate is set, so a resonator is never built from a zero angle.
float twoPiOverRate = 1.42475857e-04f;
float minusPiOverRate = -7.12379284e-05f;

void setResonator(ResonatorCoeffs& coeffs, float frequency, float bandwidth, float gain) {
  const float r = std::exp(minusPiOverRate * bandwidth);
  coeffs.c = -(r * r);
  coeffs.b = 2.0f * r * std::cos(twoPiOverRate * frequency);
  // Scaled so that the response at 0 Hz equals gain.
  coeffs.a = (1.0f - coeffs.b - coeffs.c) * gain;
}

}  // namespace q7
