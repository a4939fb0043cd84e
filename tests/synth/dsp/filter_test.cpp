// Tests for the state-variable and ladder filters: coefficients, DC response, corner, stride.
#include "synth/dsp/filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/synth/dsp/dsp_fixture.h"

namespace q7::test {
namespace {

class FilterTest : public DspTest {
 protected:
  // Sets coefficients from {mode, cutoff, resonance} at the fixture's 44.1 kHz rate constants.
  Filter make(float mode, float cutoff, float resonance) {
    Filter f;
    f.init();
    const float p[3] = {mode, cutoff, resonance};
    f.set(p, rate);
    return f;
  }
  // Feeds a constant and returns the last output.
  static float settle(Filter& f, float x, int samples) {
    // The filter keeps its state between calls, so a second settle continues from where the first
    // one ended.
    std::vector<float> in(samples, x), out(samples);
    f.render(in.data(), out.data(), samples);
    return out.back();
  }
};

// These are state-variable coefficients. Cutoff 0 gives 2^-10 and cutoff 64 gives 1/32. Damping is
// 1 - resonance / 128, so 0 gives 1, 64 gives 0.5, 127 gives 1/128 and 128 gives 0; these are
// exact binary values, hence EXPECT_EQ.
TEST_F(FilterTest, StateVariableCoefficients) {
  const struct {
    float cutoff, resonance;
    float f, q;
  } cases[] = {{0, 0, 0.0009765625f, 1.0f},
               {64, 64, 0.03125f, 0.5f},
               {127, 127, 0.947f, 0.0078125f},
               {64, 128, 0.03125f, 0.0f}};
  for (const auto& c : cases) {
    const Filter f = make(1, c.cutoff, c.resonance);
    EXPECT_NEAR(f.cutoff, c.f, 5e-4f) << c.cutoff;
    EXPECT_EQ(f.damping, c.q) << c.resonance;
  }
}

// Modes 6 and 7 must yield identical ladder coefficients. An r of -1 marks a row whose feedback is
// not checked.
TEST_F(FilterTest, LadderCoefficients) {
  const struct {
    float cutoff, resonance;
    float k, p, r;
  } cases[] = {{127, 127, 0.3814f, 0.2372f, 9.27f},
               {64, 0, 0.01401f, 0.97197f, 0.0f},
               {64, 127, 0.01401f, 0.97197f, -1.0f}};
  for (const auto& c : cases) {
    for (float mode : {6.0f, 7.0f}) {
      const Filter f = make(mode, c.cutoff, c.resonance);
      EXPECT_NEAR(f.ladderGain, c.k, 1e-4f) << c.cutoff;
      EXPECT_NEAR(f.ladderPole, c.p, 1e-4f) << c.cutoff;
      if (c.r >= 0.0f) {
        EXPECT_NEAR(f.ladderFeedback, c.r, 5e-3f) << c.cutoff;
      }
    }
  }
}

TEST_F(FilterTest, SetKeepsTheOtherStructuresCoefficients) {
  // A state-variable set leaves the ladder gain from the earlier mode-6 set, and a ladder set
  // leaves damping 1 - 20 / 128 = 0.84375 from the mode-2 set.
  Filter f = make(6, 127, 127);
  const float p[3] = {2, 10, 20};
  f.set(p, rate);
  EXPECT_NEAR(f.ladderGain, 0.3814f, 1e-4f);
  const float q[3] = {7, 30, 40};
  f.set(q, rate);
  EXPECT_EQ(f.damping, 1.0f - 20.0f / 128.0f);
}

TEST_F(FilterTest, ConstantInputThroughStateVariableModes) {
  const struct {
    float mode;
    float expected;
  } cases[] = {{1, 1.0f}, {2, 0.0f}, {3, 0.0f}, {4, 1.0f}, {5, 1.0f}};
  for (const auto& c : cases) {
    Filter f = make(c.mode, 64, 0);
    EXPECT_NEAR(settle(f, 1.0f, 20000), c.expected, 1e-4f) << c.mode;
  }
}

TEST_F(FilterTest, LadderLowPassDcGainIsReducedByTheClipper) {
  const struct {
    float cutoff;
    float gain;
  } cases[] = {{0, 0.163f}, {64, 0.439f}, {127, 0.810f}};
  for (const auto& c : cases) {
    Filter f = make(6, c.cutoff, 0);
    const float y = settle(f, 1.0f, 400000);
    EXPECT_NEAR(y, c.gain, 1e-3f) << c.cutoff;
    EXPECT_NEAR(settle(f, 1.0f, 1000), y, 1e-6f) << c.cutoff;  // settled
  }
}

TEST_F(FilterTest, LadderHighPassIsInputMinusLowPass) {
  Filter low = make(6, 80, 90);
  Filter high = make(7, 80, 90);
  std::vector<float> x(2000), yl(2000), yh(2000);
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.05f * i) + 0.3f * std::sin(1.3f * i);
  low.render(x.data(), yl.data(), 2000);
  high.render(x.data(), yh.data(), 2000);
  // For equal parameters, mode 7 is bit for bit the input minus mode 6's output.
  for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(yh[i], x[i] - yl[i]) << i;
}

TEST_F(FilterTest, BandPassPeaksAtTheCorner) {
  // Cutoff 64 puts the state-variable corner at about 439 Hz.
  double bestHz = 0.0, bestLevel = 0.0;
  for (int hz = 420; hz <= 460; ++hz) {
    // Each frequency gets a fresh filter and half a second of input. Only the second half is
    // measured, so the onset does not count, and resonance 120 (damping 0.0625) sharpens the peak.
    Filter f = make(2, 64, 120);
    const int n = 22050;
    std::vector<float> x(n), y(n);
    for (int i = 0; i < n; ++i)
      x[i] = static_cast<float>(std::sin(2.0 * M_PI * hz * i / kSampleRate));
    f.render(x.data(), y.data(), n);
    double level = 0.0;
    for (int i = n / 2; i < n; ++i) level = std::fmax(level, std::fabs(y[i]));
    if (level > bestLevel) {
      bestLevel = level;
      bestHz = hz;
    }
  }
  EXPECT_NEAR(bestHz, 439.0, 2.0);
}

TEST_F(FilterTest, SilenceLeavesOnlyTheGuardLevel) {
  // Every mode, fed silence, must end within 1e-3 of zero, but not necessarily at exactly zero.
  for (int mode = 1; mode <= 7; ++mode) {
    Filter f = make(static_cast<float>(mode), 64, 64);
    const float y = settle(f, 0.0f, 20000);
    EXPECT_LT(std::fabs(y), 1e-3f) << mode;
  }
}

TEST_F(FilterTest, StateVariableGuardLevelsOfSilence) {
  // Steady state of the two passes with input 0: the guard added to the input and taken
  // from the low-pass once per sample leaves band = eps/(2f) and low = eps(1.25 - q/(2f)).
  const double eps = 3.814697265625e-06, f = 0.03125, q = 0.5;
  Filter band = make(2, 64, 64);
  Filter low = make(1, 64, 64);
  EXPECT_NEAR(settle(band, 0.0f, 20000), eps / (2.0 * f), 1e-2 * eps / (2.0 * f));
  const double lowLevel = eps * (1.25 - q / (2.0 * f));
  EXPECT_NEAR(settle(low, 0.0f, 20000), lowLevel, 1e-2 * std::fabs(lowLevel));
}

TEST_F(FilterTest, PassThroughCopiesOrLeavesInPlace) {
  // Out is prefilled with 5 so that a missing copy shows. The second render passes the same buffer
  // as input and output, and must leave it as it was.
  for (float mode : {0.0f, 8.0f, 9.0f, 15.0f, 100.0f, -1.0f}) {
    Filter f = make(mode, 64, 64);
    float in[64], out[64];
    for (int i = 0; i < 64; ++i) {
      in[i] = 0.01f * i - 0.3f;
      out[i] = 5.0f;
    }
    f.render(in, out, 64);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(out[i], in[i]) << mode;
    f.render(in, in, 64);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(in[i], 0.01f * i - 0.3f) << mode;
  }
}

TEST_F(FilterTest, ModesAboveSevenDoNotTouchCoefficients) {
  // Mode 12 leaves the mode-1 values 1/32 and 0.5 in place, and the ladder gain stays at 0 as init
  // left it.
  Filter f = make(1, 64, 64);
  const float p[3] = {12, 127, 127};
  f.set(p, rate);
  EXPECT_EQ(f.cutoff, 0.03125f);
  EXPECT_EQ(f.damping, 0.5f);
  EXPECT_EQ(f.ladderGain, 0.0f);
}

TEST_F(FilterTest, StrideFiltersOneSideOfAnInterleavedBuffer) {
  for (int mode = 1; mode <= 7; ++mode) {
    Filter mono = make(static_cast<float>(mode), 90, 100);
    Filter strided = make(static_cast<float>(mode), 90, 100);
    // With stride 2, only even slots are read and written. The odd inputs hold 99 to expose a
    // wrong read, and the odd outputs must keep their 7.
    strided.stride = 2;
    std::vector<float> x(500), y(500), inter(1000), out(1000, 7.0f);
    for (int i = 0; i < 500; ++i) {
      x[i] = std::sin(0.1f * i) * 0.8f;
      inter[2 * i] = x[i];
      inter[2 * i + 1] = 99.0f;
    }
    mono.render(x.data(), y.data(), 500);
    strided.render(inter.data(), out.data(), 500);
    for (int i = 0; i < 500; ++i) {
      ASSERT_EQ(out[2 * i], y[i]) << mode;
      ASSERT_EQ(out[2 * i + 1], 7.0f) << mode;
    }
  }
}

TEST_F(FilterTest, SwitchingStructuresKeepsTheOtherState) {
  Filter f = make(1, 64, 64);
  float buf[100];
  for (float& v : buf) v = 0.5f;
  f.render(buf, buf, 100);
  // The ladder render must not alter the state-variable low and band values, while it leaves
  // ladder stage 4 nonzero.
  const float low = f.low, band = f.band;
  const float p[3] = {6, 64, 64};
  f.set(p, rate);
  for (float& v : buf) v = 0.5f;
  f.render(buf, buf, 100);
  EXPECT_EQ(f.low, low);
  EXPECT_EQ(f.band, band);
  EXPECT_NE(f.ladderState[4], 0.0f);
}

TEST_F(FilterTest, ResonantLadderStaysBounded) {
  Filter f = make(6, 64, 128);
  uint32_t s = 1;
  std::vector<float> x(100000);
  for (float& v : x) {
    // A linear congruential generator gives noise: the top 24 bits scaled by 2^-24 map to [-1, 1).
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(s >> 8) / 16777216.0f * 2.0f - 1.0f;
  }
  f.render(x.data(), x.data(), 100000);
  for (float v : x) {
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_LT(std::fabs(v), 10.0f);
  }
}

TEST_F(FilterTest, HardDrivenLadderStaysBoundedByItsClipper) {
  // Loud enough to push stage 4 past the cubic's fold, where it used to run away.
  constexpr float kDrive = 1.0e4f;
  constexpr float kClipperPeak = 0.95f;  // the cubic's largest output is 2 sqrt(2) / 3
  for (const float mode : {6.0f, 7.0f}) {
    for (const float resonance : {0.0f, 64.0f, 128.0f}) {
      Filter f = make(mode, 100, resonance);
      std::vector<float> in(4096), out(4096);
      // A ±1e4 square wave flips every 37 samples. For mode 7, the low-pass is recovered as input
      // minus output, by the identity checked above. The 0.95 bound sits just above 2√2/3 ≈ 0.943.
      for (size_t i = 0; i < in.size(); ++i) in[i] = (i / 37) % 2 ? kDrive : -kDrive;
      f.render(in.data(), out.data(), 4096);
      for (size_t i = 0; i < in.size(); ++i) {
        const float lowPass = mode == 6.0f ? out[i] : in[i] - out[i];
        ASSERT_LE(std::fabs(lowPass), kClipperPeak) << mode << " " << resonance << " " << i;
      }
    }
  }
}

TEST_F(FilterTest, InitClearsStateAndResetsStride) {
  Filter f = make(6, 64, 64);
  float buf[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  f.render(buf, buf, 10);
  f.stride = 2;
  // init clears both structures' state and sets stride back to 1, but keeps the mode.
  f.init();
  for (float s : f.ladderState) EXPECT_EQ(s, 0.0f);
  EXPECT_EQ(f.low, 0.0f);
  EXPECT_EQ(f.band, 0.0f);
  EXPECT_EQ(f.stride, 1);
  EXPECT_EQ(f.mode, 6);
}

}  // namespace
}  // namespace q7::test
