// Bass boost: shelf gain measured from rendered sines, bypass and history behaviour.
#include "synth/fx/bass_boost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "synth/dsp/fp_mode.h"
#include "synth/dsp/rate.h"
#include "tests/synth/fx/fx_test_util.h"

namespace q7 {
namespace {

using fxtest::inBlocks;
using fxtest::kBlock;
using fxtest::kSampleRate;

constexpr double kTwoPi = 6.283185307179586;

class BassBoostTest : public ::testing::Test {
 protected:
  const RateConstants rate_ = rateConstantsFor(kSampleRate);

  FpModeGuard fpMode_;
  BassBoost boost_{};
};

// Amplitude of the component at `hz` over the last `frames` samples (a whole number of
// periods, so the DC offset of the denormal guard drops out).
double amplitudeAt(const std::vector<float>& x, double hz, int frames) {
  std::complex<double> acc = 0.0;
  const size_t start = x.size() - static_cast<size_t>(frames);
  for (size_t n = start; n < x.size(); ++n) {
    acc += static_cast<double>(x[n]) * std::polar(1.0, -kTwoPi * hz * n / kSampleRate);
  }
  return 2.0 * std::abs(acc) / frames;
}

struct ShelfCase {
  float amount;
  double hz;
  int measureFrames;  // whole periods of hz
  double expectedDb;
  double toleranceDb;
};

class BassBoostShelfTest : public BassBoostTest, public ::testing::WithParamInterface<ShelfCase> {};

TEST_P(BassBoostShelfTest, GainOfASteadySine) {
  const ShelfCase c = GetParam();
  boost_.set(c.amount, rate_);
  const int frames = kSampleRate;  // one second: the shelf settles within milliseconds
  std::vector<float> in(frames), outL(frames), outR(frames);
  std::vector<StereoSample> buffer(frames);
  for (int n = 0; n < frames; ++n) {
    const float s = static_cast<float>(std::sin(kTwoPi * c.hz * n / kSampleRate));
    buffer[n] = {s, -s};
    in[n] = s;
  }
  inBlocks(frames, [&](int first, int count) { boost_.render(&buffer[first], count); });
  for (int n = 0; n < frames; ++n) {
    outL[n] = buffer[n].left;
    outR[n] = buffer[n].right;
  }
  const double inAmp = amplitudeAt(in, c.hz, c.measureFrames);
  for (const auto* out : {&outL, &outR}) {
    const double db = 20.0 * std::log10(amplitudeAt(*out, c.hz, c.measureFrames) / inAmp);
    EXPECT_NEAR(db, c.expectedDb, c.toleranceDb) << "amount " << c.amount << " at " << c.hz;
  }
}

INSTANTIATE_TEST_SUITE_P(Shelf, BassBoostShelfTest,
                         ::testing::Values(ShelfCase{64.0f, 20.0, 4 * 2205, 6.02, 0.05},
                                           ShelfCase{127.0f, 20.0, 4 * 2205, 11.95, 0.05},
                                           ShelfCase{1.0f, 20.0, 4 * 2205, 0.09, 0.01},
                                           ShelfCase{64.0f, 5000.0, 4410, 0.0, 0.05},
                                           ShelfCase{127.0f, 5000.0, 4410, 0.0, 0.05}));

TEST_F(BassBoostTest, AmountsRoundingToZeroLeaveBufferAndStateBitForBit) {
  // Give the boost a history and coefficients first, so bypass has something to keep.
  boost_.set(90.0f, rate_);
  std::vector<StereoSample> warm = fxtest::noise(kBlock, 0.5f, 7);
  boost_.render(warm.data(), kBlock);

  for (float amount : {0.0f, 0.4f, 0.5f, -0.4f}) {
    boost_.set(amount, rate_);
    EXPECT_EQ(boost_.enabled, 0) << amount;
    std::vector<StereoSample> buffer = fxtest::noise(kBlock, 1.0f, 11);
    buffer[3] = {1e-40f, -0.0f};  // a denormal and a negative zero must survive as well
    buffer[4] = {NAN, INFINITY};
    const std::vector<StereoSample> before = buffer;
    BassBoost stateBefore = boost_;
    boost_.render(buffer.data(), kBlock);
    EXPECT_EQ(std::memcmp(buffer.data(), before.data(), kBlock * sizeof(StereoSample)), 0)
        << amount;
    EXPECT_EQ(std::memcmp(&boost_, &stateBefore, sizeof(BassBoost)), 0) << amount;
  }
}

// Strips run their boosts two at a time; each must come out as on its own, with a bypassed
// boost between the two of a pair and one left over at the end.
TEST_F(BassBoostTest, SideBySideMatchesEachOnItsOwn) {
  const float amounts[] = {90.0f, 0.0f, 30.0f, 128.0f};
  constexpr int kBoosts = 4;
  BassBoost together[kBoosts], alone[kBoosts];
  for (int k = 0; k < kBoosts; ++k) {
    together[k].set(amounts[k], rate_);
    std::vector<StereoSample> warm = fxtest::noise(kBlock, 0.5f, 20 + k);
    together[k].render(warm.data(), kBlock);  // a history to carry on from
    alone[k] = together[k];
  }
  for (int block = 0; block < 3; ++block) {
    const int n = block == 2 ? 5 : kBlock;
    std::vector<StereoSample> a[kBoosts], b[kBoosts];
    BassBoost* boosts[kBoosts];
    StereoSample* blocks[kBoosts];
    for (int k = 0; k < kBoosts; ++k) {
      a[k] = b[k] = fxtest::noise(n, 1.0f, 100 * block + k);
      boosts[k] = &together[k];
      blocks[k] = a[k].data();
    }
    renderBassBoosts(boosts, blocks, kBoosts, n);
    for (int k = 0; k < kBoosts; ++k) {
      alone[k].render(b[k].data(), n);
      EXPECT_EQ(std::memcmp(a[k].data(), b[k].data(), sizeof(StereoSample) * n), 0)
          << "boost " << k << ", block " << block;
      EXPECT_EQ(std::memcmp(&together[k], &alone[k], sizeof(BassBoost)), 0)
          << "boost " << k << ", block " << block;
    }
  }
}

TEST_F(BassBoostTest, BypassKeepsCoefficients) {
  boost_.set(80.0f, rate_);
  const BassBoost on = boost_;
  boost_.set(0.2f, rate_);
  EXPECT_EQ(boost_.b0, on.b0);
  EXPECT_EQ(boost_.b1, on.b1);
  EXPECT_EQ(boost_.b2, on.b2);
  EXPECT_EQ(boost_.a1, on.a1);
  EXPECT_EQ(boost_.a2, on.a2);
}

TEST_F(BassBoostTest, HistorySurvivesBypass) {
  const std::vector<StereoSample> first = fxtest::noise(kBlock, 0.5f, 1);
  const std::vector<StereoSample> second = fxtest::noise(kBlock, 0.5f, 2);
  const std::vector<StereoSample> third = fxtest::noise(kBlock, 0.5f, 3);

  // Reference: on throughout, skipping the middle block.
  BassBoost reference{};
  reference.set(64.0f, rate_);
  std::vector<StereoSample> a = first, c = third;
  reference.render(a.data(), kBlock);
  reference.render(c.data(), kBlock);

  // Switched off for the middle block, then on again.
  std::vector<StereoSample> b1 = first, b2 = second, b3 = third;
  boost_.set(64.0f, rate_);
  boost_.render(b1.data(), kBlock);
  boost_.set(0.0f, rate_);
  boost_.render(b2.data(), kBlock);
  boost_.set(64.0f, rate_);
  boost_.render(b3.data(), kBlock);

  EXPECT_EQ(std::memcmp(b2.data(), second.data(), kBlock * sizeof(StereoSample)), 0);
  EXPECT_EQ(std::memcmp(b3.data(), c.data(), kBlock * sizeof(StereoSample)), 0);
}

TEST_F(BassBoostTest, SilenceComesOutAsTheGuardTimesTheShelfGain) {
  boost_.set(64.0f, rate_);  // DC gain A^2 = 2
  std::vector<StereoSample> buffer(kBlock);
  for (int block = 0; block < 40; ++block) {
    std::fill(buffer.begin(), buffer.end(), StereoSample{0.0f, 0.0f});
    boost_.render(buffer.data(), kBlock);
  }
  for (const StereoSample& f : buffer) {
    ASSERT_NE(f.left, 0.0f);
    EXPECT_NEAR(f.left, 2.0f * kDenormalGuard, 1e-3f * kDenormalGuard);
    EXPECT_NEAR(f.right, 2.0f * kDenormalGuard, 1e-3f * kDenormalGuard);
  }
}

TEST_F(BassBoostTest, SidesKeepTheirOwnHistory) {
  // A left-only signal must not leak into the right side.
  boost_.set(127.0f, rate_);
  std::vector<StereoSample> buffer = fxtest::noise(kBlock, 1.0f, 5);
  std::vector<StereoSample> silentRight = buffer;
  for (StereoSample& f : silentRight) f.right = 0.0f;
  BassBoost quiet{};
  quiet.set(127.0f, rate_);
  std::vector<StereoSample> zeros(kBlock, StereoSample{0.0f, 0.0f});
  quiet.render(zeros.data(), kBlock);
  boost_.render(silentRight.data(), kBlock);
  for (int i = 0; i < kBlock; ++i) EXPECT_EQ(silentRight[i].right, zeros[i].right);
}

}  // namespace
}  // namespace q7
