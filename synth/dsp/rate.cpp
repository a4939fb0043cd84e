// Sample-rate constants.
#include "synth/dsp/rate.h"

#include <cmath>

#include "synth/dsp/math.h"

namespace q7 {

RateConstants rate;

void setRateConstants(int32_t sampleRate) {
  const double sr = sampleRate;
  const double twoPi = 6.283185307179586;
  rate.pitchBase = static_cast<float>(261.6255798339844 * 2147483648.0 / sr);
  rate.rateRatio = static_cast<float>(44100.0 / sr);
  rate.boostSin = static_cast<float>(std::sin(twoPi * 150.0 / sr));
  rate.boostCos = static_cast<float>(std::cos(twoPi * 150.0 / sr));
  rate.blockLength = toInt(static_cast<float>(128.0 * sr / 44100.0 + 0.5));
  rate.blockReciprocal = 1.0f / static_cast<float>(rate.blockLength);
  rate.dcPole = static_cast<float>(1.0 - 126.0 / sr);
}

}  // namespace q7
