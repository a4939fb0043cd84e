// Feed-forward compressor with lookahead, peak or RMS detection, linked or independent sides.
#include "synth/fx/compressor.h"

#include <xmmintrin.h>

#include <cmath>
#include <cstring>

#include "synth/dsp/math.h"

namespace q7 {

namespace {

constexpr int32_t kModeRms = 1;
constexpr int32_t kModeIndependent = 2;
constexpr int32_t kModeOff = 4;

// Peak detector decay per frame.
constexpr float kPeakDecay = 0.9998f;
// 1/sqrt(8192): turns the window's running sum into an RMS level.
constexpr float kRmsScale = 0.0110485433f;
// Lookahead parameter unit: milliseconds at 44100 Hz, deliberately not scaled with the rate.
constexpr float kFramesPerMs = 44.1f;
constexpr int32_t kRmsMask = Compressor::kRmsWindow - 1;

// Rounding can leave a running sum a hair below zero once the window has emptied; the level
// of such a sum is 0, not the NaN its square root would be.
inline float rmsLevel(float sum, float inputGain) {
  return std::sqrt(sum > 0.0f ? sum : 0.0f) * kRmsScale * inputGain;
}

inline float peakStep(float magnitude, float p) {
  const float decayed = p * kPeakDecay + kDenormalGuard;
  return magnitude > decayed ? magnitude : decayed;
}

// The linked RMS detector runs through the window as one run of 8192 floats.
inline float& linkedSlot(StereoSample* window, int32_t i) {
  return (i & 1) ? window[i >> 1].right : window[i >> 1].left;
}

void detectPeakLinked(Compressor& c, const StereoSample* in, StereoSample* levels, int frames) {
  const float inputGain = c.inputGain;
  float p = c.peakLeft;
  for (int i = 0; i < frames; ++i) {
    const float m = (in[i].left + in[i].right) * 0.5f;
    p = peakStep(std::fabs(m), p);
    const float level = p * inputGain;
    levels[i] = {level, level};
  }
  c.peakLeft = p;
}

void detectRmsLinked(Compressor& c, const StereoSample* in, StereoSample* levels, int frames) {
  const float inputGain = c.inputGain;
  float s = c.rmsSumLeft;
  int32_t k = c.rmsIndex & kRmsMask;
  for (int i = 0; i < frames; ++i) {
    const float m = (in[i].left + in[i].right) * 0.5f + kDenormalGuard;
    const float square = m * m;
    float& slot = linkedSlot(c.rmsWindow, k);
    s = s - slot + square;
    slot = square;
    const float level = rmsLevel(s, inputGain);
    levels[i] = {level, level};
    k = (k + 1) & kRmsMask;
  }
  c.rmsSumLeft = s;
  c.rmsIndex = k;
}

void detectPeakIndependent(Compressor& c, const StereoSample* in, StereoSample* levels,
                           int frames) {
  const float inputGain = c.inputGain;
  float pl = c.peakLeft, pr = c.peakRight;
  for (int i = 0; i < frames; ++i) {
    pl = peakStep(std::fabs(in[i].left), pl);
    pr = peakStep(std::fabs(in[i].right), pr);
    levels[i] = {pl * inputGain, pr * inputGain};
  }
  c.peakLeft = pl;
  c.peakRight = pr;
}

void detectRmsIndependent(Compressor& c, const StereoSample* in, StereoSample* levels,
                          int frames) {
  const float inputGain = c.inputGain;
  float sl = c.rmsSumLeft, sr = c.rmsSumRight;
  int32_t k = c.rmsIndex & kRmsMask;
  for (int i = 0; i < frames; ++i) {
    StereoSample& slot = c.rmsWindow[k];
    const float l = in[i].left, r = in[i].right;
    sl = (sl - slot.left) + kDenormalGuard;
    sl = sl + l * l;
    slot.left = l * l;
    sr = (sr - slot.right) + kDenormalGuard;
    sr = sr + r * r;
    slot.right = r * r;
    levels[i] = {rmsLevel(sl, inputGain), rmsLevel(sr, inputGain)};
    k = (k + 1) & kRmsMask;
  }
  c.rmsSumLeft = sl;
  c.rmsSumRight = sr;
  c.rmsIndex = k;
}

// One level pair per frame, by the detector the mode selects.
void detect(Compressor& c, const StereoSample* in, StereoSample* levels, int frames) {
  switch (c.mode & (kModeRms | kModeIndependent)) {
    case 0: detectPeakLinked(c, in, levels, frames); break;
    case kModeRms: detectRmsLinked(c, in, levels, frames); break;
    case kModeIndependent: detectPeakIndependent(c, in, levels, frames); break;
    default: detectRmsIndependent(c, in, levels, frames); break;
  }
}

// The gain stage over the block, both sides as the low two lanes of one vector (they read and
// write the ring from the same slot, and each lane does exactly one side's scalar steps);
// returns the ring index reached.
typedef float SidePair __attribute__((vector_size(16)));

inline SidePair loadSides(const StereoSample& s) {
  return _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(&s));
}

inline void storeSides(StereoSample& s, const SidePair& v) {
  _mm_storel_pi(reinterpret_cast<__m64*>(&s), v);
}

int32_t applyGain(Compressor& c, StereoSample* buffer, const StereoSample* levels, int frames,
                  int32_t k) {
  const float inputGain = c.inputGain, outputGain = c.outputGain, ratio = c.ratio;
  const SidePair attack = SidePair{} + c.attack, release = SidePair{} + c.release;
  const SidePair unity = SidePair{} + 1.0f;
  const int32_t lookahead = c.lookahead;
  SidePair g = {c.gainLeft, c.gainRight, 0.0f, 0.0f};
  for (int i = 0; i < frames; ++i) {
    StereoSample& slot = c.lookaheadRing[k];
    const SidePair delayed = loadSides(slot);
    storeSides(slot, loadSides(buffer[i]) * inputGain);
    if (++k > lookahead) k = 0;

    const SidePair level = loadSides(levels[i]);
    // Worked out on every lane and chosen after; a lane below 1 keeps unity, as the branch did.
    const SidePair reduced = 1.0f / (1.0f + (level - 1.0f) * ratio);
    const SidePair target = level < 1.0f ? unity : reduced;
    const SidePair coefficient = target < g ? attack : release;
    g = g + coefficient * (target - g);
    storeSides(buffer[i], delayed * outputGain * g);
  }
  c.gainLeft = g[0];
  c.gainRight = g[1];
  return k;
}

}  // namespace

