// Tests for the envelope generator's steps, factors and state hand-overs.
#include "synth/dsp/envelope.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/synth/dsp/dsp_fixture.h"

namespace q7::test {
namespace {

// Field order matches the value array that make() hands to set(); amplify 128 gives unity output,
// since OutputIsLevelTimesAmplify checks output against level * amplify / 128.
struct EnvParams {
  float attack, decay, sustain, sustainTime, release, amplify;
};

class EnvelopeTest : public DspTest {
 protected:
  static Envelope make(const EnvParams& p) {
    Envelope e;
    // init() returns the envelope to Off but leaves level as it was (see InitKeepsTheLevel), so
    // level is zeroed here to start every test from silence.
    e.init();
    e.level = 0.0f;
    const float values[6] = {p.attack, p.decay, p.sustain, p.sustainTime, p.release, p.amplify};
    e.set(values);
    return e;
  }
  // Ticks with the gate held until the envelope is in the given state (or gives up).
  static int tickUntil(Envelope& e, int state, int gate, int limit = 100000) {
    int ticks = 0;
    // Returns the number of ticks taken, or limit if the state was never reached, so callers tell
    // giving up apart by comparing against limit.
    while (e.state != state && ticks < limit) {
      e.tick(gate);
      ++ticks;
    }
    return ticks;
  }
};

// Each value drives attack, decay, sustain time and release at once, so release is expected to use
// the same factor as decay. Worked example: value 64 gives attack step 2.0, so 128 / 2 = 64 ticks
// to full level.
TEST_F(EnvelopeTest, StepsAndFactorsFromParameters) {
  const struct {
    float value;
    float attackStep, decayFactor, sustainFactor;
  } cases[] = {
      {0, 128.0f, 0.0f, 0.91764f},
      {64, 2.0f, 0.97790f, 1.0f},
      {127, 0.0333f, 0.99948f, 1.08829f},
  };
  for (const auto& c : cases) {
    const Envelope e = make({c.value, c.value, 10, c.value, c.value, 128});
    EXPECT_NEAR(e.attackStep, c.attackStep, 5e-5f) << c.value;
    EXPECT_NEAR(e.decayFactor, c.decayFactor, 5e-5f) << c.value;
    EXPECT_NEAR(e.releaseFactor, c.decayFactor, 5e-5f) << c.value;
    EXPECT_NEAR(e.sustainFactor, c.sustainFactor, 5e-5f) << c.value;
  }
  // Sustain time 64 gives a factor of exactly 1, for a flat hold. The sustain value is the level
  // itself, and amplify 96 becomes 96 / 128 = 0.75.
  EXPECT_EQ(make({0, 0, 0, 64, 0, 128}).sustainFactor, 1.0f);
  EXPECT_EQ(make({0, 0, 37, 64, 0, 96}).sustainLevel, 37.0f);
  EXPECT_EQ(make({0, 0, 37, 64, 0, 96}).amplify, 0.75f);
}

// Attack 0 has step 128, so the first tick reaches full level and enters Decay at once. The second
// tick then applies decay factor 0.97790.
TEST_F(EnvelopeTest, AttackZeroReachesFullLevelInTheFirstTick) {
  Envelope e = make({0, 64, 0, 64, 64, 128});
  e.tick(1);
  EXPECT_EQ(e.state, Envelope::Decay);
  EXPECT_EQ(e.level, 128.0f);
  e.tick(1);
  EXPECT_EQ(e.state, Envelope::Decay);
  EXPECT_NEAR(e.level, 128.0f * 0.97790f, 1e-3f);
}

TEST_F(EnvelopeTest, AttackSixtyFourTakesSixtyFourTicks) {
  Envelope e = make({64, 64, 0, 64, 64, 128});
  EXPECT_EQ(tickUntil(e, Envelope::Decay, 1), 64);
  EXPECT_EQ(e.level, 128.0f);
}

// Decay 0 has factor 0, so the second tick drops straight to the sustain level of 40.
TEST_F(EnvelopeTest, DecayZeroLandsOnSustainLevel) {
  Envelope e = make({0, 0, 40, 64, 64, 128});
  e.tick(1);
  e.tick(1);
  EXPECT_EQ(e.state, Envelope::Sustain);
  EXPECT_EQ(e.level, 40.0f);
}

// A Sustain level of 0 switches the envelope to Off on the next tick.
TEST_F(EnvelopeTest, DecayZeroWithSustainZeroTurnsOffAtTheFollowingTick) {
  Envelope e = make({0, 0, 0, 64, 64, 128});
  e.tick(1);
  e.tick(1);
  EXPECT_EQ(e.state, Envelope::Sustain);
  EXPECT_EQ(e.level, 0.0f);
  e.tick(1);
  EXPECT_EQ(e.state, Envelope::Off);
  EXPECT_EQ(e.level, 0.0f);
}

TEST_F(EnvelopeTest, DecayDiesOutBelowThresholdWhileHeld) {
  Envelope e = make({0, 64, 0, 64, 64, 128});
  e.tick(1);
  float before = 0.0f;
  int ticks = 0;
  // The loop runs only while in Decay, so before holds the last decaying level; the checks bracket
  // the 2^-13 cutoff between that level and one more decay step.
  while (e.state == Envelope::Decay && ticks < 10000) {
    before = e.level;
    e.tick(1);
    ++ticks;
  }
  EXPECT_EQ(e.state, Envelope::Off);
  EXPECT_EQ(e.level, 0.0f);
  EXPECT_GT(before, 0.0001220703125f);
  EXPECT_LE(before * e.decayFactor, 0.0001220703125f);
  // 128 * 0.9779^k falls below 2^-13 after about 620 ticks.
  EXPECT_NEAR(ticks, 620, 3);
}

// Three sustain-time factors are tried. Factor 1 (value 64) holds 50, and factor 0.91764 (value 0)
// decays to Off. Factor 1.08829 (value 127) grows and is held at exactly 128.
TEST_F(EnvelopeTest, SustainTimeShapesTheHeldLevel) {
  {
    Envelope e = make({0, 0, 50, 64, 64, 128});
    for (int i = 0; i < 2000; ++i) e.tick(1);
    EXPECT_EQ(e.state, Envelope::Sustain);
    EXPECT_EQ(e.level, 50.0f);
  }
  {
    Envelope e = make({0, 0, 50, 0, 64, 128});
    e.tick(1);
    e.tick(1);
    EXPECT_LT(tickUntil(e, Envelope::Off, 1, 2000), 2000);
    EXPECT_EQ(e.level, 0.0f);
  }
  {
    Envelope e = make({0, 0, 50, 127, 64, 128});
    for (int i = 0; i < 2000; ++i) e.tick(1);
    EXPECT_EQ(e.state, Envelope::Sustain);
    EXPECT_EQ(e.level, 128.0f);
  }
}

TEST_F(EnvelopeTest, ReleaseZeroTurnsOffInTheTickTheGateCloses) {
  const int startStates[] = {Envelope::Attack, Envelope::Decay, Envelope::Sustain};
  for (int start : startStates) {
    Envelope e = make({64, 64, 60, 64, 0, 128});
    // State and level are forced directly to close the gate from each held state; release 0 has
    // factor 0, so the envelope is Off within that same tick.
    e.state = start;
    e.level = 80.0f;
    e.tick(0);
    EXPECT_EQ(e.state, Envelope::Off) << start;
    EXPECT_EQ(e.level, 0.0f) << start;
  }
}

TEST_F(EnvelopeTest, GateReleasedDuringAttackAppliesTheFirstReleaseStep) {
  // Attack 100 keeps the envelope rising; closing the gate enters Release and applies factor
  // 0.97790 in the same tick, giving 50 * 0.9779 ≈ 48.9.
  Envelope e = make({100, 64, 60, 64, 64, 128});
  e.state = Envelope::Attack;
  e.level = 50.0f;
  e.tick(0);
  EXPECT_EQ(e.state, Envelope::Release);
  EXPECT_NEAR(e.level, 50.0f * 0.97790f, 1e-3f);
}

TEST_F(EnvelopeTest, GateReopenedDuringReleaseResumesAttackFromTheLevel) {
  Envelope e = make({64, 64, 60, 64, 64, 128});
  e.state = Envelope::Release;
  e.level = 30.0f;
  // Reopening adds one attack step to the current level rather than restarting from zero: 30 + 2 =
  // 32.
  e.tick(1);
  EXPECT_EQ(e.state, Envelope::Attack);
  EXPECT_EQ(e.level, 32.0f);
}

TEST_F(EnvelopeTest, OffWithGateHeldStartsAttackInTheSameTick) {
  Envelope e = make({64, 64, 60, 64, 64, 128});
  e.tick(1);
  EXPECT_EQ(e.state, Envelope::Attack);
  EXPECT_EQ(e.level, 2.0f);
}

TEST_F(EnvelopeTest, OffWithGateReleasedClearsTheLevel) {
  Envelope e = make({64, 64, 60, 64, 64, 128});
  // A level left behind in Off is cleared once the gate is low.
  e.level = 5.0f;
  e.tick(0);
  EXPECT_EQ(e.state, Envelope::Off);
  EXPECT_EQ(e.level, 0.0f);
}

TEST_F(EnvelopeTest, ReleaseEndsOffAtExactlyZero) {
  Envelope e = make({0, 64, 100, 64, 64, 128});
  // With attack 0 the first tick reaches 128 in Decay, and the next tick, gate low, enters
  // Release.
  e.tick(1);
  e.tick(0);
  EXPECT_EQ(e.state, Envelope::Release);
  EXPECT_LT(tickUntil(e, Envelope::Off, 0, 2000), 2000);
  EXPECT_EQ(e.level, 0.0f);
  EXPECT_EQ(e.output, 0.0f);
}

TEST_F(EnvelopeTest, OutputIsLevelTimesAmplify) {
  // The gate is held for 40 ticks and released for 10. Attack 10 keeps the level above zero by the
  // end, and the exact equality means output uses this same product.
  for (float amplify : {0.0f, 64.0f, 128.0f}) {
    Envelope e = make({10, 64, 60, 64, 64, amplify});
    for (int i = 0; i < 50; ++i) {
      e.tick(i < 40 ? 1 : 0);
      ASSERT_EQ(e.output, e.level * (amplify / 128.0f)) << amplify;
    }
    EXPECT_GT(e.level, 0.0f);
  }
}

TEST_F(EnvelopeTest, InitKeepsTheLevel) {
  Envelope e = make({10, 64, 60, 64, 64, 128});
  e.state = Envelope::Sustain;
  e.level = 42.0f;
  e.init();
  EXPECT_EQ(e.state, Envelope::Off);
  EXPECT_EQ(e.level, 42.0f);
}

}  // namespace
}  // namespace q7::test
