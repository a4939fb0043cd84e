// Voice oscillator: band-limited triangle/saw and pulse, sine, coloured noise, FM, aux inputs.
#include "synth/dsp/oscillator.h"

#include <xmmintrin.h>

#include <cmath>
#include <cstring>

#include "synth/dsp/math.h"
#include "synth/modes.h"
#include "synth/dsp/rate.h"

namespace q7 {

namespace {

constexpr uint32_t kSeeds[3] = {0xDEADBEEFu, 0xBAADF00Du, 0xD3ADC0DEu};

constexpr float kSemitone = 0.083333336f;  // 1/12
constexpr float kDetuneScale = 1.0f / 128.0f;
constexpr float kHalfCycle = 2147483648.0f;  // 2^31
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

// Four frames at a time: the phase of frame i is phase + i * inc, so the frames are
// independent, and every value is computed with exactly the operations of a single frame.
typedef Float4 Frames;
typedef uint32_t FramePhases __attribute__((vector_size(16)));
typedef int32_t FrameMask __attribute__((vector_size(16)));
constexpr int kFrames = 4;

inline float unitOf(uint32_t p) { return phaseToUnit(p); }
inline Frames unitOf(FramePhases p) {
  return __builtin_convertvector(reinterpret_cast<FrameMask>(p >> 9), Frames) *
         (1.0f / 8388608.0f);
}

inline FramePhases phasesFrom(uint32_t phase, uint32_t inc) {
  return FramePhases{phase, phase + inc, phase + 2 * inc, phase + 3 * inc};
}

inline Frames pick(FrameMask m, Frames a, Frames b) {  // a where m is set, else b
  return reinterpret_cast<Frames>((reinterpret_cast<FrameMask>(a) & m) |
                                  (reinterpret_cast<FrameMask>(b) & ~m));
}

// Every lane of a comparison mask is all ones or all zeros, so its sign bits tell.
inline bool anySet(FrameMask m) { return _mm_movemask_ps(reinterpret_cast<__m128>(m)) != 0; }

template <bool Ring>
inline void combineAdd(Frames& w, Frames y) {
  if constexpr (Ring) {
    w *= y;
  } else {
    w += y;
  }
}

// The band-limited triangle/saw's value in each kind of frame (see classify), written once
// for single frames and for vectors of frames.
struct TriSawShape {
  float g, a, b, d, invD, aSpan, bSpan;

  template <typename F>
  F falling(F x) const { return g + a * (2.0f * x - d); }
  template <typename F>
  F rising(F x) const { return g + b * (2.0f * x - d); }
  template <typename F>
  F wrapFalling(F x) const { return g - (g + aSpan * (2.0f * x + 1.0f - d)) * invD; }
  template <typename F>
  F wrapIntoRising(F x) const {
    const F r = 1.0f + x - d;
    return g - (g + a * (r * r) - b * (x * x)) * invD;
  }
  template <typename F>
  F intoFalling(F x) const {
    const F r = x - d;
    return g + (a * (x * x) - b * (r * r)) * invD;
  }
  template <typename F>
  F wrapRising(F x) const { return g - (g + bSpan * (2.0f * x + 1.0f - d)) * invD; }

  float at(uint32_t phase, uint32_t inc, uint32_t threshold, float c) const {
    const float x = unitOf(phase) - c;
    switch (classify(phase, inc, threshold)) {
      case 0:
      case kPrevBelow | kWrapped:
        return falling(x);
      case kNowBelow:
      case kPrevBelow | kNowBelow:
        return rising(x);
      case kWrapped:
        return wrapFalling(x);
      case kWrapped | kNowBelow:
        return wrapIntoRising(x);
      case kPrevBelow:
        return intoFalling(x);
      default:  // kPrevBelow | kWrapped | kNowBelow
        return wrapRising(x);
    }
  }

