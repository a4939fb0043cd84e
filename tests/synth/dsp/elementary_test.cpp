// The engine's own elementary functions against the C library's double-precision ones: the
// same single-precision results, and the edge values each must keep.
#include "synth/dsp/elementary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

namespace q7::test {
namespace {

struct Function {
  const char* name;
  double (*own)(double);
  double (*library)(double);
  float low, high;  // inputs drawn from this range
};

const Function kFunctions[] = {
    {"exp2", elementary::exp2, [](double x) { return std::exp2(x); }, -140.0f, 127.0f},
    {"exp", elementary::exp, [](double x) { return std::exp(x); }, -100.0f, 88.0f},
    {"log2", elementary::log2, [](double x) { return std::log2(x); }, 0.0f, 1e30f},
    {"sin", elementary::sin, [](double x) { return std::sin(x); }, -1e5f, 1e5f},
    {"cos", elementary::cos, [](double x) { return std::cos(x); }, -1e5f, 1e5f},
    {"atan", elementary::atan, [](double x) { return std::atan(x); }, -1e6f, 1e6f},
};

uint32_t bitsOf(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Rounded to single precision, as the synth uses them, the results equal the correctly
// rounded ones that the library's double functions give. Inputs are spread evenly over the
// range and, for small magnitudes, over the exponents too.
TEST(Elementary, SinglePrecisionResultsEqualTheLibrarysRounded) {
  constexpr int kDraws = 200000;
  std::mt19937 random(7);
  for (const Function& f : kFunctions) {
    std::uniform_real_distribution<float> linear(f.low, f.high);
    std::uniform_real_distribution<float> exponent(-20.0f, 4.0f);
    int differ = 0;
    float first = 0.0f;
    for (int i = 0; i < kDraws; ++i) {
      float x = linear(random);
      if (i % 2) x = std::copysign(std::exp2(exponent(random)), f.low < 0.0f ? x : 1.0f);
      const float own = static_cast<float>(f.own(x));
      const float library = static_cast<float>(f.library(x));
      if (bitsOf(own) != bitsOf(library) && differ++ == 0) first = x;
    }
    EXPECT_EQ(differ, 0) << f.name << " differs, first at " << first;
  }
}

TEST(Elementary, EdgeValues) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double got, expected;
  };
  const Case cases[] = {
      {"exp2(0)", elementary::exp2(0.0), 1.0},
      {"exp2(10)", elementary::exp2(10.0), 1024.0},
      {"exp2(-1074)", elementary::exp2(-1074.0), 0x1p-1074},
      {"exp2(1024)", elementary::exp2(1024.0), kInf},
      {"exp2(-2000)", elementary::exp2(-2000.0), 0.0},
      {"exp2(-inf)", elementary::exp2(-kInf), 0.0},
      {"exp(0)", elementary::exp(0.0), 1.0},
      {"exp(800)", elementary::exp(800.0), kInf},
      {"exp(-800)", elementary::exp(-800.0), 0.0},
      {"log2(1)", elementary::log2(1.0), 0.0},
      {"log2(2^-1074)", elementary::log2(0x1p-1074), -1074.0},
      {"log2(2^1000)", elementary::log2(0x1p1000), 1000.0},
      {"log2(0)", elementary::log2(0.0), -kInf},
      {"log2(inf)", elementary::log2(kInf), kInf},
      {"sin(0)", elementary::sin(0.0), 0.0},
      {"cos(0)", elementary::cos(0.0), 1.0},
      {"atan(0)", elementary::atan(0.0), 0.0},
      {"atan(1)", elementary::atan(1.0), elementary::kPi / 4},
      {"atan(inf)", elementary::atan(kInf), elementary::kPi / 2},
      {"atan(-inf)", elementary::atan(-kInf), -elementary::kPi / 2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;

  for (const Function& f : kFunctions) EXPECT_TRUE(std::isnan(f.own(kNaN))) << f.name;
  EXPECT_TRUE(std::isnan(elementary::log2(-1.0)));
  // Too large to reduce by pi/2: no accuracy, but no NaN or blow-up either.
  for (double x : {0x1p60, -0x1p200}) {
    EXPECT_LE(std::fabs(elementary::sin(x)), 1.0) << x;
    EXPECT_LE(std::fabs(elementary::cos(x)), 1.0) << x;
  }
  EXPECT_TRUE(std::isnan(elementary::sin(kInf)));
  EXPECT_TRUE(std::isnan(elementary::cos(-kInf)));
}

}  // namespace
}  // namespace q7::test
