// Global reverb: four damped combs, two all-passes and a low cut per side.
#include "synth/fx/reverb.h"

#include <cfenv>
#include <cstring>

#include "synth/dsp/math.h"
#include "synth/dsp/rate.h"

namespace q7 {

namespace {

constexpr float kBaseGain[6] = {0.96638459f,  0.958186388f, 0.953783929f,
                                0.950933158f, 0.994260073f, 0.998044729f};
// Rings of one side: four combs, then two all-passes.
constexpr int kRingsPerSide = 6;
constexpr int kCombs = 4;
static_assert(Reverb::ringOffset(Reverb::kRings) == Reverb::kRingTotal);

// Keeps the compiler from moving memory traffic (and so the loop's arithmetic, whose results
// all end up in memory) across the floating-point flag handling around it.
inline void compilerBarrier() {
  asm volatile("" ::: "memory");
}

// One side's six rings in working copies: combs 0..3, then all-passes 0..1.
struct SideRings {
  float* ring[kRingsPerSide];
  int32_t length[kRingsPerSide];
  int32_t index[kRingsPerSide];
};

// One frame of one side: combs, all-passes and the low cut; returns the low-cut output.
inline float processSide(SideRings& s, float* lp, float& lowCut, const float* g, float damping,
                         float lowCutCoef, float in) {
  for (int k = 0; k < kCombs; ++k) {
    float& cell = s.ring[k][s.index[k]];
    const float fed = cell * g[k];
    // Combs 1 and 3 take the input inverted.
    const float v = (k & 1) ? fed - in : fed + in;
    lp[k] = lp[k] + (v - lp[k]) * damping;
    cell = lp[k];
    if (++s.index[k] == s.length[k]) s.index[k] = 0;
  }
  const float sum = ((lp[0] + lp[1]) + lp[2]) + lp[3];

  float x = sum;
  for (int a = 0; a < 2; ++a) {
    const int r = kCombs + a;
    const float gain = g[kCombs + a];
    float& cell = s.ring[r][s.index[r]];
    const float d = cell;
    const float v = x + gain * d;
    cell = v;
    x = d - gain * v;
    if (++s.index[r] == s.length[r]) s.index[r] = 0;
  }

  lowCut = lowCut + (x - lowCut) * lowCutCoef;
  return x - lowCut;
}

}  // namespace

void Reverb::init() {
  std::memset(gain, 0, sizeof(gain));
  volume = 0.0f;
  damping = 0.0f;
  lowCutCoef = 0.0f;
  clearMemory();
}

void Reverb::set(const float* p, const RateConstants& rate) {
  const float ratio = rate.rateRatio;
  const float t = 64.0f / (p[0] + 1.0f);
  const float e = t * t * ratio;
  for (int k = 0; k < 6; ++k) gain[k] = power(kBaseGain[k], e);
  damping = p[1] / 128.0f * ratio;
  volume = p[3] / 128.0f;
  const float c = p[2] / 128.0f;
  const float c2 = c * c;
  lowCutCoef = c2 * c2 * ratio;
}

void Reverb::render(const float* sendBus, StereoSample* mix, int frames) {
  SideRings sides[2];
  for (int side = 0; side < 2; ++side) {
    for (int k = 0; k < kRingsPerSide; ++k) {
      const int r = side * kRingsPerSide + k;
      sides[side].ring[k] = rings + ringOffset(r);
      sides[side].length[k] = kRingLength[r];
      sides[side].index[k] = index[r];
    }
  }
  float lp[2][kCombs];
  for (int k = 0; k < kCombs; ++k) {
    lp[0][k] = combState[k];
    lp[1][k] = combState[kCombs + k];
  }
  float lowCutLeft = lowCutState[0], lowCutRight = lowCutState[1];
  const float v = volume, d = damping, lc = lowCutCoef;
  const float g[6] = {gain[0], gain[1], gain[2], gain[3], gain[4], gain[5]};

  // The processor's own underflow flag tells whether anything in the block went denormal.
  std::feclearexcept(FE_UNDERFLOW);
  compilerBarrier();
  for (int n = 0; n < frames; ++n) {
    const float in = sendBus[n] * v + kDenormalGuard;
    mix[n].left += processSide(sides[0], lp[0], lowCutLeft, g, d, lc, in);
    mix[n].right += processSide(sides[1], lp[1], lowCutRight, g, d, lc, in);
  }

  for (int side = 0; side < 2; ++side) {
    for (int k = 0; k < kRingsPerSide; ++k) index[side * kRingsPerSide + k] = sides[side].index[k];
  }
  for (int k = 0; k < kCombs; ++k) {
    combState[k] = lp[0][k];
    combState[kCombs + k] = lp[1][k];
  }
  lowCutState[0] = lowCutLeft;
  lowCutState[1] = lowCutRight;
  compilerBarrier();
  if (std::fetestexcept(FE_UNDERFLOW)) clearMemory();
}

void Reverb::clearMemory() {
  std::memset(index, 0, sizeof(index));
  std::memset(combState, 0, sizeof(combState));
  std::memset(lowCutState, 0, sizeof(lowCutState));
  std::memset(rings, 0, sizeof(rings));
}

}  // namespace q7
