// Loudness, loudness range and true peak of rendered output (EBU R 128, through libebur128).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <ebur128.h>

#include "synth/dsp/types.h"

namespace q7 {

struct LoudnessFigures {
  double integratedLufs = 0;  // -inf for silence
  double rangeLu = 0;
  bool hasTruePeak = false;  // measured only when asked for: it costs more than the render
  double truePeakDbtp = 0;
  double samplePeakDbfs = 0;
  uint64_t clampedSamples = 0;  // samples that 16-bit conversion clamps to +-32600
};

// Measures on a thread of its own, so that a render on another core does not wait for it;
// add copies the frames and returns, and the worker also takes the sample peak and clamp count. The true peak (oversampled, several times the cost of
// the rest) only when asked for.
class LoudnessMeter {
 public:
  explicit LoudnessMeter(int32_t sampleRate, bool truePeak = true);
  ~LoudnessMeter();
  LoudnessMeter(const LoudnessMeter&) = delete;
  LoudnessMeter& operator=(const LoudnessMeter&) = delete;

  bool ok() const { return state_ != nullptr; }
  void add(const StereoSample* frames, size_t count);
  // Waits until everything added so far has been measured.
  LoudnessFigures figures();

 private:
  void measure();  // the worker: takes pieces until told to finish
  void finish();
  void tally(const float* samples, size_t count);  // the sample peak and the clamp count

  bool truePeak_;
  ebur128_state* state_ = nullptr;
  double samplePeak_ = 0;  // these two belong to the worker until figures has waited for it
  uint64_t clamped_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<float>> pending_;  // interleaved pieces waiting to be measured
  bool busy_ = false;  // the worker is measuring a piece it took
  bool finishing_ = false;
  std::thread worker_;
};

// One line: "loudness: -12.3 LUFS integrated, range 4.2 LU, true peak -1.3 dBTP, ...".
std::string describeLoudness(const LoudnessFigures& f);

}  // namespace q7
