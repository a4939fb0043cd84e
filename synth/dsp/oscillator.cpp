// Voice oscillator: band-limited triangle/saw and pulse, sine, coloured noise, FM, aux inputs.
#include "synth/dsp/oscillator.h"

#include <xmmintrin.h>

#include <cmath>
#include <cstring>
#include <type_traits>

#include "synth/dsp/lanes.h"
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

template <bool Ring, typename F>
[[gnu::always_inline]] inline void combineReplace(F& w, const F& y) {
  if constexpr (Ring) {
    w *= y;
  } else {
    w = y;
  }
}

// W frames at a time: the phase of frame i is phase + i * inc, so the frames are independent,
// and every value is computed with exactly the operations of a single frame. Four frames is
// the baseline; eight run where the processor has AVX2 and sixteen where it has AVX-512
// (NarrowFrames, WideFrames, WidestFrames).

// The comparison mask that goes with a vector of phases.
template <typename P>
struct MaskFor;
template <>
struct MaskFor<NarrowFrames::P> {
  typedef NarrowFrames::M type;
};
template <>
struct MaskFor<WideFrames::P> {
  typedef WideFrames::M type;
};
template <>
struct MaskFor<WidestFrames::P> {
  typedef WidestFrames::M type;
};

inline float unitOf(uint32_t p) { return phaseToUnit(p); }
inline void unitOf(uint32_t p, float& out) { out = phaseToUnit(p); }
template <typename P, typename V>
[[gnu::always_inline]] inline void unitOf(const P& p, V& out) {
  typedef typename MaskFor<P>::type M;
  out = __builtin_convertvector(reinterpret_cast<M>(p >> 9), V) * (1.0f / 8388608.0f);
}

template <class F>
[[gnu::always_inline]] inline void phasesFrom(uint32_t phase, uint32_t inc, typename F::P& out) {
  for (int i = 0; i < F::kWidth; ++i) out[i] = phase + static_cast<uint32_t>(i) * inc;
}

// a < b lane by lane for phases, as a mask. Sixteen lanes take the sign of the borrow out of
// a - b instead: these templates are not compiled for AVX-512 themselves, and there GCC 12
// takes a sixteen-lane integer comparison apart lane by lane.
template <typename P>
[[gnu::always_inline]] inline void below(const P& a, const P& b, typename MaskFor<P>::type& out) {
  typedef typename MaskFor<P>::type M;
  if constexpr (sizeof(P) == sizeof(WidestFrames::P)) {
    out = reinterpret_cast<M>((~a & b) | (~(a ^ b) & (a - b))) >> 31;
  } else {
    out = reinterpret_cast<M>(a < b);
  }
}

// The three facts about a frame the band-limited shapes choose by: the previous phase lay
// below the threshold, the phase wrapped since, the phase lies below the threshold.
template <typename P, typename M>
[[gnu::always_inline]] inline void segmentsOf(const P& phase, uint32_t inc, uint32_t threshold,
                                              M& prevBelow, M& wrapped, M& nowBelow) {
  below(phase - inc, P{} + threshold, prevBelow);
  below(phase, P{} + inc, wrapped);
  below(phase, P{} + threshold, nowBelow);
}

// Every lane of a comparison mask is all ones or all zeros, so its sign bits tell.
[[gnu::always_inline]] inline bool anySet(const NarrowFrames::M& m) {
  return _mm_movemask_ps(reinterpret_cast<__m128>(m)) != 0;
}
[[gnu::always_inline]] inline bool anySet(const WideFrames::M& m) {
  const NarrowFrames::M either =
      __builtin_shufflevector(m, m, 0, 1, 2, 3) | __builtin_shufflevector(m, m, 4, 5, 6, 7);
  return anySet(either);
}
[[gnu::always_inline]] inline bool anySet(const WidestFrames::M& m) {
  const WideFrames::M either = __builtin_shufflevector(m, m, 0, 1, 2, 3, 4, 5, 6, 7) |
                               __builtin_shufflevector(m, m, 8, 9, 10, 11, 12, 13, 14, 15);
  return anySet(either);
}

