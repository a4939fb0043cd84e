// Voice rows: a voice group's filters, parallel mix, overdrive, DC filter, ramp and panning in
// one frame loop at sixteen lanes.
#include "synth/voice_rows.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "synth/dsp/dc_filter.h"
#include "synth/dsp/filter_run.h"
#include "synth/dsp/lanes.h"
#include "synth/dsp/math.h"
#include "synth/modes.h"

namespace q7 {

namespace {

using Lanes = WidestLanes;
using V = Lanes::Vector;
using M = Lanes::Mask;
constexpr int kWidth = kRowVoices;
static_assert(sizeof(V) == kWidth * sizeof(float), "the widest vector");

// A row's signals come in up to kMaxSources vectors, in this order: the first filters' ladder
// vector, their state-variable vectors, the unfiltered signals, the second filters' vector.
// Column c of a row is lane c % 16 of its vector c / 16.
constexpr int kMaxSources = 4;
constexpr int kMaxSvfVectors = 2;
// Rows between a row's filters and its later stages.
constexpr int kLag = 2;
enum Source { kLadders, kSvfs, kDry, kSeconds, kSourceKinds };

// Where a signal lies before the sources are counted: a kind of source and an index in it.
struct Place {
  Source source;
  int index;
};

// The group laid out as rows of sources, with every voice's place for each stage.
struct RowPlan {
  Filter* ladders[kWidth];
  const float* ladderIn[kWidth];
  Filter* svfs[kMaxSvfVectors * kWidth];
  const float* svfIn[kMaxSvfVectors * kWidth];
  const float* dryIn[kWidth];
  Filter* seconds[kWidth];
  Place secondFrom[kWidth];
  // Each voice's signal after its filters; a parallel voice mixes final1 and final2.
  Place final1[kWidth], final2[kWidth];
  int count[kSourceKinds] = {};
  bool anyParallel = false, anyOverdrive = false;
  // The second filters share one vector, so they are all ladders or all state-variable.
  bool ladderSeconds = false;

  // Adds `f` on the signal `in` of one voice, or nothing when it passes the signal through.
  // False when the vectors are full.
  bool addFirst(Filter& f, const float* in, Place& out) {
    if (isLadderMode(f.mode)) {
      if (count[kLadders] == kWidth) return false;
      ladders[count[kLadders]] = &f;
      ladderIn[count[kLadders]] = in;
      out = {kLadders, count[kLadders]++};
      return true;
    }
    if (filter_run::isKnownMode(f.mode) && f.mode != kFilterPass) {
      if (count[kSvfs] == kMaxSvfVectors * kWidth) return false;
      svfs[count[kSvfs]] = &f;
      svfIn[count[kSvfs]] = in;
      out = {kSvfs, count[kSvfs]++};
      return true;
    }
    return dry(in, out);
  }
  // The voice's own signal, unfiltered; one column for all its uses.
  bool dry(const float* in, Place& out) {
    for (int k = 0; k < count[kDry]; ++k) {
      if (dryIn[k] == in) {
        out = {kDry, k};
        return true;
      }
    }
    if (count[kDry] == kWidth) return false;
    dryIn[count[kDry]] = in;
    out = {kDry, count[kDry]++};
    return true;
  }

  // The voice's filters in its routing; false when the shape is not one the loop runs.
  bool addVoice(Voice& v, const float* w, int j) {
    const int32_t mode = v.distortion.mode;
    if (mode == kOverdrive) {
      anyOverdrive = true;
    } else if (mode >= kClip && mode <= kDistortionLastFilter) {
      return false;
    }
    if (v.filterRouting == kRoutingParallel) {
      anyParallel = true;
      // Both filters read the oscillators' signal.
      return addFirst(v.filters[0], w, final1[j]) && addFirst(v.filters[1], w, final2[j]);
    }
    Place first;
    if (!addFirst(v.filters[0], w, first)) return false;
    final1[j] = first;
    if (v.filterRouting == kRoutingFilter1Only) return true;
    const Filter& f = v.filters[1];
    if (!filter_run::isKnownMode(f.mode) || f.mode == kFilterPass) return true;
    if (count[kSeconds] == kWidth) return false;
    if (count[kSeconds] > 0 && isLadderMode(f.mode) != ladderSeconds) return false;
    ladderSeconds = isLadderMode(f.mode);
    seconds[count[kSeconds]] = &v.filters[1];
    secondFrom[count[kSeconds]] = first;
    final1[j] = {kSeconds, count[kSeconds]++};
    return true;
  }

