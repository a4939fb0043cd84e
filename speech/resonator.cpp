// Two-pole formant resonator coefficients.
#include "speech/resonator.h"

#include <cmath>

namespace q7 {

ResonatorAngles resonatorAnglesFor(int32_t sampleRate) {
  ResonatorAngles angles;
  if (sampleRate <= 0) return angles;
  const double pi = 4.0 * std::atan(1.0);
  angles.twoPiOverRate = static_cast<float>(2.0 * pi / sampleRate);
  angles.minusPiOverRate = angles.twoPiOverRate * -0.5f;
  return angles;
}

void setResonator(ResonatorCoeffs& coeffs, float frequency, float bandwidth, float gain,
                  const ResonatorAngles& angles) {
  const float r = std::exp(angles.minusPiOverRate * bandwidth);
  coeffs.c = -(r * r);
  coeffs.b = 2.0f * r * std::cos(angles.twoPiOverRate * frequency);
  // Scaled so that the response at 0 Hz equals gain.
  coeffs.a = (1.0f - coeffs.b - coeffs.c) * gain;
}

}  // namespace q7