template <bool Ring, typename F>
[[gnu::always_inline]] inline void combineAdd(F& w, const F& y) {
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
  void falling(const F& x, F& y) const { y = g + a * (2.0f * x - d); }
  template <typename F>
  void rising(const F& x, F& y) const { y = g + b * (2.0f * x - d); }
  template <typename F>
  void wrapFalling(const F& x, F& y) const { y = g - (g + aSpan * (2.0f * x + 1.0f - d)) * invD; }
  template <typename F>
  void wrapIntoRising(const F& x, F& y) const {
    const F r = 1.0f + x - d;
    y = g - (g + a * (r * r) - b * (x * x)) * invD;
  }
  template <typename F>
  void intoFalling(const F& x, F& y) const {
    const F r = x - d;
    y = g + (a * (x * x) - b * (r * r)) * invD;
  }
  template <typename F>
  void wrapRising(const F& x, F& y) const { y = g - (g + bSpan * (2.0f * x + 1.0f - d)) * invD; }

  void at(uint32_t phase, uint32_t inc, uint32_t threshold, float c, float& y) const {
    const float x = unitOf(phase) - c;
    switch (classify(phase, inc, threshold)) {
      case 0:
      case kPrevBelow | kWrapped:
        return falling(x, y);
      case kNowBelow:
      case kPrevBelow | kNowBelow:
        return rising(x, y);
      case kWrapped:
        return wrapFalling(x, y);
      case kWrapped | kNowBelow:
        return wrapIntoRising(x, y);
      case kPrevBelow:
        return intoFalling(x, y);
      default:  // kPrevBelow | kWrapped | kNowBelow
        return wrapRising(x, y);
    }
  }

  template <typename P, typename V>
  [[gnu::always_inline]] void at(const P& phase, uint32_t inc, uint32_t threshold, float c,
                                 V& y) const {
    typedef typename MaskFor<P>::type M;
    V x;
    unitOf(phase, x);
    x -= c;
    M prevBelow, wrapped, nowBelow;
    segmentsOf(phase, inc, threshold, prevBelow, wrapped, nowBelow);
    // Most frames lie inside one segment; the edge cases are worked out only when present.
    V up, down;
    rising(x, up);
    falling(x, down);
    pick(nowBelow, up, down, y);
    const M edge = wrapped | (prevBelow & ~nowBelow & ~wrapped);
    if (!anySet(edge)) return;
    V t;
    wrapFalling(x, t);
    pick(wrapped & ~prevBelow & ~nowBelow, t, y, y);
    wrapIntoRising(x, t);
    pick(wrapped & nowBelow & ~prevBelow, t, y, y);
    intoFalling(x, t);
    pick(prevBelow & ~wrapped & ~nowBelow, t, y, y);
    wrapRising(x, t);
    pick(prevBelow & wrapped & nowBelow, t, y, y);
    pick(prevBelow & wrapped & ~nowBelow, down, y, y);
  }
};

// The band-limited pulse in the same terms.
struct PulseShape {
  float g, c, gd, wholeHigh, wholeLow;

  template <typename F>
  void intoHigh(const F& t, F& y) const { y = 2.0f * t * gd - g; }
  template <typename F>
  void intoLow(const F& t, F& y) const { y = 2.0f * (c - t) * gd + g; }

  void at(uint32_t phase, uint32_t inc, uint32_t threshold, float& y) const {
    switch (classify(phase, inc, threshold)) {
      case 0:
      case kPrevBelow | kWrapped:
        y = -g;
        return;
      case kNowBelow:
      case kPrevBelow | kNowBelow:
        y = g;
        return;
      case kWrapped:
        y = wholeHigh;
        return;
      case kWrapped | kNowBelow:
        return intoHigh(unitOf(phase), y);
      case kPrevBelow:
        return intoLow(unitOf(phase), y);
      default:  // kPrevBelow | kWrapped | kNowBelow
        y = wholeLow;
        return;
    }
  }

