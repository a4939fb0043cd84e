// Compressor: lookahead delay, detector modes, gain reduction, start gains, bypass and resets.
#include "synth/fx/compressor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "synth/dsp/fp_mode.h"
#include "synth/dsp/rate.h"
#include "tests/synth/fx/fx_test_util.h"

namespace q7 {
namespace {

using fxtest::inBlocks;
using fxtest::kBlock;
using fxtest::kSampleRate;

struct CompParams {
  float mode = 1.0f;    // peak
  float stereo = 1.0f;  // independent: the first set then resets the gains to 1
  float autoGain = 0.0f;
  float lookahead = 0.0f;
  float threshold = 64.0f;  // 0.25, so input and output gains are exact powers of two
  float ratio = 0.0f;
  float attack = 0.0f;   // immediate
  float release = 0.0f;  // immediate
  float output = 64.0f;  // 0 dB
  void apply(Compressor& c) const {
    const float p[9] = {mode,  stereo, autoGain, lookahead, threshold,
                        ratio, attack, release,  output};
    c.set(p);
  }
};

class CompressorTest : public ::testing::Test {
 protected:
  CompressorTest() : comp_(std::make_unique<Compressor>()) {
    comp_->init();
  }

  // Renders the whole buffer in blocks; the level scratch holds the last block's levels.
  void run(std::vector<StereoSample>& buffer) {
    inBlocks(static_cast<int>(buffer.size()),
             [&](int first, int count) { comp_->render(&buffer[first], count); });
  }

