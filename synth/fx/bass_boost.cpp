// Low-shelf biquad at 150 Hz on a channel's stereo buffer.
#include "synth/fx/bass_boost.h"

#include <cmath>

#include "synth/dsp/math.h"
#include "synth/dsp/rate.h"

namespace q7 {

namespace {

// Direct-form-I pass over one side of an interleaved buffer; `side` picks the member.
template <float StereoSample::*side>
void filterSide(const BassBoost& c, StereoSample* buffer, int frames, float& x1Out, float& x2Out,
                float& y1Out, float& y2Out) {
  // Locals, so the stores into the buffer cannot alias the history.
  const float b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
  float x1 = x1Out, x2 = x2Out, y1 = y1Out, y2 = y2Out;
  for (int i = 0; i < frames; ++i) {
    const float x = buffer[i].*side + kDenormalGuard;
    const float y = b0 * x + (b1 * x1 - a1 * y1) + (b2 * x2 - a2 * y2);
    buffer[i].*side = y;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
  }
  x1Out = x1;
  x2Out = x2;
  y1Out = y1;
  y2Out = y2;
}

}  // namespace

// The instance clear already zeroed the record.
void BassBoost::init() {}

void BassBoost::set(float amount, const RateConstants& rate) {
  enabled = toInt(amount);
  if (enabled == 0) return;  // keep the old coefficients for when the boost returns

  // A is the square root of the shelf gain: amount 128 would be +12 dB.
  const float A = gainMemo.pow2(amount / 128.0f);
  const float S = rate.boostSin;
  const float C = rate.boostCos;
  const float k = std::sqrt((A * A + 1.0f) - (A - 1.0f) * (A - 1.0f)) * S;
  const float a0 = (A + 1.0f) + (A - 1.0f) * C + k;
  const float n = 1.0f / a0;
  b0 = A * ((A + 1.0f) - (A - 1.0f) * C + k) * n;
  b1 = 2.0f * A * ((A - 1.0f) - (A + 1.0f) * C) * n;
  b2 = A * ((A + 1.0f) - (A - 1.0f) * C - k) * n;
  a1 = -2.0f * ((A - 1.0f) + (A + 1.0f) * C) * n;
  a2 = ((A + 1.0f) + (A - 1.0f) * C - k) * n;
}

void BassBoost::render(StereoSample* buffer, int frames) {
  if (enabled == 0) return;
  filterSide<&StereoSample::left>(*this, buffer, frames, x1Left, x2Left, y1Left, y2Left);
  filterSide<&StereoSample::right>(*this, buffer, frames, x1Right, x2Right, y1Right, y2Right);
}

}  // namespace q7
