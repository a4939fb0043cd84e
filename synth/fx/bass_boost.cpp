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

namespace {

// Direct form I on lanes: left and right of boost a in lanes 0 and 1, of boost b (when Pair)
// in lanes 2 and 3, each lane exactly as on its own; unused lanes run on zeros and are
// dropped.
template <bool Pair>
void renderLanes(BassBoost& a, BassBoost* b, StereoSample* first, StereoSample* second,
                 int frames) {
  const auto lanes = [&](float BassBoost::*left, float BassBoost::*right) {
    return LaneVector{a.*left, a.*right, Pair ? b->*left : 0.0f, Pair ? b->*right : 0.0f};
  };
  const LaneVector b0v = lanes(&BassBoost::b0, &BassBoost::b0);
  const LaneVector b1v = lanes(&BassBoost::b1, &BassBoost::b1);
  const LaneVector b2v = lanes(&BassBoost::b2, &BassBoost::b2);
  const LaneVector a1v = lanes(&BassBoost::a1, &BassBoost::a1);
  const LaneVector a2v = lanes(&BassBoost::a2, &BassBoost::a2);
  LaneVector x1 = lanes(&BassBoost::x1Left, &BassBoost::x1Right);
  LaneVector x2 = lanes(&BassBoost::x2Left, &BassBoost::x2Right);
  LaneVector y1 = lanes(&BassBoost::y1Left, &BassBoost::y1Right);
  LaneVector y2 = lanes(&BassBoost::y2Left, &BassBoost::y2Right);
  for (int i = 0; i < frames; ++i) {
    LaneVector in = loadPair(&first[i].left);
    if constexpr (Pair) in = withHighPair(in, &second[i].left);
    const LaneVector x = in + kDenormalGuard;
    const LaneVector y = b0v * x + (b1v * x1 - a1v * y1) + (b2v * x2 - a2v * y2);
    storePair(&first[i].left, y);
    if constexpr (Pair) storeHighPair(&second[i].left, y);
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
  }
  const auto keep = [&](BassBoost& f, int lane) {
    f.x1Left = x1[lane];
    f.x1Right = x1[lane + 1];
    f.x2Left = x2[lane];
    f.x2Right = x2[lane + 1];
    f.y1Left = y1[lane];
    f.y1Right = y1[lane + 1];
    f.y2Left = y2[lane];
    f.y2Right = y2[lane + 1];
  };
  keep(a, 0);
  if constexpr (Pair) keep(*b, 2);
}

}  // namespace

void BassBoost::render(StereoSample* buffer, int frames) {
  if (enabled == 0) return;
  renderLanes<false>(*this, nullptr, buffer, nullptr, frames);
}

void renderBassBoosts(BassBoost* const* boosts, StereoSample* const* blocks, int count,
                      int frames) {
  inPairs(
      count, [&](int k) { return boosts[k]->enabled != 0; },
      [&](int a, int b) { renderLanes<true>(*boosts[a], boosts[b], blocks[a], blocks[b], frames); },
      [&](int a) { boosts[a]->render(blocks[a], frames); });
}

}  // namespace q7