  FpModeGuard fpMode_;
  std::unique_ptr<Compressor> comp_;  // value-initialised: all zero, like the synth's clear
};

struct DelayCase {
  float lookaheadParam;
  int expectedDelay;  // lookahead frames + 1
};

class CompressorDelayTest : public CompressorTest,
                            public ::testing::WithParamInterface<DelayCase> {};

TEST_P(CompressorDelayTest, RatioZeroIsAPureDelayOfLookaheadPlusOne) {
  const DelayCase c = GetParam();
  CompParams p;
  p.lookahead = c.lookaheadParam;
  p.apply(*comp_);
  const int frames = c.expectedDelay + 300;
  std::vector<StereoSample> in = fxtest::noise(frames, 2.0f, 9);  // far above threshold too
  in[0] = {1.0f, 0.0f};  // distinct left and right impulses
  in[1] = {0.0f, -0.75f};
  std::vector<StereoSample> out = in;
  run(out);
  for (int n = 0; n < frames; ++n) {
    const StereoSample expected =
        n < c.expectedDelay ? StereoSample{0.0f, 0.0f} : in[n - c.expectedDelay];
    ASSERT_EQ(out[n].left, expected.left) << n;
    ASSERT_EQ(out[n].right, expected.right) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Lookahead, CompressorDelayTest,
                         ::testing::Values(DelayCase{0.0f, 1}, DelayCase{1.0f, 45},
                                           DelayCase{10.0f, 442}, DelayCase{127.0f, 5602}));

struct StartCase {
  float modeParam, stereoParam;
  float expectedGain;
};

class CompressorStartTest : public CompressorTest,
                            public ::testing::WithParamInterface<StartCase> {};

TEST_P(CompressorStartTest, FirstModeDecidesTheStartingGain) {
  const StartCase c = GetParam();
  CompParams p;
  p.mode = c.modeParam;
  p.stereo = c.stereoParam;
  p.release = 64.0f;  // the gain rises by 1/256 of the distance per frame
  p.apply(*comp_);
  EXPECT_EQ(comp_->gainLeft, c.expectedGain);
  EXPECT_EQ(comp_->gainRight, c.expectedGain);

  // A quiet constant, delayed by one frame, comes out scaled by the gain.
  std::vector<StereoSample> buffer(kBlock, StereoSample{0.125f, -0.125f});
  run(buffer);
  const float g1 = c.expectedGain + (1.0f - c.expectedGain) / 256.0f;
  const float g2 = g1 + (1.0f - g1) / 256.0f;
  EXPECT_EQ(buffer[0].left, 0.0f);
  EXPECT_NEAR(buffer[1].left, 0.125f * g2, 1e-7f);
  EXPECT_NEAR(buffer[1].right, -0.125f * g2, 1e-7f);
}

INSTANTIATE_TEST_SUITE_P(FirstMode, CompressorStartTest,
                         ::testing::Values(StartCase{1.0f, 0.0f, 0.0f},  // peak linked: mode 0
                                           StartCase{2.0f, 0.0f, 1.0f}, StartCase{1.0f, 1.0f, 1.0f},
                                           StartCase{2.0f, 1.0f, 1.0f}));

TEST_F(CompressorTest, ModeParameterZeroBypassesCompletely) {
  for (float stereo : {0.0f, 1.0f}) {
    CompParams p;
    p.mode = 0.0f;
    p.stereo = stereo;
    p.lookahead = 10.0f;
    p.ratio = 128.0f;
    p.apply(*comp_);
    std::vector<StereoSample> buffer = fxtest::noise(kBlock, 4.0f, 21);
    const std::vector<StereoSample> before = buffer;
    std::fill(std::begin(comp_->levels), std::end(comp_->levels), StereoSample{-1.0f, -1.0f});
    const int32_t index = comp_->lookaheadIndex;
    comp_->render(buffer.data(), kBlock);
    EXPECT_EQ(std::memcmp(buffer.data(), before.data(), kBlock * sizeof(StereoSample)), 0);
    EXPECT_EQ(comp_->lookaheadIndex, index);
    EXPECT_EQ(comp_->levels[0].left, -1.0f);  // not even the detector ran
  }
}

struct DetectorCase {
  const char* name;
  float modeParam, stereoParam;
  StereoSample input;  // held constant
  int frames;
  StereoSample expectedLevel;  // input gain 4 included
  float tolerance;
};

class CompressorDetectorTest : public CompressorTest,
                               public ::testing::WithParamInterface<DetectorCase> {};

TEST_P(CompressorDetectorTest, LevelOfAConstantInput) {
  const DetectorCase c = GetParam();
  CompParams p;
  p.mode = c.modeParam;
  p.stereo = c.stereoParam;
  p.apply(*comp_);
  std::vector<StereoSample> buffer(static_cast<size_t>(c.frames), c.input);
  run(buffer);
  const int last = (c.frames - 1) % kBlock;
  EXPECT_NEAR(comp_->levels[last].left, c.expectedLevel.left, c.tolerance);
  EXPECT_NEAR(comp_->levels[last].right, c.expectedLevel.right, c.tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    Detectors, CompressorDetectorTest,
    ::testing::Values(
        // Linked detectors hear the mid signal: opposite sides cancel.
        DetectorCase{"PeakLinked", 1, 0, {0.5f, 0.25f}, 256, {1.5f, 1.5f}, 1e-6f},
        DetectorCase{"PeakLinkedCancels", 1, 0, {0.5f, -0.5f}, 256, {0.0f, 0.0f}, 0.01f},
        DetectorCase{"PeakIndependent", 1, 1, {0.5f, -0.25f}, 256, {2.0f, 1.0f}, 1e-6f},
        // A quarter of the 8192-frame window filled reads half the full RMS.
        DetectorCase{"RmsLinkedQuarterWindow", 2, 0, {0.5f, 0.5f}, 2048, {1.0f, 1.0f}, 1e-3f},
        DetectorCase{"RmsLinkedFullWindow", 2, 0, {0.5f, 0.5f}, 9000, {2.0f, 2.0f}, 1e-3f},
        DetectorCase{"RmsLinkedCancels", 2, 0, {0.5f, -0.5f}, 9000, {0.0f, 0.0f}, 1e-3f},
        DetectorCase{"RmsIndependentQuarter", 2, 1, {0.5f, -0.25f}, 2048, {1.0f, 0.5f}, 1e-3f},
        DetectorCase{"RmsIndependentFull", 2, 1, {0.5f, -0.25f}, 9000, {2.0f, 1.0f}, 1e-3f}),
    [](const ::testing::TestParamInfo<DetectorCase>& info) { return info.param.name; });

struct ReductionCase {
  float ratioParam;
  float autoGain;
  float input;
  float expectedOutput;  // steady state
};

class CompressorReductionTest : public CompressorTest,
                                public ::testing::WithParamInterface<ReductionCase> {};

TEST_P(CompressorReductionTest, SteadyOutputLevel) {
  const ReductionCase c = GetParam();
  CompParams p;
  p.ratio = c.ratioParam;
  p.autoGain = c.autoGain;
  p.apply(*comp_);
  std::vector<StereoSample> buffer(512, StereoSample{c.input, -c.input});
  run(buffer);
  EXPECT_NEAR(buffer.back().left, c.expectedOutput, 1e-5f);
  EXPECT_NEAR(buffer.back().right, -c.expectedOutput, 1e-5f);
}

INSTANTIATE_TEST_SUITE_P(
    Reduction, CompressorReductionTest,
    ::testing::Values(
        // Threshold 0.25: level 4 above it. Ratio 1 holds the output at the threshold.
        ReductionCase{128.0f, 0.0f, 1.0f, 0.25f},
        // Ratio 1/2: gain 1 / (1 + 3/2).
        ReductionCase{64.0f, 0.0f, 1.0f, 0.4f}, ReductionCase{0.0f, 0.0f, 1.0f, 1.0f},
        // Below threshold: unchanged, or louder by 1/threshold with auto gain.
        ReductionCase{128.0f, 0.0f, 0.125f, 0.125f}, ReductionCase{128.0f, 1.0f, 0.125f, 0.5f},
        ReductionCase{128.0f, 1.0f, 1.0f, 1.0f}));

TEST_F(CompressorTest, AttackAndReleaseSmoothTheGain) {
  CompParams p;
  p.ratio = 128.0f;
  p.attack = 64.0f;   // 2^-6
  p.release = 32.0f;  // 2^-4
  p.apply(*comp_);
  std::vector<StereoSample> loud(1, StereoSample{1.0f, 1.0f});
  run(loud);
  // Target 1/4: the gain moves 1/64 of the way down.
  EXPECT_FLOAT_EQ(comp_->gainLeft, 1.0f + (0.25f - 1.0f) / 64.0f);
  const float afterAttack = comp_->gainLeft;
  std::vector<StereoSample> quiet(1, StereoSample{0.0f, 0.0f});
  comp_->peakLeft = comp_->peakRight = 0.0f;  // drop the held peak to see the release alone
  run(quiet);
  EXPECT_FLOAT_EQ(comp_->gainLeft, afterAttack + (1.0f - afterAttack) / 16.0f);
}

TEST_F(CompressorTest, ModeChangeResetsDetectorButNotTheRing) {
  CompParams p;
  p.mode = 2.0f;  // RMS linked
  p.stereo = 0.0f;
  p.ratio = 128.0f;
  p.release = 127.0f;
  p.lookahead = 1.0f;
  p.apply(*comp_);
  std::vector<StereoSample> buffer = fxtest::noise(1000, 3.0f, 5);
  run(buffer);
  ASSERT_LT(comp_->gainLeft, 0.9f);
  const int32_t index = comp_->lookaheadIndex;
  const StereoSample ringSample = comp_->lookaheadRing[3];
  const int32_t rmsIndex = comp_->rmsIndex;

  // Same mode again: nothing is reset.
  const float gain = comp_->gainLeft;
  p.apply(*comp_);
  EXPECT_EQ(comp_->gainLeft, gain);
  EXPECT_NE(comp_->rmsSumLeft, 0.0f);

  p.stereo = 1.0f;  // RMS independent
  p.apply(*comp_);
  EXPECT_EQ(comp_->gainLeft, 1.0f);
  EXPECT_EQ(comp_->gainRight, 1.0f);
  EXPECT_EQ(comp_->rmsSumLeft, 0.0f);
  EXPECT_EQ(comp_->peakLeft, 0.0f);
  for (const StereoSample& w : comp_->rmsWindow) {
    ASSERT_EQ(w.left, 0.0f);
    ASSERT_EQ(w.right, 0.0f);
  }
  EXPECT_EQ(comp_->lookaheadIndex, index);
  EXPECT_EQ(comp_->rmsIndex, rmsIndex);
  EXPECT_EQ(comp_->lookaheadRing[3].left, ringSample.left);
}

TEST_F(CompressorTest, ShorterLookaheadWrapsTheIndexAfterOneFrame) {
  CompParams p;
  p.lookahead = 127.0f;
  p.apply(*comp_);
  std::vector<StereoSample> buffer = fxtest::noise(3000, 0.1f, 8);
  run(buffer);
  ASSERT_EQ(comp_->lookaheadIndex, 3000);
  p.lookahead = 1.0f;  // 44 frames, far below the index
  p.apply(*comp_);
  std::vector<StereoSample> one(1, StereoSample{0.5f, 0.5f});
  run(one);
  EXPECT_EQ(comp_->lookaheadIndex, 0);
  EXPECT_EQ(comp_->lookaheadRing[3000].left, 0.5f * 4.0f);  // written at the old index
}

TEST_F(CompressorTest, RmsSumBelowZeroReadsAsSilenceNotNaN) {
  // Rounding can leave a running sum slightly negative after a loud passage.
  for (float stereo : {0.0f, 1.0f}) {
    CompParams p;
    p.mode = 2.0f;
    p.stereo = stereo;
    p.ratio = 64.0f;
    p.apply(*comp_);
    comp_->rmsSumLeft = comp_->rmsSumRight = -1e-3f;
    std::vector<StereoSample> buffer(kBlock, StereoSample{0.0f, 0.0f});
    run(buffer);
    ASSERT_LT(comp_->rmsSumLeft, 0.0f);  // still negative: the guard is too small to lift it
    for (int i = 0; i < kBlock; ++i) {
      ASSERT_EQ(comp_->levels[i].left, 0.0f) << i;
      ASSERT_TRUE(std::isfinite(buffer[i].left)) << i;
    }
    EXPECT_TRUE(std::isfinite(comp_->gainLeft));
  }
}

// Strips hand their compressors over together, which then run two of a kind at a time: each
// block and each state must come out as from its own render.
TEST(CompressorGroupTest, TogetherMatchOneAtATime) {
  FpModeGuard fp;
  struct Setting {
    float mode, stereo, lookahead, threshold, attack, release;
  };
  const Setting settings[] = {{1, 0, 0, 60, 10, 60},  {1, 1, 3, 70, 0, 72},  {0, 0, 0, 64, 0, 0},
                              {1, 0, 2, 40, 20, 70},  {2, 0, 5, 50, 30, 40}, {2, 1, 0, 64, 5, 90},
                              {1, 1, 0, 90, 0, 10},   {2, 0, 1, 30, 60, 20}, {2, 1, 4, 80, 0, 0}};
  constexpr int kCount = static_cast<int>(sizeof settings / sizeof settings[0]);
  for (int count = 1; count <= kCount; ++count) {
    std::vector<std::unique_ptr<Compressor>> together, alone;
    std::vector<std::vector<StereoSample>> blocksTogether, blocksAlone;
    for (int k = 0; k < count; ++k) {
      for (auto* list : {&together, &alone}) {
        list->push_back(std::make_unique<Compressor>());
        list->back()->init();
        const Setting& s = settings[k];
        const CompParams p{s.mode, s.stereo, 0.0f, s.lookahead, s.threshold, 100.0f,
                           s.attack, s.release, 64.0f};
        p.apply(*list->back());
      }
      blocksTogether.push_back(fxtest::noise(3 * kBlock, 0.3f + 0.1f * k, 11 + k));
      blocksAlone.push_back(blocksTogether.back());
    }
    for (int first = 0; first < 3 * kBlock; first += kBlock) {
      Compressor* compressors[kCount];
      StereoSample* blocks[kCount];
      for (int k = 0; k < count; ++k) {
        compressors[k] = together[k].get();
        blocks[k] = &blocksTogether[k][first];
        alone[k]->render(&blocksAlone[k][first], kBlock);
      }
      renderCompressors(compressors, blocks, count, kBlock);
    }
    for (int k = 0; k < count; ++k) {
      ASSERT_EQ(std::memcmp(blocksTogether[k].data(), blocksAlone[k].data(),
                            blocksAlone[k].size() * sizeof(StereoSample)),
                0)
          << "compressor " << k << " of " << count;
      EXPECT_EQ(together[k]->gainLeft, alone[k]->gainLeft) << k;
      EXPECT_EQ(together[k]->gainRight, alone[k]->gainRight) << k;
      EXPECT_EQ(together[k]->peakRight, alone[k]->peakRight) << k;
      EXPECT_EQ(together[k]->rmsSumLeft, alone[k]->rmsSumLeft) << k;
      EXPECT_EQ(together[k]->lookaheadIndex, alone[k]->lookaheadIndex) << k;
    }
  }
}

}  // namespace
}  // namespace q7
