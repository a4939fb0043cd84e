// The filters' recursions for a float or a vector of lanes, and their lockstep runs over
// interleaved rows, for the modules that run a stage of their own in the filters' loop.
#pragma once

#include <cstdint>
#include <cstring>

#include "synth/dsp/filter.h"
#include "synth/dsp/lanes.h"
#include "synth/dsp/types.h"
#include "synth/modes.h"

namespace q7 {
namespace filter_run {

constexpr float kClipCubic = 0.16666667f;  // 1/6
// Where the cubic y - y^3/6 falls back to 0. Beyond it the clipper turned the sign over and
// grew with the cube, so a hard-driven ladder ran away to infinity; held there, it stays
// within +-0.943, and values inside are untouched.
constexpr float kClipLimit = 2.4494898f;  // sqrt(6)
constexpr float kGuard = kDenormalGuard;

// Modes outside 0..7 pass the signal through; set leaves the coefficients alone for them.
inline bool isKnownMode(int32_t mode) {
  return mode >= kFilterPass && mode <= kFilterLadderHighPass;
}

// The state-variable recursion, run twice per sample: the high-pass output, and the low-pass
// and band-pass outputs in the state. For a float or a vector of lanes (by reference, so no
// vector crosses a function boundary).
template <typename T>
[[gnu::always_inline]] inline void svfCore(const T& x, const T& fc, const T& q, T& low, T& band,
                                           T& high) {
  const T xe = x + kGuard;
  low = low + fc * band - kGuard;
  high = xe - q * band - low;
  band = band + fc * high;
  low = low + fc * band;
  high = xe - q * band - low;
  band = band + fc * high;
}

// The ladder's last stage: clipped to +-kClipLimit, then shaped by the cubic.
inline void saturate(float& y) {
  y = y > kClipLimit ? kClipLimit : (y < -kClipLimit ? -kClipLimit : y);
  y = y - y * y * y * kClipCubic - kGuard;
}

// The same for lanes. A clipped lane's result is the cubic at the limit, so lanes pick it
// after the cubic: the comparisons leave the recursion's path.
constexpr float kShapedHigh =
    kClipLimit - kClipLimit * kClipLimit * kClipLimit * kClipCubic - kGuard;
constexpr float kShapedLow =
    -kClipLimit - -kClipLimit * -kClipLimit * -kClipLimit * kClipCubic - kGuard;
template <typename V>
[[gnu::always_inline]] inline void saturate(V& y) {
  const V shaped = y - y * y * y * kClipCubic - kGuard;
  y = y > kClipLimit ? V{} + kShapedHigh : (y < -kClipLimit ? V{} + kShapedLow : shaped);
}

// One of the ladder's two passes over a sample, s0..s4 its five states; s4 is the low-pass
// output. For a float or a vector of lanes.
template <typename T>
[[gnu::always_inline]] inline void ladderPass(const T& x, const T& p, const T& k, const T& r,
                                              T& s0, T& s1, T& s2, T& s3, T& s4) {
  const T u = x + kGuard - r * s4;
  const T y1 = p * s1 + k * (u + s0);
  const T y2 = p * s2 + k * (s1 + y1);
  const T y3 = p * s3 + k * (s2 + y2);
  T y4 = p * s4 + k * (s3 + y3);
  saturate(y4);
  s0 = x;
  s1 = y1;
  s2 = y2;
  s3 = y3;
  s4 = y4;
}

template <typename T>
[[gnu::always_inline]] inline void ladderCore(const T& x, const T& p, const T& k, const T& r,
                                              T& s0, T& s1, T& s2, T& s3, T& s4) {
  for (int pass = 0; pass < 2; ++pass) ladderPass(x, p, k, r, s0, s1, s2, s3, s4);
}

// Lockstep runs: lane by lane they perform the scalar loops' operations in the same order;
// lanes from count up to K vectors are padding with zero coefficients and are dropped.

// The state-variable lanes of K vectors: coefficients, states and mode masks held in
// registers across the block, one row at a time.
template <typename L, int K>
struct SvfRun {
  using V = typename L::Vector;
  using M = typename L::Mask;
  static constexpr int W = sizeof(V) / sizeof(float);
  V fc[K], q[K], low[K], band[K];
  M isLow[K], isBand[K], isHigh[K], isNotch[K];

  [[gnu::always_inline]] SvfRun(Filter* const* filters, int count) {
    for (int j = 0; j < K; ++j) {
      fc[j] = q[j] = low[j] = band[j] = V{};
      isLow[j] = isBand[j] = isHigh[j] = isNotch[j] = M{};
    }
    eachLane<W>(count, [&](int j, int l, int lane) {
      const Filter& f = *filters[lane];
      fc[j][l] = f.cutoff;
      q[j][l] = f.damping;
      low[j][l] = f.low;
      band[j][l] = f.band;
      isLow[j][l] = f.mode == kFilterLowPass ? -1 : 0;
      isBand[j][l] = f.mode == kFilterBandPass ? -1 : 0;
      isHigh[j][l] = f.mode == kFilterHighPass ? -1 : 0;
      isNotch[j][l] = f.mode == kFilterNotch ? -1 : 0;
    });
  }

