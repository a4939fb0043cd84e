// Tests for the distortion modes, mono and stereo.
#include "synth/dsp/distortion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "synth/modes.h"
#include "tests/synth/dsp/dsp_fixture.h"

namespace q7::test {
namespace {

// Each test builds its Distortion through make, which calls init before set. The object is
// returned by value, so every call starts from fresh state.
class DistortionTest : public DspTest {
 protected:
  Distortion make(float mode, float gain, float p1, float p2) {
    Distortion d;
    d.init();
    const float p[4] = {mode, gain, p1, p2};
    d.set(p, rate);
    return d;
  }
  // Renders one sample in place. Hold phase and filter memory advance one frame per call, so
  // repeated calls on the same object share that state.
  static float mono(Distortion& d, float x) {
    d.renderMono(&x, 1);
    return x;
  }
};

// Peaks stay within 1.2 (0.9 + 0.3). The slow and fast sines give the filters and shapers both low
// and high content.
std::vector<float> testSignal(int n) {
  std::vector<float> x(n);
  for (int i = 0; i < n; ++i) x[i] = 0.9f * std::sin(0.07f * i) + 0.3f * std::sin(0.9f * i);
  return x;
}

// The cases fit drive = 2^((gain - 32) / 16): gain 0 gives 2^-2 = 0.25, gain 64 gives 2^2 = 4, and
// gain 127 gives 2^5.9375, about 61.29.
TEST_F(DistortionTest, DriveMapping) {
  const struct { float gain, drive; } cases[] = {{0, 0.25f}, {32, 1.0f}, {64, 4.0f}, {127, 61.29f}};
  for (const auto& c : cases) EXPECT_NEAR(make(1, c.gain, 64, 64).drive, c.drive, 5e-3f);
}

// Mode 0 and the numbers outside 1..11 must leave every sample bit-identical. This holds for mono
// and for stereo, where the stereo frames are built from consecutive pairs of the same signal.
TEST_F(DistortionTest, OffAndUndefinedModesLeaveTheBufferUntouched) {
  for (float mode : {0.0f, 12.0f, 13.0f, 127.0f, -1.0f}) {
    Distortion d = make(mode, 127, 100, 30);
    std::vector<float> x = testSignal(200);
    const std::vector<float> original = x;
    d.renderMono(x.data(), 200);
    EXPECT_EQ(x, original) << mode;
    std::vector<StereoSample> b(100);
    for (int i = 0; i < 100; ++i) b[i] = {original[2 * i], original[2 * i + 1]};
    d.renderStereo(b.data(), 100);
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ(b[i].left, original[2 * i]) << mode;
      ASSERT_EQ(b[i].right, original[2 * i + 1]) << mode;
    }
  }
}

// At gain 32 (drive 1) with p2 at 64, 0 stays 0 and ±1 map to themselves.
TEST_F(DistortionTest, OverdriveAtUnityDrive) {
  Distortion d = make(1, 32, 128, 64);
  const struct {
    float x, y;
  } cases[] = {{0.5f, 0.5903f}, {1.0f, 1.0f}, {3.0f, 1.5903f}, {-1.0f, -1.0f}, {0.0f, 0.0f}};
  for (const auto& c : cases) EXPECT_NEAR(mono(d, c.x), c.y, 2e-4f) << c.x;
}

// p1 sets the output volume: at p1 96, a full-scale input comes out at 96/128 = 0.75, whatever the
// drive.
TEST_F(DistortionTest, OverdriveFullScaleInputGivesTheOutputVolume) {
  for (float gain : {10.0f, 50.0f, 100.0f}) {
    Distortion d = make(1, gain, 96, 64);
    EXPECT_NEAR(mono(d, 1.0f), 0.75f, 2e-4f) << gain;
    EXPECT_NEAR(mono(d, -1.0f), -0.75f, 2e-4f) << gain;
  }
}

// At drive 1, p2 96 moves the input by 0.5, so input 0 gives the same 0.5903 that input 0.5 gives
// unshifted.
TEST_F(DistortionTest, OverdriveBiasShiftsTheDrivenInput) {
  Distortion d = make(1, 32, 128, 96);  // bias 0.5 at drive 1
  EXPECT_NEAR(mono(d, 0.0f), 0.5903f, 2e-4f);
}

// Gain 64 is drive 4. So 0.1 becomes 0.4, 0.3 becomes 1.2 and clips to 1, and p1 64 then halves
// the clipped 1 to 0.5.
TEST_F(DistortionTest, ClipLimitsTheDrivenInput) {
  Distortion d = make(2, 64, 128, 64);
  const struct {
    float x, y;
  } cases[] = {{0.1f, 0.4f}, {0.3f, 1.0f}, {-0.3f, -1.0f}, {5.0f, 1.0f}, {-0.2f, -0.8f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(mono(d, c.x), c.y) << c.x;
  Distortion half = make(2, 64, 64, 64);
  EXPECT_EQ(mono(half, 2.0f), 0.5f);
}

// Outputs land on multiples of 1/32768. At x = 0, p2 1 and 2 give 512 and 1024 of them, matching
// crushMask = p2 * 512. With crushStep 32513, 0.5 x 32768 = 16384 lands on one step while 0.49 x
// 32768 ≈ 16056 lands on zero, either side of half a step.
TEST_F(DistortionTest, BitCrusher) {
  const struct {
    float p1, p2, x, y;
  } cases[] = {
      {0, 0, 1.0f, 32767.0f / 32768.0f},
      {0, 0, -1.0f, -32767.0f / 32768.0f},
      {0, 0, 0.3f, 9830.0f / 32768.0f},
      // Beyond the integer range the conversion gives 0x80000000: the clamp then goes low.
      {0, 0, 1.0e10f, -32767.0f / 32768.0f},
      {0, 1, 0.0f, 0.015625f},
      {0, 2, 0.0f, 1024.0f / 32768.0f},
      {127, 0, 0.5f, 32513.0f / 32768.0f},
      {127, 0, 0.49f, 0.0f},
  };
  for (const auto& c : cases) {
    Distortion d = make(3, 32, c.p1, c.p2);
    EXPECT_EQ(mono(d, c.x), c.y) << c.p1 << " " << c.p2 << " " << c.x;
  }
  EXPECT_EQ(make(3, 32, 127, 0).crushStep, 32513);
  EXPECT_EQ(make(3, 32, 0, 127).crushMask, 127 * 512);
}

TEST_F(DistortionTest, BitCrusherWrapsLargeProducts) {
  // Drive 61 at the coarsest step: the 32-bit product wraps instead of saturating.
  Distortion d = make(3, 127, 127, 0);
  // Inputs up to about 1200 drive the product far past 16 bits. Whatever it wraps to, the output
  // must stay in range and on the 1/32768 grid.
  std::vector<float> x = testSignal(1000);
  for (float& v : x) v *= 1000.0f;
  d.renderMono(x.data(), 1000);
  for (float v : x) {
    ASSERT_LE(std::fabs(v), 32767.0f / 32768.0f);
    ASSERT_EQ(v * 32768.0f, std::round(v * 32768.0f));
  }
}

// The increment at p1 64 is 2^27, so the 32-bit phase carries every 2^32 / 2^27 = 32 frames. Frame
// 30 gives 0, frame 31 takes its own value 32, and that value holds until frame 63 takes 64.
TEST_F(DistortionTest, DecimatorHoldsForThirtyTwoFrames) {
  Distortion d = make(4, 0, 64, 0);
  std::vector<float> x(200);
  for (int i = 0; i < 200; ++i) x[i] = static_cast<float>(i + 1);
  d.renderMono(x.data(), 200);
  for (int i = 0; i < 200; ++i) {
    // The phase carries on frames 31, 63, ...; the held sample is 0 before the first.
    const int taken = (i + 1) / 32 * 32;
    ASSERT_EQ(x[i], static_cast<float>(taken)) << i;
  }
}

// The rate doubles every 12.8 steps: 22 + 128 / 12.8 = 32, and 1 << 32 is 0 in 32 bits. With no
// carry, the 0 held since init fills every frame.
TEST_F(DistortionTest, DecimatorAtFullRateWrapsToAFrozenSample) {
  Distortion d = make(4, 0, 128, 0);
  EXPECT_EQ(d.holdIncrement, 0u);
  std::vector<float> x = testSignal(500);
  d.renderMono(x.data(), 500);
  for (float v : x) ASSERT_EQ(v, 0.0f);
}

// Five octaves over 64 steps moves the increment from 2^22 to 2^27.
TEST_F(DistortionTest, DecimatorRateSpansTenOctaves) {
  EXPECT_EQ(make(4, 0, 0, 0).holdIncrement, 1u << 22);  // every 1024 frames
  EXPECT_EQ(make(4, 0, 64, 0).holdIncrement, 1u << 27);
}

// Both sides take their held values on the same frames, so the right side mirrors the left's
// negated ramp.
TEST_F(DistortionTest, StereoDecimatorSharesOnePhase) {
  Distortion d = make(4, 0, 64, 0);
  std::vector<StereoSample> b(100);
  for (int i = 0; i < 100; ++i) b[i] = {static_cast<float>(i + 1), -static_cast<float>(i + 1)};
  d.renderStereo(b.data(), 100);
  for (int i = 0; i < 100; ++i) {
    const float taken = static_cast<float>((i + 1) / 32 * 32);
    ASSERT_EQ(b[i].left, taken) << i;
    ASSERT_EQ(b[i].right, -taken) << i;
  }
}

// The mono run sees the same samples interleaved. Equality with stereo means these three modes
// shape each sample with no memory between samples.
TEST_F(DistortionTest, StereoShapersTreatBothSidesLikeMono) {
  const float modes[][4] = {{1, 70, 100, 80}, {2, 60, 110, 50}, {3, 40, 20, 5}};
  for (const auto& p : modes) {
    Distortion stereo = make(p[0], p[1], p[2], p[3]);
    Distortion mono = make(p[0], p[1], p[2], p[3]);
    std::vector<float> x = testSignal(256);
    std::vector<StereoSample> b(128);
    for (int i = 0; i < 128; ++i) b[i] = {x[2 * i], x[2 * i + 1]};
    stereo.renderStereo(b.data(), 128);
    mono.renderMono(x.data(), 256);
    for (int i = 0; i < 128; ++i) {
      ASSERT_EQ(b[i].left, x[2 * i]) << p[0];
      ASSERT_EQ(b[i].right, x[2 * i + 1]) << p[0];
    }
  }
}

// Modes 5..11 map to filter modes 1..7 (mode - 4), with p1 and p2 passed as the filter's two
// parameters. The result must match a Filter rendered directly, bit for bit.
TEST_F(DistortionTest, FilterModesUseTheFilters) {
  for (int mode = 5; mode <= 11; ++mode) {
    Distortion d = make(static_cast<float>(mode), 0, 80, 90);
    Filter f;
    f.init();
    const float p[3] = {static_cast<float>(mode - 4), 80, 90};
    f.set(p, rate);
    std::vector<float> x = testSignal(300), y(300);
    f.render(x.data(), y.data(), 300);
    d.renderMono(x.data(), 300);
    EXPECT_EQ(x, y) << mode;
  }
}

// The right side is fed silence and must match a filter that only ever saw silence. Any shared
// memory would let the left signal leak into it.
TEST_F(DistortionTest, StereoFiltersKeepSeparateMemories) {
  for (int mode = 5; mode <= 11; ++mode) {
    Distortion d = make(static_cast<float>(mode), 0, 70, 100);
    Filter left, right;
    left.init();
    right.init();
    const float p[3] = {static_cast<float>(mode - 4), 70, 100};
    left.set(p, rate);
    right.set(p, rate);
    std::vector<float> x = testSignal(300), yl(300), silence(300, 0.0f), yr(300);
    left.render(x.data(), yl.data(), 300);
    right.render(silence.data(), yr.data(), 300);
    std::vector<StereoSample> b(300);
    for (int i = 0; i < 300; ++i) b[i] = {x[i], 0.0f};
    d.renderStereo(b.data(), 300);
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(b[i].left, yl[i]) << mode;
      ASSERT_EQ(b[i].right, yr[i]) << mode;
      ASSERT_LT(std::fabs(b[i].right), 1e-3f) << mode;
    }
  }
}

// Strips' distortions together: filtering ones go two at a time (ladders with ladders), the
// rest alone, and every block and state comes out as each rendered on its own. With DC filters
// after them, those run in the last filters' loop (a pair or one alone, by how many
// distortions there are) and match each block's own DC filter.
TEST_F(DistortionTest, SideBySideMatchesEachOnItsOwn) {
  // Filter modes 5..9 are state-variable, 10 and 11 ladders; 1 and 4 do not filter.
  const float settings[][4] = {{9, 10, 90, 120}, {11, 40, 60, 127}, {1, 70, 100, 80},
                               {7, 0, 30, 64},   {10, 90, 100, 110}, {4, 0, 64, 0},
                               {5, 20, 70, 20},  {8, 0, 50, 90},    {6, 0, 80, 100}};
  constexpr int kMost = 9;
  // Counts 9, 4 and 3 give odd and even totals, so a filtering distortion may be left without a
  // partner.
  for (const bool withDc : {false, true}) {
    for (const int count : {kMost, 4, 3}) {
      std::vector<Distortion> together, alone;
      std::vector<StereoDcFilter> dcTogether(count), dcAlone;
      for (int k = 0; k < count; ++k) {
        const auto& p = settings[k];
        together.push_back(make(p[0], p[1], p[2], p[3]));
        // The DC states start non-zero, so a state not carried from block to block would change
        // the output.
        dcTogether[k].left = {0.01f * static_cast<float>(k), -0.02f};
        dcTogether[k].right = {-0.03f, 0.005f * static_cast<float>(k)};
      }
      if (count > 7) together[7].filterRight.mode = kFilterBandPass;  // sides apart: alone
      for (int k = 0; k < count; ++k) {
        std::vector<float> warm = testSignal(256);  // a history to carry on from
        // 256 floats are read as 128 stereo frames of warm-up.
        together[k].renderStereo(reinterpret_cast<StereoSample*>(warm.data()), 128);
      }
      // The copies start from the warmed-up states, so both paths begin identical.
      alone = together;
      dcAlone = dcTogether;
      for (int block = 0; block < 3; ++block) {
        // The last block has 7 frames, an odd length shorter than a full block.
        const int n = block == 2 ? 7 : 128;
        std::vector<StereoSample> a[kMost], b[kMost];
        Distortion* distortions[kMost];
        StereoDcFilter* filters[kMost];
        StereoSample* blocks[kMost];
        for (int k = 0; k < count; ++k) {
          // An offset of 40 * k gives each distortion a different slice of the signal.
          const std::vector<float> x = testSignal(2 * n + 40 * k);
          for (int i = 0; i < n; ++i) a[k].push_back({x[40 * k + 2 * i], x[40 * k + 2 * i + 1]});
          b[k] = a[k];
          distortions[k] = &together[k];
          filters[k] = &dcTogether[k];
          blocks[k] = a[k].data();
        }
        const StereoDcJob dc{filters, blocks, count, 0.995f};
        renderStereoDistortions(distortions, blocks, count, n, withDc ? &dc : nullptr);
        for (int k = 0; k < count; ++k) {
          alone[k].renderStereo(b[k].data(), n);
          if (withDc) dcAlone[k].render(b[k].data(), b[k].data(), n, dc.pole);
          const std::string where = "distortion " + std::to_string(k) + " of " +
                                    std::to_string(count) + ", block " + std::to_string(block) +
                                    (withDc ? ", with DC filters" : "");
          // memcmp compares every byte of samples and whole objects, so outputs and all carried
          // state must be bit-exact between the two paths.
          EXPECT_EQ(std::memcmp(a[k].data(), b[k].data(), sizeof(StereoSample) * n), 0) << where;
          EXPECT_EQ(std::memcmp(&together[k], &alone[k], sizeof(Distortion)), 0) << where;
          EXPECT_EQ(std::memcmp(&dcTogether[k], &dcAlone[k], sizeof(StereoDcFilter)), 0)
              << where;
        }
      }
    }
  }
}

// init must zero the hold phase, held samples and filter memory, and reset stride to 1. The mode
// chosen by set survives.
TEST_F(DistortionTest, InitClearsHoldAndFilters) {
  Distortion d = make(4, 0, 100, 0);
  std::vector<float> x = testSignal(100);
  d.renderMono(x.data(), 100);
  d.filterLeft.low = 3.0f;
  d.filterRight.stride = 2;
  d.init();
  EXPECT_EQ(d.holdPhase, 0u);
  EXPECT_EQ(d.heldLeft, 0.0f);
  EXPECT_EQ(d.heldRight, 0.0f);
  EXPECT_EQ(d.filterLeft.low, 0.0f);
  EXPECT_EQ(d.filterRight.stride, 1);
  EXPECT_EQ(d.mode, 4);
}

}  // namespace
}  // namespace q7::test
