// DC blocker: one pole, one zero at DC, with a denormal flush.
#include "synth/dsp/dc_filter.h"

namespace q7 {

namespace {

inline float step(float x, float& prevInput, float& prevOutput, float pole) {
  advanceDc(x, prevInput, prevOutput, pole);
  return prevOutput;
}

// Stereo blocks two to a vector, K vectors side by side: the left and right of block 2j in
// lanes 0 and 1 of vector j, of block 2j + 1 in lanes 2 and 3. Loaded and stored in place,
// frame by frame, so the blocks need no reordering. Vectors and block pointers are indexed
// only by j, which unrolling makes constant, so they can live in registers: a variable lane
// index kept them in memory, and the loop stored them back every frame.
template <int K>
void stereoDcPass(StereoDcFilter* const* filters, StereoSample* const* blocks, int count, int n,
                  float pole) {
  LaneVector x1[K], y1[K];
  StereoSample* low[K];
  StereoSample* high[K];  // null when vector j holds one block
  for (int j = 0; j < K; ++j) {
    const StereoDcFilter& a = *filters[2 * j];
    const bool pair = 2 * j + 1 < count;
    const StereoDcFilter* b = pair ? filters[2 * j + 1] : nullptr;
    x1[j] = LaneVector{a.left.prevInput, a.right.prevInput, pair ? b->left.prevInput : 0.0f,
                       pair ? b->right.prevInput : 0.0f};
    y1[j] = LaneVector{a.left.prevOutput, a.right.prevOutput, pair ? b->left.prevOutput : 0.0f,
                       pair ? b->right.prevOutput : 0.0f};
    low[j] = blocks[2 * j];
    high[j] = pair ? blocks[2 * j + 1] : nullptr;
  }
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < K; ++j) {
      LaneVector x = loadPair(&low[j][i].left);
      if (high[j] != nullptr) x = withHighPair(x, &high[j][i].left);
      advanceDc(x, x1[j], y1[j], pole);
      storePair(&low[j][i].left, y1[j]);
      if (high[j] != nullptr) storeHighPair(&high[j][i].left, y1[j]);
    }
  }
  for (int j = 0; j < K; ++j) {
    StereoDcFilter& a = *filters[2 * j];
    a.left.prevInput = x1[j][0];
    a.right.prevInput = x1[j][1];
    a.left.prevOutput = y1[j][0];
    a.right.prevOutput = y1[j][1];
    if (high[j] == nullptr) continue;
    StereoDcFilter& b = *filters[2 * j + 1];
    b.left.prevInput = x1[j][2];
    b.right.prevInput = x1[j][3];
    b.left.prevOutput = y1[j][2];
    b.right.prevOutput = y1[j][3];
  }
}

using StereoDcKernel = void (*)(StereoDcFilter* const* filters, StereoSample* const* blocks,
                                int count, int n, float pole);
// Each pass is bound by the recursion's latency, not by its arithmetic, so a pass takes as
// many strips as the registers hold.
constexpr int kStereoDcPerPass = 12;
constexpr StereoDcKernel kStereoDcKernels[] = {stereoDcPass<1>, stereoDcPass<2>, stereoDcPass<3>,
                                               stereoDcPass<4>, stereoDcPass<5>, stereoDcPass<6>};

}  // namespace

void renderStereoDcLanes(StereoDcFilter* const* filters, StereoSample* const* blocks, int count,
                         int n, float pole) {
  for (int first = 0; first < count; first += kStereoDcPerPass) {
    const int blocksInPass = count - first < kStereoDcPerPass ? count - first : kStereoDcPerPass;
    kStereoDcKernels[(blocksInPass + 1) / 2 - 1](filters + first, blocks + first, blocksInPass, n,
                                                 pole);
  }
}

void DcFilter::init() {
  prevInput = 0.0f;
  prevOutput = 0.0f;
}

void DcFilter::render(const float* in, float* out, int n, float pole) {
  float x1 = prevInput;
  float y1 = prevOutput;
  for (int i = 0; i < n; ++i) out[i] = step(in[i], x1, y1, pole);
  prevInput = x1;
  prevOutput = y1;
}

void StereoDcFilter::init() {
  left.init();
  right.init();
}

void StereoDcFilter::render(const StereoSample* in, StereoSample* out, int n, float pole) {
  static_assert(sizeof(StereoSample) == 2 * sizeof(float), "a frame is two floats");
  StereoDcFrame frame(*this);
  for (int i = 0; i < n; ++i) storePair(&out[i].left, frame.step(loadPair(&in[i].left), pole));
  frame.store(*this);
}

}  // namespace q7
