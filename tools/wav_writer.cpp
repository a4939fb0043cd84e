// WAV writer on libsndfile with the sound output's 16-bit conversion.
#include "tools/wav_writer.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "synth/dsp/math.h"

namespace q7 {

int16_t toPcm16(float x) {
  int32_t v = toInt(x * kPcmScale);
  if (v < -kPcmLimit) v = -kPcmLimit;
  if (v > kPcmLimit) v = kPcmLimit;
  return static_cast<int16_t>(v);
}

void convertToPcm16(const StereoSample* in, size_t frames, int16_t* out) {
  for (size_t i = 0; i < frames; ++i) {
    out[2 * i] = toPcm16(in[i].left);
    out[2 * i + 1] = toPcm16(in[i].right);
  }
}

WavWriter::~WavWriter() { abandon(); }

bool WavWriter::open(const std::string& path, int32_t sampleRate, bool floatSamples,
                     std::string& error) {
  abandon();
  path_ = path;
  float_ = floatSamples;
  std::string pattern = path + ".partial-XXXXXX";
  const int fd = mkstemp(pattern.data());
  if (fd < 0) {
    error = path + ": cannot create the output file: " + std::strerror(errno);
    return false;
  }
  tempPath_ = pattern;
  // mkstemp creates the file private to the user; give it the usual permissions.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);

  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | (floatSamples ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
  file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
  if (file_ == nullptr) {
    // libsndfile owns the descriptor from here on and closes it on failure too.
    error = path + ": cannot write WAV: " + sf_strerror(nullptr);
    abandon();
    return false;
  }
  return true;
}

bool WavWriter::write(const StereoSample* frames, size_t count, std::string& error) {
  if (file_ == nullptr) {
    error = path_ + ": output file is not open";
    return false;
  }
  sf_count_t written = 0;
  if (float_) {
    written = sf_writef_float(file_, &frames->left, static_cast<sf_count_t>(count));
  } else {
    pcm_.resize(2 * count);
    convertToPcm16(frames, count, pcm_.data());
    written = sf_writef_short(file_, pcm_.data(), static_cast<sf_count_t>(count));
  }
  if (written != static_cast<sf_count_t>(count)) {
    error = path_ + ": write failed: " + sf_strerror(file_);
    return false;
  }
  return true;
}

bool WavWriter::commit(std::string& error) {
  if (file_ == nullptr) {
    error = path_ + ": output file is not open";
    return false;
  }
  sf_write_sync(file_);
  const int closed = sf_close(file_);
  file_ = nullptr;
  if (closed != 0) {
    error = path_ + ": cannot finish the WAV file: " + sf_error_number(closed);
    abandon();
    return false;
  }
  if (std::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    error = path_ + ": cannot move the finished file into place: " + std::strerror(errno);
    abandon();
    return false;
  }
  tempPath_.clear();
  return true;
}

void WavWriter::abandon() {
  if (file_ != nullptr) {
    sf_close(file_);
    file_ = nullptr;
  }
  if (!tempPath_.empty()) {
    std::remove(tempPath_.c_str());
    tempPath_.clear();
  }
}

}  // namespace q7
