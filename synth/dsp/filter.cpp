// Twice-oversampled state-variable and ladder filters.
#include "synth/dsp/filter.h"

#include "synth/dsp/math.h"
#include "synth/dsp/rate.h"
#include "synth/dsp/types.h"

namespace q7 {

namespace {

enum Mode : int32_t {
  kPass = 0,
  kLowPass,
  kBandPass,
  kHighPass,
  kNotch,
  kPeak,
  kLadderLowPass,
  kLadderHighPass
};

constexpr float kParamScale = 1.0f / 128.0f;
constexpr float kHalf = 0.5f;
constexpr float kLadderGainShape = 0.8f;
constexpr float kResonanceRange = 4.0f;
constexpr float kFeedbackCurve = 5.6f;
constexpr float kClipCubic = 0.16666667f;  // 1/6
constexpr float kGuard = kDenormalGuard;

// Modes outside 0..7 pass the signal through; set leaves the coefficients alone for them.
inline bool isKnownMode(int32_t mode) {
  return mode >= kPass && mode <= kLadderHighPass;
}

template <int32_t M>
void renderSvf(Filter& f, const float* in, float* out, int n) {
  const int s = f.stride;
  const float fc = f.cutoff;
  const float q = f.damping;
  float low = f.low;
  float band = f.band;
  for (int i = 0; i < n; ++i) {
    const float x = in[i * s];
    const float xe = x + kGuard;
    low = low + fc * band - kGuard;
    float high = xe - q * band - low;
    band = band + fc * high;
    low = low + fc * band;
    high = xe - q * band - low;
    band = band + fc * high;
    float y;
    if constexpr (M == kLowPass) {
      y = low;
    } else if constexpr (M == kBandPass) {
      y = band;
    } else if constexpr (M == kHighPass) {
      y = high;
    } else if constexpr (M == kNotch) {
      y = high + low;
    } else {
      y = high + band + low;
    }
    out[i * s] = y;
  }
  f.low = low;
  f.band = band;
}

template <bool HighPass>
void renderLadder(Filter& f, const float* in, float* out, int n) {
  const int stride = f.stride;
  const float p = f.ladderPole;
  const float k = f.ladderGain;
  const float r = f.ladderFeedback;
  float s0 = f.ladderState[0];
  float s1 = f.ladderState[1];
  float s2 = f.ladderState[2];
  float s3 = f.ladderState[3];
  float s4 = f.ladderState[4];
  for (int i = 0; i < n; ++i) {
    const float x = in[i * stride];
    for (int pass = 0; pass < 2; ++pass) {
      const float u = x + kGuard - r * s4;
      const float y1 = p * s1 + k * (u + s0);
      const float y2 = p * s2 + k * (s1 + y1);
      const float y3 = p * s3 + k * (s2 + y2);
      float y4 = p * s4 + k * (s3 + y3);
      y4 = y4 - y4 * y4 * y4 * kClipCubic - kGuard;
      s0 = x;
      s1 = y1;
      s2 = y2;
      s3 = y3;
      s4 = y4;
    }
    out[i * stride] = HighPass ? x - s4 : s4;
  }
  f.ladderState[0] = s0;
  f.ladderState[1] = s1;
  f.ladderState[2] = s2;
  f.ladderState[3] = s3;
  f.ladderState[4] = s4;
}

void copy(const float* in, float* out, int n, int stride) {
  if (in == out) return;
  for (int i = 0; i < n; ++i) out[i * stride] = in[i * stride];
}

}  // namespace

void Filter::init() {
  low = 0.0f;
  band = 0.0f;
  for (float& s : ladderState) s = 0.0f;
  stride = 1;
}

void Filter::set(const float* p) {
  mode = toInt(p[0]);
  if (!isKnownMode(mode)) return;
  const float fc = tenOctaves(p[1] * kParamScale) * rate.rateRatio;
  if (mode < kLadderLowPass) {
    cutoff = fc;
    damping = 1.0f - p[2] * kParamScale;
    return;
  }
  const float w = fc * kHalf * kHalf;
  const float v = 1.0f - w;
  ladderGain = w + v * w * kLadderGainShape;
  ladderPole = -(2.0f * ladderGain - 1.0f);
  ladderFeedback =
      kResonanceRange * (p[2] * kParamScale) * (1.0f + kHalf * v * (kFeedbackCurve * (v * v) + w));
}

void Filter::render(const float* in, float* out, int n) {
  switch (isKnownMode(mode) ? mode : kPass) {
    case kLowPass:
      renderSvf<kLowPass>(*this, in, out, n);
      break;
    case kBandPass:
      renderSvf<kBandPass>(*this, in, out, n);
      break;
    case kHighPass:
      renderSvf<kHighPass>(*this, in, out, n);
      break;
    case kNotch:
      renderSvf<kNotch>(*this, in, out, n);
      break;
    case kPeak:
      renderSvf<kPeak>(*this, in, out, n);
      break;
    case kLadderLowPass:
      renderLadder<false>(*this, in, out, n);
      break;
    case kLadderHighPass:
      renderLadder<true>(*this, in, out, n);
      break;
    default:
      copy(in, out, n, stride);
      break;
  }
}

}  // namespace q7
