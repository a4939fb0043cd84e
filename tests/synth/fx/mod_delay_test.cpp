// Modulated delay: tap distances, fractional read, modulation rate, feedback, wet/dry, bypass.
#include "synth/fx/mod_delay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "synth/dsp/fp_mode.h"
#include "synth/dsp/lanes.h"
#include "synth/dsp/rate.h"
#include "tests/synth/dsp/lane_tiers.h"
#include "tests/synth/fx/fx_test_util.h"

namespace q7 {
namespace {

using fxtest::inBlocks;
using fxtest::kBlock;
using fxtest::kSampleRate;

constexpr int32_t kChorusMask = kChorusRingFrames - 1;
constexpr int32_t kDelayMask = kDelayRingFrames - 1;

struct DelayParams {
  float amount = 128.0f;   // fully wet, no dry
  float feedback = 64.0f;  // none
  float left = 0.0f;
  float right = 0.0f;
  float rate = 64.0f;
  float depth = 0.0f;
  float phase = 64.0f;
  void apply(ModDelayState& d, uint32_t mask, const RateConstants& constants) const {
    const float p[7] = {amount, feedback, left, right, rate, depth, phase};
    d.set(p, constants, mask);
  }
};

class ModDelayTest : public ::testing::Test {
 protected:
  RateConstants rate_ = rateConstantsFor(kSampleRate);

  // The chorus's rings or the global delay's, behind the state under test.
  void useRings(int32_t mask) {
    mask_ = static_cast<uint32_t>(mask);
    if (mask == kChorusMask) {
      chorus_->reset();
      rings_ = {chorus_->leftRing, chorus_->rightRing, mask_};
    } else {
      delay_->reset();
      rings_ = {delay_->leftRing, delay_->rightRing, mask_};
    }
  }
  void apply(const DelayParams& p) { p.apply(state(), mask_, rate_); }
  ModDelayState& state() {
    if (mask_ == kChorusMask) return *chorus_;
    return *delay_;
  }
  std::vector<float> ring(const float* r) const { return {r, r + mask_ + 1}; }

  // An impulse of 1 at frame 0 through the chorus (in place) or the send delay (into a zero
  // mix); returns the output.
  std::vector<StereoSample> impulse(bool send, int frames) {
    std::vector<StereoSample> out(static_cast<size_t>(frames), StereoSample{0.0f, 0.0f});
    std::vector<float> bus(static_cast<size_t>(frames), 0.0f);
    if (send) {
      bus[0] = 1.0f;
      inBlocks(frames, [&](int first, int count) {
        state().renderDelay(rings_, &bus[first], &out[first], count);
      });
    } else {
      out[0] = {1.0f, 1.0f};
      inBlocks(frames,
               [&](int first, int count) { state().renderChorus(rings_, &out[first], count); });
    }
    return out;
  }