  Frames at(FramePhases phase, uint32_t inc, uint32_t threshold, float c) const {
    const Frames x = unitOf(phase) - c;
    const FrameMask prevBelow = reinterpret_cast<FrameMask>(phase - inc < threshold);
    const FrameMask wrapped = reinterpret_cast<FrameMask>(phase < inc);
    const FrameMask nowBelow = reinterpret_cast<FrameMask>(phase < threshold);
    // Most frames lie inside one segment; the edge cases are worked out only when present.
    Frames y = pick(nowBelow, rising(x), falling(x));
    const FrameMask edge = wrapped | (prevBelow & ~nowBelow & ~wrapped);
    if (!anySet(edge)) return y;
    y = pick(wrapped & ~prevBelow & ~nowBelow, wrapFalling(x), y);
    y = pick(wrapped & nowBelow & ~prevBelow, wrapIntoRising(x), y);
    y = pick(prevBelow & ~wrapped & ~nowBelow, intoFalling(x), y);
    y = pick(prevBelow & wrapped & nowBelow, wrapRising(x), y);
    y = pick(prevBelow & wrapped & ~nowBelow, falling(x), y);
    return y;
  }
};

// The band-limited pulse in the same terms.
struct PulseShape {
  float g, c, gd, wholeHigh, wholeLow;

  template <typename F>
  F intoHigh(F t) const { return 2.0f * t * gd - g; }
  template <typename F>
  F intoLow(F t) const { return 2.0f * (c - t) * gd + g; }

  float at(uint32_t phase, uint32_t inc, uint32_t threshold) const {
    switch (classify(phase, inc, threshold)) {
      case 0:
      case kPrevBelow | kWrapped:
        return -g;
      case kNowBelow:
      case kPrevBelow | kNowBelow:
        return g;
      case kWrapped:
        return wholeHigh;
      case kWrapped | kNowBelow:
        return intoHigh(unitOf(phase));
      case kPrevBelow:
        return intoLow(unitOf(phase));
      default:  // kPrevBelow | kWrapped | kNowBelow
        return wholeLow;
    }
  }

