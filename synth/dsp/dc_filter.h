// One-pole, one-zero DC blocker; the pole comes from the sample-rate constants.
#pragma once

#include "synth/dsp/lanes.h"
#include "synth/dsp/types.h"

namespace q7 {

// One sample, for a float or a vector of lanes (by reference, so no vector crosses a function
// boundary); the output is the new prevOutput. Adding and removing the guard rounds anything
// within about 2^-42 of zero to exactly 0, so the recursion never decays into denormals and
// leaves no offset behind.
template <typename T>
[[gnu::always_inline]] inline void advanceDc(const T& x, T& prevInput, T& prevOutput,
                                             float pole) {
  T y = (pole * prevOutput - prevInput) + x;
  y = (y + kDenormalGuard) - kDenormalGuard;
  prevInput = x;
  prevOutput = y;
}

struct DcFilter {
  float prevInput = 0.0f;
  float prevOutput = 0.0f;

  void init();
  void render(const float* in, float* out, int n, float pole);  // in and out may alias
};

struct StereoDcFilter {
  DcFilter left;
  DcFilter right;

  void init();
  void render(const StereoSample* in, StereoSample* out, int n, float pole);  // may alias
};

// One stereo DC filter a frame at a time, both sides as lanes 0 and 1 of a vector (the others
// zero): for render, and for a caller's loop that runs other stages too.
struct StereoDcFrame {
  LaneVector x1, y1;

  explicit StereoDcFrame(const StereoDcFilter& f)
      : x1{f.left.prevInput, f.right.prevInput, 0.0f, 0.0f},
        y1{f.left.prevOutput, f.right.prevOutput, 0.0f, 0.0f} {}
  [[gnu::always_inline]] LaneVector step(const LaneVector& x, float pole) {
    advanceDc(x, x1, y1, pole);
    return y1;
  }
  void store(StereoDcFilter& f) const {
    f.left.prevInput = x1[0];
    f.right.prevInput = x1[1];
    f.left.prevOutput = y1[0];
    f.right.prevOutput = y1[1];
  }
};

// The stereo DC filters of a strip level: filters[k] on blocks[k], k < count.
struct StereoDcJob {
  StereoDcFilter* const* filters;
  StereoSample* const* blocks;
  int count;
  float pole;
};

// A StereoDcJob of up to 2 * K blocks a frame at a time, each block exactly as its own
// StereoDcFilter::render in place, in a loop of its own (renderStereoDcLanes) or of another
// stage: blocks two to a vector, 2j in lanes 0 and 1 of vector j, 2j + 1 in lanes 2 and 3.
// Unrolled, the frame's loop indexes the vectors only by constants, so their states can stay
// in registers: a variable index kept them in memory, stored back every frame. Full: the job
// fills all K vectors, and the loop needs no test for the last one.
template <int K, bool Full = false>
struct StereoDcRun {
  LaneVector x1[K], y1[K];
  StereoSample* low[K];
  StereoSample* high[K];  // null when vector j holds one block
  int vectors;
  float pole;

  [[gnu::always_inline]] explicit StereoDcRun(const StereoDcJob& job)
      : vectors((job.count + 1) / 2), pole(job.pole) {
    for (int j = 0; j < K; ++j) {
      x1[j] = y1[j] = LaneVector{};
      low[j] = high[j] = nullptr;
    }
    for (int j = 0; j < vectors; ++j) {
      const StereoDcFilter& a = *job.filters[2 * j];
      const bool pair = 2 * j + 1 < job.count;
      const StereoDcFilter* b = pair ? job.filters[2 * j + 1] : nullptr;
      x1[j] = LaneVector{a.left.prevInput, a.right.prevInput, pair ? b->left.prevInput : 0.0f,
                         pair ? b->right.prevInput : 0.0f};
      y1[j] = LaneVector{a.left.prevOutput, a.right.prevOutput, pair ? b->left.prevOutput : 0.0f,
                         pair ? b->right.prevOutput : 0.0f};
      low[j] = job.blocks[2 * j];
      high[j] = pair ? job.blocks[2 * j + 1] : nullptr;
    }
  }

  [[gnu::always_inline]] void frame(int i) {
#pragma GCC unroll 8
    for (int j = 0; j < K; ++j) {
      if (!Full && j >= vectors) break;
      LaneVector x = loadPair(&low[j][i].left);
      if (high[j] != nullptr) x = withHighPair(x, &high[j][i].left);
      advanceDc(x, x1[j], y1[j], pole);
      storePair(&low[j][i].left, y1[j]);
      if (high[j] != nullptr) storeHighPair(&high[j][i].left, y1[j]);
    }
  }

  void store(const StereoDcJob& job) const {
    for (int j = 0; j < vectors; ++j) {
      StereoDcFilter& a = *job.filters[2 * j];
      a.left.prevInput = x1[j][0];
      a.right.prevInput = x1[j][1];
      a.left.prevOutput = y1[j][0];
      a.right.prevOutput = y1[j][1];
      if (high[j] == nullptr) continue;
      StereoDcFilter& b = *job.filters[2 * j + 1];
      b.left.prevInput = x1[j][2];
      b.right.prevInput = x1[j][3];
      b.left.prevOutput = y1[j][2];
      b.right.prevOutput = y1[j][3];
    }
  }
};

// The most blocks a DC pass takes: each pass is bound by the recursion's latency, not by its
// arithmetic, so a pass takes as many blocks as the registers hold.
constexpr int kStereoDcRunBlocks = 12;

// Runs the stereo DC filters of `count` blocks side by side, each exactly as its own
// StereoDcFilter::render in place on blocks[k][0..n-1].
void renderStereoDcLanes(StereoDcFilter* const* filters, StereoSample* const* blocks, int count,
                         int n, float pole);

}  // namespace q7