  // Where the input vectors' lanes read their signals: as offsets in floats from gatherBase,
  // and which lanes have a signal at all (the others read zeros). The input vectors are the
  // ladders', the state-variable ones and the unfiltered, in that order.
  const float* gatherBase = nullptr;
  M gatherAt[kMaxSources];
  uint16_t gatherLanes[kMaxSources];

  // False when some signal lies too far from the others for a gather's offsets.
  bool planGathers() {
    const float* const* in[kMaxSources];
    int counts[kMaxSources];
    int inputs = 0;
    const auto add = [&](const float* const* columns, int count) {
      in[inputs] = columns;
      counts[inputs++] = count < kWidth ? count : kWidth;
    };
    if (count[kLadders] > 0) add(ladderIn, count[kLadders]);
    for (int j = 0; j < vectors(kSvfs); ++j) add(svfIn + j * kWidth, count[kSvfs] - j * kWidth);
    if (count[kDry] > 0) add(dryIn, count[kDry]);
    uintptr_t low = UINTPTR_MAX;
    for (int j = 0; j < inputs; ++j) {
      for (int l = 0; l < counts[j]; ++l) {
        low = std::min(low, reinterpret_cast<uintptr_t>(in[j][l]));
      }
    }
    gatherBase = reinterpret_cast<const float*>(low);
    for (int j = 0; j < inputs; ++j) {
      gatherAt[j] = M{};
      gatherLanes[j] = 0;
      for (int l = 0; l < counts[j]; ++l) {
        const uintptr_t bytes = reinterpret_cast<uintptr_t>(in[j][l]) - low;
        if (bytes % sizeof(float) != 0 || bytes / sizeof(float) > INT32_MAX) return false;
        gatherAt[j][l] = static_cast<int32_t>(bytes / sizeof(float));
        gatherLanes[j] = static_cast<uint16_t>(gatherLanes[j] | (1u << l));
      }
    }
    return true;
  }

  int vectors(Source s) const {
    return s == kSvfs ? (count[s] + kWidth - 1) / kWidth : (count[s] > 0 ? 1 : 0);
  }
  // The column of a place in a row: its kind's first column, after the kinds before it.
  int column(Place p) const {
    int at = 0;
    for (int s = 0; s < p.source; ++s) at += kWidth * vectors(static_cast<Source>(s));
    return at + p.index;
  }
};

// The per-voice stages after the filters, one vector of voices.
struct Tail {
  M column1, column2;  // where each voice's signals lie in the row
  M parallel, overdrive;
  V gain1, gain2, drive, bias, scale;
  V amp, step, left, right, x1, y1;

  [[gnu::always_inline]] Tail(const RowPlan& plan, Voice* const* voices, int count) {
    column1 = column2 = parallel = overdrive = M{};
    gain1 = gain2 = drive = bias = scale = amp = step = left = right = x1 = y1 = V{};
    for (int l = 0; l < count; ++l) {
      const Voice& v = *voices[l];
      column1[l] = plan.column(plan.final1[l]);
      if (v.filterRouting == kRoutingParallel) {
        column2[l] = plan.column(plan.final2[l]);
        parallel[l] = -1;
        gain1[l] = v.filter1Gain;
        gain2[l] = v.filter2Gain;
      }
      if (v.distortion.mode == kOverdrive) {
        overdrive[l] = -1;
        drive[l] = v.distortion.drive;
        bias[l] = v.distortion.bias;
        scale[l] = v.distortion.outputScale;
      }
      amp[l] = v.amplitude;
      step[l] = v.amplitudeStep;
      left[l] = v.panLeft;
      right[l] = v.panRight;
      x1[l] = v.dcFilter.prevInput;
      y1[l] = v.dcFilter.prevOutput;
    }
  }

