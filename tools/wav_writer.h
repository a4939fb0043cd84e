// WAV output for offline renders: written to a temporary file beside the target and
// renamed into place only when complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "synth/dsp/types.h"

typedef struct sf_private_tag SNDFILE;

namespace q7 {

constexpr float kPcmScale = 32768.0f;
constexpr int32_t kPcmLimit = 32600;  // the sound output's clamp, not +-32767

// The sound output's conversion: scale, round to nearest with ties to even, clamp.
int16_t toPcm16(float x);
void convertToPcm16(const StereoSample* in, size_t frames, int16_t* out);

class WavWriter {
 public:
  WavWriter() = default;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();  // an uncommitted file is removed

  // floatSamples: 32-bit float samples as rendered; otherwise 16-bit PCM via toPcm16.
  bool open(const std::string& path, int32_t sampleRate, bool floatSamples, std::string& error);
  bool write(const StereoSample* frames, size_t count, std::string& error);
  // Finishes the file and renames it to the target path.
  bool commit(std::string& error);
  // Closes and removes the temporary file.
  void abandon();

 private:
  std::string path_;
  std::string tempPath_;
  SNDFILE* file_ = nullptr;
  bool float_ = false;
  std::vector<int16_t> pcm_;
};

}  // namespace q7
