// The compressor's frame loop, for the modules that run a stage of their own in it: the
// detectors, the gain stage, and renderCompressorAfter.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "synth/dsp/lanes.h"
#include "synth/dsp/math.h"
#include "synth/dsp/types.h"
#include "synth/fx/compressor.h"

namespace q7 {
namespace compressor_run {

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

// Exactly maxss, and compilers emit it for this form: no branch to mispredict on noisy input.
// The intrinsic form (_mm_set_ss) took both values through a general register on SSE2, which
// lengthened the detector's recursion by a third.
inline float peakStep(float magnitude, float p) {
  const float decayed = p * kPeakDecay + kDenormalGuard;
  return magnitude > decayed ? magnitude : decayed;
}

// The linked RMS detector runs through the window as one run of 8192 floats.
inline float& linkedSlot(StereoSample* window, int32_t i) {
  return (i & 1) ? window[i >> 1].right : window[i >> 1].left;
}

// Both sides as the low two lanes of one vector (they read and write the ring from the same
// slot, and each lane does exactly one side's scalar steps).
typedef LaneVector SidePair;

inline SidePair loadSides(const StereoSample& s) { return loadPair(&s.left); }

inline void storeSides(StereoSample& s, const SidePair& v) { storePair(&s.left, v); }

// The four detectors, one frame at a time: each turns a frame into its level pair (built in
// registers: two float stores read back as one pair would stall) and keeps its running state
// until store hands it back.
struct PeakLinked {
  float inputGain, p;
  explicit PeakLinked(const Compressor& c) : inputGain(c.inputGain), p(c.peakLeft) {}
  SidePair next(const StereoSample& x) {
    const float m = (x.left + x.right) * 0.5f;
    p = peakStep(std::fabs(m), p);
    const float level = p * inputGain;
    return SidePair{level, level, 0.0f, 0.0f};
  }
  void store(Compressor& c) const { c.peakLeft = p; }
};

struct RmsLinked {
  float inputGain, s;
  int32_t k;
  StereoSample* window;
  explicit RmsLinked(Compressor& c)
      : inputGain(c.inputGain), s(c.rmsSumLeft), k(c.rmsIndex & kRmsMask), window(c.rmsWindow) {}
  SidePair next(const StereoSample& x) {
    const float m = (x.left + x.right) * 0.5f + kDenormalGuard;
    const float square = m * m;
    float& slot = linkedSlot(window, k);
    s = s - slot + square;
    slot = square;
    const float level = rmsLevel(s, inputGain);
    k = (k + 1) & kRmsMask;
    return SidePair{level, level, 0.0f, 0.0f};
  }
  void store(Compressor& c) const {
    c.rmsSumLeft = s;
    c.rmsIndex = k;
  }
};

struct PeakIndependent {
  float inputGain, pl, pr;
  explicit PeakIndependent(const Compressor& c)
      : inputGain(c.inputGain), pl(c.peakLeft), pr(c.peakRight) {}
  SidePair next(const StereoSample& x) {
    pl = peakStep(std::fabs(x.left), pl);
    pr = peakStep(std::fabs(x.right), pr);
    return SidePair{pl * inputGain, pr * inputGain, 0.0f, 0.0f};
  }
  void store(Compressor& c) const {
    c.peakLeft = pl;
    c.peakRight = pr;
  }
};

struct RmsIndependent {
  float inputGain, sl, sr;
  int32_t k;
  StereoSample* window;
  explicit RmsIndependent(Compressor& c)
      : inputGain(c.inputGain),
        sl(c.rmsSumLeft),
        sr(c.rmsSumRight),
        k(c.rmsIndex & kRmsMask),
        window(c.rmsWindow) {}
  SidePair next(const StereoSample& x) {
    StereoSample& slot = window[k];
    const float l = x.left, r = x.right;
    sl = (sl - slot.left) + kDenormalGuard;
    sl = sl + l * l;
    slot.left = l * l;
    sr = (sr - slot.right) + kDenormalGuard;
    sr = sr + r * r;
    slot.right = r * r;
    k = (k + 1) & kRmsMask;
    return SidePair{rmsLevel(sl, inputGain), rmsLevel(sr, inputGain), 0.0f, 0.0f};
  }
  void store(Compressor& c) const {
    c.rmsSumLeft = sl;
    c.rmsSumRight = sr;
    c.rmsIndex = k;
  }
};

// One compressor's pass, frame by frame: the detector and the gain stage together, since their
// two recursions are independent of each other and each hides the other's latency.
template <typename Detector>
struct Run {
  Compressor& c;
  StereoSample* buffer;
  Detector detector;
  float inputGain, outputGain, ratio;
  SidePair attack, release;
  int32_t lookahead, k;
  SidePair g;

