// Sets the render-path floating-point mode for a scope and restores the caller's on exit.
#pragma once

#include <cfenv>

namespace q7 {

// Round to nearest with ties to even, every exception masked, flags cleared.
// SSE arithmetic on floats is single precision by type.
class FpModeGuard {
 public:
  FpModeGuard() {
    std::fegetenv(&saved_);
    std::fenv_t held;
    std::feholdexcept(&held);
    std::fesetround(FE_TONEAREST);
  }
  ~FpModeGuard() { std::fesetenv(&saved_); }
  FpModeGuard(const FpModeGuard&) = delete;
  FpModeGuard& operator=(const FpModeGuard&) = delete;

 private:
  std::fenv_t saved_;
};

}  // namespace q7
