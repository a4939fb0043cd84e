// Twice-oversampled state-variable and ladder filters.
#include "synth/dsp/filter.h"

#include <cstring>

#include "synth/dsp/filter_run.h"

#include "synth/dsp/math.h"
#include "synth/modes.h"
#include "synth/dsp/rate.h"
#include "synth/dsp/types.h"

namespace q7 {

namespace {

constexpr float kHalf = 0.5f;
constexpr float kLadderGainShape = 0.8f;
constexpr float kResonanceRange = 4.0f;
constexpr float kFeedbackCurve = 5.6f;
using namespace filter_run;

// One sample of the state-variable filter in mode M.
template <int32_t M>
[[gnu::always_inline]] inline float svfStep(float x, float fc, float q, float& low, float& band) {
  float high;
  svfCore(x, fc, q, low, band, high);
  if constexpr (M == kFilterLowPass) {
    return low;
  } else if constexpr (M == kFilterBandPass) {
    return band;
  } else if constexpr (M == kFilterHighPass) {
    return high;
  } else if constexpr (M == kFilterNotch) {
    return high + low;
  } else {
    return high + band + low;
  }
}

template <bool HighPass>
[[gnu::always_inline]] inline float ladderStep(float x, float p, float k, float r, float* s) {
  ladderCore(x, p, k, r, s[0], s[1], s[2], s[3], s[4]);
  return HighPass ? x - s[4] : s[4];
}

template <int32_t M>
void renderSvf(Filter& f, const float* in, float* out, int n) {
  const int s = f.stride;
  const float fc = f.cutoff;
  const float q = f.damping;
  float low = f.low;
  float band = f.band;
  for (int i = 0; i < n; ++i) out[i * s] = svfStep<M>(in[i * s], fc, q, low, band);
  f.low = low;
  f.band = band;
}

template <bool HighPass>
void renderLadder(Filter& f, const float* in, float* out, int n) {
  const int stride = f.stride;
  const float p = f.ladderPole;
  const float k = f.ladderGain;
  const float r = f.ladderFeedback;
  float s[5];
  for (int j = 0; j < 5; ++j) s[j] = f.ladderState[j];
  for (int i = 0; i < n; ++i) out[i * stride] = ladderStep<HighPass>(in[i * stride], p, k, r, s);
  for (int j = 0; j < 5; ++j) f.ladderState[j] = s[j];
}

// Lockstep forms of the loops above: x[i * stride + lane] is sample i of lane `lane`, filtered
// in place. Lane by lane they perform the scalar loops' operations in the same order;
// lanes from count up to K vectors are padding with zero coefficients and are dropped.
using LaneKernel = void (*)(Filter* const* filters, int count, float* x, int stride, int n);

void copy(const float* in, float* out, int n, int stride) {
  if (in == out) return;
  for (int i = 0; i < n; ++i) out[i * stride] = in[i * stride];
}

template <typename Run>
[[gnu::always_inline]] inline void runRows(Filter* const* filters, int count, float* x,
                                           int stride, int n) {
  Run run(filters, count);
  for (int i = 0; i < n; ++i) run.row(x + i * stride);
  run.store(filters, count);
}

template <typename L, int K>
[[gnu::always_inline]] inline void svfLanes(Filter* const* filters, int count, float* x,
                                            int stride, int n) {
  runRows<SvfRun<L, K>>(filters, count, x, stride, n);
}

template <typename L, int K>
[[gnu::always_inline]] inline void ladderLanes(Filter* const* filters, int count, float* x,
                                               int stride, int n) {
  runRows<LadderRun<L, K>>(filters, count, x, stride, n);
}

// One ladder vector and up to two state-variable vectors row by row in one loop: the ladder's
// recursion is long, and the state-variable work fits into its wait.
template <typename L, int KS>
[[gnu::always_inline]] inline void ladderWithSvf(Filter* const* ladders, int ladderCount,
                                                 float* ladderX, Filter* const* svfs,
                                                 int svfCount, float* svfX, int stride, int n) {
  LadderRun<L, 1> ladder(ladders, ladderCount);
  SvfRun<L, KS> svf(svfs, svfCount);
  for (int i = 0; i < n; ++i) {
    ladder.row(ladderX + i * stride);
    svf.row(svfX + i * stride);
  }
  ladder.store(ladders, ladderCount);
  svf.store(svfs, svfCount);
}

// The kernels of every width. Vectors never cross a function boundary, so the eight- and
// sixteen-lane forms exist only inside the entry points that enable AVX2 and AVX-512.
template <int K>
void svfNarrow(Filter* const* f, int count, float* x, int stride, int n) {
  svfLanes<NarrowLanes, K>(f, count, x, stride, n);
}
template <int K>
[[gnu::target("avx2")]] void svfWide(Filter* const* f, int count, float* x, int stride, int n) {
  svfLanes<WideLanes, K>(f, count, x, stride, n);
}
template <int K>
[[Q7_WIDEST_LANES]] void svfWidest(Filter* const* f, int count, float* x, int stride, int n) {
  svfLanes<WidestLanes, K>(f, count, x, stride, n);
}
template <int K>
void ladderNarrow(Filter* const* f, int count, float* x, int stride, int n) {
  ladderLanes<NarrowLanes, K>(f, count, x, stride, n);
}
template <int K>
[[gnu::target("avx2")]] void ladderWide(Filter* const* f, int count, float* x, int stride,
                                        int n) {
  ladderLanes<WideLanes, K>(f, count, x, stride, n);
}
template <int K>
[[Q7_WIDEST_LANES]] void ladderWidest(Filter* const* f, int count, float* x, int stride, int n) {
  ladderLanes<WidestLanes, K>(f, count, x, stride, n);
}

template <int KS>
void ladderWithSvfNarrow(Filter* const* ladders, int ladderCount, float* ladderX,
                         Filter* const* svfs, int svfCount, float* svfX, int stride, int n) {
  ladderWithSvf<NarrowLanes, KS>(ladders, ladderCount, ladderX, svfs, svfCount, svfX, stride, n);
}
template <int KS>
[[gnu::target("avx2")]] void ladderWithSvfWide(Filter* const* ladders, int ladderCount,
                                               float* ladderX, Filter* const* svfs, int svfCount,
                                               float* svfX, int stride, int n) {
  ladderWithSvf<WideLanes, KS>(ladders, ladderCount, ladderX, svfs, svfCount, svfX, stride, n);
}
template <int KS>
[[Q7_WIDEST_LANES]] void ladderWithSvfWidest(Filter* const* ladders, int ladderCount,
                                             float* ladderX, Filter* const* svfs, int svfCount,
                                             float* svfX, int stride, int n) {
  ladderWithSvf<WidestLanes, KS>(ladders, ladderCount, ladderX, svfs, svfCount, svfX, stride, n);
}
using MixedKernel = void (*)(Filter* const* ladders, int ladderCount, float* ladderX,
                             Filter* const* svfs, int svfCount, float* svfX, int stride, int n);
constexpr int kMixedSvfVectors = 2;

// First filters and the state-variable filters in series after them, in one interleaved
// block: the first ones' ladder and state-variable columns, and one vector of second ones
// whose column k takes its input from column from[k] of the same row.
struct SeriesGroup {
  Filter* const* ladders;
  int ladderCount;
  Filter* const* svfs;
  int svfCount;
  Filter* const* seconds;
  int secondCount;
  const int* from;
  float* x;  // the ladder columns first, then the state-variable ones, then the second ones
  int svfColumn, secondColumn, stride;
};

// KL ladder vectors (0 or 1) and KS state-variable vectors (0..2), then the second vector,
// row by row in one loop: the second filters' recursion overlaps the next row's first ones.
template <typename L, int KL, int KS>
[[gnu::always_inline]] inline void seriesLanes(const SeriesGroup& g, int n) {
  using V = typename L::Vector;
  using M = typename L::Mask;
  LadderRun<L, KL == 0 ? 1 : KL> ladder(g.ladders, g.ladderCount);
  SvfRun<L, KS == 0 ? 1 : KS> svf(g.svfs, g.svfCount);
  SvfRun<L, 1> second(g.seconds, g.secondCount);
  // The second vector is built in registers, lane by lane from broadcasts: stored lane by lane,
  // its load would wait for the stores to leave the core.
  M onlyLane[kLaneBlock];
  for (int k = 0; k < g.secondCount; ++k) {
    onlyLane[k] = M{};
    onlyLane[k][k] = -1;
  }
  for (int i = 0; i < n; ++i) {
    float* row = g.x + i * g.stride;
    if constexpr (KL > 0) ladder.row(row);
    if constexpr (KS > 0) svf.row(row + g.svfColumn);
    M in{};
    for (int k = 0; k < g.secondCount; ++k) {
      in |= reinterpret_cast<M>(V{} + row[g.from[k]]) & onlyLane[k];
    }
    V y;
    second.step(0, reinterpret_cast<V>(in), y);
    std::memcpy(row + g.secondColumn, &y, sizeof y);
  }
  if constexpr (KL > 0) ladder.store(g.ladders, g.ladderCount);
  if constexpr (KS > 0) svf.store(g.svfs, g.svfCount);
  second.store(g.seconds, g.secondCount);
}

template <int KL, int KS>
void seriesNarrow(const SeriesGroup& g, int n) {
  seriesLanes<NarrowLanes, KL, KS>(g, n);
}
template <int KL, int KS>
[[gnu::target("avx2")]] void seriesWide(const SeriesGroup& g, int n) {
  seriesLanes<WideLanes, KL, KS>(g, n);
}
template <int KL, int KS>
[[Q7_WIDEST_LANES]] void seriesWidest(const SeriesGroup& g, int n) {
  seriesLanes<WidestLanes, KL, KS>(g, n);
}
using SeriesKernel = void (*)(const SeriesGroup& g, int n);

// One tier's kernels, indexed by vector count less one.
struct FilterKernels {
  LaneKernel svf[kKernelVectors];
  LaneKernel ladder[kKernelVectors];
  MixedKernel mixed[kMixedSvfVectors];
  SeriesKernel series[2][kMixedSvfVectors + 1];  // by ladder and state-variable vectors
};
static_assert(kKernelVectors == 4, "one kernel per vector count");
constexpr FilterKernels kFilterKernels[kLaneTiers] = {
    {{svfNarrow<1>, svfNarrow<2>, svfNarrow<3>, svfNarrow<4>},
     {ladderNarrow<1>, ladderNarrow<2>, ladderNarrow<3>, ladderNarrow<4>},
     {ladderWithSvfNarrow<1>, ladderWithSvfNarrow<2>},
     {{nullptr, seriesNarrow<0, 1>, seriesNarrow<0, 2>},
      {seriesNarrow<1, 0>, seriesNarrow<1, 1>, seriesNarrow<1, 2>}}},
    {{svfWide<1>, svfWide<2>, svfWide<3>, svfWide<4>},
     {ladderWide<1>, ladderWide<2>, ladderWide<3>, ladderWide<4>},
     {ladderWithSvfWide<1>, ladderWithSvfWide<2>},
     {{nullptr, seriesWide<0, 1>, seriesWide<0, 2>},
      {seriesWide<1, 0>, seriesWide<1, 1>, seriesWide<1, 2>}}},
    {{svfWidest<1>, svfWidest<2>, svfWidest<3>, svfWidest<4>},
     {ladderWidest<1>, ladderWidest<2>, ladderWidest<3>, ladderWidest<4>},
     {ladderWithSvfWidest<1>, ladderWithSvfWidest<2>},
     {{nullptr, seriesWidest<0, 1>, seriesWidest<0, 2>},
      {seriesWidest<1, 0>, seriesWidest<1, 1>, seriesWidest<1, 2>}}},
};

// The lanes of one structure: their filters, inputs and outputs.
struct LaneSegment {
  Filter* filters[kMaxFilterLanes];
  const float* in[kMaxFilterLanes];
  float* out[kMaxFilterLanes];
  int count = 0;