  Frames at(FramePhases phase, uint32_t inc, uint32_t threshold) const {
    const FrameMask prevBelow = reinterpret_cast<FrameMask>(phase - inc < threshold);
    const FrameMask wrapped = reinterpret_cast<FrameMask>(phase < inc);
    const FrameMask nowBelow = reinterpret_cast<FrameMask>(phase < threshold);
    Frames y = pick(nowBelow, Frames{} + g, Frames{} - g);
    const FrameMask edge = wrapped | (prevBelow & ~nowBelow & ~wrapped);
    if (!anySet(edge)) return y;
    const Frames t = unitOf(phase);
    y = pick(wrapped & ~prevBelow & ~nowBelow, Frames{} + wholeHigh, y);
    y = pick(wrapped & nowBelow & ~prevBelow, intoHigh(t), y);
    y = pick(prevBelow & ~wrapped & ~nowBelow, intoLow(t), y);
    y = pick(prevBelow & wrapped & nowBelow, Frames{} + wholeLow, y);
    y = pick(prevBelow & wrapped & ~nowBelow, Frames{} - g, y);
    return y;
  }
};

// The sine, folded from the phase, written once for single frames and vectors.
inline uint32_t foldedSinePhase(uint32_t phase) {
  uint32_t u = phase + kQuarterCycle;
  if (u >= kHalfPhase) u ^= 0xFFFFFFFFu;
  return u;
}
inline FramePhases foldedSinePhase(FramePhases phase) {
  const FramePhases u = phase + kQuarterCycle;
  return u ^ reinterpret_cast<FramePhases>(u >= kHalfPhase);
}
inline float sineOfFolded(uint32_t u) {
  const float unit = 1.0f + static_cast<float>(u >> 8) * kSineFoldScale;
  return sinePolynomial(kPi * unit - kThreeHalfPi);
}
inline Frames sineOfFolded(FramePhases u) {
  const Frames unit =
      1.0f + __builtin_convertvector(reinterpret_cast<FrameMask>(u >> 8), Frames) *
                 kSineFoldScale;
  return sinePolynomialOf(kPi * unit - kThreeHalfPi);
}

// Runs `frame(phase)` for every frame, four at a time and then one at a time, combining each
// value into w; returns the phase after the last frame.
template <bool Ring, typename Frame>
uint32_t runFrames(float* w, int n, uint32_t phase, uint32_t inc, Frame frame) {
  int i = 0;
  if (n >= kFrames) {
    FramePhases p = phasesFrom(phase, inc);
    const uint32_t step = kFrames * inc;
    for (; i + kFrames <= n; i += kFrames) {
      Frames out;
      std::memcpy(&out, w + i, sizeof out);
      combineAdd<Ring>(out, frame(p));
      std::memcpy(w + i, &out, sizeof out);
      p += step;
    }
    phase = p[0];
  }
  for (; i < n; ++i) {
    combineAdd<Ring>(w[i], frame(phase));
    phase += inc;
  }
  return phase;
}

template <bool Ring>
uint32_t renderTriSaw(float* w, int n, uint32_t phase, uint32_t inc, uint32_t threshold, float g) {
  const float d = phaseToUnit(inc < kMinMeanStep ? kMinMeanStep : inc);
  const float c = phaseToUnit(threshold);
  const float a = -g / (1.0f - c);
  // With the colour below one phase step the rising segment is empty; keep B finite.
  const float b = g / (c < kMinFraction ? kMinFraction : c);
  const TriSawShape shape{g, a, b, d, 1.0f / d, a * (1.0f - d), b * (1.0f - d)};
  return runFrames<Ring>(w, n, phase, inc,
                         [&](auto p) { return shape.at(p, inc, threshold, c); });
}

template <bool Ring>
uint32_t renderPulse(float* w, int n, uint32_t phase, uint32_t inc, uint32_t threshold, float g) {
  const float d = phaseToUnit(inc < kMinMeanStep ? kMinMeanStep : inc);
  const float c = phaseToUnit(threshold);
  const float gd = g / d;
  const PulseShape shape{g, c, gd, 2.0f * c * gd - g, (2.0f * c - 2.0f) * gd + g};
  return runFrames<Ring>(w, n, phase, inc, [&](auto p) { return shape.at(p, inc, threshold); });
}

template <bool Ring>
uint32_t renderSine(float* w, int n, uint32_t phase, uint32_t inc, float g) {
  return runFrames<Ring>(w, n, phase, inc,
                         [&](auto p) { return g * sineOfFolded(foldedSinePhase(p)); });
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
    case kOscTriSaw:
      o.phase = renderTriSaw<Ring>(w, n, o.phase, inc, o.colourThreshold, o.gain);
      break;
    case kOscPulse:
      o.phase = renderPulse<Ring>(w, n, o.phase, inc, o.colourThreshold, o.gain);
      break;
    case kOscSine:
      o.phase = renderSine<Ring>(w, n, o.phase, inc, o.gain);
      break;
    case kOscNoise:
      renderNoise<Ring>(w, n, o);
      break;
    case kOscFm:
      o.phase = renderFm<Ring>(w, n, o.phase, inc, o.gain);
      break;
    case kOscAuxA:
      renderAux<Ring>(w, n, auxA, o.gain);
      break;
    case kOscAuxB:
      renderAux<Ring>(w, n, auxB, o.gain);
      break;
    default:  // kOscOff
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
  noiseCutoff = cutoffMemo.tenOctaves((pitchOffset + 64.0f) * kParamScale) * rate.rateRatio;
  increment = toInt(pitchMemo.pow2(((note + pitchOffset) - 60.0f) * kSemitone) * rate.pitchBase);
}

void Oscillator::render(float* w, int n, const StereoSample* auxA, const StereoSample* auxB) {
  if (ringMod & 1) {
    renderMode<true>(*this, w, n, auxA, auxB);
  } else {
    renderMode<false>(*this, w, n, auxA, auxB);
  }
}

}  // namespace q7
