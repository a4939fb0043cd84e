// Numeric helpers that every frequency, rate, time and gain mapping goes through.
#pragma once

#include <xmmintrin.h>

#include <cstdint>
#include <cstring>

namespace q7 {

// Float to 32-bit integer: round to nearest, ties to even; at or beyond +-2^31 and NaN
// give 0x80000000. This is the processor's cvtss2si, which follows the rounding mode
// that FpModeGuard sets on every render and MIDI path.
inline int32_t toInt(float x) { return _mm_cvtss_si32(_mm_set_ss(x)); }

// The same value, taken as an unsigned 32-bit pattern.
inline uint32_t toUint(float x) { return static_cast<uint32_t>(toInt(x)); }

float pow2(float x);
float tenOctaves(float v);     // 2^(10 (v - 1))
float elevenOctaves(float v);  // 2^(11 (v - 1))
float power(float x, float y); // x^y for x > 0
float sinePolynomial(float y); // sin y for y in [-pi/2, pi/2]
float sine(float x);
float arctangent(float x);

// Top 23 bits of a phase as a fraction in [0, 1).
inline float phaseToUnit(uint32_t p) {
  return static_cast<float>(p >> 9) * (1.0f / 8388608.0f);
}

// One step of the linear congruential generator.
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

inline uint32_t randomStep(uint32_t s) { return s * 196314165u + 907633515u; }

}  // namespace q7
