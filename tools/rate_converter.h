// Streaming sample-rate conversion with libsoxr (very high quality): pulls frames from a render
// at the synth's rate and yields them at the output rate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "synth/dsp/types.h"

typedef struct soxr* soxr_t;

namespace q7 {

// Fills `frames` frames of `buffer` at the source rate.
using FrameSource = void (*)(void* context, StereoSample* buffer, uint32_t frames);

class RateConverter {
 public:
  // Everything is allocated here, and the converter runs once over a stretch of silence ahead
  // of the source, so that its buffers reach their working sizes: read never allocates. The
  // silence is a whole number of frames at both rates, so output frame k still lies at source
  // frame k * sourceRate / outputRate. The source is already called here, for the look-ahead.
  RateConverter(int32_t sourceRate, int32_t outputRate, FrameSource source, void* context);
  ~RateConverter();
  RateConverter(const RateConverter&) = delete;
  RateConverter& operator=(const RateConverter&) = delete;

  // What libsoxr reported when it could not be set up; read then gives silence.
  const std::optional<std::string>& problem() const { return problem_; }
  // Fills `frames` frames at the output rate.
  void read(StereoSample* out, uint32_t frames);

 private:
  static size_t supply(void* self, const void** data, size_t requested);

  soxr_t soxr_ = nullptr;
  FrameSource source_;
  void* context_;
  std::optional<std::string> problem_;
  std::vector<StereoSample> input_;
  std::vector<StereoSample> chunk_;  // one conversion step; what read did not take waits here
  uint32_t chunkStart_ = 0;
  uint32_t chunkEnd_ = 0;
  uint64_t silenceLeft_ = 0;  // frames of the warm-up silence the converter has yet to take
};

}  // namespace q7
