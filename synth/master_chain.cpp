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

// Low cut then high cut a frame at a time, both sides as lanes 0 and 1 of a vector.
struct CutFrame {
  float a, b;
  LaneVector lc, hc;

  explicit CutFrame(const MasterChain& m)
      : a(m.lowCutCoef),
        b(m.highCutCoef),
        lc{m.lowCutState[0], m.lowCutState[1], 0.0f, 0.0f},
        hc{m.highCutState[0], m.highCutState[1], 0.0f, 0.0f} {}
  [[gnu::always_inline]] LaneVector step(const LaneVector& x) {
    const LaneVector h = x - lc;
    lc = lc + a * h;
    if (b == 1.0f) return h;
    hc = hc + b * (h - hc);
    return hc;
  }
  void store(MasterChain& m) const {
    m.lowCutState[0] = lc[0];
    m.lowCutState[1] = lc[1];
    m.highCutState[0] = hc[0];
    m.highCutState[1] = hc[1];
  }
};

// The DC filter and the cuts, the stages ahead of the compressor, on one frame.
struct DcThenCuts {
  StereoDcFrame& dc;
  CutFrame& cut;
  float dcPole;
  [[gnu::always_inline]] void operator()(StereoSample& frame) const {
    storePair(&frame.left, cut.step(dc.step(loadPair(&frame.left), dcPole)));
  }
};

// The DC filter and the cuts run frame by frame in the compressor's loop, so the three
// recursions overlap. Built for the baseline and for AVX-512, whose thirty-two vector registers
// hold all three chains' state.
[[gnu::always_inline]] inline void finishMix(MasterChain& m, StereoSample* mix, int n,
                                             float dcPole) {
  StereoDcFrame dc(m.dcFilter);
  CutFrame cut(m);
  renderCompressorAfter(m.compressor, mix, n, DcThenCuts{dc, cut, dcPole});
  dc.store(m.dcFilter);
  cut.store(m);
}

void finishBaseline(MasterChain& m, StereoSample* mix, int n, float dcPole) {
  finishMix(m, mix, n, dcPole);
}
[[Q7_WIDEST_LANES]] void finishWidest(MasterChain& m, StereoSample* mix, int n, float dcPole) {
  finishMix(m, mix, n, dcPole);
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
  if (laneTier == LaneTier::kWidest) {
    finishWidest(*this, mix, n, dcPole);
  } else {
    finishBaseline(*this, mix, n, dcPole);
  }
  if (allFinite(&mix[0].left, 2 * n)) return true;
  init();
  std::memset(mix, 0, sizeof(StereoSample) * static_cast<size_t>(n));
  return false;
}

void MasterChain::cuts(StereoSample* mix, int n) {
  CutFrame cut(*this);
  for (int i = 0; i < n; ++i) storePair(&mix[i].left, cut.step(loadPair(&mix[i].left)));
  cut.store(*this);
}

}  // namespace q7