// The instance clear already zeroed the record, and the first set always comes before the
// first render.
void Compressor::init() {}

void Compressor::set(const float* p) {
  // Unsigned arithmetic: out-of-range selectors must not overflow.
  const uint32_t detector = (toUint(p[0]) - 1u) & 5u;
  mode = static_cast<int32_t>(detector + 2u * toUint(p[1]));
  if (mode != previousMode) {
    previousMode = mode;
    peakLeft = peakRight = 0.0f;
    rmsSumLeft = rmsSumRight = 0.0f;
    std::memset(rmsWindow, 0, sizeof(rmsWindow));
    gainLeft = gainRight = 1.0f;
  }

  lookahead = toInt(p[3] * kFramesPerMs);
  // The ring holds lookahead + 1 frames; anything beyond the ring would read past it.
  if (lookahead < 0) lookahead = 0;
  if (lookahead > kLookaheadFrames - 1) lookahead = kLookaheadFrames - 1;

  const float threshold = 8.0f * thresholdMemo.tenOctaves(p[4] / 128.0f);
  inputGain = 1.0f / threshold;
  const float makeUp = toInt(p[2]) != 0 ? 1.0f : threshold;
  outputGain = makeUp * outputMemo.pow2((p[8] - 64.0f) / 16.0f);
  ratio = p[5] / 128.0f;
  attack = attackMemo.pow2(-12.0f * p[6] / 128.0f);
  release = releaseMemo.pow2(-16.0f * p[7] / 128.0f);
}

void Compressor::render(StereoSample* buffer, int frames) {
  if (mode & kModeOff) return;
  detect(*this, buffer, levels, frames);
  lookaheadIndex = applyGain(*this, buffer, levels, frames, lookaheadIndex);
}

}  // namespace q7
