// Twice-oversampled state-variable filter (modes 1-5) and four-stage ladder (modes 6-7).
#pragma once

#include <cstdint>

#include "synth/dsp/lanes.h"
#include "synth/dsp/math.h"
#include "synth/dsp/rate.h"
#include "synth/dsp/types.h"

namespace q7 {

struct Filter {
  int32_t mode = 0;
  float cutoff = 0.0f;
  float damping = 0.0f;
  float ladderPole = 0.0f;
  float ladderGain = 0.0f;
  float ladderFeedback = 0.0f;
  float low = 0.0f;
  float band = 0.0f;
  float ladderState[5] = {};
  int32_t stride = 1;
  Pow2Memo cutoffMemo;

  void init();
  // P: mode, cutoff, resonance (0..128).
  void set(const float* p, const RateConstants& rate);
  // Filters n samples; in and out advance by stride samples per sample and may alias.
  void render(const float* in, float* out, int n);
};

// Filters interleaved frames in place, x[2 * i] through left and x[2 * i + 1] through right,
// exactly as left.render and right.render with stride 2 one after the other, but side by side
// when the two share a mode.
void renderFilterPair(Filter& left, Filter& right, float* x, int n);

// Whether renderFilterPair runs the pair side by side: both filters in one mode that filters.
bool pairsSideBySide(const Filter& left, const Filter& right);
bool isLadderMode(int32_t mode);

// Two such pairs on two blocks of interleaved frames side by side: filters[0] and filters[1] on
// a, filters[2] and filters[3] on b, each pair exactly as renderFilterPair. Every pair runs
// side by side, and the two are both ladders or both state-variable filters.
void renderFilterPairs(Filter* const* filters, float* a, float* b, int n);

// One filter of a lockstep group, with its own input and output, both of stride 1.
struct FilterLane {
  Filter* filter;
  const float* in;
  float* out;
};

// Most lanes in one group, and the scratch floats a group needs: the lanes interleaved,
// with the ladder and state-variable segments each padded to whole vectors.
constexpr int kMaxFilterLanes = 128;
constexpr int kFilterLaneColumns = kMaxFilterLanes + 2 * (kLaneBlock - 1);
constexpr int kFilterLaneScratch = kFilterLaneColumns * kMaxBlockFrames;

// Gives every lane exactly what Filter::render(in, out, n) gives, running the lanes of
// one structure side by side. Every input is read before any output is written, so a
// lane may read the buffer another lane overwrites. The filters' own stride is not used.
// count <= kMaxFilterLanes, n <= kMaxBlockFrames.
void renderFilterLanes(const FilterLane* lanes, int count, int n, float* scratch);

// renderFilterLanes on `first`, then on `second`, whose lanes may read what the first ones
// wrote (a voice's two filters in series); in one pass when the lanes allow.
void renderFilterSeries(const FilterLane* first, int firstCount, const FilterLane* second,
                        int secondCount, int n, float* scratch);

}  // namespace q7
