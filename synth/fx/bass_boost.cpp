// Low-shelf biquad at 150 Hz on a channel's stereo buffer.
#include "synth/fx/bass_boost.h"

#include <cmath>

#include "synth/dsp/lanes.h"
#include "synth/dsp/math.h"
#include "synth/dsp/rate.h"

namespace q7 {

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
  // Direct form I, left and right as lanes 0 and 1 of one pass (the upper lanes run on zeros
  // and are dropped), each exactly as on its own.
  const LaneVector b0v = LaneVector{} + b0, b1v = LaneVector{} + b1, b2v = LaneVector{} + b2;
  const LaneVector a1v = LaneVector{} + a1, a2v = LaneVector{} + a2;
  LaneVector x1 = {x1Left, x1Right}, x2 = {x2Left, x2Right};
  LaneVector y1 = {y1Left, y1Right}, y2 = {y2Left, y2Right};
  for (int i = 0; i < frames; ++i) {
    const LaneVector x = loadPair(&buffer[i].left) + kDenormalGuard;
    const LaneVector y = b0v * x + (b1v * x1 - a1v * y1) + (b2v * x2 - a2v * y2);
    storePair(&buffer[i].left, y);
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
  }
  x1Left = x1[0];
  x1Right = x1[1];
  x2Left = x2[0];
  x2Right = x2[1];
  y1Left = y1[0];
  y1Right = y1[1];
  y2Left = y2[0];
  y2Right = y2[1];
}

}  // namespace q7
