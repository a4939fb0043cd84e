// Reverb: ring lengths from first arrivals, parameter edges and the underflow guard.
#include "synth/fx/reverb.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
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

// Expected feedback gains are these bases raised to e = (64 / (time + 1))^2 * 44100 / rate, so at
// time 63 and 44100 Hz e is 1 and each gain equals its base. Entries 0 to 3 are the combs and 4
// and 5 the all-passes.
constexpr double kBase[6] = {0.96638459,  0.958186388, 0.953783929,
                             0.950933158, 0.994260073, 0.998044729};

// Parameters in the order Reverb::set reads them. The defaults give the arrival tests an undamped,
// unit-send reverb with a mid time of 64.
struct ReverbParams {
  float time = 64.0f;
  float highCut = 128.0f;  // no damping
  float lowCut = 0.0f;     // no low cut
  float volume = 128.0f;   // unit send
  void apply(Reverb& r, const RateConstants& rate) const {
    // The array order is the contract with set: time, high cut, low cut, volume.
    const float p[4] = {time, highCut, lowCut, volume};
    r.set(p, rate);
  }
};

class ReverbTest : public ::testing::Test {
 protected:
  // init runs before any set or render, so every test starts from a known, empty state.
  ReverbTest() : reverb_(std::make_unique<Reverb>()) { reverb_->init(); }
  // The gain test replaces this before applying parameters, so each case uses its own sample rate.
  RateConstants rate_ = rateConstantsFor(kSampleRate);

  // Renders `send` through the reverb into a zero mix, in blocks.
  std::vector<StereoSample> run(const std::vector<float>& send) {
    // Starting from zeros means any non-zero sample afterwards came from the reverb.
    std::vector<StereoSample> mix(send.size(), StereoSample{0.0f, 0.0f});
    // Render runs in kBlock-sized chunks, the same way a host would call it, with pointers offset
    // to each chunk's first frame.
    inBlocks(static_cast<int>(send.size()),
             [&](int first, int count) { reverb_->render(&send[first], &mix[first], count); });
    return mix;
  }

  std::vector<float> impulse(int frames) {
    std::vector<float> send(static_cast<size_t>(frames), 0.0f);
    send[0] = 1.0f;
    return send;
  }

  // Declared after rate_ and before reverb_, so it is built before the reverb is created and
  // initialised, and destroyed after it.
  FpModeGuard fpMode_;
  std::unique_ptr<Reverb> reverb_;
};

// Returns the first frame whose chosen channel exceeds 0.01 in magnitude, or -1 if none does. The
// member pointer picks left or right.
int firstArrival(const std::vector<StereoSample>& mix, float StereoSample::*side) {
  for (size_t n = 0; n < mix.size(); ++n) {
    if (std::fabs(mix[n].*side) > 0.01f) return static_cast<int>(n);
  }
  return -1;
}

struct ArrivalCase {
  const char* name;
  int comb;                  // the only comb with feedback
  float allPass0, allPass1;  // gains; 0 turns an all-pass into a plain delay
  int expectedLeft, expectedRight;
};

class ReverbArrivalTest : public ReverbTest, public ::testing::WithParamInterface<ArrivalCase> {};

// At frame 0 the four combs' direct outputs cancel (two take the input inverted), so the first
// sound is one comb's first echo, passed at once by the all-passes unless one is made a delay.
TEST_P(ReverbArrivalTest, FirstArrivalShowsTheRingLengths) {
  const ArrivalCase c = GetParam();
  ReverbParams{}.apply(*reverb_, rate_);
  // Only the chosen comb gets feedback. The others pass their direct sound once and then fall
  // silent.
  for (int k = 0; k < 4; ++k) reverb_->gain[k] = k == c.comb ? 0.9f : 0.0f;
  reverb_->gain[4] = c.allPass0;
  reverb_->gain[5] = c.allPass1;
  // 2600 frames is more than the latest expected arrival, 1926, so a missing echo shows up as -1.
  const std::vector<StereoSample> mix = run(impulse(2600));
  EXPECT_EQ(firstArrival(mix, &StereoSample::left), c.expectedLeft);
  EXPECT_EQ(firstArrival(mix, &StereoSample::right), c.expectedRight);
}

// The all-pass cases add fixed lengths: all-pass 0 adds 220 left and 205 right, and all-pass 1
// adds 74 and 77. With both as delays the additions sum to 294 and 282.
INSTANTIATE_TEST_SUITE_P(
    Rings, ReverbArrivalTest,
    ::testing::Values(ArrivalCase{"Comb0", 0, 0.5f, 0.5f, 1309, 1327},
                      ArrivalCase{"Comb1", 1, 0.5f, 0.5f, 1635, 1631},
                      ArrivalCase{"Comb2", 2, 0.5f, 0.5f, 1811, 1833},
                      ArrivalCase{"Comb3", 3, 0.5f, 0.5f, 1926, 1901},
                      ArrivalCase{"AllPass0", 0, 0.0f, 0.5f, 1309 + 220, 1327 + 205},
                      ArrivalCase{"AllPass1", 0, 0.5f, 0.0f, 1309 + 74, 1327 + 77},
                      ArrivalCase{"BothAllPasses", 0, 0.0f, 0.0f, 1309 + 294, 1327 + 282}),
    [](const ::testing::TestParamInfo<ArrivalCase>& info) { return info.param.name; });