  void store(Voice* const* voices, int count) const {
    for (int l = 0; l < count; ++l) {
      Voice& v = *voices[l];
      v.amplitude = amp[l];
      v.dcFilter.prevInput = x1[l];
      v.dcFilter.prevOutput = y1[l];
    }
  }
};

// Both attributes on every piece of the loop: the permutes are AVX-512 instructions, and an
// always-inline function may take them only under the same target.
#define Q7_ROW_PIECE gnu::always_inline, Q7_WIDEST_LANES

// Lane l of out is lane at[l] of a, b taken as one vector of 32 lanes (at[l] modulo 32).
[[Q7_ROW_PIECE]] inline void permute(const V& a, const V& b, const M& at, V& out) {
  out = reinterpret_cast<V>(_mm512_permutex2var_ps(
      reinterpret_cast<__m512>(a), reinterpret_cast<__m512i>(at), reinterpret_cast<__m512>(b)));
}

// The lanes of the row's N source vectors that `columns` names, by permutes: the values are
// moved, never computed.
template <int N>
[[Q7_ROW_PIECE]] inline void pickColumns(const V* source, const M& columns, V& out) {
  if constexpr (N == 1) {
    permute(source[0], source[0], columns, out);
  } else if constexpr (N == 2) {
    permute(source[0], source[1], columns, out);
  } else {
    V low, high;
    permute(source[0], source[1], columns, low);
    if constexpr (N == 3) {
      permute(source[2], source[2], columns, high);
    } else {
      permute(source[2], source[3], columns, high);
    }
    pick(columns >= 2 * kWidth, high, low, out);
  }
}

// The second filters' vector: none, state-variable filters or ladders.
enum SecondKind { kNoSeconds, kSvfSeconds, kLadderSeconds, kSecondKinds };
constexpr int secondVectors(int kind) { return kind == kNoSeconds ? 0 : 1; }

// The loop for KL ladder vectors (0 or 1), KS state-variable vectors (0..2), KD unfiltered
// vectors (0 or 1) and a vector of second filters of kind K2. Every stage takes exactly the
// operations of its own loop in renderVoiceGroup, lane by lane.
template <int KL, int KS, int KD, int K2>
struct RowLoop {
  static constexpr int kSources = KL + KS + KD + secondVectors(K2);
  static constexpr int kInputs = KL + KS + KD;
  static_assert(kInputs >= 1 && kSources <= kMaxSources, "a row's sources");

  RowPlan& plan;
  int count;
  float* x;
  float (*rows)[2 * kMaxBlockFrames];
  float dcPole;
  filter_run::LadderRun<Lanes, 1> ladder;
  filter_run::SvfRun<Lanes, KS == 0 ? 1 : KS> svf;
  std::conditional_t<K2 == kLadderSeconds, filter_run::LadderRun<Lanes, 1>,
                     filter_run::SvfRun<Lanes, 1>>
      second;
  Tail tail;
  M secondFrom{};

  [[Q7_ROW_PIECE]] RowLoop(RowPlan& p, Voice* const* voices, int c, float* rowBlock,
                           float (*out)[2 * kMaxBlockFrames], float pole)
      : plan(p),
        count(c),
        x(rowBlock),
        rows(out),
        dcPole(pole),
        ladder(p.ladders, KL > 0 ? p.count[kLadders] : 0),
        svf(p.svfs, KS > 0 ? p.count[kSvfs] : 0),
        second(p.seconds, K2 != kNoSeconds ? p.count[kSeconds] : 0),
        tail(p, voices, c) {
    if constexpr (K2 != kNoSeconds) {
      for (int k = 0; k < p.count[kSeconds]; ++k) secondFrom[k] = p.column(p.secondFrom[k]);
    }
  }

