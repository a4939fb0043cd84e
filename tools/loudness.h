// Loudness, loudness range and true peak of rendered output (EBU R 128, through libebur128).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <ebur128.h>

#include "synth/dsp/types.h"

namespace q7 {

struct LoudnessFigures {
  double integratedLufs = 0;  // -inf for silence
  double rangeLu = 0;
  double truePeakDbtp = 0;
  double samplePeakDbfs = 0;
  uint64_t clampedSamples = 0;  // samples that 16-bit conversion clamps to +-32600
};

class LoudnessMeter {
 public:
  LoudnessMeter(int32_t sampleRate);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  bool ok() const { return state_ != nullptr; }
  void add(const StereoSample* frames, size_t count);
  LoudnessFigures figures() const;

 private:
  ebur128_state* state_ = nullptr;
  double samplePeak_ = 0;
  uint64_t clamped_ = 0;
};

// One line: "loudness: -12.3 LUFS integrated, range 4.2 LU, true peak -1.3 dBTP, ...".
std::string describeLoudness(const LoudnessFigures& f);

}  // namespace q7
