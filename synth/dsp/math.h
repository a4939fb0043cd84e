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

// Vectors of four, eight and sixteen floats (GCC vector extensions). The wider two only ever
// pass by reference, so no function boundary depends on AVX being enabled.
typedef float Float4 __attribute__((vector_size(16)));
typedef float Float8 __attribute__((vector_size(32)));
typedef float Float16 __attribute__((vector_size(64)));

// x * k and x + k taken at double precision and rounded back to single, for a float or for
// each float of a vector.
[[gnu::always_inline]] inline void productAtDouble(const float& x, double k, float& out) {
  out = static_cast<float>(static_cast<double>(x) * k);
}
[[gnu::always_inline]] inline void sumAtDouble(const float& x, double k, float& out) {
  out = static_cast<float>(static_cast<double>(x) + k);
}
template <typename F>
struct DoublesFor;
template <>
struct DoublesFor<Float4> {
  typedef double type __attribute__((vector_size(32)));
};
template <>
struct DoublesFor<Float8> {
  typedef double type __attribute__((vector_size(64)));
};
template <>
struct DoublesFor<Float16> {
  typedef double type __attribute__((vector_size(128)));
};
template <typename F>
[[gnu::always_inline]] inline void productAtDouble(const F& x, double k, F& out) {
  typedef typename DoublesFor<F>::type D;
  out = __builtin_convertvector(__builtin_convertvector(x, D) * k, F);
}
template <typename F>
[[gnu::always_inline]] inline void sumAtDouble(const F& x, double k, F& out) {
  typedef typename DoublesFor<F>::type D;
  out = __builtin_convertvector(__builtin_convertvector(x, D) + k, F);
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
[[gnu::always_inline]] inline void sinePolynomialOf(const F& y, F& out) {
  constexpr double kC3 = -0.16666;
  constexpr double kC5 = 0.0083143;
  constexpr double kC7 = -0.00018542;
  const F y2 = y * y;
  F t;
  productAtDouble(y2, kC7, t);
  sumAtDouble(t, kC5, t);
  t = y2 * t;
  sumAtDouble(t, kC3, t);
  t = y2 * t;
  t = 1.0f + t;
  out = y * t;
}
// out = a where m is set, else b; out may be b.
template <typename M, typename V>
[[gnu::always_inline]] inline void pick(const M& m, const V& a, const V& b, V& out) {
  out = reinterpret_cast<V>((reinterpret_cast<M>(a) & m) | (reinterpret_cast<M>(b) & ~m));
}

// std::floor lane by lane. Lanes within 2^23 of zero truncate and step down where that rounded
// up, keeping the sign of a zero; the others (whole numbers, infinities, NaN) are their own
// floor. Out-of-range lanes never reach the conversion.
template <typename V>
[[gnu::always_inline]] inline void floorOf(const V& x, V& out) {
  typedef decltype(x < x) M;
  constexpr float kWholeFrom = 8388608.0f;  // 2^23: from here on every float is whole
  constexpr int32_t kSign = INT32_MIN;
  // One comparison of the magnitude (NaN fails it too): GCC 12 takes the AND of two
  // sixteen-lane comparisons apart lane by lane.
  const M small = reinterpret_cast<V>(reinterpret_cast<M>(x) & ~kSign) < kWholeFrom;
  V t;
  pick(small, x, V{}, t);
  t = __builtin_convertvector(__builtin_convertvector(t, M), V);
  t = t - reinterpret_cast<V>(reinterpret_cast<M>(t > x) & reinterpret_cast<M>(V{} + 1.0f));
  t = reinterpret_cast<V>(reinterpret_cast<M>(t) | (reinterpret_cast<M>(x) & kSign));
  pick(small, t, x, out);
}

// sin x lane by lane: whole turns off, then the fold into [-pi/2, pi/2]. Selections instead of
// branches, which an oscillating argument would mispredict.
template <typename V>
[[gnu::always_inline]] inline void sineOf(const V& x, V& out) {
  V turns;
  floorOf(x / kTwoPi, turns);
  const V r = x - kTwoPi * turns;
  V y;
  pick(r <= kThreeHalfPi, kPi - r, r - kTwoPi, y);
  pick(r <= kHalfPi, r, y, y);
  sinePolynomialOf(y, out);
}

float sine(float x);  // sineOf on one float
inline void sineOf(const float& x, float& out) { out = sine(x); }

// The arctangent's two rational approximations, for |x| below 1 and (as pi/2 minus the
// quotient) above, written once for floats and vectors.
constexpr float kAtanNear = 0.43157974f;
// The outer branch's numerator constant differs from the inner one; kept as tuned.
constexpr float kAtanFar = 0.431597974f;
constexpr float kAtanDenA = 0.76443945f;
constexpr float kAtanDenB = 0.05831938f;
constexpr double kAtanHalfPi = 1.5707963267948966;
// From here on the outer branch rounds to kHalfPi, and a^4 would soon overflow a float.
constexpr float kAtanSaturation = 134217728.0f;  // 2^27

// Their numerators and denominators, a2 being a * a.
template <typename F>
[[gnu::always_inline]] inline void atanNearTerms(const F& a, const F& a2, F& num, F& den) {
  num = a * (1.0f + kAtanNear * a2);
  den = 1.0f + a2 * (kAtanDenA + kAtanDenB * a2);
}
template <typename F>
[[gnu::always_inline]] inline void atanFarTerms(const F& a, const F& a2, F& num, F& den) {
  num = a * (a2 + kAtanFar);
  den = a2 * (a2 + kAtanDenA) + kAtanDenB;
}
template <typename F>
[[gnu::always_inline]] inline void atanNear(const F& a, F& t) {
  F num, den;
  atanNearTerms(a, a * a, num, den);
  t = num / den;
}
template <typename F>
[[gnu::always_inline]] inline void atanFarQuotient(const F& a, F& q) {
  F num, den;
  atanFarTerms(a, a * a, num, den);
  q = num / den;
}

float arctangent(float x);

// The integer vector that a comparison of float vectors gives.
template <typename F>
struct LaneMask;
template <>
struct LaneMask<Float4> {
  typedef int32_t type __attribute__((vector_size(16)));
};
template <>
struct LaneMask<Float8> {
  typedef int32_t type __attribute__((vector_size(32)));
};
template <>
struct LaneMask<Float16> {
  typedef int32_t type __attribute__((vector_size(64)));
};

// arctangent on every float of a vector, bit for bit: both branches are worked out and each
// lane takes the one the scalar code would.
template <typename F>
[[gnu::always_inline]] inline void arctangentOf(const F& x, F& out) {
  typedef typename LaneMask<F>::type M;
  constexpr int32_t kSign = static_cast<int32_t>(0x80000000u);
  const M sign = reinterpret_cast<M>(x) & kSign;
  const F a = reinterpret_cast<F>(reinterpret_cast<M>(x) & ~kSign);
  const M isNear = a < 1.0f;
  // Each lane's own branch's numerator and denominator, through one division instead of
  // one for each branch.
  const F a2 = a * a;
  F nearNum, nearDen, farNum, farDen, numerator, denominator;
  atanNearTerms(a, a2, nearNum, nearDen);
  atanFarTerms(a, a2, farNum, farDen);
  pick(isNear, nearNum, farNum, numerator);
  pick(isNear, nearDen, farDen, denominator);
  const F quotient = numerator / denominator;
  typedef typename DoublesFor<F>::type D;
  const F far = __builtin_convertvector(kAtanHalfPi - __builtin_convertvector(quotient, D), F);
  const M saturated = a >= kAtanSaturation;
  const M farOrTop = (reinterpret_cast<M>(far) & ~saturated) |
                     (reinterpret_cast<M>(F{} + kHalfPi) & saturated);
  const M t = (reinterpret_cast<M>(quotient) & isNear) | (farOrTop & ~isNear);
  out = reinterpret_cast<F>(t ^ sign);
}

// Top 23 bits of a phase as a fraction in [0, 1).
inline float phaseToUnit(uint32_t p) {
  return static_cast<float>(p >> 9) * (1.0f / 8388608.0f);
}

// One step of the linear congruential generator.
inline uint32_t randomStep(uint32_t s) { return s * 196314165u + 907633515u; }

}  // namespace q7
