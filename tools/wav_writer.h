// WAV output for offline renders: a file replaced only when complete, or a stream into a
// device or FIFO (see OutputFile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "synth/dsp/types.h"
#include "tools/output_file.h"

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
  // `command` names the program in the note a signal prints. A stream cannot seek back to
  // finish its header, so it states `frames` when known and open-ended sizes otherwise.
  bool open(const std::string& path, const std::string& command, int32_t sampleRate,
            bool floatSamples, std::optional<uint64_t> frames, std::string& error);
  bool write(const StereoSample* frames, size_t count, std::string& error);
  bool isStandardOutput() const { return file_.isStandardOutput(); }
  // Finishes the WAV data and puts the file in place.
  bool commit(std::string& error);
  // Closes and removes the temporary file.
  void abandon();

 private:
  OutputFile file_;
  SNDFILE* sound_ = nullptr;  // a file's writer; a stream is written directly
  bool float_ = false;
  std::vector<int16_t> pcm_;
};

}  // namespace q7
