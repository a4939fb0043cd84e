// Sets the render-path floating-point mode for a scope and restores the caller's on exit.
#pragma once

#include <xmmintrin.h>

#include <cstdint>

namespace q7 {

// Round to nearest with ties to even, every exception masked, flags cleared. The engine
// computes with SSE alone (floats are single precision by type), so the SSE control and status
// register is its whole mode: the x87 unit's is left alone, which keeps the guard a register
// read and two writes rather than two saves and restores of the whole environment. Flush to
// zero and denormals-are-zero stay as the caller has them.
class FpModeGuard {
 public:
  FpModeGuard() : saved_(_mm_getcsr()) { _mm_setcsr((saved_ & ~kReplaced) | kAllMasked); }
  ~FpModeGuard() { _mm_setcsr(saved_); }
  FpModeGuard(const FpModeGuard&) = delete;
  FpModeGuard& operator=(const FpModeGuard&) = delete;

 private:
  static constexpr uint32_t kAllMasked = _MM_MASK_MASK;
  // The exception flags and the rounding mode (zero: to nearest).
  static constexpr uint32_t kReplaced = _MM_EXCEPT_MASK | _MM_ROUND_MASK;
  uint32_t saved_;
};

}  // namespace q7