  // Input vector j of frame i, read straight from the voices' own signals: the lanes go
  // their own ways in the gather's wait, so no pass lays the signals out in rows first.
  [[Q7_ROW_PIECE]] void gather(int j, int i, V& out) const {
    out = reinterpret_cast<V>(_mm512_mask_i32gather_ps(
        _mm512_setzero_ps(), plan.gatherLanes[j], reinterpret_cast<__m512i>(plan.gatherAt[j]),
        plan.gatherBase + i, sizeof(float)));
  }

  // The first filters write their outputs over the row.
  [[Q7_ROW_PIECE]] void firstRow(int i) {
    float* row = x + i * kSources * kWidth;
    V source[kInputs];
    if constexpr (KL > 0) {
      V in;
      gather(0, i, in);
      ladder.step(0, in, source[0]);
    }
    for (int j = 0; j < KS; ++j) {
      V in;
      gather(KL + j, i, in);
      svf.step(j, in, source[KL + j]);
    }
    for (int j = KL + KS; j < kInputs; ++j) gather(j, i, source[j]);
    for (int j = 0; j < kInputs; ++j) std::memcpy(row + j * kWidth, &source[j], sizeof(V));
  }

  // The second filters run a row behind the first ones and read their outputs back from the
  // row: the two recursions then run side by side instead of as one chain.
  [[Q7_ROW_PIECE]] void secondRow(int i) {
    float* row = x + i * kSources * kWidth;
    V source[kInputs];
    for (int j = 0; j < kInputs; ++j) std::memcpy(&source[j], row + j * kWidth, sizeof(V));
    V in, y;
    pickColumns<kInputs>(source, secondFrom, in);
    second.step(0, in, y);
    std::memcpy(row + kInputs * kWidth, &y, sizeof y);
  }

  [[Q7_ROW_PIECE]] void tailRow(int i) {
    const float* row = x + i * kSources * kWidth;
    V source[kSources];
    for (int j = 0; j < kSources; ++j) std::memcpy(&source[j], row + j * kWidth, sizeof(V));
    V y;
    pickColumns<kSources>(source, tail.column1, y);
    if (plan.anyParallel) {
      V y2;
      pickColumns<kSources>(source, tail.column2, y2);
      pick(tail.parallel, y * tail.gain1 + y2 * tail.gain2, y, y);
    }
    if (plan.anyOverdrive) {
      V shaped;
      arctangentOf(y * tail.drive + tail.bias, shaped);
      pick(tail.overdrive, shaped * tail.scale, y, y);
    }
    advanceDc(y, tail.x1, tail.y1, dcPole);
    V toLeft, toRight;
    panStep(tail.y1, tail.amp, tail.step, tail.left, tail.right, toLeft, toRight);
    // Each voice's frame straight from the registers: stored together and read back in
    // pieces, the frames would wait for the store to leave the core.
    typedef double Frames __attribute__((vector_size(sizeof(V))));
    const Frames low = reinterpret_cast<Frames>(__builtin_shufflevector(
        toLeft, toRight, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23));
    const Frames high = reinterpret_cast<Frames>(__builtin_shufflevector(
        toLeft, toRight, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31));
    constexpr int kHalf = kWidth / 2;
#pragma GCC unroll 16
    for (int c = 0; c < kWidth; ++c) {
      if (c >= count) break;
      const double frame = c < kHalf ? low[c % kHalf] : high[c % kHalf];
      std::memcpy(rows[c] + 2 * i, &frame, sizeof frame);
    }
  }

