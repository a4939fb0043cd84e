// Master chain: returns, DC filter, cuts and compressor on the main mix.
#include "synth/master_chain.h"

#include <cstring>

#include "synth/dsp/lanes.h"
#include "synth/dsp/math.h"
#include "synth/fx/compressor_run.h"
#include "synth/params.h"

namespace q7 {

namespace {

// A cut byte's coefficient: ((value + 1) / 128)^2.
inline float cutCoefficient(float value) {
  const float x = (value + 1.0f) / 128.0f;
  return x * x;
}

// Low cut then high cut on one sample, for a float or both sides as lanes of a vector.
template <typename T>
[[gnu::always_inline]] inline T cutSample(const T& x, float a, float b, T& lc, T& hc) {
  const T h = x - lc;
  lc = lc + a * h;
  if (b == 1.0f) return h;
  hc = hc + b * (h - hc);
  return hc;
}

}  // namespace

void MasterChain::init() {
  reverb.init();
  delay.reset();
  dcFilter.init();
  compressor.init();
  lowCutState[0] = lowCutState[1] = 0.0f;
  highCutState[0] = highCutState[1] = 0.0f;
}

void MasterChain::set(const float* globals, const RateConstants& rate) {
  reverb.set(&globals[global::kReverb], rate);
  delay.set(&globals[global::kDelay], rate);
  compressor.set(&globals[global::kCompressor]);
  lowCutCoef = cutCoefficient(globals[global::kLowCut]);
  highCutCoef = cutCoefficient(globals[global::kHighCut]);
}

bool MasterChain::render(const float* reverbBus, const float* delayBus, StereoSample* mix, int n,
                         float dcPole) {
  reverb.render(reverbBus, mix, n);
  delay.renderDelay(delayBus, mix, n);
  // The DC filter and the cuts run frame by frame in the compressor's loop, so the three
  // recursions overlap; both sides go as the low lanes of a vector, exactly as dcFilter.render
  // and cuts would.
  LaneVector x1 = {dcFilter.left.prevInput, dcFilter.right.prevInput, 0.0f, 0.0f};
  LaneVector y1 = {dcFilter.left.prevOutput, dcFilter.right.prevOutput, 0.0f, 0.0f};
  LaneVector lc = {lowCutState[0], lowCutState[1], 0.0f, 0.0f};
  LaneVector hc = {highCutState[0], highCutState[1], 0.0f, 0.0f};
  const float a = lowCutCoef;
  const float b = highCutCoef;
  renderCompressorAfter(compressor, mix, n, [&](StereoSample& frame) {
    advanceDc(loadPair(&frame.left), x1, y1, dcPole);
    storePair(&frame.left, cutSample(y1, a, b, lc, hc));
  });
  dcFilter.left.prevInput = x1[0];
  dcFilter.right.prevInput = x1[1];
  dcFilter.left.prevOutput = y1[0];
  dcFilter.right.prevOutput = y1[1];
  lowCutState[0] = lc[0];
  lowCutState[1] = lc[1];
  highCutState[0] = hc[0];
  highCutState[1] = hc[1];
  if (allFinite(&mix[0].left, 2 * n)) return true;
  init();
  std::memset(mix, 0, sizeof(StereoSample) * static_cast<size_t>(n));
  return false;
}

void MasterChain::cuts(StereoSample* mix, int n) {
  const float a = lowCutCoef;
  const float b = highCutCoef;
  // Both sides in one pass, so each hides the other's recursion latency.
  float lcLeft = lowCutState[0], hcLeft = highCutState[0];
  float lcRight = lowCutState[1], hcRight = highCutState[1];
  for (int i = 0; i < n; ++i) {
    mix[i].left = cutSample(mix[i].left, a, b, lcLeft, hcLeft);
    mix[i].right = cutSample(mix[i].right, a, b, lcRight, hcRight);
  }
  lowCutState[0] = lcLeft;
  highCutState[0] = hcLeft;
  lowCutState[1] = lcRight;
  highCutState[1] = hcRight;
}

}  // namespace q7
