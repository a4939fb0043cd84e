// Two-pole formant resonator coefficients.
#include "speech/resonator.h"

#include "synth/dsp/elementary.h"

namespace q7 {

ResonatorAngles resonatorAnglesFor(int32_t sampleRate) {
  ResonatorAngles angles;
  // A rate of zero or less keeps the default 44100 Hz angles instead of dividing by zero.
  if (sampleRate <= 0) return angles;
  angles.twoPiOverRate = static_cast<float>(2.0 * elementary::kPi / sampleRate);
  angles.minusPiOverRate = angles.twoPiOverRate * -0.5f;
  return angles;
}

void setResonator(ResonatorCoeffs& coeffs, float frequency, float bandwidth, float gain,
                  const ResonatorAngles& angles) {
  // r is the pole radius, e^(-pi * bandwidth / rate): a 100 Hz bandwidth at 44100 Hz gives about
  // 0.9929.
  const float r = static_cast<float>(elementary::exp(angles.minusPiOverRate * bandwidth));
  coeffs.c = -(r * r);
  coeffs.b = 2.0f * r * static_cast<float>(elementary::cos(angles.twoPiOverRate * frequency));
  // Scaled so that the response at 0 Hz equals gain.
  coeffs.a = (1.0f - coeffs.b - coeffs.c) * gain;
}

}  // namespace q7
