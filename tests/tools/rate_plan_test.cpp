// The rate rule: which outputs the synth renders itself, and that its lowest native rate is
// exactly where the last recursive loop of in-range songs turns stable.
#include "tools/rate_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "synth/dsp/filter.h"
#include "synth/dsp/oscillator.h"
#include "synth/dsp/rate.h"
#include "synth/fx/reverb.h"

namespace q7 {
namespace {

constexpr int kTop = 128;  // routes push parameters up to 128
constexpr int kNoiseMode = 4;
constexpr int kLowPass = 1;
constexpr int kReverbCombs = 4;

// Pole radius of one state-variable step: low += f band; high = x - q band - low;
// band += f high.
double poleRadius(double f, double q) {
  const double trace = 2.0 - f * q - f * f;
  const double det = 1.0 - f * q;
  const std::complex<double> root = std::sqrt(std::complex<double>(trace * trace - 4.0 * det));
  return std::max(std::abs((trace + root) / 2.0), std::abs((trace - root) / 2.0));
}

// The largest radius over every cutoff and resonance of the voice and distortion filters.
// Resonance 128 (damping 0) puts the poles on the unit circle at every rate, so it is left out.
double svfRadius(int32_t rate) {
  const RateConstants constants = rateConstantsFor(rate);
  double worst = 0;
  for (int cutoff = 0; cutoff <= kTop; ++cutoff) {
    for (int resonance = 0; resonance < kTop; ++resonance) {
      Filter f;
      const float p[3] = {kLowPass, float(cutoff), float(resonance)};  // modes 1-5 share these
      f.set(p, constants);
      worst = std::max(worst, poleRadius(f.cutoff, f.damping));
    }
  }
  return worst;
}

// The same over every transpose, detune and colour of the noise oscillator.
double noiseRadius(int32_t rate) {
  const RateConstants constants = rateConstantsFor(rate);
  double worst = 0;
  for (int transpose = 0; transpose <= kTop; ++transpose) {
    for (int detune = 0; detune <= kTop; ++detune) {
      for (int colour = 0; colour <= kTop; ++colour) {
        Oscillator o;
        const float p[6] = {kNoiseMode, 0.0f, float(transpose), float(detune), float(colour), 1};
        o.set(p, constants);
        if (o.noiseDamping > 0.0f) {
          worst = std::max(worst, poleRadius(o.noiseCutoff, o.noiseDamping));
        }
      }
    }
  }
  return worst;
}

// The largest gain around a reverb comb over every reverb time and high cut: the comb gain
// times the damping pole's largest gain, which is d / (2 - d) at Nyquist once d passes 1.
double combLoopGain(int32_t rate) {
  const RateConstants constants = rateConstantsFor(rate);
  auto reverb = std::make_unique<Reverb>();
  double worst = 0;
  for (int time = 0; time < kTop; ++time) {
    for (int highCut = 0; highCut < kTop; ++highCut) {
      const float p[4] = {float(time), float(highCut), 0.0f, 64.0f};
      reverb->set(p, constants);
      const double d = reverb->damping;
      const double damping = d <= 1.0 ? 1.0 : d / (2.0 - d);
      for (int comb = 0; comb < kReverbCombs; ++comb) {
        worst = std::max(worst, reverb->gain[comb] * damping);
      }
    }
  }
  return worst;
}

// The worst noise oscillator (transpose and detune at the top, colour 0) run for `seconds`:
// the largest filter state it reaches, or infinity.
double noiseStatePeak(int32_t rate, double seconds) {
  const RateConstants constants = rateConstantsFor(rate);
  Oscillator o;
  o.init(0);
  const float p[6] = {kNoiseMode, 0.0f, kTop, kTop, 0.0f, 1.0f};
  o.set(p, constants);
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

// The worst reverb (longest and brightest) after an impulse: its peak over the last second
// of `seconds`, or infinity.
double reverbTailPeak(int32_t rate, double seconds) {
  const RateConstants constants = rateConstantsFor(rate);
  auto reverb = std::make_unique<Reverb>();
  reverb->init();
  const float p[4] = {kTop - 1, kTop - 1, 0.0f, 64.0f};
  reverb->set(p, constants);
  std::vector<float> send(kMaxBlockFrames);
  std::vector<StereoSample> mix(kMaxBlockFrames);
  double peak = 0;
  const double total = seconds * rate;
  for (double done = 0; done < total; done += kMaxBlockFrames) {
    std::fill(send.begin(), send.end(), 0.0f);
    send[0] = done == 0 ? 1.0f : 0.0f;
    std::fill(mix.begin(), mix.end(), StereoSample{});
    reverb->render(send.data(), mix.data(), kMaxBlockFrames);
    if (done < total - rate) continue;
    for (const StereoSample& m : mix) {
      if (!std::isfinite(m.left)) return INFINITY;
      peak = std::max(peak, double(std::fabs(m.left)));
    }
  }
  return peak;
}

class RateRule : public ::testing::Test {};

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

TEST_F(RateRule, LowestNativeRateIsWhereTheLastLoopTurnsStable) {
  struct Case {
    const char* name;
    double (*worst)(int32_t rate);  // below 1 when stable
    int32_t lowestStable;
  };
  const Case cases[] = {
      {"reverb combs", combLoopGain, kMinNativeRate},
      {"noise colour filter", noiseRadius, 36657},
      {"voice and distortion filters", svfRadius, 35678},
  };
  for (const Case& c : cases) {
    EXPECT_LT(c.worst(c.lowestStable), 1.0) << c.name;
    EXPECT_GT(c.worst(c.lowestStable - 1), 1.0) << c.name;
    EXPECT_LE(c.lowestStable, kMinNativeRate) << c.name;
    for (int32_t rate : {44100, kMaxNativeRate}) EXPECT_LT(c.worst(rate), 1.0) << c.name << rate;
  }
}

TEST_F(RateRule, RendersBlowUpOnlyBelowTheBoundary) {
  EXPECT_LT(noiseStatePeak(kMinNativeRate, 10.0), 1e4);
  EXPECT_EQ(noiseStatePeak(33000, 2.0), INFINITY);
  EXPECT_LT(reverbTailPeak(44100, 20.0), 1e-3);
  EXPECT_GT(reverbTailPeak(43000, 20.0), 1e3);
}

}  // namespace
}  // namespace q7
