// Shared fixture for the DSP module tests: 44.1 kHz rate constants and render-path rounding.
#pragma once

#include <gtest/gtest.h>

#include "synth/dsp/fp_mode.h"
#include "synth/dsp/rate.h"

namespace q7::test {

constexpr double kSampleRate = 44100.0;

class DspTest : public ::testing::Test {
 protected:
  const RateConstants rate = rateConstantsFor(44100);
  FpModeGuard fpMode_;
};

}  // namespace q7::test