struct GainCase {
  int sampleRate;
  float time;
};

class ReverbGainTest : public ReverbTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(ReverbGainTest, FeedbackGainsAreBasePowers) {
  const GainCase c = GetParam();
  rate_ = rateConstantsFor(c.sampleRate);
  ReverbParams p;
  p.time = c.time;
  // The expectations below equal 96/128 = 0.75 for damping and 32/128 = 0.25 for volume, with
  // damping and the low-cut coefficient scaled by the rate ratio.
  p.highCut = 96.0f;
  p.lowCut = 64.0f;
  p.volume = 32.0f;
  p.apply(*reverb_, rate_);
  const double ratio = 44100.0 / c.sampleRate;
  // For example, time 127 at 44100 gives e = 0.25. Time 20 at 48000 gives (64/21)^2 * 0.91875,
  // about 8.53. Time 0 gives 4096, which drives every gain towards zero.
  const double e = std::pow(64.0 / (c.time + 1.0), 2.0) * ratio;
  for (int k = 0; k < 6; ++k) {
    // Gains are floats, so the tolerance allows for single-precision rounding of pow.
    EXPECT_NEAR(reverb_->gain[k], std::pow(kBase[k], e), 2e-6) << k;
  }
  EXPECT_NEAR(reverb_->damping, 0.75 * ratio, 1e-6);
  EXPECT_NEAR(reverb_->lowCutCoef, 0.0625 * ratio, 1e-7);
  // An exact comparison works because 0.25 is representable in a float.
  EXPECT_EQ(reverb_->volume, 0.25f);
}

INSTANTIATE_TEST_SUITE_P(Gains, ReverbGainTest,
                         ::testing::Values(GainCase{44100, 127.0f}, GainCase{44100, 63.0f},
                                           GainCase{44100, 0.0f}, GainCase{48000, 127.0f},
                                           GainCase{48000, 20.0f}));

TEST_F(ReverbTest, LongerTimeDecaysMoreSlowly) {
  double previous = -1.0;
  for (float time : {0.0f, 32.0f, 96.0f, 127.0f}) {
    // Re-initialising clears the rings, so the previous time's tail cannot inflate this one.
    reverb_->init();
    ReverbParams p;
    p.time = time;
    p.highCut = 100.0f;
    p.apply(*reverb_, rate_);
    const std::vector<StereoSample> mix = run(impulse(kSampleRate));
    // Energy is summed from the midpoint to the end, so it measures what remains after half a
    // second.
    double tail = 0.0;  // energy of the last half second
    for (size_t n = mix.size() / 2; n < mix.size(); ++n) {
      tail += mix[n].left * mix[n].left + mix[n].right * mix[n].right;
    }
    if (time == 0.0f) {
      EXPECT_LT(tail, 1e-12) << "time 0 leaves next to nothing";
    } else {
      // Each longer time must leave at least 20% more tail energy than the one before. previous
      // holds the last tail measured.
      EXPECT_GT(tail, previous * 1.2) << time;
    }
    previous = tail;
  }
  EXPECT_GT(previous, 1.0) << "time 127 still rings loudly after half a second";
}

TEST_F(ReverbTest, HighCutZeroSilencesTheCombs) {
  ReverbParams p;
  // High cut 0 must silence the output completely, even with the longest time and full-scale
  // noise.
  p.highCut = 0.0f;
  p.time = 127.0f;
  p.apply(*reverb_, rate_);
  std::vector<float> send(4000);
  const std::vector<StereoSample> loud = fxtest::noise(4000, 1.0f, 17);
  for (size_t n = 0; n < send.size(); ++n) send[n] = loud[n].left;
  const std::vector<StereoSample> mix = run(send);
  for (const StereoSample& f : mix) {
    // ASSERT stops at the first non-zero frame instead of reporting thousands of failures.
    ASSERT_EQ(f.left, 0.0f);
    ASSERT_EQ(f.right, 0.0f);
  }
}

TEST_F(ReverbTest, GuardNeverSettlesToZeroAndLowCutRemovesItsOffset) {
  // Volume 0: only the denormal guard enters the combs. Combs 0 and 2 add it and 1 and 3
  // subtract it; their gains differ, so a small constant is left over.
  double offset[2] = {};
  // The first pass measures the bare offset and the second the same setup with the low cut at 64.
  const float lowCuts[2] = {0.0f, 64.0f};
  for (int i = 0; i < 2; ++i) {
    reverb_->init();
    ReverbParams p;
    p.volume = 0.0f;
    p.lowCut = lowCuts[i];
    p.apply(*reverb_, rate_);
    // With volume 0 the constant input of 1.0 must not reach the combs. Two seconds lets the
    // guard's leftover settle into a steady offset.
    const std::vector<StereoSample> mix = run(std::vector<float>(2 * kSampleRate, 1.0f));
    bool memoryNonZero = false;
    // Non-zero ring memory after two seconds shows the guard keeps circulating rather than
    // decaying to zero.
    for (float v : reverb_->rings) memoryNonZero = memoryNonZero || v != 0.0f;
    EXPECT_TRUE(memoryNonZero) << lowCuts[i];
    const int window = 1000;
    for (size_t n = mix.size() - window; n < mix.size(); ++n) {
      // The mean of both channels over the last 1000 frames estimates the DC offset.
      offset[i] += (mix[n].left + mix[n].right) / (2.0 * window);
    }
  }
  EXPECT_NE(reverb_->lowCutState[0], 0.0f);  // the low cut ran in the second pass
  EXPECT_GT(std::fabs(offset[0]), 1e-6) << "without the low cut the offset reaches the mix";
  // The low cut must reduce the offset to below a thousandth of its uncut size.
  EXPECT_LT(std::fabs(offset[1]), 1e-3 * std::fabs(offset[0]));
}

