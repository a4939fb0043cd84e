// Tests for the LFO shapes, rate, key sync, one-shot, polarity and seed sources.
#include "synth/dsp/lfo.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "synth/dsp/math.h"
#include "tests/synth/dsp/dsp_fixture.h"

namespace q7::test {
namespace {

// Drives a single Lfo through its parameters and checks the per-tick output and the phase,
// increment and seed fields it exposes. Each test builds its Lfo with make, which runs init and
// then set with the seven LfoParams values in declaration order, and then advances it with tick
// and keyOn. The fixture installs a fixed seed source before each test and passes nullptr
// afterwards, which restores the cycle-counter source, so sample-and-hold seeds are reproducible
// and no test's source outlives it. kTop is what phaseToUnit gives for an all-ones phase, the
// highest value a shape reports.
constexpr float kTop = 0.99999988f;  // 1 - 2^-23

struct LfoParams {
  float shape, keySync, oneShot, rate, phase, polarity, amplify;
};

class LfoTest : public DspTest {
 protected:
  LfoTest() { useFixedLfoSeed(0x12345678u); }
  ~LfoTest() override { setLfoSeedSource(nullptr); }

  static Lfo make(const LfoParams& p) {
    Lfo l;
    l.init();
    const float values[7] = {p.shape, p.keySync, p.oneShot, p.rate, p.phase, p.polarity, p.amplify};
    l.set(values);
    return l;
  }
};

TEST_F(LfoTest, RateSpansTenOctavesOfBlocks) {
  // Rate 0 steps the phase by 2^20 per tick and rate 64 by 2^25, five octaves apart, so a cycle at
  // rate 64 takes 2^32 / 2^25 = 128 ticks.
  EXPECT_EQ(make({0, 0, 0, 0, 0, 0, 1}).increment, 1u << 20);
  EXPECT_EQ(make({0, 0, 0, 64, 0, 0, 1}).increment, 1u << 25);
}

TEST_F(LfoTest, RateMeasuredFromTicks) {
  // One tick per 128-frame block at 44100 Hz is about 344.5 ticks per second; at rate 64 that
  // gives 344.5 / 128 = 2.69 Hz, and at rate 127 a cycle of about 4.2 ticks gives 81.6 Hz.
  const double blocksPerSecond = 44100.0 / 128.0;
  const struct {
    float rate;
    double hz;
    int blocks;
  } cases[] = {{0, 0.0841, 400000}, {64, 2.69, 40000}, {127, 81.6, 4000}};
  for (const auto& c : cases) {
    Lfo l = make({0, 0, 0, c.rate, 0, 0, 1});
    int cycles = 0, firstEnd = -1, lastEnd = -1;
    // Starting below any saw value keeps the first tick from counting as a cycle end; only a drop
    // in output, the saw wrapping, counts.
    float previous = -1.0f;
    for (int b = 0; b < c.blocks; ++b) {
      l.tick();
      if (l.output < previous) {
        if (firstEnd < 0) firstEnd = b;
        lastEnd = b;
        ++cycles;
      }
      previous = l.output;
    }
    ASSERT_GE(cycles, 2) << c.rate;
    // Only the whole cycles between the first and last wrap are timed, so the partial cycle before
    // the first wrap does not skew the rate; the tolerance is 0.2%.
    const double hz = (cycles - 1) / ((lastEnd - firstEnd) / blocksPerSecond);
    EXPECT_NEAR(hz, c.hz, c.hz * 2e-3) << c.rate;
  }
}

TEST_F(LfoTest, SawWithKeySyncStartsAtZeroAndRises) {
  Lfo l = make({0, 1, 0, 64, 0, 0, 100});
  // Ticking first leaves the phase away from zero, so the reset done by keyOn is visible.
  for (int i = 0; i < 37; ++i) l.tick();
  l.keyOn();
  for (int i = 0; i < 10; ++i) {
    l.tick();
    // The first tick after keyOn reports phase 0, and each later one adds 1/128 of a cycle, scaled
    // by amplify 100.
    EXPECT_FLOAT_EQ(l.output, 100.0f * static_cast<float>(i) / 128.0f) << i;
  }
}

TEST_F(LfoTest, WithoutKeySyncTheLfoRunsFreely) {
  Lfo l = make({0, 0, 0, 64, 0, 0, 100});
  for (int i = 0; i < 5; ++i) l.tick();
  l.keyOn();
  // Without key sync, keyOn leaves the phase where five steps of 2^25 put it.
  EXPECT_EQ(l.phase, 5u << 25);
}

TEST_F(LfoTest, SquareWithNegativePolarity) {
  Lfo l = make({2, 0, 0, 64, 0, 1, 100});
  for (int i = 0; i < 128; ++i) {
    l.tick();
    // The square is 0 for the first half cycle and kTop for the second, so negative polarity turns
    // the top into -kTop * 100.
    EXPECT_FLOAT_EQ(l.output, i < 64 ? 0.0f : -99.999988f) << i;
  }
}

TEST_F(LfoTest, PolarityScalesAndOffsets) {
  const struct {
    float polarity;
    float firstHalf, secondHalf;
  } cases[] = {{0, 0, 100}, {1, 0, -100}, {2, -50, 50}, {3, 0, 100}, {127, 0, 100}};
  for (const auto& c : cases) {
    Lfo l = make({2, 0, 0, 64, 0, c.polarity, 100});
    l.tick();
    EXPECT_EQ(l.output, c.firstHalf) << c.polarity;
    // Sixty-four more ticks reach half a cycle, where the square is high; the check is approximate
    // because the top is kTop * 100, not 100.
    for (int i = 0; i < 64; ++i) l.tick();
    EXPECT_NEAR(l.output, c.secondHalf, 1e-4) << c.polarity;
  }
}

TEST_F(LfoTest, ShapesOverOneCycle) {
  // Rate 64: 128 ticks per cycle; checked at the quarter points.
  const struct {
    float shape;
    float at0, at32, at64, at96;
  } cases[] = {
      {0, 0.0f, 0.25f, 0.5f, 0.75f}, {1, 0.0f, 0.5f, kTop, 0.5f},   {2, 0.0f, 0.0f, kTop, kTop},
      {3, 0.5f, 1.0f, 0.5f, 0.0f},   {5, 0.0f, 0.25f, 0.5f, 0.75f}, {7, 0.0f, 0.25f, 0.5f, 0.75f},
  };
  for (const auto& c : cases) {
    Lfo l = make({c.shape, 0, 0, 64, 0, 0, 1});
    float seen[128];
    // seen[k] is the output at phase k * 2^25, since the first tick reports phase 0.
    for (float& s : seen) {
      l.tick();
      s = l.output;
    }
    EXPECT_NEAR(seen[0], c.at0, 1e-5) << c.shape;
    EXPECT_NEAR(seen[32], c.at32, 1e-5) << c.shape;
    EXPECT_NEAR(seen[64], c.at64, 1e-5) << c.shape;
    EXPECT_NEAR(seen[96], c.at96, 1e-5) << c.shape;
  }
}

TEST_F(LfoTest, SineStartsAtHalfRising) {
  Lfo l = make({3, 0, 0, 64, 0, 0, 1});
  l.tick();
  const float first = l.output;
  l.tick();
  EXPECT_NEAR(first, 0.5f, 1e-6);
  EXPECT_GT(l.output, first);
}

TEST_F(LfoTest, OneShotSawClimbsThenHolds) {
  Lfo l = make({0, 1, 1, 64, 0, 0, 100});
  l.keyOn();
  for (int i = 0; i < 128; ++i) {
    l.tick();
    ASSERT_FLOAT_EQ(l.output, 100.0f * static_cast<float>(i) / 128.0f) << i;
  }
  for (int i = 0; i < 500; ++i) {
    l.tick();
    // One-shot stops the phase at 0xFFFFFFFF instead of wrapping, so the saw holds at kTop.
    ASSERT_EQ(l.output, kTop * 100.0f) << i;
  }
  EXPECT_EQ(l.phase, 0xFFFFFFFFu);
  l.keyOn();
  l.tick();
  // keyOn restarts a finished one-shot from phase 0.
  EXPECT_EQ(l.output, 0.0f);
}

TEST_F(LfoTest, SampleAndHoldSeedsFromTheInstalledSource) {
  useFixedLfoSeed(1000u);
  Lfo first = make({4, 0, 0, 64, 0, 0, 1});
  Lfo second = make({4, 0, 0, 64, 0, 0, 1});
  // Each init draws from the installed source: with 1000 installed, the first Lfo gets 1000 and
  // the second randomStep(1000).
  EXPECT_EQ(first.seed, 1000u);
  EXPECT_EQ(second.seed, randomStep(1000u));
  first.tick();
  // A sample-and-hold reports its seed read as a phase.
  EXPECT_EQ(first.output, phaseToUnit(1000u));
}

TEST_F(LfoTest, SampleAndHoldDrawsAtCycleEndsAndKeySync) {
  Lfo l = make({4, 1, 0, 64, 0, 0, 1});
  uint32_t seed = l.seed;
  l.tick();
  EXPECT_EQ(l.output, phaseToUnit(seed));
  for (int i = 1; i < 128; ++i) {
    l.tick();
    ASSERT_EQ(l.output, phaseToUnit(seed)) << i;
  }
  l.tick();  // the phase wrapped
  seed = randomStep(seed);
  EXPECT_EQ(l.output, phaseToUnit(seed));
  l.tick();
  // With key sync on, keyOn draws the next value just as a wrap does.
  l.keyOn();
  l.tick();
  seed = randomStep(seed);
  EXPECT_EQ(l.output, phaseToUnit(seed));
}

TEST_F(LfoTest, OneShotSampleAndHoldKeepsItsValue) {
  Lfo l = make({4, 1, 1, 127, 0, 0, 1});
  l.keyOn();
  // At rate 127 a cycle takes about four ticks, so ten ticks pass the end of the one-shot.
  for (int i = 0; i < 10; ++i) l.tick();
  const float held = l.output;
  for (int i = 0; i < 100; ++i) {
    l.tick();
    ASSERT_EQ(l.output, held);
  }
}

TEST_F(LfoTest, StartPhase) {
  const struct {
    float phase;
    uint32_t start;
  } cases[] = {{0, 0u}, {32, 0x40000000u}, {64, 0x80000000u}, {127, 0xFE000000u}, {128, 0u}};
  for (const auto& c : cases) EXPECT_EQ(make({0, 1, 0, 64, c.phase, 0, 1}).startPhase, c.start);
}

TEST_F(LfoTest, AmplifyZeroSilencesEveryShape) {
  for (int shape = 0; shape < 8; ++shape) {
    for (int polarity = 0; polarity < 3; ++polarity) {
      // Polarity 2 is included: with amplify 100 it spans -50 to 50, so a zero here shows the
      // centring offset is scaled too.
      Lfo l = make({static_cast<float>(shape), 0, 0, 100, 0, static_cast<float>(polarity), 0});
      for (int i = 0; i < 50; ++i) {
        l.tick();
        ASSERT_EQ(l.output, 0.0f) << shape << " " << polarity;
      }
    }
  }
}

TEST_F(LfoTest, DefaultSeedSourceIsTheCycleCounter) {
  // nullptr restores the cycle counter, and two reads of it differ.
  setLfoSeedSource(nullptr);
  EXPECT_EQ(lfoSeedSource(), &cycleCounterSeed);
  EXPECT_NE(cycleCounterSeed(), cycleCounterSeed());
  // calls is static, so the lambda captures nothing; init takes its first value, 1.
  static uint32_t calls = 0;
  setLfoSeedSource([]() -> uint32_t { return ++calls; });
  Lfo l;
  l.init();
  EXPECT_EQ(l.seed, 1u);
}

}  // namespace
}  // namespace q7::test