  template <typename P, typename V>
  [[gnu::always_inline]] void at(const P& phase, uint32_t inc, uint32_t threshold, V& y) const {
    typedef typename MaskFor<P>::type M;
    M prevBelow, wrapped, nowBelow;
    segmentsOf(phase, inc, threshold, prevBelow, wrapped, nowBelow);
    const V high = V{} + g, low = V{} - g;
    pick(nowBelow, high, low, y);
    const M edge = wrapped | (prevBelow & ~nowBelow & ~wrapped);
    if (!anySet(edge)) return;
    V t, v;
    unitOf(phase, t);
    pick(wrapped & ~prevBelow & ~nowBelow, V{} + wholeHigh, y, y);
    intoHigh(t, v);
    pick(wrapped & nowBelow & ~prevBelow, v, y, y);
    intoLow(t, v);
    pick(prevBelow & ~wrapped & ~nowBelow, v, y, y);
    pick(prevBelow & wrapped & nowBelow, V{} + wholeLow, y, y);
    pick(prevBelow & wrapped & ~nowBelow, low, y, y);
  }
};

// The sine, folded from the phase, written once for single frames and vectors.
inline void sineAt(uint32_t phase, float g, float& y) {
  uint32_t u = phase + kQuarterCycle;
  if (u >= kHalfPhase) u ^= 0xFFFFFFFFu;
  const float unit = 1.0f + static_cast<float>(u >> 8) * kSineFoldScale;
  sinePolynomialOf(kPi * unit - kThreeHalfPi, y);
  y = g * y;
}
template <typename P, typename V>
[[gnu::always_inline]] inline void sineAt(const P& phase, float g, V& y) {
  typedef typename MaskFor<P>::type M;
  P u = phase + kQuarterCycle;
  // Folds the upper half down: the sign bit, spread over its lane, flips every bit there.
  static_assert(kHalfPhase == 0x80000000u, "the upper half is the sign bit");
  u ^= reinterpret_cast<P>(reinterpret_cast<M>(u) >> 31);
  const V unit = 1.0f + __builtin_convertvector(reinterpret_cast<M>(u >> 8), V) * kSineFoldScale;
  sinePolynomialOf(kPi * unit - kThreeHalfPi, y);
  y = g * y;
}

// Runs `frame(phase, sample)` on every sample of w in place, W at a time and then one at a
// time; returns the phase after the last frame.
template <class F, typename Frame>
[[gnu::always_inline]] inline uint32_t runFrames(float* w, int n, uint32_t phase, uint32_t inc,
                                                 Frame frame) {
  int i = 0;
  if (n >= F::kWidth) {
    typename F::P p;
    phasesFrom<F>(phase, inc, p);
    const uint32_t step = F::kWidth * inc;
    for (; i + F::kWidth <= n; i += F::kWidth) {
      typename F::V x;
      std::memcpy(&x, w + i, sizeof x);
      frame(p, x);
      std::memcpy(w + i, &x, sizeof x);
      p += step;
    }
    phase = p[0];
  }
  for (; i < n; ++i) {
    frame(phase, w[i]);
    phase += inc;
  }
  return phase;
}

// runFrames for the waveforms, whose `value(phase, y)` is added into w (or rings it).
template <class F, bool Ring, typename Value>
[[gnu::always_inline]] inline uint32_t addFrames(float* w, int n, uint32_t phase, uint32_t inc,
                                                 Value value) {
  return runFrames<F>(w, n, phase, inc, [&](const auto& p, auto& x) {
    std::remove_reference_t<decltype(x)> y;
    value(p, y);
    combineAdd<Ring>(x, y);
  });
}

template <class F, bool Ring>
[[gnu::always_inline]] inline uint32_t renderTriSaw(float* w, int n, uint32_t phase,
                                                    uint32_t inc, uint32_t threshold, float g) {
  const float d = phaseToUnit(inc < kMinMeanStep ? kMinMeanStep : inc);
  const float c = phaseToUnit(threshold);
  const float a = -g / (1.0f - c);
  // With the colour below one phase step the rising segment is empty; keep B finite.
  const float b = g / (c < kMinFraction ? kMinFraction : c);
  const TriSawShape shape{g, a, b, d, 1.0f / d, a * (1.0f - d), b * (1.0f - d)};
  return addFrames<F, Ring>(w, n, phase, inc, [&](const auto& p, auto& y) {
    shape.at(p, inc, threshold, c, y);
  });
}

