// The rate rule: which outputs the synth renders itself, and that its lowest native rate is
// exactly where the recursive filters of in-range patches turn unstable.
#include "tools/rate_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "synth/dsp/filter.h"
#include "synth/dsp/oscillator.h"
#include "synth/dsp/rate.h"

namespace q7 {
namespace {

constexpr int kTop = 128;  // routes push parameters up to 128
constexpr int kNoiseMode = 4;
constexpr int kFirstSvfMode = 1, kLastSvfMode = 5;

// Pole radius of one state-variable step: low += f band; high = x - q band - low;
// band += f high.
double poleRadius(double f, double q) {
  const double trace = 2.0 - f * q - f * f;
  const double det = 1.0 - f * q;
  const std::complex<double> root = std::sqrt(std::complex<double>(trace * trace - 4.0 * det));
  return std::max(std::abs((trace + root) / 2.0), std::abs((trace - root) / 2.0));
}

// The largest radius over every cutoff and resonance of the voice and distortion filters,
// and over every transpose, detune and colour of the noise oscillator. Resonance 128 (damping
// 0) puts the poles on the unit circle at every rate, so it is left out.
double worstRadius(int32_t rate) {
  setRateConstants(rate);
  double worst = 0;
  for (int mode = kFirstSvfMode; mode <= kLastSvfMode; ++mode) {
    for (int cutoff = 0; cutoff <= kTop; ++cutoff) {
      for (int resonance = 0; resonance < kTop; ++resonance) {
        Filter f;
        const float p[3] = {float(mode), float(cutoff), float(resonance)};
        f.set(p);
        worst = std::max(worst, poleRadius(f.cutoff, f.damping));
      }
    }
  }
  for (int transpose = 0; transpose <= kTop; ++transpose) {
    for (int detune = 0; detune <= kTop; ++detune) {
      for (int colour = 0; colour <= kTop; ++colour) {
        Oscillator o;
        const float p[6] = {kNoiseMode, 0.0f, float(transpose), float(detune), float(colour), 1};
        o.set(p);
        if (o.noiseDamping > 0.0f)
          worst = std::max(worst, poleRadius(o.noiseCutoff, o.noiseDamping));
      }
    }
  }
  return worst;
}

// The worst noise oscillator (transpose and detune at the top, colour 0) run for `seconds`:
// the largest filter state it reaches, or infinity.
double noiseStatePeak(int32_t rate, double seconds) {
  setRateConstants(rate);
  Oscillator o;
  o.init(0);
  const float p[6] = {kNoiseMode, 0.0f, kTop, kTop, 0.0f, 1.0f};
  o.set(p);
  std::vector<float> block(kMaxBlockFrames);
  double peak = 0;
  for (double done = 0; done < seconds * rate; done += kMaxBlockFrames) {
    std::fill(block.begin(), block.end(), 0.0f);
    o.render(block.data(), kMaxBlockFrames, nullptr, nullptr);
    const double state = std::fabs(o.noiseLow) + std::fabs(o.noiseBand);
    if (!std::isfinite(state)) return INFINITY;
    peak = std::max(peak, state);
  }
  return peak;
}

class RateRule : public ::testing::Test {
 protected:
  void TearDown() override { setRateConstants(44100); }
};

TEST_F(RateRule, ChoosesTheSynthRate) {
  struct Case {
    int32_t output;
    int32_t synth;
  };
  const Case cases[] = {
      {8000, kLowOutputSourceRate},
      {22050, kLowOutputSourceRate},
      {kMinNativeRate - 1, kLowOutputSourceRate},
      {kMinNativeRate, kMinNativeRate},
      {44100, 44100},
      {48000, 48000},
      {kMaxNativeRate, kMaxNativeRate},
      {96469, kHighOutputSourceRate},
      {176400, kHighOutputSourceRate},
      {192000, kHighOutputSourceRate},
  };
  for (const Case& c : cases) {
    const RatePlan plan = planRate(c.output);
    EXPECT_EQ(plan.synthRate, c.synth) << c.output;
    EXPECT_EQ(plan.outputRate, c.output);
    EXPECT_EQ(plan.converted(), c.synth != c.output) << c.output;
    EXPECT_TRUE(isNativeRate(plan.synthRate)) << c.output;
  }
  EXPECT_TRUE(isSupportedRate(kMaxNativeRate));
  EXPECT_FALSE(isSupportedRate(kMaxNativeRate + 1)) << "the block limit moved: revise the rule";
}

TEST_F(RateRule, LowestNativeRateIsWhereEveryFilterTurnsStable) {
  EXPECT_LT(worstRadius(kMinNativeRate), 1.0);
  EXPECT_LT(worstRadius(44100), 1.0);
  EXPECT_LT(worstRadius(kMaxNativeRate), 1.0);
  EXPECT_GT(worstRadius(kMinNativeRate - 1), 1.0);
}

TEST_F(RateRule, NoiseFilterStaysBoundedAtTheLowestNativeRateOnly) {
  EXPECT_LT(noiseStatePeak(kMinNativeRate, 10.0), 1e4);
  EXPECT_EQ(noiseStatePeak(33000, 2.0), INFINITY);
}

}  // namespace
}  // namespace q7
