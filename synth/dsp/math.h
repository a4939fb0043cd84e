// Numeric helpers that every frequency, rate, time and gain mapping goes through.
#pragma once

#include <xmmintrin.h>

#include <cstdint>
#include <cstring>

namespace q7 {

// A parameter byte as a fraction of 128.
constexpr float kParamScale = 1.0f / 128.0f;
// Pi and its multiples at single precision, as the formulas take them.
constexpr float kPi = 3.1415927f;
constexpr float kHalfPi = 1.5707964f;
constexpr float kThreeHalfPi = 4.712389f;
constexpr float kTwoPi = 6.2831855f;

// Float to 32-bit integer: round to nearest, ties to even; at or beyond +-2^31 and NaN
// give 0x80000000. This is the processor's cvtss2si, which follows the rounding mode
// that FpModeGuard sets on every render and MIDI path.
inline int32_t toInt(float x) { return _mm_cvtss_si32(_mm_set_ss(x)); }

// The same value, taken as an unsigned 32-bit pattern.
inline uint32_t toUint(float x) { return static_cast<uint32_t>(toInt(x)); }

// Widening and narrowing between single and double precision, for floats and for vectors of
// four floats (GCC vector extensions).
typedef float Float4 __attribute__((vector_size(16)));
typedef float Float2 __attribute__((vector_size(8)));
typedef double Double2 __attribute__((vector_size(16)));
// Four doubles as two SSE halves, so no 32-byte vector crosses a function boundary.
struct Double4 {
  Double2 low, high;
};
inline Double4 operator*(Double4 x, double k) { return {x.low * k, x.high * k}; }
inline Double4 operator+(Double4 x, double k) { return {x.low + k, x.high + k}; }
inline double toDouble(float x) { return static_cast<double>(x); }
inline Double4 toDouble(Float4 x) {
  return {__builtin_convertvector(__builtin_shufflevector(x, x, 0, 1), Double2),
          __builtin_convertvector(__builtin_shufflevector(x, x, 2, 3), Double2)};
}
template <typename F>
inline F toSingle(double x) { return static_cast<float>(x); }
template <typename F>
inline F toSingle(Double4 x) {
  const Float2 low = __builtin_convertvector(x.low, Float2);
  const Float2 high = __builtin_convertvector(x.high, Float2);
  return __builtin_shufflevector(low, high, 0, 1, 2, 3);
}

float pow2(float x);
float tenOctaves(float v);     // 2^(10 (v - 1))
float elevenOctaves(float v);  // 2^(11 (v - 1))

// One call site of a pure function, remembering its last argument and result: parameters
// mostly hold from block to block, and the same argument bits give the same result bits.
struct FloatMemo {
  uint32_t argument = 0;
  float result = 0.0f;
  bool valid = false;  // false after the instance clear too

  template <typename F>
  float of(float x, F f) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    if (valid && bits == argument) return result;
    argument = bits;
    result = f(x);
    valid = true;
    return result;
  }
};

// pow2 through a memo; tenOctaves and elevenOctaves form the same arguments as the plain ones.
struct Pow2Memo : FloatMemo {
  float pow2(float x) { return of(x, [](float a) { return q7::pow2(a); }); }
  float tenOctaves(float v) { return pow2((v - 1.0f) * 10.0f); }
  float elevenOctaves(float v) { return pow2((v - 1.0f) * 11.0f); }
};

float power(float x, float y); // x^y for x > 0
float sinePolynomial(float y); // sin y for y in [-pi/2, pi/2]

// The polynomial of sinePolynomial for a float or a vector of floats: coefficients held at
// double precision, every step rounded to single, the same operations either way.
template <typename F>
inline F sinePolynomialOf(F y) {
  constexpr double kC3 = -0.16666;
  constexpr double kC5 = 0.0083143;
  constexpr double kC7 = -0.00018542;
  const F y2 = y * y;
  F t = toSingle<F>(toDouble(y2) * kC7);
  t = toSingle<F>(toDouble(t) + kC5);
  t = y2 * t;
  t = toSingle<F>(toDouble(t) + kC3);
  t = y2 * t;
  t = 1.0f + t;
  return y * t;
}
float sine(float x);
float arctangent(float x);

// Top 23 bits of a phase as a fraction in [0, 1).
inline float phaseToUnit(uint32_t p) {
  return static_cast<float>(p >> 9) * (1.0f / 8388608.0f);
}

// True when no value is infinite or NaN. Reads the exponent bits, so it vectorises and needs
// no floating-point comparison.
inline bool allFinite(const float* x, int count) {
  constexpr uint32_t kExponent = 0x7F800000u;
  uint32_t bad = 0;
  for (int i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, &x[i], sizeof bits);
    bad |= static_cast<uint32_t>((bits & kExponent) == kExponent);
  }
  return bad == 0;
}

// One step of the linear congruential generator.
inline uint32_t randomStep(uint32_t s) { return s * 196314165u + 907633515u; }

}  // namespace q7
