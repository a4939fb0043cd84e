// Global reverb: four damped combs, two all-passes and a low cut per side.
#include "synth/fx/reverb.h"

#include <xmmintrin.h>

#include <array>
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
constexpr auto kRingOffsets = [] {
  std::array<int, Reverb::kRings> offsets{};
  for (int k = 0; k < Reverb::kRings; ++k) offsets[k] = Reverb::ringOffset(k);
  return offsets;
}();

// Keeps the compiler from moving memory traffic (and so the loop's arithmetic, whose results
// all end up in memory) across the floating-point flag handling around it.
inline void compilerBarrier() {
  asm volatile("" ::: "memory");
}

// The block goes in chunks no longer than the shortest ring, so a chunk reads only values
// written before it began. Everything but the combs' damping and the low cut is then
// independent from frame to frame and goes frame-parallel; those two recursions run as one
// serial pass over both sides, whose eight combs and two low cuts hide one another's latency.
// Each value still comes from exactly the single-frame operations, in the same order.
constexpr int kChunk = 64;
static_assert([] {
  for (int length : Reverb::kRingLength) {
    if (length < kChunk) return false;
  }
  return true;
}());
constexpr int kSides = 2;
constexpr int kSideCombs = kSides * kCombs;

// A chunk's frames of one ring: in place where the ring does not wrap inside the chunk,
// otherwise a straight copy that goes back afterwards.
struct RingWindow {
  float* ring;
  int length, index, frames;
  float copy[kChunk];
  float* at;

  void open(float* ringStart, int ringLength, int ringIndex, int m) {
    ring = ringStart;
    length = ringLength;
    index = ringIndex;
    frames = m;
    if (index + m <= length) {
      at = ring + index;
      return;
    }
    const int first = length - index;
    std::memcpy(copy, ring + index, sizeof(float) * static_cast<size_t>(first));
    std::memcpy(copy + first, ring, sizeof(float) * static_cast<size_t>(m - first));
    at = copy;
  }
  void close() const {
    if (at != copy) return;
    const int first = length - index;
    std::memcpy(ring + index, copy, sizeof(float) * static_cast<size_t>(first));
    std::memcpy(ring, copy + first, sizeof(float) * static_cast<size_t>(frames - first));
  }
};

// Comb inputs before damping: ring * gain plus the input, inverted for combs 1 and 3.
void combInputs(const Reverb& r, const float* in, RingWindow* comb, float (*t)[kChunk], int m) {
  for (int k = 0; k < kSideCombs; ++k) {
    const float g = r.gain[k % kCombs];
    const float* c = comb[k].at;
    float* tk = t[k];
    if (k % 2 == 0) {
      for (int i = 0; i < m; ++i) tk[i] = c[i] * g + in[i];
    } else {
      for (int i = 0; i < m; ++i) tk[i] = c[i] * g - in[i];
    }
  }
}

// The damping recursion of all eight combs; each comb's ring takes its state frame by frame.
void dampCombs(Reverb& r, const float (*t)[kChunk], RingWindow* comb, int m) {
  const float d = r.damping;
  float lp[kSideCombs];
  float* ring[kSideCombs];
  for (int k = 0; k < kSideCombs; ++k) {
    lp[k] = r.combState[k];
    ring[k] = comb[k].at;
  }
  for (int i = 0; i < m; ++i) {
    for (int k = 0; k < kSideCombs; ++k) {
      lp[k] = lp[k] + (t[k][i] - lp[k]) * d;
      ring[k][i] = lp[k];
    }
  }
  for (int k = 0; k < kSideCombs; ++k) r.combState[k] = lp[k];
}

// One side's comb sum through its two all-passes.
void allPasses(const Reverb& r, const RingWindow* comb, float* a0, float* a1, float* x, int m) {
  const float g4 = r.gain[4], g5 = r.gain[5];
  const float *c0 = comb[0].at, *c1 = comb[1].at, *c2 = comb[2].at, *c3 = comb[3].at;
  for (int i = 0; i < m; ++i) {
    const float sum = ((c0[i] + c1[i]) + c2[i]) + c3[i];
    const float d0 = a0[i];
    const float v0 = sum + g4 * d0;
    a0[i] = v0;
    const float y = d0 - g4 * v0;
    const float d1 = a1[i];
    const float v1 = y + g5 * d1;
    a1[i] = v1;
    x[i] = d1 - g5 * v1;
  }
}

// Both sides' low cut, added into the interleaved mix.
void lowCutInto(Reverb& r, const float (*x)[kChunk], float* out, int m) {
  const float lc = r.lowCutCoef;
  float left = r.lowCutState[0], right = r.lowCutState[1];
  for (int i = 0; i < m; ++i) {
    left = left + (x[0][i] - left) * lc;
    right = right + (x[1][i] - right) * lc;
    out[2 * i] += x[0][i] - left;
    out[2 * i + 1] += x[1][i] - right;
  }
  r.lowCutState[0] = left;
  r.lowCutState[1] = right;
}

void renderChunk(Reverb& r, const float* send, float* out, int m) {
  float in[kChunk];
  const float v = r.volume;
  for (int i = 0; i < m; ++i) in[i] = send[i] * v + kDenormalGuard;
  // Left combs, right combs, then the left and the right all-passes.
  RingWindow window[Reverb::kRings];
  for (int s = 0; s < kSides; ++s) {
    for (int k = 0; k < kRingsPerSide; ++k) {
      const int ringIndex = s * kRingsPerSide + k;
      const int slot = k < kCombs ? s * kCombs + k : kSideCombs + s * 2 + (k - kCombs);
      window[slot].open(r.rings + kRingOffsets[ringIndex], Reverb::kRingLength[ringIndex],
                        r.index[ringIndex], m);
    }
  }
  float t[kSideCombs][kChunk];
  combInputs(r, in, window, t, m);
  dampCombs(r, t, window, m);
  float x[kSides][kChunk];
  for (int s = 0; s < kSides; ++s) {
    RingWindow* a = window + kSideCombs + s * 2;
    allPasses(r, window + s * kCombs, a[0].at, a[1].at, x[s], m);
  }
  lowCutInto(r, x, out, m);
  for (const RingWindow& w : window) w.close();
  for (int k = 0; k < Reverb::kRings; ++k) {
    r.index[k] += m;
    if (r.index[k] >= Reverb::kRingLength[k]) r.index[k] -= Reverb::kRingLength[k];
  }
}

void renderBlock(Reverb& r, const float* sendBus, float* out, int frames) {
  for (int n = 0; n < frames; n += kChunk) {
    const int m = frames - n < kChunk ? frames - n : kChunk;
    renderChunk(r, sendBus + n, out + 2 * n, m);
  }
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
  // The SSE register alone: the engine computes nothing on the x87 unit.
  _mm_setcsr(_mm_getcsr() & ~_MM_EXCEPT_UNDERFLOW);
  compilerBarrier();
  renderBlock(*this, sendBus, &mix[0].left, frames);
  compilerBarrier();
  if ((_mm_getcsr() & _MM_EXCEPT_UNDERFLOW) != 0) clearMemory();
}

void Reverb::clearMemory() {
  std::memset(index, 0, sizeof(index));
  std::memset(combState, 0, sizeof(combState));
  std::memset(lowCutState, 0, sizeof(lowCutState));
  std::memset(rings, 0, sizeof(rings));
}

}  // namespace q7