template <class F, bool Ring>
[[gnu::always_inline]] inline uint32_t renderPulse(float* w, int n, uint32_t phase, uint32_t inc,
                                                   uint32_t threshold, float g) {
  const float d = phaseToUnit(inc < kMinMeanStep ? kMinMeanStep : inc);
  const float c = phaseToUnit(threshold);
  const float gd = g / d;
  const PulseShape shape{g, c, gd, 2.0f * c * gd - g, (2.0f * c - 2.0f) * gd + g};
  return addFrames<F, Ring>(w, n, phase, inc,
                            [&](const auto& p, auto& y) { shape.at(p, inc, threshold, y); });
}

template <class F, bool Ring>
[[gnu::always_inline]] inline uint32_t renderSine(float* w, int n, uint32_t phase, uint32_t inc,
                                                  float g) {
  return addFrames<F, Ring>(w, n, phase, inc, [&](const auto& p, auto& y) { sineAt(p, g, y); });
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

// FM reads the signal so far as its modulator and replaces it (or rings it).

template <class F, bool Ring>
[[gnu::always_inline]] inline uint32_t renderFm(float* w, int n, uint32_t phase, uint32_t inc,
                                                float g) {
  return runFrames<F>(w, n, phase, inc, [&](const auto& p, auto& x) {
    std::remove_reference_t<decltype(x)> t, y;
    unitOf(p, t);
    sineOf((2.0f * x + 1.0f + t) * kTwoPi, y);
    y = g * y;
    combineReplace<Ring>(x, y);
  });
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

template <class F, bool Ring>
[[gnu::always_inline]] inline void renderMode(Oscillator& o, float* w, int n,
                                              const StereoSample* auxA, const StereoSample* auxB) {
  const uint32_t inc = static_cast<uint32_t>(o.increment);
  switch (o.mode & 7) {
    case kOscTriSaw:
      o.phase = renderTriSaw<F, Ring>(w, n, o.phase, inc, o.colourThreshold, o.gain);
      break;
    case kOscPulse:
      o.phase = renderPulse<F, Ring>(w, n, o.phase, inc, o.colourThreshold, o.gain);
      break;
    case kOscSine:
      o.phase = renderSine<F, Ring>(w, n, o.phase, inc, o.gain);
      break;
    case kOscNoise:
      renderNoise<Ring>(w, n, o);
      break;
    case kOscFm:
      o.phase = renderFm<F, Ring>(w, n, o.phase, inc, o.gain);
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

template <class F>
[[gnu::always_inline]] inline void renderFrames(Oscillator& o, float* w, int n,
                                                const StereoSample* auxA,
                                                const StereoSample* auxB) {
  if (o.ringMod & 1) {
    renderMode<F, true>(o, w, n, auxA, auxB);
  } else {
    renderMode<F, false>(o, w, n, auxA, auxB);
  }
}

void renderNarrow(Oscillator& o, float* w, int n, const StereoSample* auxA,
                  const StereoSample* auxB) {
  renderFrames<NarrowFrames>(o, w, n, auxA, auxB);
}

[[gnu::target("avx2")]] void renderWide(Oscillator& o, float* w, int n, const StereoSample* auxA,
                                        const StereoSample* auxB) {
  renderFrames<WideFrames>(o, w, n, auxA, auxB);
}

[[Q7_WIDEST_LANES]] void renderWidest(Oscillator& o, float* w, int n, const StereoSample* auxA,
                                      const StereoSample* auxB) {
  renderFrames<WidestFrames>(o, w, n, auxA, auxB);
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
  switch (laneTier) {
    case LaneTier::kWidest:
      renderWidest(*this, w, n, auxA, auxB);
      break;
    case LaneTier::kWide:
      renderWide(*this, w, n, auxA, auxB);
      break;
    default:
      renderNarrow(*this, w, n, auxA, auxB);
      break;
  }
}

}  // namespace q7