  // Vector j's next sample from `in` (by reference, as everywhere here).
  [[gnu::always_inline]] void step(int j, const V& in, V& out) {
    V high;
    svfCore(in, fc[j], q[j], low[j], band[j], high);
    // Bitwise selection of the mode's output; the peak sum is the default.
    M y = reinterpret_cast<M>(high + band[j] + low[j]);
    y = (reinterpret_cast<M>(high + low[j]) & isNotch[j]) | (y & ~isNotch[j]);
    y = (reinterpret_cast<M>(high) & isHigh[j]) | (y & ~isHigh[j]);
    y = (reinterpret_cast<M>(band[j]) & isBand[j]) | (y & ~isBand[j]);
    y = (reinterpret_cast<M>(low[j]) & isLow[j]) | (y & ~isLow[j]);
    out = reinterpret_cast<V>(y);
  }

  [[gnu::always_inline]] void row(float* row) {
    for (int j = 0; j < K; ++j) {
      V in;
      std::memcpy(&in, row + j * W, sizeof in);
      V y;
      step(j, in, y);
      std::memcpy(row + j * W, &y, sizeof y);
    }
  }

  [[gnu::always_inline]] void store(Filter* const* filters, int count) const {
    eachLane<W>(count, [&](int j, int l, int lane) {
      filters[lane]->low = low[j][l];
      filters[lane]->band = band[j][l];
    });
  }
};

// The ladder lanes of K vectors, in the same terms.
template <typename L, int K>
struct LadderRun {
  using V = typename L::Vector;
  using M = typename L::Mask;
  static constexpr int W = sizeof(V) / sizeof(float);
  V p[K], k[K], r[K], s0[K], s1[K], s2[K], s3[K], s4[K];
  M highPass[K];

  [[gnu::always_inline]] LadderRun(Filter* const* filters, int count) {
    for (int j = 0; j < K; ++j) {
      p[j] = k[j] = r[j] = s0[j] = s1[j] = s2[j] = s3[j] = s4[j] = V{};
      highPass[j] = M{};
    }
    eachLane<W>(count, [&](int j, int l, int lane) {
      const Filter& f = *filters[lane];
      p[j][l] = f.ladderPole;
      k[j][l] = f.ladderGain;
      r[j][l] = f.ladderFeedback;
      s0[j][l] = f.ladderState[0];
      s1[j][l] = f.ladderState[1];
      s2[j][l] = f.ladderState[2];
      s3[j][l] = f.ladderState[3];
      s4[j][l] = f.ladderState[4];
      highPass[j][l] = f.mode == kFilterLadderHighPass ? -1 : 0;
    });
  }

  // Vector j's output once its passes have run on `in`.
  [[gnu::always_inline]] void output(int j, const V& in, V& out) const {
    out = reinterpret_cast<V>((reinterpret_cast<M>(in - s4[j]) & highPass[j]) |
                              (reinterpret_cast<M>(s4[j]) & ~highPass[j]));
  }

  // Pass by pass across the vectors, so their recursions sit side by side in the
  // instruction stream and overlap.
  [[gnu::always_inline]] void row(float* row) {
    V in[K];
    for (int j = 0; j < K; ++j) std::memcpy(&in[j], row + j * W, sizeof in[j]);
    for (int pass = 0; pass < 2; ++pass) {
#pragma GCC unroll 8
      for (int j = 0; j < K; ++j) {
        ladderPass(in[j], p[j], k[j], r[j], s0[j], s1[j], s2[j], s3[j], s4[j]);
      }
    }
    for (int j = 0; j < K; ++j) {
      V y;
      output(j, in[j], y);
      std::memcpy(row + j * W, &y, sizeof y);
    }
  }

  // Vector j's next sample from `in`, as SvfRun::step.
  [[gnu::always_inline]] void step(int j, const V& in, V& out) {
    ladderCore(in, p[j], k[j], r[j], s0[j], s1[j], s2[j], s3[j], s4[j]);
    output(j, in, out);
  }

  [[gnu::always_inline]] void store(Filter* const* filters, int count) const {
    eachLane<W>(count, [&](int j, int l, int lane) {
      float* s = filters[lane]->ladderState;
      s[0] = s0[j][l];
      s[1] = s1[j][l];
      s[2] = s2[j][l];
      s[3] = s3[j][l];
      s[4] = s4[j][l];
    });
  }
};


// Stereo frames side by side: filters[0] and [1] on the left and right of a in lanes 0 and 1,
// filters[2] and [3] on those of b in lanes 2 and 3 when Two; lanes without a filter run on
// zeros and are dropped. after(i) runs on each frame i once the filters have, in the same loop.
template <typename Run, bool Two, typename After>
[[gnu::always_inline]] inline void runStereoPairs(Filter* const* filters, float* a, float* b,
                                                  int n, const After& after) {
  using PairVector = NarrowLanes::Vector;
  constexpr int kCount = Two ? 4 : 2;
  Run run(filters, kCount);
  for (int i = 0; i < n; ++i) {
    PairVector x = loadPair(a + 2 * i);
    if constexpr (Two) x = withHighPair(x, b + 2 * i);
    PairVector y;
    run.step(0, x, y);
    storePair(a + 2 * i, y);
    if constexpr (Two) storeHighPair(b + 2 * i, y);
    after(i);
  }
  run.store(filters, kCount);
}

// runStereoPairs with the run the filters' mode takes; all of them are ladders or none.
template <bool Two, typename After>
[[gnu::always_inline]] inline void runFilterPairs(Filter* const* filters, float* a, float* b,
                                                  int n, const After& after) {
  if (isLadderMode(filters[0]->mode)) {
    runStereoPairs<LadderRun<NarrowLanes, 1>, Two>(filters, a, b, n, after);
  } else {
    runStereoPairs<SvfRun<NarrowLanes, 1>, Two>(filters, a, b, n, after);
  }
}

}  // namespace filter_run
}  // namespace q7
