// Voice oscillator: band-limited triangle/saw and pulse, sine, coloured noise, FM, aux inputs.
#include "synth/dsp/oscillator.h"

#include <cmath>

#include "synth/dsp/math.h"
#include "synth/dsp/rate.h"

namespace q7 {

namespace {

enum Mode : int32_t { kOff = 0, kTriSaw, kPulse, kSine, kNoise, kFm, kAuxA, kAuxB };

constexpr uint32_t kSeeds[3] = {0xDEADBEEFu, 0xBAADF00Du, 0xD3ADC0DEu};

constexpr float kSemitone = 0.083333336f;  // 1/12
constexpr float kDetuneScale = 1.0f / 128.0f;
constexpr float kParamScale = 1.0f / 128.0f;
constexpr float kHalfCycle = 2147483648.0f;  // 2^31
constexpr float kPi = 3.1415927f;
constexpr float kThreeHalfPi = 4.712389f;
constexpr float kTwoPi = 6.2831855f;
constexpr float kAuxLevel = 0.6f;
constexpr uint32_t kQuarterCycle = 0x40000000u;
constexpr uint32_t kHalfPhase = 0x80000000u;
constexpr float kNoiseScale = 1.0f / 4194304.0f;     // 2^-22
constexpr float kSineFoldScale = 1.0f / 8388608.0f;  // 2^-23

// The mean over one sample period divides by the period; below 512 the phase step
// truncates to 0, so the divisor is held at the smallest step phaseToUnit resolves.
constexpr uint32_t kMinMeanStep = 512u;
constexpr float kMinFraction = 1.0f / 8388608.0f;  // 2^-23

// Frame classification of the integrated modes: previous phase below the colour,
// cycle completed by the step into this frame, current phase below the colour.
constexpr int kPrevBelow = 4;
constexpr int kWrapped = 2;
constexpr int kNowBelow = 1;

inline int classify(uint32_t phase, uint32_t increment, uint32_t threshold) {
  const uint32_t prev = phase - increment;
  return (prev < threshold ? kPrevBelow : 0) | (phase < increment ? kWrapped : 0) |
         (phase < threshold ? kNowBelow : 0);
}

template <bool Ring>
inline void combineAdd(float& w, float y) {
  if constexpr (Ring) {
    w *= y;
  } else {
    w += y;
  }
}

template <bool Ring>
inline void combineReplace(float& w, float y) {
  if constexpr (Ring) {
    w *= y;
  } else {
    w = y;
  }
}

template <bool Ring>
uint32_t renderTriSaw(float* w, int n, uint32_t phase, uint32_t inc, uint32_t threshold, float g) {
  const float d = phaseToUnit(inc < kMinMeanStep ? kMinMeanStep : inc);
  const float c = phaseToUnit(threshold);
  const float a = -g / (1.0f - c);
  // With the colour below one phase step the rising segment is empty; keep B finite.
  const float b = g / (c < kMinFraction ? kMinFraction : c);
  const float invD = 1.0f / d;
  const float aSpan = a * (1.0f - d);
  const float bSpan = b * (1.0f - d);
  for (int i = 0; i < n; ++i) {
    const float x = phaseToUnit(phase) - c;
    float y;
    switch (classify(phase, inc, threshold)) {
      case 0:
      case kPrevBelow | kWrapped:
        y = g + a * (2.0f * x - d);
        break;
      case kNowBelow:
      case kPrevBelow | kNowBelow:
        y = g + b * (2.0f * x - d);
        break;
      case kWrapped:
        y = g - (g + aSpan * (2.0f * x + 1.0f - d)) * invD;
        break;
      case kWrapped | kNowBelow: {
        const float r = 1.0f + x - d;
        y = g - (g + a * (r * r) - b * (x * x)) * invD;
        break;
      }
      case kPrevBelow: {
        const float r = x - d;
        y = g + (a * (x * x) - b * (r * r)) * invD;
        break;
      }
      default:  // kPrevBelow | kWrapped | kNowBelow
        y = g - (g + bSpan * (2.0f * x + 1.0f - d)) * invD;
        break;
    }
    combineAdd<Ring>(w[i], y);
    phase += inc;
  }
  return phase;
}

template <bool Ring>
uint32_t renderPulse(float* w, int n, uint32_t phase, uint32_t inc, uint32_t threshold, float g) {
  const float d = phaseToUnit(inc < kMinMeanStep ? kMinMeanStep : inc);
  const float c = phaseToUnit(threshold);
  const float gd = g / d;
  const float wholeHigh = 2.0f * c * gd - g;
  const float wholeLow = (2.0f * c - 2.0f) * gd + g;
  for (int i = 0; i < n; ++i) {
    const float t = phaseToUnit(phase);
    float y;
    switch (classify(phase, inc, threshold)) {
      case 0:
      case kPrevBelow | kWrapped:
        y = -g;
        break;
      case kNowBelow:
      case kPrevBelow | kNowBelow:
        y = g;
        break;
      case kWrapped:
        y = wholeHigh;
        break;
      case kWrapped | kNowBelow:
        y = 2.0f * t * gd - g;
        break;
      case kPrevBelow:
        y = 2.0f * (c - t) * gd + g;
        break;
      default:  // kPrevBelow | kWrapped | kNowBelow
        y = wholeLow;
        break;
    }
    combineAdd<Ring>(w[i], y);
    phase += inc;
  }
  return phase;
}

template <bool Ring>
uint32_t renderSine(float* w, int n, uint32_t phase, uint32_t inc, float g) {
  for (int i = 0; i < n; ++i) {
    uint32_t u = phase + kQuarterCycle;
    if (u >= kHalfPhase) u ^= 0xFFFFFFFFu;
    const float unit = 1.0f + static_cast<float>(u >> 8) * kSineFoldScale;
    combineAdd<Ring>(w[i], g * sinePolynomial(kPi * unit - kThreeHalfPi));
    phase += inc;
  }
  return phase;
}

template <bool Ring>
void renderNoise(float* w, int n, Oscillator& o) {
  uint32_t seed = o.seed;
  float low = o.noiseLow;
  float band = o.noiseBand;
  const float f = o.noiseCutoff;
  const float q = o.noiseDamping;
  const float g = o.gain;
  for (int i = 0; i < n; ++i) {
    seed = randomStep(seed);
    const float noise = static_cast<float>(seed >> 9) * kNoiseScale - 1.0f;
    low += f * band;
    const float high = noise - q * band - low;
    // The mix takes the band-pass from before its update: at q = 1 the filter terms
    // then cancel and colour 0 is plain white noise.
    const float y = ((high + low) * q + band) * g;
    band += f * high;
    combineAdd<Ring>(w[i], y);
  }
  o.seed = seed;
  o.noiseLow = low;
  o.noiseBand = band;
}

template <bool Ring>
uint32_t renderFm(float* w, int n, uint32_t phase, uint32_t inc, float g) {
  for (int i = 0; i < n; ++i) {
    const float t = phaseToUnit(phase);
    combineReplace<Ring>(w[i], g * sine((2.0f * w[i] + 1.0f + t) * kTwoPi));
    phase += inc;
  }
  return phase;
}

template <bool Ring>
void renderAux(float* w, int n, const StereoSample* bus, float g) {
  if (bus == nullptr) {
    for (int i = 0; i < n; ++i) combineReplace<Ring>(w[i], 0.0f);
    return;
  }
  for (int i = 0; i < n; ++i) {
    combineReplace<Ring>(w[i], (bus[i].left + bus[i].right) * g * kAuxLevel);
  }
}

template <bool Ring>
void renderMode(Oscillator& o, float* w, int n, const StereoSample* auxA,
                const StereoSample* auxB) {
  const uint32_t inc = static_cast<uint32_t>(o.increment);
  switch (o.mode & 7) {
    case kTriSaw:
      o.phase = renderTriSaw<Ring>(w, n, o.phase, inc, o.colourThreshold, o.gain);
      break;
    case kPulse:
      o.phase = renderPulse<Ring>(w, n, o.phase, inc, o.colourThreshold, o.gain);
      break;
    case kSine:
      o.phase = renderSine<Ring>(w, n, o.phase, inc, o.gain);
      break;
    case kNoise:
      renderNoise<Ring>(w, n, o);
      break;
    case kFm:
      o.phase = renderFm<Ring>(w, n, o.phase, inc, o.gain);
      break;
    case kAuxA:
      renderAux<Ring>(w, n, auxA, o.gain);
      break;
    case kAuxB:
      renderAux<Ring>(w, n, auxB, o.gain);
      break;
    default:  // kOff
      break;
  }
}

}  // namespace

void Oscillator::init(int32_t oscillatorIndex) {
  index = oscillatorIndex;
  phase = 0;
  noiseLow = 0.0f;
  noiseBand = 0.0f;
  seed = kSeeds[static_cast<uint32_t>(oscillatorIndex) < 3u ? oscillatorIndex : 0];
}

void Oscillator::set(const float* p, const RateConstants& rate) {
  mode = toInt(p[0]);
  ringMod = toInt(p[1]);
  pitchOffset = (p[2] - 64.0f) + (p[3] - 64.0f) * kDetuneScale;
  updatePitch(rate);
  gain = p[5] * kParamScale;
  const float c = p[4] * kParamScale;
  colourThreshold = 2u * toUint(c * kHalfCycle);
  noiseDamping = 1.0f - std::sqrt(c);
}

void Oscillator::updatePitch(const RateConstants& rate) {
  noiseCutoff = tenOctaves((pitchOffset + 64.0f) * kParamScale) * rate.rateRatio;
  increment = toInt(pow2(((note + pitchOffset) - 60.0f) * kSemitone) * rate.pitchBase);
}

void Oscillator::render(float* w, int n, const StereoSample* auxA, const StereoSample* auxB) {
  if (ringMod & 1) {
    renderMode<true>(*this, w, n, auxA, auxB);
  } else {
    renderMode<false>(*this, w, n, auxA, auxB);
  }
}

}  // namespace q7