  void add(const FilterLane& lane) {
    filters[count] = lane.filter;
    in[count] = lane.in;
    out[count] = lane.out;
    ++count;
  }
};

}  // namespace

void Filter::init() {
  low = 0.0f;
  band = 0.0f;
  for (float& s : ladderState) s = 0.0f;
  stride = 1;
}

void Filter::set(const float* p, const RateConstants& rate) {
  mode = toInt(p[0]);
  if (!isKnownMode(mode)) return;
  const float fc = cutoffMemo.tenOctaves(p[1] * kParamScale) * rate.rateRatio;
  if (mode < kFilterLadderLowPass) {
    cutoff = fc;
    damping = 1.0f - p[2] * kParamScale;
    return;
  }
  const float w = fc * kHalf * kHalf;
  const float v = 1.0f - w;
  ladderGain = w + v * w * kLadderGainShape;
  ladderPole = -(2.0f * ladderGain - 1.0f);
  ladderFeedback =
      kResonanceRange * (p[2] * kParamScale) * (1.0f + kHalf * v * (kFeedbackCurve * (v * v) + w));
}

void Filter::render(const float* in, float* out, int n) {
  switch (isKnownMode(mode) ? mode : kFilterPass) {
    case kFilterLowPass:
      renderSvf<kFilterLowPass>(*this, in, out, n);
      break;
    case kFilterBandPass:
      renderSvf<kFilterBandPass>(*this, in, out, n);
      break;
    case kFilterHighPass:
      renderSvf<kFilterHighPass>(*this, in, out, n);
      break;
    case kFilterNotch:
      renderSvf<kFilterNotch>(*this, in, out, n);
      break;
    case kFilterPeak:
      renderSvf<kFilterPeak>(*this, in, out, n);
      break;
    case kFilterLadderLowPass:
      renderLadder<false>(*this, in, out, n);
      break;
    case kFilterLadderHighPass:
      renderLadder<true>(*this, in, out, n);
      break;
    default:
      copy(in, out, n, stride);
      break;
  }
}

bool pairsSideBySide(const Filter& left, const Filter& right) {
  return left.mode == right.mode && isKnownMode(left.mode) && left.mode != kFilterPass;
}

bool isLadderMode(int32_t mode) {
  return mode == kFilterLadderLowPass || mode == kFilterLadderHighPass;
}

void renderFilterPair(Filter& left, Filter& right, float* x, int n) {
  const int32_t mode = isKnownMode(left.mode) ? left.mode : kFilterPass;
  const int32_t other = isKnownMode(right.mode) ? right.mode : kFilterPass;
  if (mode != other) {
    left.stride = right.stride = 2;
    left.render(x, x, n);
    right.render(x + 1, x + 1, n);
    return;
  }
  if (mode == kFilterPass) return;  // in place: passing through leaves the frames as they are
  Filter* const both[] = {&left, &right};
  runFilterPairs<false>(both, x, nullptr, n, [](int) {});
}

void renderFilterPairs(Filter* const* filters, float* a, float* b, int n) {
  runFilterPairs<true>(filters, a, b, n, [](int) {});
}

namespace {

// Lanes sorted by structure and laid out in one interleaved block: the ladder columns, padded
// to whole vectors, then the state-variable ones, padded too, then the pass-throughs. A lane
// that passes its input through in place needs no column.
struct LaneLayout {
  LaneSegment ladder, svf, pass;
  int ladderWidth, svfWidth, columns;

