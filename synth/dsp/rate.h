// Sample-rate constants, computed once per synth initialisation and handed to the modules.
#pragma once

#include <cstdint>

namespace q7 {

struct RateConstants {
  float pitchBase = 0.0f;        // phase increment of note 60: 261.6255798339844 * 2^31 / SR
  float rateRatio = 1.0f;        // 44100 / SR
  float boostSin = 0.0f;         // sin(2 pi 150 / SR)
  float boostCos = 1.0f;         // cos(2 pi 150 / SR)
  int32_t blockLength = 128;     // frames per block
  float blockReciprocal = 1.0f / 128.0f;
  float dcPole = 0.0f;           // 1 - 126 / SR
};

// The constants of one sample rate; each synth instance keeps its own.
RateConstants rateConstantsFor(int32_t sampleRate);

// Frames per block at a sample rate: 128 at 44,100 Hz.
int32_t blockLengthFor(int32_t sampleRate);

// Rates whose block fits the block buffers (up to 96,468 Hz).
bool isSupportedRate(int32_t sampleRate);

}  // namespace q7
