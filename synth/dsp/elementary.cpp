// Table-and-polynomial elementary functions. Constants are the doubles nearest to the exact
// values; the polynomials are Taylor series cut where the next term falls below 2^-60 of the
// result over the reduced range.
#include "synth/dsp/elementary.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace q7::elementary {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// 2^(j/32) for j = 0..31.
constexpr double kPow2Steps[32] = {
    0x1.0000000000000p+0, 0x1.059b0d3158574p+0, 0x1.0b5586cf9890fp+0, 0x1.11301d0125b51p+0,
    0x1.172b83c7d517bp+0, 0x1.1d4873168b9aap+0, 0x1.2387a6e756238p+0, 0x1.29e9df51fdee1p+0,
    0x1.306fe0a31b715p+0, 0x1.371a7373aa9cbp+0, 0x1.3dea64c123422p+0, 0x1.44e086061892dp+0,
    0x1.4bfdad5362a27p+0, 0x1.5342b569d4f82p+0, 0x1.5ab07dd485429p+0, 0x1.6247eb03a5585p+0,
    0x1.6a09e667f3bcdp+0, 0x1.71f75e8ec5f74p+0, 0x1.7a11473eb0187p+0, 0x1.82589994cce13p+0,
    0x1.8ace5422aa0dbp+0, 0x1.93737b0cdc5e5p+0, 0x1.9c49182a3f090p+0, 0x1.a5503b23e255dp+0,
    0x1.ae89f995ad3adp+0, 0x1.b7f76f2fb5e47p+0, 0x1.c199bdd85529cp+0, 0x1.cb720dcef9069p+0,
    0x1.d5818dcfba487p+0, 0x1.dfc97337b9b5fp+0, 0x1.ea4afa2a490dap+0, 0x1.f50765b6e4540p+0,
};
constexpr int kStepsPerOctave = 32;

// atan(i/8) for i = 0..8.
constexpr double kAtanSteps[9] = {
    0.0,
    0x1.fd5ba9aac2f6ep-4,
    0x1.f5b75f92c80ddp-3,
    0x1.6f61941e4def1p-2,
    0x1.dac670561bb4fp-2,
    0x1.1e00babdefeb4p-1,
    0x1.4978fa3269ee1p-1,
    0x1.700a7c5784634p-1,
    0x1.921fb54442d18p-1,
};
constexpr double kAtanStepsPerUnit = 8.0;

constexpr double kLog2E = 0x1.71547652b82fep+0;
constexpr double kThirtyTwoOverLn2 = 0x1.71547652b82fep+5;
// ln 2 / 32 in two parts; the first has 37 significant bits, so k times it is exact for
// every k that exp can meet.
constexpr double kLn2Over32High = 0x1.62e42fefa0000p-6;
constexpr double kLn2Over32Low = 0x1.cf79abc9e3b3ap-45;
// pi/2 in three parts, the first two with 33 significant bits, so k times them is exact
// for |k| < 2^20.
constexpr double kHalfPi1 = 0x1.921fb54400000p+0;
constexpr double kHalfPi2 = 0x1.0b4611a600000p-34;
constexpr double kHalfPi3 = 0x1.3198a2e037073p-69;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;
constexpr double kHalfPi = 0x1.921fb54442d18p+0;
constexpr double kHalfPiLow = 0x1.1a62633145c07p-54;
constexpr double kSqrtTwo = 0x1.6a09e667f3bcdp+0;
// Beyond this the reduction by pi/2 would need more bits of pi than it carries.
constexpr double kTrigLimit = 0x1p50;

constexpr int kExponentBias = 1023;
constexpr int kMantissaBits = 52;
constexpr uint64_t kExponentMask = 0x7FF;
constexpr uint64_t kMantissaMask = (uint64_t{1} << kMantissaBits) - 1;