  LaneLayout(const FilterLane* lanes, int count) {
    for (int i = 0; i < count; ++i) {
      const FilterLane& lane = lanes[i];
      switch (isKnownMode(lane.filter->mode) ? lane.filter->mode : kFilterPass) {
        case kFilterLadderLowPass:
        case kFilterLadderHighPass:
          ladder.add(lane);
          break;
        case kFilterPass:
          if (lane.in != lane.out) pass.add(lane);
          break;
        default:
          svf.add(lane);
          break;
      }
    }
    ladderWidth = roundUpToLanes(ladder.count);
    svfWidth = roundUpToLanes(svf.count);
    columns = ladderWidth + svfWidth + pass.count;
  }
  void interleave(float* x, int stride, int n) const {
    interleaveLanes(ladder.in, ladder.count, ladderWidth, x, stride, n);
    interleaveLanes(svf.in, svf.count, svfWidth, x + ladderWidth, stride, n);
    interleaveLanes(pass.in, pass.count, pass.count, x + ladderWidth + svfWidth, stride, n);
  }
  void deinterleave(const float* x, int stride, int n) const {
    deinterleaveLanes(x, stride, ladder.out, ladder.count, n);
    deinterleaveLanes(x + ladderWidth, stride, svf.out, svf.count, n);
    deinterleaveLanes(x + ladderWidth + svfWidth, stride, pass.out, pass.count, n);
  }
};

// Column of the first filter whose output is `in`, or -1.
int columnWriting(const float* in, const LaneSegment& segment, int firstColumn) {
  for (int k = 0; k < segment.count; ++k) {
    if (segment.out[k] == in) return firstColumn + k;
  }
  return -1;
}

// renderFilterSeries in one kernel, when its shape allows: the first filters fit one ladder
// vector and two state-variable vectors, and the second ones are state-variable filters in
// one vector, each reading what one of the first ones wrote. False (nothing done) otherwise.
bool renderSeriesInOne(const LaneLayout& one, const LaneLayout& two, int n, float* scratch) {
  const LaneSegment& ladder = one.ladder;
  const LaneSegment& svf = one.svf;
  const LaneSegment& svf2 = two.svf;
  const int tier = static_cast<int>(laneTier);
  const int width = kLanesAt[tier];
  if (two.ladder.count > 0 || two.pass.count > 0 || svf2.count == 0 || svf2.count > width) {
    return false;
  }
  if (ladder.count > width || svf.count > kMixedSvfVectors * width) return false;
  const int secondColumn = one.columns;
  const int stride = secondColumn + width;
  if (stride > kFilterLaneColumns) return false;
  int from[kLaneBlock];
  for (int k = 0; k < svf2.count; ++k) {
    const int fromLadder = columnWriting(svf2.in[k], ladder, 0);
    from[k] = fromLadder >= 0 ? fromLadder : columnWriting(svf2.in[k], svf, one.ladderWidth);
    if (from[k] < 0) return false;
  }
  float* x = scratch;
  one.interleave(x, stride, n);
  const SeriesGroup group{ladder.filters, ladder.count, svf.filters, svf.count,
                          svf2.filters, svf2.count, from, x, one.ladderWidth, secondColumn,
                          stride};
  const int ladderVectors = ladder.count > 0 ? 1 : 0;
  kFilterKernels[tier].series[ladderVectors][one.svfWidth / width](group, n);
  one.deinterleave(x, stride, n);
  deinterleaveLanes(x + secondColumn, stride, svf2.out, svf2.count, n);
  return true;
}

// renderFilterLanes on laid-out lanes.
void renderLayout(const LaneLayout& layout, int n, float* scratch) {
  const LaneSegment& ladder = layout.ladder;
  const LaneSegment& svf = layout.svf;
  // One interleaved block holds every lane, so all inputs are in before any output goes out.
  const int stride = layout.columns;
  if (stride == 0) return;
  float* ladderX = scratch;
  float* svfX = ladderX + layout.ladderWidth;
  layout.interleave(scratch, stride, n);
  const int tier = static_cast<int>(laneTier);
  const FilterKernels& kernels = kFilterKernels[tier];
  const int width = kLanesAt[tier];
  // One vector of ladders takes the first state-variable lanes along; the rest run on their own.
  int ladderFirst = 0, svfFirst = 0;
  if (ladder.count > 0 && ladder.count <= width && svf.count > 0) {
    const int mixed = svf.count < kMixedSvfVectors * width ? svf.count : kMixedSvfVectors * width;
    kernels.mixed[(mixed - 1) / width](ladder.filters, ladder.count, ladderX, svf.filters, mixed,
                                       svfX, stride, n);
    ladderFirst = ladder.count;
    svfFirst = mixed;
  }
  runLanePasses(kernels.ladder, width, ladder.filters + ladderFirst, ladder.count - ladderFirst,
                ladderX + ladderFirst, stride, n);
  runLanePasses(kernels.svf, width, svf.filters + svfFirst, svf.count - svfFirst,
                svfX + svfFirst, stride, n);
  layout.deinterleave(scratch, stride, n);
}

}  // namespace

void renderFilterSeries(const FilterLane* first, int firstCount, const FilterLane* second,
                        int secondCount, int n, float* scratch) {
  // Laid out before any runs: a layout reads the filters' modes and buffers, not samples.
  const LaneLayout one(first, firstCount), two(second, secondCount);
  if (renderSeriesInOne(one, two, n, scratch)) return;
  renderLayout(one, n, scratch);
  renderLayout(two, n, scratch);
}

void renderFilterLanes(const FilterLane* lanes, int count, int n, float* scratch) {
  renderLayout(LaneLayout(lanes, count), n, scratch);
}

}  // namespace q7
