// Distortion: overdrive, clip, bit crusher, decimator and the filter modes, mono and stereo.
#include "synth/dsp/distortion.h"

#include <cmath>
#include <cstring>

#include "synth/dsp/elementary.h"
#include "synth/dsp/filter_run.h"
#include "synth/dsp/lanes.h"
#include "synth/dsp/math.h"
#include "synth/modes.h"

namespace q7 {

namespace {

// The exponent passed to driveMemo.pow2 is (p1 - 32) × 0.0625. For example, p1 = 48 gives 1, p1 =
// 32 gives 0, and p1 = 0 gives -2.
constexpr float kDriveCentre = 32.0f;
constexpr float kDriveSlope = 0.0625f;  // a quarter octave per step
constexpr float kBiasCentre = 64.0f;
constexpr float kCrushRange = 256.0f;
constexpr float kFullScale = 32768.0f;
constexpr int32_t kCrushLimit = 32767;
// crushMask is toUint(p[3]) × 512. For example, p[3] = 3 gives a mask of 1536, so the XOR flips
// bits 9 and 10 of the crushed integer.
constexpr uint32_t kCrushMaskShift = 512u;      // parameter 2 selects bits 9..15
constexpr float kCrushOut = 3.0517578125e-05f;  // 1/32768
constexpr float kHalfCycle = 2147483648.0f;     // 2^31
// A filter mode minus this offset becomes the mode value passed to the filters. For example,
// distortion mode 6 gives filter mode 2.
constexpr int32_t kFilterModeOffset = 4;

static_assert(sizeof(StereoSample) == 2 * sizeof(float), "interleaved frames");

inline float overdrive(float x, float drive, float bias, float scale) {
  return arctangent(x * drive + bias) * scale;
}

// Overdrive over n samples, W at a time and the rest one by one; the vectors take exactly
// the single-sample steps.
template <typename F>
[[gnu::always_inline]] inline void overdriveRun(float* x, int n, float drive, float bias,
                                                float scale) {
  // kWidth is the number of floats in one F. With Float4 and n = 10, two vectors cover samples
  // 0..7 and the scalar loop covers samples 8 and 9.
  constexpr int kWidth = sizeof(F) / sizeof(float);
  int i = 0;
  for (; i + kWidth <= n; i += kWidth) {
    F v;
    std::memcpy(&v, x + i, sizeof v);
    v = v * drive + bias;
    F t;
    arctangentOf(v, t);
    t = t * scale;
    std::memcpy(x + i, &t, sizeof t);
  }
  for (; i < n; ++i) x[i] = overdrive(x[i], drive, bias, scale);
}

// There is one build of the same loop for each instruction set, and overdriveAll picks among them
// at run time by laneTier.
void overdriveNarrow(float* x, int n, float drive, float bias, float scale) {
  overdriveRun<Float4>(x, n, drive, bias, scale);
}

[[gnu::target("avx2")]] void overdriveWide(float* x, int n, float drive, float bias,
                                           float scale) {
  overdriveRun<Float8>(x, n, drive, bias, scale);
}

[[Q7_WIDEST_LANES]] void overdriveWidest(float* x, int n, float drive, float bias, float scale) {
  overdriveRun<Float16>(x, n, drive, bias, scale);
}

void overdriveAll(float* x, int n, float drive, float bias, float scale) {
  switch (laneTier) {
    case LaneTier::kWidest:
      overdriveWidest(x, n, drive, bias, scale);
      break;
    case LaneTier::kWide:
      overdriveWide(x, n, drive, bias, scale);
      break;
    default:
      overdriveNarrow(x, n, drive, bias, scale);
      break;
  }
}

// After the drive and bias are applied, the value is hard-limited to [-1, 1] and then scaled.
inline float clip(float x, float drive, float bias, float scale) {
  float v = x * drive + bias;
  v = v < -1.0f ? -1.0f : v;
  v = v > 1.0f ? 1.0f : v;
  return v * scale;
}

// The scaled sample becomes an integer, and multiplying by step gives a multiple of step. The
// result is clamped to ±32767, the mask bits are flipped, and it is scaled back by 1/32768. For
// example, p2 = 1 gives a = 257, so the levels are 257 apart.
inline float crush(float x, float scale, uint32_t step, int32_t mask) {
  // The product wraps like the 32-bit integer multiply it stands for.
  int32_t v = static_cast<int32_t>(toUint(x * scale) * step);
  v = v < -kCrushLimit ? -kCrushLimit : v;
  v = v > kCrushLimit ? kCrushLimit : v;
  return static_cast<float>(v ^ mask) * kCrushOut;
}

inline bool isFilterMode(int32_t mode) {
  return mode >= kDistortionFirstFilter && mode <= kDistortionLastFilter;
}

}  // namespace

void Distortion::init() {
  holdPhase = 0;
  heldLeft = 0.0f;
  heldRight = 0.0f;
  filterLeft.init();
  filterRight.init();
}

void Distortion::set(const float* p, const RateConstants& rate) {
  mode = toInt(p[0]);
  drive = driveMemo.pow2((p[1] - kDriveCentre) * kDriveSlope);
  switch (mode) {
    case kOverdrive:
      // Dividing by atan(drive) normalizes the curve, so an input of 1 with no bias comes out at
      // p[2] × kParamScale whatever the drive.
      outputScale = (p[2] * kParamScale) /
                    driveAtanMemo.of(drive, [](float x) {
                      return static_cast<float>(elementary::atan(x));
                    });
      // The bias is added after the input is multiplied by drive, so it is scaled by drive too.
      // That makes it an input offset of (p3 - 64) × kParamScale × 2 at every drive.
      bias = (p[3] - kBiasCentre) * kParamScale * 2.0f * drive;
      break;
    case kClip:
      outputScale = p[2] * kParamScale;
      bias = (p[3] - kBiasCentre) * kParamScale * 2.0f * drive;
      break;
    case kBitCrush: {
      // For p[2] ≥ 0, a is at least 1. crushScale divides by a, while the step multiplies back by
      // the truncated a, so the full scale stays close to drive × 32768.
      const float a = kCrushRange * p[2] + 1.0f;
      crushStep = toInt(a);
      crushScale = drive * kFullScale / a;
      crushMask = static_cast<int32_t>(toUint(p[3]) * kCrushMaskShift);
      break;
    }
    case kDecimate:
      // The increment is the memo's value × 2^32, written as 2 × (value × 2^31). The 32-bit phase
      // then wraps about value times per sample; for example, 0.25 wraps every four samples.
      holdIncrement = 2u * toUint(holdMemo.tenOctaves(p[2] * kParamScale) * kHalfCycle);
      break;
    default:
      if (isFilterMode(mode)) {
        const float f[3] = {static_cast<float>(mode - kFilterModeOffset), p[2], p[3]};
        filterLeft.set(f, rate);
        filterRight.set(f, rate);
      }
      break;
  }
}

void Distortion::renderMono(float* w, int n) {
  const float d = drive;
  const float b = bias;
  const float s = outputScale;
  switch (mode) {
    case kOverdrive:
      overdriveAll(w, n, d, b, s);
      break;
    case kClip:
      for (int i = 0; i < n; ++i) w[i] = clip(w[i], d, b, s);
      break;
    case kBitCrush: {
      const float scale = crushScale;
      const uint32_t step = static_cast<uint32_t>(crushStep);
      const int32_t mask = crushMask;
      for (int i = 0; i < n; ++i) w[i] = crush(w[i], scale, step, mask);
      break;
    }
    case kDecimate: {
      uint32_t phase = holdPhase;
      const uint32_t inc = holdIncrement;
      float held = heldLeft;
      for (int i = 0; i < n; ++i) {
        const uint32_t next = phase + inc;
        // Unsigned overflow of the phase marks a new hold, which captures the current input.
        // Between wraps, the held value is repeated.
        if (next < phase) held = w[i];
        phase = next;
        w[i] = held;
      }
      holdPhase = phase;
      heldLeft = held;
      break;
    }
    default:
      if (isFilterMode(mode)) {
        filterLeft.stride = 1;
        // The mono block is contiguous, so the left filter runs on it with a stride of 1, in
        // place.
        filterLeft.render(w, w, n);
      }
      break;
  }
}

void Distortion::renderStereo(StereoSample* b, int n) {
  // The samplewise modes treat the n frames as 2n interleaved floats in one loop. Decimation
  // instead steps per frame, so both sides take their hold on the same frame.
  float* samples = reinterpret_cast<float*>(b);
  const int count = 2 * n;
  const float d = drive;
  const float bi = bias;
  const float s = outputScale;
  switch (mode) {
    case kOverdrive:
      overdriveAll(samples, count, d, bi, s);
      break;
    case kClip:
      for (int i = 0; i < count; ++i) samples[i] = clip(samples[i], d, bi, s);
      break;
    case kBitCrush: {
      const float scale = crushScale;
      const uint32_t step = static_cast<uint32_t>(crushStep);
      const int32_t mask = crushMask;
      for (int i = 0; i < count; ++i) samples[i] = crush(samples[i], scale, step, mask);
      break;
    }
    case kDecimate: {
      uint32_t phase = holdPhase;
      const uint32_t inc = holdIncrement;
      float left = heldLeft;
      float right = heldRight;
      for (int i = 0; i < n; ++i) {
        const uint32_t next = phase + inc;
        if (next < phase) {
          left = b[i].left;
          right = b[i].right;
        }
        phase = next;
        b[i].left = left;
        b[i].right = right;
      }
      holdPhase = phase;
      heldLeft = left;
      heldRight = right;
      break;
    }
    default:
      if (isFilterMode(mode)) {
        renderFilterPair(filterLeft, filterRight, samples, n);
      }
      break;
  }
}

namespace {

// One or two distortions' filters side by side, both ladders or both state-variable filters,
// with after(i) on each frame once they have run.
template <bool Two, typename After>
void filterSideBySide(Distortion& x, Distortion* y, StereoSample* a, StereoSample* b, int n,
                      const After& after) {
  // The first two filter slots belong to x and the last two to y, which are null when only x runs.
  Filter* const four[] = {&x.filterLeft, &x.filterRight, Two ? &y->filterLeft : nullptr,
                          Two ? &y->filterRight : nullptr};
  filter_run::runFilterPairs<Two>(four, &a[0].left, Two ? &b[0].left : nullptr, n, after);
}

// The filters' loop with the DC filters after it: the filters' recursion is long and leaves
// room for theirs.
template <bool Two>
void filterThenDc(Distortion& x, Distortion* y, StereoSample* a, StereoSample* b, int n,
                  const StereoDcJob& dc) {
  // A StereoDcRun of six vectors takes up to 12 blocks. Full is false here, so the frame loop
  // stops at the job's own vector count.
  StereoDcRun<kStereoDcRunBlocks / 2> run(dc);
  filterSideBySide<Two>(x, y, a, b, n, [&](int i) { run.frame(i); });
  run.store(dc);
}

}  // namespace

void renderStereoDistortions(Distortion* const* distortions, StereoSample* const* blocks,
                             int count, int n, const StereoDcJob* dc) {
  // A distortion joins the shared filter loops only in a filter mode whose two filters
  // pairsSideBySide accepts. Every other distortion renders alone.
  auto filters = [&](int k) -> bool {
    const Distortion& d = *distortions[k];
    return isFilterMode(d.mode) && pairsSideBySide(d.filterLeft, d.filterRight);
  };
  // The others first (each on its own block), so that the last filters' loop can carry the DC
  // filters of every block.
  for (int k = 0; k < count; ++k) {
    if (!filters(k)) distortions[k]->renderStereo(blocks[k], n);
  }
  // The filters' loops in their order, each of one or two distortions: loop(a, b), b < 0 for a
  // alone.
  auto ladders = [&](int k) { return isLadderMode(distortions[k]->filterLeft.mode); };
  auto eachLoop = [&](auto loop) {
    // Kind 0 groups the non-ladder filters and kind 1 groups the ladders, so the two distortions
    // in a loop are always of the same kind.
    for (int kind = 0; kind < 2; ++kind) {
      const bool ladder = kind == 1;
      inPairs(
          count, [&](int k) { return filters(k) && ladders(k) == ladder; },
          [&](int a, int b) { loop(a, b); }, [&](int a) { loop(a, -1); });
    }
  };
  int loops = 0;
  // This first pass only counts the loops, so the second pass can tell which loop is last.
  eachLoop([&](int, int) { ++loops; });
  // The DC filters ride along only if a filter loop exists and the whole level fits in one
  // StereoDcRun of 12 blocks.
  const bool carry = dc != nullptr && loops > 0 && dc->count <= kStereoDcRunBlocks;
  int done = 0;
  eachLoop([&](int a, int b) {
    Distortion& x = *distortions[a];
    Distortion* y = b >= 0 ? distortions[b] : nullptr;
    StereoSample* second = b >= 0 ? blocks[b] : nullptr;
    // ++done runs only when carry is true, so done counts loops only in that case, and the last
    // loop is the one that runs the DC filters.
    if (carry && ++done == loops) {
      if (y != nullptr) {
        filterThenDc<true>(x, y, blocks[a], second, n, *dc);
      } else {
        filterThenDc<false>(x, y, blocks[a], second, n, *dc);
      }
    } else if (y != nullptr) {
      filterSideBySide<true>(x, y, blocks[a], second, n, [](int) {});
    } else {
      filterSideBySide<false>(x, y, blocks[a], second, n, [](int) {});
    }
  });
  // With no filter loop, or more than 12 DC blocks, the DC filters run afterwards in their own
  // passes.
  if (dc != nullptr && !carry) {
    renderStereoDcLanes(dc->filters, dc->blocks, dc->count, n, dc->pole);
  }
}

}  // namespace q7