inline uint64_t bitsOf(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

inline double fromBits(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

inline double floorOf(double x) {
  // Every double of this size or more is a whole number already.
  if (!(x > -0x1p52 && x < 0x1p52)) return x;
  const double t = static_cast<double>(static_cast<int64_t>(x));
  return t > x ? t - 1.0 : t;
}

inline double absOf(double x) { return x < 0.0 ? -x : x; }

// y * 2^n for n in [-1100, 1023], in two steps below the normal range.
inline double scaleByPowerOfTwo(double y, int n) {
  constexpr int kLowest = 1 - kExponentBias;
  constexpr int kStep = 64;
  if (n < kLowest) {
    y *= fromBits(static_cast<uint64_t>(kExponentBias - kStep) << kMantissaBits);
    n += kStep;
  }
  if (n < kLowest) return 0.0;
  return y * fromBits(static_cast<uint64_t>(n + kExponentBias) << kMantissaBits);
}

// 2^(k/32) * poly for the whole number k.
inline double combine(double k, double poly) {
  const int64_t whole = static_cast<int64_t>(k);
  const int step = static_cast<int>(whole & (kStepsPerOctave - 1));
  const int octave = static_cast<int>((whole - step) / kStepsPerOctave);
  return scaleByPowerOfTwo(kPow2Steps[step] * poly, octave);
}

// Taylor coefficients: 2^r = sum (r ln2)^i / i!, e^r = sum r^i / i!, from i = 1.
constexpr double kExp2Series[] = {
    0x1.62e42fefa39efp-1, 0x1.ebfbdff82c58fp-3, 0x1.c6b08d704a0c0p-5, 0x1.3b2ab6fba4e77p-7,
    0x1.5d87fe78a6731p-10, 0x1.430912f86c787p-13, 0x1.ffcbfc588b0c7p-17,
};
constexpr double kExpSeries[] = {
    0x1.0000000000000p+0, 0x1.0000000000000p-1, 0x1.5555555555555p-3, 0x1.5555555555555p-5,
    0x1.1111111111111p-7, 0x1.6c16c16c16c17p-10, 0x1.a01a01a01a01ap-13,
};
// sin r = r + r sum (-1)^k r^2k / (2k+1)!, cos r = 1 + sum (-1)^k r^2k / (2k)!, from k = 1.
constexpr double kSinSeries[] = {
    -0x1.5555555555555p-3, 0x1.1111111111111p-7, -0x1.a01a01a01a01ap-13, 0x1.71de3a556c734p-19,
    -0x1.ae64567f544e4p-26, 0x1.6124613a86d09p-33, -0x1.ae7f3e733b81fp-41, 0x1.952c77030ad4ap-49,
};
constexpr double kCosSeries[] = {
    -0x1.0000000000000p-1, 0x1.5555555555555p-5, -0x1.6c16c16c16c17p-10, 0x1.a01a01a01a01ap-16,
    -0x1.27e4fb7789f5cp-22, 0x1.1eed8eff8d898p-29, -0x1.93974a8c07c9dp-37, 0x1.ae7f3e733b81fp-45,
    -0x1.6827863b97d97p-53,
};
// atan u = u + u sum (-1)^k u^2k / (2k+1), from k = 1.
constexpr double kAtanSeries[] = {
    -0x1.5555555555555p-2, 0x1.999999999999ap-3, -0x1.2492492492492p-3, 0x1.c71c71c71c71cp-4,
    -0x1.745d1745d1746p-4, 0x1.3b13b13b13b14p-4, -0x1.1111111111111p-4, 0x1.e1e1e1e1e1e1ep-5,
};
// ln m = 2s + 2s sum s^2k / (2k+1), from k = 1, with s = (m - 1) / (m + 1).
constexpr double kLogSeries[] = {
    0x1.5555555555555p-2, 0x1.999999999999ap-3, 0x1.2492492492492p-3, 0x1.c71c71c71c71cp-4,
    0x1.745d1745d1746p-4, 0x1.3b13b13b13b14p-4, 0x1.1111111111111p-4, 0x1.e1e1e1e1e1e1ep-5,
    0x1.af286bca1af28p-5, 0x1.8618618618618p-5, 0x1.642c8590b2164p-5,
};

// sum c[i] x^(i+1), by Horner's rule from the highest term.
template <size_t N>
inline double series(const double (&c)[N], double x) {
  double p = c[N - 1];
  for (size_t i = N - 1; i > 0; --i) p = c[i - 1] + x * p;
  return x * p;
}

// x = k pi/2 + r with |r| <= pi/4 (a little more far out); returns r, k modulo 4 in quadrant.
inline double reduceByHalfPi(double x, int& quadrant) {
  const double k = floorOf(x * kTwoOverPi + 0.5);
  const double quarter = floorOf(k * 0.25);
  quadrant = static_cast<int>(k - 4.0 * quarter);
  return ((x - k * kHalfPi1) - k * kHalfPi2) - k * kHalfPi3;
}

inline double sinKernel(double r) { return r + r * series(kSinSeries, r * r); }
inline double cosKernel(double r) { return 1.0 + series(kCosSeries, r * r); }

}  // namespace

double exp2(double x) {
  constexpr double kOverflow = 1024.0;
  constexpr double kUnderflow = -1100.0;
  if (x != x) return x;
  if (x >= kOverflow) return kInfinity;
  if (x <= kUnderflow) return 0.0;
  // x = k/32 + r, |r| <= 1/64; both steps are exact.
  const double k = floorOf(x * kStepsPerOctave + 0.5);
  const double r = x - k * (1.0 / kStepsPerOctave);
  return combine(k, 1.0 + series(kExp2Series, r));
}

double exp(double x) {
  constexpr double kOverflow = 709.8;
  constexpr double kUnderflow = -760.0;
  if (x != x) return x;
  if (x >= kOverflow) return kInfinity;
  if (x <= kUnderflow) return 0.0;
  // x = k ln2/32 + r, |r| <= ln2/64, with ln2/32 carried in two parts.
  const double k = floorOf(x * kThirtyTwoOverLn2 + 0.5);
  const double r = (x - k * kLn2Over32High) - k * kLn2Over32Low;
  return combine(k, 1.0 + series(kExpSeries, r));
}

double log2(double x) {
  constexpr int kSubnormalLift = 54;
  if (x != x) return x;
  if (x < 0.0) return kNaN;
  if (x == 0.0) return -kInfinity;
  if (x == kInfinity) return x;
  uint64_t bits = bitsOf(x);
  int exponent = static_cast<int>((bits >> kMantissaBits) & kExponentMask) - kExponentBias;
  if (exponent == -kExponentBias) {
    bits = bitsOf(x * fromBits(static_cast<uint64_t>(kExponentBias + kSubnormalLift)
                               << kMantissaBits));
    exponent = static_cast<int>((bits >> kMantissaBits) & kExponentMask) - kExponentBias -
               kSubnormalLift;
  }
  // x = m 2^e with m in [sqrt(1/2), sqrt(2)), so ln m is small and has no cancellation.
  double m =
      fromBits((bits & kMantissaMask) | (static_cast<uint64_t>(kExponentBias) << kMantissaBits));
  if (m > kSqrtTwo) {
    m *= 0.5;
    ++exponent;
  }
  const double f = m - 1.0;
  const double s = f / (2.0 + f);
  const double twiceS = 2.0 * s;
  const double ln = twiceS + twiceS * series(kLogSeries, s * s);
  return static_cast<double>(exponent) + ln * kLog2E;
}

double sin(double x) {
  if (!(absOf(x) < kTrigLimit)) return x - x;
  int quadrant;
  const double r = reduceByHalfPi(x, quadrant);
  switch (quadrant) {
    case 0: return sinKernel(r);
    case 1: return cosKernel(r);
    case 2: return -sinKernel(r);
    default: return -cosKernel(r);
  }
}

double cos(double x) {
  if (!(absOf(x) < kTrigLimit)) return x - x;
  int quadrant;
  const double r = reduceByHalfPi(x, quadrant);
  switch (quadrant) {
    case 0: return cosKernel(r);
    case 1: return -sinKernel(r);
    case 2: return -cosKernel(r);
    default: return sinKernel(r);
  }
}

double atan(double x) {
  if (x != x) return x;
  const bool negative = x < 0.0;
  double t = absOf(x);
  // Above 1, atan t = pi/2 - atan(1/t).
  const bool inverted = t > 1.0;
  if (inverted) t = 1.0 / t;
  // atan t = atan c + atan u, u = (t - c) / (1 + t c), for c = i/8 nearest t: |u| <= 1/16.
  const double i = floorOf(t * kAtanStepsPerUnit + 0.5);
  const double c = i / kAtanStepsPerUnit;
  const double u = (t - c) / (1.0 + t * c);
  double a = kAtanSteps[static_cast<int>(i)] + (u + u * series(kAtanSeries, u * u));
  if (inverted) a = (kHalfPi - a) + kHalfPiLow;
  return negative ? -a : a;
}

}  // namespace q7::elementary
