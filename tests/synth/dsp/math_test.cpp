// Tests for the power-of-two family, sine, arctangent, phase and random helpers.
#include "synth/dsp/math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "tests/synth/dsp/dsp_fixture.h"

namespace q7::test {
namespace {

// Checks the numeric helpers from synth/dsp/math.h against double-precision library results or
// against step-by-step single-precision references. The power-of-two family is checked for exact
// rounding, saturation and NaN; the sine and its polynomial core are checked for accuracy and bit
// for bit against a restated definition; the arctangent is checked for accuracy, for saturation at
// half pi and for four- and eight-lane results matching the scalar one. The phase, random and
// float-to-integer helpers are pinned at a few values. Many checks use EXPECT_EQ or memcmp, not
// tolerances, so any change in rounding order fails them.
class MathTest : public DspTest {};

// One table row: a named single-argument function, its argument and its expected result.
struct Mapping {
  const char* name;
  float (*fn)(float);
  float arg;
  float expected;
};

TEST_F(MathTest, PowerOfTwoFamily) {
  // The rows show tenOctaves giving 2^-10, 2^-5 and 1 at 0, 0.5 and 1, and elevenOctaves giving
  // 2^-11 and 1 at 0 and 1.
  const Mapping cases[] = {
      {"pow2", pow2, -2.7f, 0.15389305f},
      {"pow2", pow2, 1.5f, 2.8284271f},
      {"pow2", pow2, 0.0f, 1.0f},
      {"pow2", pow2, -10.0f, 0.0009765625f},
      {"pow2", pow2, 7.0f, 128.0f},
      {"tenOctaves", tenOctaves, 0.0f, 0.0009765625f},
      {"tenOctaves", tenOctaves, 0.5f, 0.03125f},
      {"tenOctaves", tenOctaves, 1.0f, 1.0f},
      {"elevenOctaves", elevenOctaves, 0.0f, 0.00048828125f},
      {"elevenOctaves", elevenOctaves, 1.0f, 1.0f},
  };
  for (const Mapping& c : cases) {
    EXPECT_FLOAT_EQ(c.fn(c.arg), c.expected) << c.name << "(" << c.arg << ")";
  }
}

TEST_F(MathTest, Pow2IsExactAtIntegersAndSaturatesOutOfRange) {
  for (int i = -120; i <= 120; ++i) {
    // Every integer from -120 to 120 must give exactly the power of two that ldexp builds.
    EXPECT_EQ(pow2(static_cast<float>(i)), std::ldexp(1.0f, i)) << i;
  }
  EXPECT_EQ(pow2(1000.0f), std::numeric_limits<float>::infinity());
  EXPECT_EQ(pow2(-1000.0f), 0.0f);
  // 3e9 lies beyond the 32-bit integer range and must still saturate to infinity.
  EXPECT_EQ(pow2(3.0e9f), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(pow2(std::numeric_limits<float>::quiet_NaN())));
}

TEST_F(MathTest, Pow2MatchesExactExponential) {
  // About 2920 points at steps of 0.0137, each required to equal the float rounding of the double
  // exp2, not just to come near it.
  for (float x = -20.0f; x < 20.0f; x += 0.0137f) {
    EXPECT_EQ(pow2(x), static_cast<float>(std::exp2(static_cast<double>(x)))) << x;
  }
}

TEST_F(MathTest, Pow2IsTheCorrectlyScaledExponentialAcrossItsWholeRange) {
  // Every result is exp2 of the fraction scaled by 2^whole and rounded once to single,
  // including results that round into the denormals, to zero or to infinity.
  uint32_t checked = 0;
  // Striding the 32-bit patterns by 4093 gives about 1.05 million floats of every sign and
  // magnitude.
  for (uint32_t bits = 0; bits < 0xFFFFFFFFu - 4093; bits += 4093) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    // The negated comparison also drops NaN, because every comparison with NaN is false.
    if (!(std::fabs(x) <= 512.0f)) continue;
    const float whole = std::trunc(x);
    const double expected =
        std::ldexp(std::exp2(static_cast<double>(x - whole)), static_cast<int>(whole));
    ASSERT_EQ(pow2(x), static_cast<float>(expected)) << x;
    ++checked;
  }
  // About 53% of bit patterns have |x| <= 512, roughly 557 000 points, so this bound catches a
  // loop that checks far too few.
  EXPECT_GT(checked, 500000u);
}

TEST_F(MathTest, PowerRaisesPositiveBases) {
  // EXPECT_FLOAT_EQ allows four ulps here; these results are not required bit for bit.
  EXPECT_FLOAT_EQ(power(2.0f, 0.5f), 1.4142135f);
  EXPECT_FLOAT_EQ(power(10.0f, 2.0f), 100.0f);
  EXPECT_FLOAT_EQ(power(0.5f, 3.0f), 0.125f);
}

TEST_F(MathTest, SineEdgeValues) {
  const struct {
    float x;
    float expected;
  } cases[] = {{1.5707964f, 0.9999935f}, {-4.0f, 0.7568015f}, {7.0f, 0.6569864f}, {0.0f, 0.0f}};
  for (const auto& c : cases) EXPECT_NEAR(sine(c.x), c.expected, 1e-7) << c.x;
}

TEST_F(MathTest, SinePolynomialErrorStaysSmallOverItsRange) {
  double worst = 0.0;
  for (int i = -100000; i <= 100000; ++i) {
    // 200 001 evenly spaced arguments across [-pi/2, pi/2], the range the fold below maps every
    // angle into.
    const float y = 1.5707963f * static_cast<float>(i) / 100000.0f;
    worst = std::fmax(worst, std::fabs(sinePolynomial(y) - std::sin(static_cast<double>(y))));
  }
  EXPECT_LT(worst, 6.7e-6);
  EXPECT_GT(worst, 6.0e-6);  // the approximation's own error, not a lucky exact sine
}

TEST_F(MathTest, SinePolynomialRoundsEveryStepToSingle) {
  // The coefficients enter at double precision, each operation rounds to single.
  auto single = [](long double v) { return static_cast<float>(v); };
  // Coefficients of y(1 + c3 y^2 + c5 y^4 + c7 y^6), evaluated below in Horner form in y^2.
  const long double c3 = -0.16666, c5 = 0.0083143, c7 = -0.00018542;
  for (int i = -50000; i <= 50000; ++i) {
    const float y = 1.5707963f * static_cast<float>(i) / 50000.0f;
    // single rounds each long double intermediate to float, so every multiply and add rounds
    // exactly once, in this order.
    const float y2 = single(static_cast<long double>(y) * y);
    float t = single(y2 * c7);
    t = single(t + c5);
    t = single(static_cast<long double>(y2) * t);
    t = single(t + c3);
    t = single(static_cast<long double>(y2) * t);
    t = single(1.0L + t);
    // Bit equality means a fused multiply-add or any reordering inside sinePolynomial changes the
    // result and fails.
    ASSERT_EQ(sinePolynomial(y), single(static_cast<long double>(y) * t)) << y;
  }
}

// sine works without branches; it must stay bit for bit the plain definition: whole turns off
// with std::floor, the fold into [-pi/2, pi/2], the polynomial. Every argument a sine LFO
// gives, and a sweep over every magnitude and sign.
TEST_F(MathTest, SineIsItsDefinitionBitForBit) {
  auto reference = [](float x) {
    // Removes whole turns: x = -4 gives r = -4 + 2pi = 2.283.
    const float r = x - kTwoPi * std::floor(x / kTwoPi);
    // Folds r onto [-pi/2, pi/2]: 2.283 lies between pi/2 and 3pi/2, so y = pi - r = 0.858; r = 5
    // gives y = 5 - 2pi = -1.283.
    const float y = r <= kHalfPi ? r : (r <= kThreeHalfPi ? kPi - r : r - kTwoPi);
    return sinePolynomial(y);
  };
  auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
  // phase << 9 fills exactly the 23 bits phaseToUnit reads, so each of its 8 388 608 values is
  // tried once.
  for (uint32_t phase = 0; phase < (1u << 23); ++phase) {
    const float x = phaseToUnit(phase << 9) * kTwoPi;
    ASSERT_TRUE(same(sine(x), reference(x))) << x;
  }
  // A stride of 997 gives about 4.3 million bit patterns, infinities and NaNs included; NaN
  // results only have to agree in being NaN.
  for (uint32_t bits = 0; bits < 0xFFFFFFFFu - 997; bits += 997) {
    float x;
    std::memcpy(&x, &bits, sizeof x);
    const float want = reference(x);
    const float got = sine(x);
    ASSERT_TRUE(same(got, want) || (std::isnan(got) && std::isnan(want))) << x;
  }
}

TEST_F(MathTest, SineReducesAnyModerateAngle) {
  // Ten thousand steps cover several turns each way; 1e-5 leaves room for the polynomial's 6.7e-6
  // plus the reduction's rounding.
  for (float x = -50.0f; x < 50.0f; x += 0.01f) {
    EXPECT_NEAR(sine(x), std::sin(static_cast<double>(x)), 1e-5) << x;
  }
}

TEST_F(MathTest, ArctangentEdgeValues) {
  // The values at 1 and at 0.9999999 differ by about 2.9e-6, while atan itself moves only about
  // 6e-8 over that step, so each side of 1 is pinned on its own.
  const struct {
    float x;
    float expected;
  } cases[] = {{1.0f, 0.7853946f},   {0.9999999f, 0.7853917f},
               {-3.0f, -1.2490389f}, {61.0f, 1.5544044f},
               {0.0f, 0.0f},         {-1.0f, -0.7853946f}};
  for (const auto& c : cases) EXPECT_NEAR(arctangent(c.x), c.expected, 1e-7) << c.x;
}

TEST_F(MathTest, ArctangentFollowsAtanEverywhere) {
  for (float x = -200.0f; x < 200.0f; x += 0.003f) {
    // About 133 000 points over [-200, 200), each within 1.6e-5 of the double atan.
    EXPECT_NEAR(arctangent(x), std::atan(static_cast<double>(x)), 1.6e-5) << x;
  }
}

TEST_F(MathTest, ArctangentApproachesHalfPiWithoutOverflow) {
  // The float nearest pi/2; every case must hit it exactly, carrying the input's sign, from 1e8 up
  // to infinity.
  const float halfPi = 1.5707964f;
  const float cases[] = {1.0e8f,
                         1.0e9f,
                         1.0e13f,
                         1.0e30f,
                         std::numeric_limits<float>::max(),
                         std::numeric_limits<float>::infinity()};
  for (float x : cases) {
    EXPECT_EQ(arctangent(x), halfPi) << x;
    EXPECT_EQ(arctangent(-x), -halfPi) << x;
  }
}

// The overdrive runs the arctangent four and eight floats at a time; every lane must give the
// scalar bits, at the branch edges, the saturation, signed zeros and infinities too. A NaN
// stays a NaN; its sign bit is the compiler's choice either way.
TEST_F(MathTest, VectorArctangentMatchesScalarBitForBit) {
  std::vector<float> xs = {0.0f, -0.0f, 1.0f, -1.0f, 0.99999994f, 1.0000001f, 134217728.0f,
                           134217720.0f, 1.0e-40f, -1.0e-40f, 3.0e38f,
                           std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN(),
                           -std::numeric_limits<float>::quiet_NaN()};
  // The sweep adds about 34 700 values between -300 and 300; the next loop adds about 132 negative
  // magnitudes growing by 1.37 from 1e-6 to 1e12.
  for (float x = -300.0f; x < 300.0f; x += 0.0173f) xs.push_back(x);
  for (float x = 1.0e-6f; x < 1.0e12f; x *= 1.37f) xs.push_back(-x);
  while (xs.size() % 8 != 0) xs.push_back(0.5f);
  // Padding with 0.5 to a multiple of eight lets each chunk fill one Float8; the Float4 takes the
  // first four floats of the same chunk.
  for (size_t i = 0; i < xs.size(); i += 8) {
    Float8 wide;
    Float4 narrow;
    std::memcpy(&wide, &xs[i], sizeof wide);
    std::memcpy(&narrow, &xs[i], sizeof narrow);
    Float8 wideVector;
    Float4 narrowVector;
    arctangentOf(wide, wideVector);
    arctangentOf(narrow, narrowVector);
    float wideOut[8], narrowOut[4];
    std::memcpy(wideOut, &wideVector, sizeof wideOut);
    std::memcpy(narrowOut, &narrowVector, sizeof narrowOut);
    for (size_t l = 0; l < 8; ++l) {
      const float scalar = arctangent(xs[i + l]);
      if (std::isnan(xs[i + l])) {
        ASSERT_TRUE(std::isnan(scalar) && std::isnan(wideOut[l]));
        if (l < 4) {
          ASSERT_TRUE(std::isnan(narrowOut[l]));
        }
        continue;
      }
      // memcmp, not ==, so that a -0 against 0 counts as a mismatch.
      ASSERT_EQ(std::memcmp(&wideOut[l], &scalar, sizeof scalar), 0)
          << "eight lanes, x = " << xs[i + l] << ": " << wideOut[l] << ", scalar " << scalar;
      if (l < 4) {
        ASSERT_EQ(std::memcmp(&narrowOut[l], &scalar, sizeof scalar), 0)
            << "four lanes, x = " << xs[i + l] << ": " << narrowOut[l] << ", scalar " << scalar;
      }
    }
  }
}

TEST_F(MathTest, PhaseToUnitTakesTheTop23Bits) {
  const struct {
    uint32_t phase;
    float expected;
  } cases[] = {{0u, 0.0f},
               {511u, 0.0f},
               {512u, 1.0f / 8388608.0f},
               {0x80000000u, 0.5f},
               {0xFFFFFFFFu, 0.99999988f}};
  // The cases fit (phase >> 9) / 2^23: 511 still gives 0, 512 gives 2^-23 and 0xFFFFFFFF gives 1 -
  // 2^-23.
  for (const auto& c : cases) EXPECT_EQ(phaseToUnit(c.phase), c.expected) << c.phase;
}

TEST_F(MathTest, RandomStep) {
  // The value for 0 is 907633515, the same additive constant the oscillator tests' whiteNoise step
  // uses.
  EXPECT_EQ(randomStep(0u), 907633515u);
  EXPECT_EQ(randomStep(0xDEADBEEFu), 0xACA226E6u);
}

TEST_F(MathTest, FloatToIntRoundsToEvenAndSaturatesToMinimum) {
  const struct {
    float x;
    int32_t expected;
  } cases[] = {{2.5f, 2},
               {3.5f, 4},
               {-2.5f, -2},
               {0.49999997f, 0},
               {2147483648.0f, INT32_MIN},
               {-2147483648.0f, INT32_MIN},
               {1.0e20f, INT32_MIN},
               {std::numeric_limits<float>::quiet_NaN(), INT32_MIN}};
  // Halves round to even; 2^31, 1e20 and NaN all give INT32_MIN, and -2^31 is INT32_MIN exactly.
  for (const auto& c : cases) EXPECT_EQ(toInt(c.x), c.expected) << c.x;
  // toUint converts 2^31, which lies beyond the int32 range that toInt saturates at.
  EXPECT_EQ(toUint(2147483648.0f), 0x80000000u);
}

}  // namespace
}  // namespace q7::test
