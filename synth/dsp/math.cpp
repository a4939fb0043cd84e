// Power-of-two family, general power, sine and arctangent approximations.
#include "synth/dsp/math.h"

#include <cmath>
#include <cstring>

#include "synth/dsp/elementary.h"

namespace q7 {

namespace {

// Past +-512 every result is 0 or infinity already; the clamp keeps the integer part
// convertible.
constexpr float kPow2Limit = 512.0f;

inline float roundToFloat(double v) {
  return static_cast<float>(v);
}

// 2^n as a double for |n| <= kPow2Limit, straight from the exponent bits.
inline double twoToThe(int n) {
  constexpr int kExponentBias = 1023;
  constexpr int kMantissaBits = 52;
  const uint64_t bits = static_cast<uint64_t>(n + kExponentBias) << kMantissaBits;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace

float pow2(float x) {
  if (x != x) return x;
  const float clamped = std::fmin(std::fmax(x, -kPow2Limit), kPow2Limit);
  const float whole = std::trunc(clamped);
  const double fraction = static_cast<double>(clamped - whole);
  // Scaling a double by a power of two within +-512 is exact, just as ldexp is.
  return roundToFloat(elementary::exp2(fraction) * twoToThe(static_cast<int>(whole)));
}

float tenOctaves(float v) {
  return pow2((v - 1.0f) * 10.0f);
}

float elevenOctaves(float v) {
  return pow2((v - 1.0f) * 11.0f);
}

float power(float x, float y) {
  return pow2(y * static_cast<float>(elementary::log2(x)));
}

float sinePolynomial(float y) {
  float out;
  sinePolynomialOf(y, out);
  return out;
}

float sine(float x) {
  const Float4 v = {x, x, x, x};
  Float4 out;
  sineOf(v, out);
  return out[0];
}

float arctangent(float x) {
  const float a = std::fabs(x);
  float t;
  if (a < 1.0f) {
    atanNear(a, t);
  } else if (a >= kAtanSaturation) {
    t = kHalfPi;
  } else {
    float q;
    atanFarQuotient(a, q);
    t = roundToFloat(kAtanHalfPi - static_cast<double>(q));
  }
  return std::signbit(x) ? -t : t;
}

}  // namespace q7