  // The stages after the filters run kLag rows behind them: their inputs are then ready when
  // they are issued, so they fill the wait of the filters' recursions instead of queueing
  // behind it.
  [[Q7_ROW_PIECE]] void run(Voice* const* voices, int n) {
    static_assert(kLag >= 2, "a row's second filters have run when its later stages read it");
    for (int i = 0; i < n; ++i) {
      firstRow(i);
      if constexpr (K2 != kNoSeconds) {
        if (i > 0) secondRow(i - 1);
      }
      if (i >= kLag) tailRow(i - kLag);
    }
    if constexpr (K2 != kNoSeconds) {
      if (n > 0) secondRow(n - 1);
    }
    for (int i = n < kLag ? 0 : n - kLag; i < n; ++i) tailRow(i);
    if constexpr (KL > 0) ladder.store(plan.ladders, plan.count[kLadders]);
    if constexpr (KS > 0) svf.store(plan.svfs, plan.count[kSvfs]);
    if constexpr (K2 != kNoSeconds) second.store(plan.seconds, plan.count[kSeconds]);
    tail.store(voices, count);
  }
};

using RowKernel = void (*)(RowPlan& plan, Voice* const* voices, int count, float* x,
                           float (*rows)[2 * kMaxBlockFrames], int n, float dcPole);

template <int KL, int KS, int KD, int K2>
[[Q7_WIDEST_LANES]] void rowsWidest(RowPlan& plan, Voice* const* voices, int count,
                                    float* x, float (*rows)[2 * kMaxBlockFrames], int n,
                                    float dcPole) {
  // A second filter reads a first one's column or an unfiltered one.
  if constexpr (KL + KS + KD >= 1 && KL + KS + KD + secondVectors(K2) <= kMaxSources) {
    RowLoop<KL, KS, KD, K2>(plan, voices, count, x, rows, dcPole).run(voices, n);
  }
}

// The kernels by their vectors: ladder (0, 1), state-variable (0..2), unfiltered (0, 1) and
// the second filters' kind. Combinations without a first source or with more than kMaxSources
// vectors are never called.
constexpr int kernelIndex(int kl, int ks, int kd, int k2) {
  return ((kl * (kMaxSvfVectors + 1) + ks) * 2 + kd) * kSecondKinds + k2;
}
constexpr int kKernels = kernelIndex(1, kMaxSvfVectors, 1, kSecondKinds - 1) + 1;
template <int... I>
constexpr std::array<RowKernel, sizeof...(I)> rowKernels(std::integer_sequence<int, I...>) {
  constexpr int kPerDry = kSecondKinds;
  constexpr int kPerSvf = 2 * kPerDry;
  constexpr int kPerLadder = (kMaxSvfVectors + 1) * kPerSvf;
  return {rowsWidest<I / kPerLadder, I / kPerSvf % (kMaxSvfVectors + 1), I / kPerDry % 2,
                     I % kSecondKinds>...};
}
constexpr auto kRowKernels = rowKernels(std::make_integer_sequence<int, kKernels>{});
static_assert(kRowKernels[kernelIndex(1, 2, 0, kSvfSeconds)] ==
                      rowsWidest<1, 2, 0, kSvfSeconds> &&
                  kRowKernels[kernelIndex(1, 0, 1, kLadderSeconds)] ==
                      rowsWidest<1, 0, 1, kLadderSeconds>,
              "index and table agree");

}  // namespace

bool renderVoiceRows(Voice* const* voices, const float* const* w, int count,
                     float (*rows)[2 * kMaxBlockFrames], int n, float dcPole, float* scratch) {
  if (laneTier != LaneTier::kWidest || count > kWidth) return false;
  RowPlan plan;
  for (int j = 0; j < count; ++j) {
    if (!plan.addVoice(*voices[j], w[j], j)) return false;
  }
  const int kl = plan.vectors(kLadders), ks = plan.vectors(kSvfs), kd = plan.vectors(kDry),
            k2 = plan.vectors(kSeconds);
  const int secondKind = k2 == 0 ? kNoSeconds : plan.ladderSeconds ? kLadderSeconds : kSvfSeconds;
  // Without a filter there is no recursion to hide the later stages in, and the overdrive
  // costs less over frames than over lanes that are mostly empty.
  if (kl + ks == 0 || kl + ks + kd + k2 > kMaxSources) return false;
  if (!plan.planGathers()) return false;
  kRowKernels[kernelIndex(kl, ks, kd, secondKind)](plan, voices, count, scratch, rows, n,
                                                   dcPole);
  return true;
}

}  // namespace q7
