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

// One side of the block, its four combs, two all-passes and low cut, added into every other
// float of out. The sides share nothing but the input, so each runs the whole block on its
// own, which keeps its state in registers. The block goes in runs during which no ring
// wraps, so a run walks plain pointers.
void renderSide(Reverb& r, int side, const float* sendBus, float* out, int frames) {
  const int first = side * kRingsPerSide;
  float* ring[kRingsPerSide];
  int32_t index[kRingsPerSide];
  for (int k = 0; k < kRingsPerSide; ++k) {
    ring[k] = r.rings + Reverb::ringOffset(first + k);
    index[k] = r.index[first + k];
  }
  float lp0 = r.combState[side * kCombs], lp1 = r.combState[side * kCombs + 1];
  float lp2 = r.combState[side * kCombs + 2], lp3 = r.combState[side * kCombs + 3];
  float lowCut = r.lowCutState[side];
  const float v = r.volume, d = r.damping, lc = r.lowCutCoef;
  const float g0 = r.gain[0], g1 = r.gain[1], g2 = r.gain[2], g3 = r.gain[3];
  const float g4 = r.gain[4], g5 = r.gain[5];
  for (int n = 0; n < frames;) {
    int run = frames - n;
    for (int k = 0; k < kRingsPerSide; ++k) {
      const int left = Reverb::kRingLength[first + k] - index[k];
      if (left < run) run = left;
    }
    float* c0 = ring[0] + index[0];
    float* c1 = ring[1] + index[1];
    float* c2 = ring[2] + index[2];
    float* c3 = ring[3] + index[3];
    float* a0 = ring[4] + index[4];
    float* a1 = ring[5] + index[5];
    const float* send = sendBus + n;
    float* o = out + 2 * n;
    for (int i = 0; i < run; ++i) {
      const float in = send[i] * v + kDenormalGuard;
      // Combs 1 and 3 take the input inverted.
      lp0 = lp0 + ((c0[i] * g0 + in) - lp0) * d;
      c0[i] = lp0;
      lp1 = lp1 + ((c1[i] * g1 - in) - lp1) * d;
      c1[i] = lp1;
      lp2 = lp2 + ((c2[i] * g2 + in) - lp2) * d;
      c2[i] = lp2;
      lp3 = lp3 + ((c3[i] * g3 - in) - lp3) * d;
      c3[i] = lp3;
      float x = ((lp0 + lp1) + lp2) + lp3;
      const float d0 = a0[i];
      const float v0 = x + g4 * d0;
      a0[i] = v0;
      x = d0 - g4 * v0;
      const float d1 = a1[i];
      const float v1 = x + g5 * d1;
      a1[i] = v1;
      x = d1 - g5 * v1;
      lowCut = lowCut + (x - lowCut) * lc;
      o[2 * i] += x - lowCut;
    }
    n += run;
    for (int k = 0; k < kRingsPerSide; ++k) {
      index[k] += run;
      if (index[k] == Reverb::kRingLength[first + k]) index[k] = 0;
    }
  }
  for (int k = 0; k < kRingsPerSide; ++k) r.index[first + k] = index[k];
  r.combState[side * kCombs] = lp0;
  r.combState[side * kCombs + 1] = lp1;
  r.combState[side * kCombs + 2] = lp2;
  r.combState[side * kCombs + 3] = lp3;
  r.lowCutState[side] = lowCut;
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
  // The processor's own underflow flag tells whether anything in the block went denormal.
  std::feclearexcept(FE_UNDERFLOW);
  compilerBarrier();
  renderSide(*this, 0, sendBus, &mix[0].left, frames);
  renderSide(*this, 1, sendBus, &mix[0].right, frames);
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