  FpModeGuard fpMode_;
  std::unique_ptr<ModDelay<kChorusRingFrames>> chorus_ =
      std::make_unique<ModDelay<kChorusRingFrames>>();
  std::unique_ptr<ModDelay<kDelayRingFrames>> delay_ =
      std::make_unique<ModDelay<kDelayRingFrames>>();
  uint32_t mask_ = kChorusMask;
  DelayRings rings_{};
};

// Frames (in order) where a side's output exceeds half the impulse.
std::vector<int> arrivals(const std::vector<StereoSample>& out, float StereoSample::*side) {
  std::vector<int> at;
  for (size_t n = 0; n < out.size(); ++n) {
    if (std::fabs(out[n].*side) > 0.5f) at.push_back(static_cast<int>(n));
  }
  return at;
}

TEST_F(ModDelayTest, ResetClearsRingsPositionAndPhase) {
  ModDelay<kChorusRingFrames>& chorus = *chorus_;
  chorus.writePosition = 77;
  chorus.phase = 12345;
  for (float& x : chorus.leftRing) x = 1.0f;
  for (float& x : chorus.rightRing) x = -0.25f;
  chorus.reset();
  EXPECT_EQ(chorus.writePosition, 0u);
  EXPECT_EQ(chorus.phase, 0u);
  for (int i = 0; i < kChorusRingFrames; ++i) {
    ASSERT_EQ(chorus.leftRing[i], 0.0f) << i;
    ASSERT_EQ(chorus.rightRing[i], 0.0f) << i;
  }
}

struct DistanceCase {
  const char* name;
  bool send;  // global delay (send bus into mix) rather than chorus (in place)
  float leftParam, rightParam;
  int expectedLeft, expectedRight;  // frames between input and tap output
};

class ModDelayDistanceTest : public ModDelayTest,
                             public ::testing::WithParamInterface<DistanceCase> {};

TEST_P(ModDelayDistanceTest, RightTapDelaysByItsValueLeftByOneLess) {
  const DistanceCase c = GetParam();
  useRings(c.send ? kDelayMask : kChorusMask);
  DelayParams p;
  p.left = c.leftParam;
  p.right = c.rightParam;
  apply(p);
  const int frames = (c.send ? kDelayMask : kChorusMask) + 200;
  const std::vector<StereoSample> out = impulse(c.send, frames);
  EXPECT_EQ(arrivals(out, &StereoSample::left), std::vector<int>{c.expectedLeft});
  EXPECT_EQ(arrivals(out, &StereoSample::right), std::vector<int>{c.expectedRight});
  // With depth 0 the tap is exactly one slot: nothing of the impulse lands next to it.
  EXPECT_NEAR(out[c.expectedRight].right, 1.0f, 1e-5f);
  EXPECT_NEAR(out[c.expectedRight + 1].right, 0.0f, 1e-5f);
  EXPECT_NEAR(out[c.expectedRight - 1].right, 0.0f, 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(
    Distances, ModDelayDistanceTest,
    ::testing::Values(
        // Chorus: 8 frames per parameter step.
        DistanceCase{"ChorusShortest", false, 0.25f, 0.125f, 1, 1},
        DistanceCase{"ChorusOneStep", false, 1.0f, 1.0f, 7, 8},
        DistanceCase{"ChorusApart", false, 10.0f, 20.0f, 79, 160},
        DistanceCase{"ChorusLongest", false, 127.0f, 127.0f, 1015, 1016},
        // A zero distance reads the slot about to be overwritten: a ring length ago.
        DistanceCase{"ChorusZeroWraps", false, 0.0f, 0.0f, 2047, 2048},
        // Global delay: 248 frames per parameter step.
        DistanceCase{"DelayShort", true, 2.0f, 3.0f, 495, 744},
        DistanceCase{"DelayLongest", true, 127.0f, 127.0f, 31495, 31496}),
    [](const ::testing::TestParamInfo<DistanceCase>& info) { return info.param.name; });

TEST_F(ModDelayTest, ModulationReadsBetweenSlotsAndRightTapRunsAhead) {
  useRings(kChorusMask);
  DelayParams p;
  p.left = 4.0f;  // 32 frames
  p.right = 4.0f;
  p.depth = 0.625f;  // 5 frames of swing
  p.phase = 96.0f;   // right tap a quarter cycle ahead: at the triangle's midpoint
  apply(p);
  ASSERT_EQ(state().depth, 5);
  state().phaseIncrement = 0;  // hold the modulation still to look at one read position
  const std::vector<StereoSample> out = impulse(false, 200);
  // Left at phase 0: no modulation, 32 - 1 frames.
  EXPECT_NEAR(out[31].left, 1.0f, 1e-5f);
  // Right at the midpoint: 32 + 5/2 frames, split evenly over the two slots around it.
  EXPECT_NEAR(out[34].right, 0.5f, 1e-5f);
  EXPECT_NEAR(out[35].right, 0.5f, 1e-5f);
  EXPECT_NEAR(out[33].right, 0.0f, 1e-5f);
  EXPECT_NEAR(out[36].right, 0.0f, 1e-5f);
}

struct RateCase {
  int sampleRate;
  float rate;
  double expectedHz;  // 20.2678 * 2^(10 (rate/128 - 1))
  int frames;
};

class ModDelayRateTest : public ModDelayTest, public ::testing::WithParamInterface<RateCase> {};

TEST_P(ModDelayRateTest, TriangleModulationFrequency) {
  const RateCase c = GetParam();
  rate_ = rateConstantsFor(c.sampleRate);
  useRings(kChorusMask);
  DelayParams p;
  p.right = 16.0f;
  p.left = 16.0f;
  p.depth = 128.0f;
  p.rate = c.rate;
  apply(p);
  // A ramp in: the output is the ramp at the read position, so n - out is the delay.
  std::vector<StereoSample> buffer(static_cast<size_t>(c.frames));
  for (int n = 0; n < c.frames; ++n) buffer[n] = {static_cast<float>(n), static_cast<float>(n)};
  inBlocks(c.frames,
           [&](int first, int count) { state().renderChorus(rings_, &buffer[first], count); });

  const int skip = 3000;  // past the first fill of the ring
  std::vector<double> d(static_cast<size_t>(c.frames));
  double lo = 1e9, hi = -1e9;
  for (int n = skip; n < c.frames; ++n) {
    d[n] = n - buffer[n].left;
    lo = std::min(lo, d[n]);
    hi = std::max(hi, d[n]);
  }
  EXPECT_NEAR(hi - lo, 1023.0, 2.0);  // full depth swing
  const double mid = 0.5 * (lo + hi);
  std::vector<int> rising;
  for (int n = skip + 1; n < c.frames; ++n) {
    if (d[n - 1] < mid && d[n] >= mid) rising.push_back(n);
  }
  ASSERT_GE(rising.size(), 2u);
  const double period = static_cast<double>(rising.back() - rising.front()) / (rising.size() - 1);
  EXPECT_NEAR(c.sampleRate / period, c.expectedHz, c.expectedHz * 0.005);
}

INSTANTIATE_TEST_SUITE_P(Rates, ModDelayRateTest,
                         ::testing::Values(RateCase{44100, 127.0f, 19.1994, 44100},
                                           RateCase{44100, 64.0f, 0.63337, 5 * 44100},
                                           RateCase{48000, 64.0f, 0.63337, 5 * 48000}));

struct FeedbackCase {
  float feedbackParam;
  float expectedRatio;  // second echo over first
};

class ModDelayFeedbackTest : public ModDelayTest,
                             public ::testing::WithParamInterface<FeedbackCase> {};

TEST_P(ModDelayFeedbackTest, EchoesRecirculateWithTheFeedbackGain) {
  const FeedbackCase c = GetParam();
  useRings(kChorusMask);
  DelayParams p;
  p.left = 4.0f;
  p.right = 4.0f;  // 32 frames
  p.feedback = c.feedbackParam;
  apply(p);
  const std::vector<StereoSample> out = impulse(false, 200);
  EXPECT_NEAR(out[32].right, 1.0f, 1e-4f);
  EXPECT_NEAR(out[64].right, c.expectedRatio, 1e-4f);
  EXPECT_NEAR(out[96].right, c.expectedRatio * c.expectedRatio, 1e-4f);
  EXPECT_NEAR(out[31].left, 1.0f, 1e-4f);
  EXPECT_NEAR(out[62].left, c.expectedRatio, 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(Feedback, ModDelayFeedbackTest,
                         ::testing::Values(FeedbackCase{0.0f, -1.0f}, FeedbackCase{64.0f, 0.0f},
                                           FeedbackCase{96.0f, 0.5f},
                                           FeedbackCase{127.0f, 0.984375f}));

struct MixCase {
  float amount;
  float wet;
  float dry;
};

class ModDelayMixTest : public ModDelayTest, public ::testing::WithParamInterface<MixCase> {};

TEST_P(ModDelayMixTest, ChorusMixesDryAndSignedWet) {
  const MixCase c = GetParam();
  useRings(kChorusMask);
  DelayParams p;
  p.amount = c.amount;
  p.left = 4.0f;
  p.right = 4.0f;
  apply(p);
  const std::vector<StereoSample> out = impulse(false, 100);
  EXPECT_NEAR(out[0].left, c.dry, 1e-5f);
  EXPECT_NEAR(out[0].right, c.dry, 1e-5f);
  EXPECT_NEAR(out[31].left, c.wet, 1e-5f);
  EXPECT_NEAR(out[32].right, c.wet, 1e-5f);
}

TEST_P(ModDelayMixTest, SendDelayHasNoDryPath) {
  const MixCase c = GetParam();
  useRings(kDelayMask);
  DelayParams p;
  p.amount = c.amount;
  p.left = 1.0f;  // 248 frames
  p.right = 1.0f;
  apply(p);
  const std::vector<StereoSample> out = impulse(true, 400);
  EXPECT_NEAR(out[0].left, 0.0f, 1e-5f);
  EXPECT_NEAR(out[0].right, 0.0f, 1e-5f);
  EXPECT_NEAR(out[247].left, c.wet, 1e-5f);
  EXPECT_NEAR(out[248].right, c.wet, 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(Mix, ModDelayMixTest,
                         ::testing::Values(MixCase{0.0f, -1.0f, 0.0f}, MixCase{32.0f, -0.5f, 0.5f},
                                           MixCase{96.0f, 0.5f, 0.5f},
                                           MixCase{128.0f, 1.0f, 0.0f}));

TEST_F(ModDelayTest, WetZeroFreezesEverything) {
  for (bool send : {false, true}) {
    useRings(send ? kDelayMask : kChorusMask);
    DelayParams p;
    p.left = 3.0f;
    p.right = 5.0f;
    p.depth = 64.0f;
    apply(p);
    // Run a little so the rings, phase and position are not at their reset values.
    std::vector<StereoSample> warm = fxtest::noise(kBlock, 0.5f, 3);
    std::vector<float> bus(kBlock, 0.25f);
    if (send) {
      state().renderDelay(rings_, bus.data(), warm.data(), kBlock);
    } else {
      state().renderChorus(rings_, warm.data(), kBlock);
    }

    p.amount = 64.0f;
    apply(p);
    ASSERT_EQ(state().wet, 0.0f);
    const ModDelayState kept = state();
    const std::vector<float> leftRing = ring(rings_.left), rightRing = ring(rings_.right);
    std::vector<StereoSample> buffer = fxtest::noise(kBlock, 0.5f, 4);
    const std::vector<StereoSample> before = buffer;
    if (send) {
      state().renderDelay(rings_, bus.data(), buffer.data(), kBlock);
    } else {
      state().renderChorus(rings_, buffer.data(), kBlock);
    }
    EXPECT_EQ(std::memcmp(buffer.data(), before.data(), kBlock * sizeof(StereoSample)), 0);
    EXPECT_EQ(std::memcmp(&state(), &kept, sizeof(ModDelayState)), 0);
    EXPECT_EQ(ring(rings_.left), leftRing);
    EXPECT_EQ(ring(rings_.right), rightRing);
  }
}

TEST_F(ModDelayTest, ParameterChangeKeepsTheRing) {
  // A jump of the read position finds what was written before it.
  useRings(kChorusMask);
  DelayParams p;
  p.left = 20.0f;  // 160 frames
  p.right = 20.0f;
  apply(p);
  std::vector<StereoSample> buffer(kBlock, StereoSample{0.0f, 0.0f});
  buffer[0] = {1.0f, 1.0f};
  state().renderChorus(rings_, buffer.data(), kBlock);
  p.left = 10.0f;   // 80 frames: the impulse, 128 frames old, is now past it
  p.right = 17.0f;  // 136 frames: 8 frames to go
  apply(p);
  std::fill(buffer.begin(), buffer.end(), StereoSample{0.0f, 0.0f});
  state().renderChorus(rings_, buffer.data(), kBlock);
  EXPECT_NEAR(buffer[8].right, 1.0f, 1e-5f);
  for (const StereoSample& f : buffer) EXPECT_LT(std::fabs(f.left), 0.5f);
}

}  // namespace
}  // namespace q7

namespace q7 {
namespace {

// Long enough delays let a block read all its taps before writing, several frames per vector;
// a frame at a time never does. Both must give the same bits, at delays around the block
// length where the two meet, with modulation and feedback reading back what was written. At
// 8 kHz the modulation moves the taps several slots a frame, so a vector's taps spread past
// the window it usually fetches them from.
TEST_F(ModDelayTest, BlocksMatchFrameAtATime) {
  LaneTierGuard tierGuard;
  const struct {
    float left, right, depth, feedback;
  } cases[] = {{0, 0, 0, 100},    {1, 2, 30, 127},  {2, 1, 128, 127},   {16, 17, 128, 20},
               {17, 16, 64, 127}, {18, 18, 0, 0},   {40, 90, 128, 110}, {128, 128, 128, 127},
               {127, 3, 90, 1},   {16, 17, 0, 127}, {17, 16, 0, 127}};
  constexpr int kFrames = 3000;
  std::vector<float> noise(2 * kFrames);
  uint32_t seed = 7;
  for (float& x : noise) {
    seed = seed * 1664525u + 1013904223u;
    x = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
  }
  for (const int32_t sampleRate : {kSampleRate, 8000}) {
    rate_ = rateConstantsFor(sampleRate);
    for (const LaneTier tier : availableLaneTiers()) {
      laneTier = tier;
      for (int32_t mask : {kChorusMask, kDelayMask}) {
        for (const auto& c : cases) {
          DelayParams p;
          p.amount = 100.0f;
          p.left = c.left;
          p.right = c.right;
          p.depth = c.depth;
          p.feedback = c.feedback;
          p.rate = 120.0f;
          p.phase = 90.0f;
          std::vector<StereoSample> runs[2];
          for (int alone = 0; alone < 2; ++alone) {
            useRings(mask);
            apply(p);
            std::vector<StereoSample>& out = runs[alone];
            out.resize(kFrames);
            std::memcpy(out.data(), noise.data(), sizeof(StereoSample) * kFrames);
            const int step = alone ? 1 : kBlock;
            for (int first = 0; first < kFrames; first += step) {
              state().renderChorus(rings_, &out[first], std::min(step, kFrames - first));
            }
          }
          for (int i = 0; i < kFrames; ++i) {
            ASSERT_EQ(std::memcmp(&runs[0][i], &runs[1][i], sizeof(StereoSample)), 0)
                << sampleRate << " Hz, " << laneTierName(tier) << ", ring mask " << mask
                << ", delays " << c.left << "/" << c.right << " depth " << c.depth << " feedback "
                << c.feedback << ": frame " << i;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace q7