TEST_F(ReverbTest, LowCutZeroLeavesItsStateAlone) {
  ReverbParams p;
  p.lowCut = 0.0f;
  p.apply(*reverb_, rate_);
  run(impulse(3000));
  // A zero low cut must skip the filter so entirely that its state never moves from zero, even
  // after an impulse.
  EXPECT_EQ(reverb_->lowCutState[0], 0.0f);
  EXPECT_EQ(reverb_->lowCutState[1], 0.0f);
}

TEST_F(ReverbTest, UnderflowInTheBlockClearsTheMemory) {
  ReverbParams p;
  p.time = 127.0f;
  p.apply(*reverb_, rate_);
  // A value just above the smallest normal float, read by comb 0 in the first frame: its
  // product with the feedback gain falls into the denormal range.
  const float tiny = 1.18e-38f;
  {
    // The volatile variables force the multiply to happen at run time, so the flag check sees a
    // real underflow.
    volatile float gain = reverb_->gain[0];
    std::feclearexcept(FE_UNDERFLOW);
    volatile float product = tiny * gain;
    (void)product;
    ASSERT_TRUE(std::fetestexcept(FE_UNDERFLOW)) << "the planted value must underflow";
  }
  // Planted at the start of comb 0's ring, where the first frame reads it.
  reverb_->rings[Reverb::ringOffset(0)] = tiny;
  const int marker = Reverb::ringOffset(3) + 1000;  // not reached by a single block
  reverb_->rings[marker] = 0.5f;
  // A copy taken before rendering, so the coefficients can be compared after the memory is
  // cleared.
  const Reverb coefficients = *reverb_;

  std::vector<float> send(kBlock, 0.0f);
  std::vector<StereoSample> mix(kBlock, StereoSample{0.0f, 0.0f});
  reverb_->render(send.data(), mix.data(), kBlock);

  // Clearing must cover all ring memory, not just the part the block touched, so the far marker
  // goes to zero too.
  EXPECT_EQ(reverb_->rings[marker], 0.0f);
  // Indices and comb states reset along with the rings.
  for (int k = 0; k < Reverb::kRings; ++k) EXPECT_EQ(reverb_->index[k], 0) << k;
  for (float s : reverb_->combState) EXPECT_EQ(s, 0.0f);
  for (float v : reverb_->rings) ASSERT_EQ(v, 0.0f);
  // The coefficients stay.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(reverb_->gain[k], coefficients.gain[k]);
  EXPECT_EQ(reverb_->volume, coefficients.volume);
  EXPECT_EQ(reverb_->damping, coefficients.damping);
  EXPECT_EQ(reverb_->lowCutCoef, coefficients.lowCutCoef);
}

TEST_F(ReverbTest, NormalSignalKeepsTheMemoryEvenWithAStaleFlag) {
  ReverbParams p;
  p.time = 100.0f;
  p.highCut = 64.0f;
  p.lowCut = 32.0f;
  p.apply(*reverb_, rate_);
  const int frames = kSampleRate;
  const std::vector<StereoSample> loud = fxtest::noise(frames, 0.5f, 23);
  std::vector<float> send(frames);
  for (int n = 0; n < frames; ++n) send[n] = loud[n].left;
  std::vector<StereoSample> mix(frames, StereoSample{0.0f, 0.0f});
  int done = 0;
  inBlocks(frames, [&](int first, int count) {
    // Raising the flag before each block simulates a flag left over from earlier code. Render must
    // ignore it, otherwise the memory would be wiped every block.
    std::feraiseexcept(FE_UNDERFLOW);  // left over from elsewhere: cleared at the block start
    reverb_->render(&send[first], &mix[first], count);
    done += count;
    // Without a clear, each index equals the frames rendered modulo its ring length. A wipe would
    // reset it to 0 early.
    ASSERT_EQ(reverb_->index[0], done % Reverb::kRingLength[0]) << "memory cleared at " << done;
    ASSERT_EQ(reverb_->index[6], done % Reverb::kRingLength[6]);
  });
  // A non-zero last sample shows the reverb still carries signal after a full second.
  EXPECT_GT(std::fabs(mix.back().left), 0.0f);
}

}  // namespace
}  // namespace q7
