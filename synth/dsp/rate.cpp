// Sample-rate constants.
#include "synth/dsp/rate.h"

#include "synth/dsp/elementary.h"
#include "synth/dsp/math.h"
#include "synth/dsp/types.h"

namespace q7 {

RateConstants rateConstantsFor(int32_t sampleRate) {
  RateConstants rate;
  const double sr = sampleRate;
  const double twoPi = 6.283185307179586;
  // At 44,100 Hz this comes to about 12.74 million.
  rate.pitchBase = static_cast<float>(261.6255798339844 * 2147483648.0 / sr);
  rate.rateRatio = static_cast<float>(44100.0 / sr);
  rate.boostSin = static_cast<float>(elementary::sin(twoPi * 150.0 / sr));
  rate.boostCos = static_cast<float>(elementary::cos(twoPi * 150.0 / sr));
  rate.blockLength = blockLengthFor(sampleRate);
  rate.blockReciprocal = 1.0f / static_cast<float>(rate.blockLength);
  // At 44,100 Hz the pole is 1 - 126/44100, about 0.99714.
  rate.dcPole = static_cast<float>(1.0 - 126.0 / sr);
  return rate;
}

int32_t blockLengthFor(int32_t sampleRate) {
  // At 48,000 Hz: 128 * 48000 / 44100 is about 139.3, and 139.8 after the half is added.
  return toInt(static_cast<float>(128.0 * sampleRate / 44100.0 + 0.5));
}

bool isSupportedRate(int32_t sampleRate) {
  // The sign test rejects zero and negative rates before they reach any division by the rate.
  return sampleRate > 0 && blockLengthFor(sampleRate) <= kMaxBlockFrames;
}

}  // namespace q7