  Run(Compressor& owner, StereoSample* block)
      : c(owner),
        buffer(block),
        detector(owner),
        inputGain(owner.inputGain),
        outputGain(owner.outputGain),
        ratio(owner.ratio),
        attack(SidePair{} + owner.attack),
        release(SidePair{} + owner.release),
        lookahead(owner.lookahead),
        k(owner.lookaheadIndex),
        g(SidePair{owner.gainLeft, owner.gainRight, 0.0f, 0.0f}) {}

  [[gnu::always_inline]] void frame(int i) {
    const SidePair level = detector.next(buffer[i]);
    storeSides(c.levels[i], level);
    StereoSample& slot = c.lookaheadRing[k];
    const SidePair delayed = loadSides(slot);
    storeSides(slot, loadSides(buffer[i]) * inputGain);
    if (++k > lookahead) k = 0;

    // Worked out on every lane and chosen after; a lane below 1 keeps unity, as the branch did.
    const SidePair reduced = 1.0f / (1.0f + (level - 1.0f) * ratio);
    const SidePair target = level < 1.0f ? SidePair{} + 1.0f : reduced;
    const SidePair coefficient = target < g ? attack : release;
    g = g + coefficient * (target - g);
    storeSides(buffer[i], delayed * outputGain * g);
  }

  void finish() {
    detector.store(c);
    c.gainLeft = g[0];
    c.gainRight = g[1];
    c.lookaheadIndex = k;
  }
};

// Two compressors of one kind frame by frame in one loop, so their recursions overlap.
template <typename Detector>
[[gnu::always_inline]] inline void compressTwo(Compressor& a, StereoSample* first, Compressor& b,
                                               StereoSample* second, int frames) {
  Run<Detector> one(a, first), two(b, second);
  for (int i = 0; i < frames; ++i) {
    one.frame(i);
    two.frame(i);
  }
  one.finish();
  two.finish();
}

// One compressor with before(frame) run on each frame ahead of it, in the same loop.
template <typename Detector, typename Before>
[[gnu::always_inline]] inline void compressAfter(Compressor& c, StereoSample* buffer, int frames,
                                                 Before& before) {
  Run<Detector> run(c, buffer);
  for (int i = 0; i < frames; ++i) {
    before(buffer[i]);
    run.frame(i);
  }
  run.finish();
}

// Calls run(std::type_identity<Detector>{}) with the detector of a compressor kind that is not
// off. Inlined, with a functor whose call is inlined too, it keeps a caller's instruction set.
template <typename Run>
[[gnu::always_inline]] inline void withDetector(int32_t kind, Run&& run) {
  switch (kind) {
    case 0: run(std::type_identity<PeakLinked>{}); break;
    case kModeRms: run(std::type_identity<RmsLinked>{}); break;
    case kModeIndependent: run(std::type_identity<PeakIndependent>{}); break;
    default: run(std::type_identity<RmsIndependent>{}); break;
  }
}

// compressAfter as such a functor.
template <typename Before>
struct CompressAfter {
  Compressor& c;
  StereoSample* buffer;
  int frames;
  Before& before;
  template <typename Detector>
  [[gnu::always_inline]] void operator()(std::type_identity<Detector>) const {
    compressAfter<Detector>(c, buffer, frames, before);
  }
};

}  // namespace compressor_run

// Compressor::render with before(frame) run on each frame, in place, ahead of the compressor
// in the same loop: the recursions of a stage in front of it then overlap with its own.
// Inlined, so that a caller built for a wider instruction set runs the loop with it.
template <typename Before>
[[gnu::always_inline]] inline void renderCompressorAfter(Compressor& c, StereoSample* buffer,
                                                         int frames, Before before) {
  using namespace compressor_run;
  if ((c.kind() & kModeOff) != 0) {
    for (int i = 0; i < frames; ++i) before(buffer[i]);
    return;
  }
  withDetector(c.kind(), CompressAfter<Before>{c, buffer, frames, before});
}

}  // namespace q7
