// DC blocker: one pole at rate.dcPole, one zero at DC, with a denormal flush.
#include "synth/dsp/dc_filter.h"

#include "synth/dsp/rate.h"

namespace q7 {

namespace {

// Adding and removing the guard rounds anything within about 2^-42 of zero to exactly 0,
// so the recursion never decays into denormals and leaves no offset behind.
inline float step(float x, float& prevInput, float& prevOutput, float pole) {
  float y = (pole * prevOutput - prevInput) + x;
  y = (y + kDenormalGuard) - kDenormalGuard;
  prevInput = x;
  prevOutput = y;
  return y;
}

}  // namespace

void DcFilter::init() {
  prevInput = 0.0f;
  prevOutput = 0.0f;
}

void DcFilter::render(const float* in, float* out, int n) {
  const float pole = rate.dcPole;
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

void StereoDcFilter::render(const StereoSample* in, StereoSample* out, int n) {
  const float pole = rate.dcPole;
  float lx = left.prevInput;
  float ly = left.prevOutput;
  float rx = right.prevInput;
  float ry = right.prevOutput;
  for (int i = 0; i < n; ++i) {
    const StereoSample s = in[i];
    out[i].left = step(s.left, lx, ly, pole);
    out[i].right = step(s.right, rx, ry, pole);
  }
  left.prevInput = lx;
  left.prevOutput = ly;
  right.prevInput = rx;
  right.prevOutput = ry;
}

}  // namespace q7
