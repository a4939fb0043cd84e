// DC blocker: one pole, one zero at DC, with a denormal flush.
#include "synth/dsp/dc_filter.h"

#include <iterator>

namespace q7 {

namespace {

// The caller stores the new prevOutput as the output sample for this input.
inline float step(float x, float& prevInput, float& prevOutput, float pole) {
  advanceDc(x, prevInput, prevOutput, pole);
  return prevOutput;
}

template <int K>
void stereoDcPass(StereoDcFilter* const* filters, StereoSample* const* blocks, int count, int n,
                  float pole) {
  const StereoDcJob job{filters, blocks, count, pole};
  // Full is true because the kernel is chosen so that all K vectors are used, and the frame loop
  // then needs no count test.
  StereoDcRun<K, true> run(job);
  for (int i = 0; i < n; ++i) run.frame(i);
  run.store(job);
}

using StereoDcKernel = void (*)(StereoDcFilter* const* filters, StereoSample* const* blocks,
                                int count, int n, float pole);
// This table is indexed by vector count minus one. With 5 blocks, (5 + 1) / 2 - 1 = 2 selects
// stereoDcPass<3>, whose third vector holds one block and has a null high pointer.
constexpr StereoDcKernel kStereoDcKernels[] = {stereoDcPass<1>, stereoDcPass<2>, stereoDcPass<3>,
                                               stereoDcPass<4>, stereoDcPass<5>, stereoDcPass<6>};
static_assert(std::size(kStereoDcKernels) == kStereoDcRunBlocks / 2, "a kernel per vector count");

}  // namespace

void renderStereoDcLanes(StereoDcFilter* const* filters, StereoSample* const* blocks, int count,
                         int n, float pole) {
  // Blocks go in passes of at most 12. For example, 14 blocks run as one pass of 12 (six vectors)
  // followed by one pass of 2 (one vector).
  for (int first = 0; first < count; first += kStereoDcRunBlocks) {
    const int left = count - first;
    const int blocksInPass = left < kStereoDcRunBlocks ? left : kStereoDcRunBlocks;
    kStereoDcKernels[(blocksInPass + 1) / 2 - 1](filters + first, blocks + first, blocksInPass, n,
                                                 pole);
  }
}

void DcFilter::init() {
  prevInput = 0.0f;
  prevOutput = 0.0f;
}

void DcFilter::render(const float* in, float* out, int n, float pole) {
  // The state is kept in locals for the loop and written back afterwards. Each in[i] is read
  // before out[i] is written, so in and out may be the same buffer.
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
  // The left and right states go into lanes 0 and 1, so both sides advance in one vector step per
  // frame.
  StereoDcFrame frame(*this);
  for (int i = 0; i < n; ++i) storePair(&out[i].left, frame.step(loadPair(&in[i].left), pole));
  frame.store(*this);
}

}  // namespace q7
