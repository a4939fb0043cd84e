// WAV writer: libsndfile for files, a plain header and samples for streams; the sound
// output's 16-bit conversion.
#include "tools/wav_writer.h"

#include <sndfile.h>

#include <bit>

#include "synth/dsp/math.h"

namespace q7 {

namespace {

static_assert(std::endian::native == std::endian::little, "WAV samples are written as they lie");

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kChannels = 2;
constexpr uint32_t kFormatChunkBytes = 16;
constexpr uint32_t kRiffBytesBeforeData = 36;  // "WAVE", the format chunk, the data chunk head
constexpr uint32_t kOpenEndedSize = 0xFFFFFFFFu;

void put(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }
void put16(std::vector<uint8_t>& out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The canonical 44-byte header; sizes that are unknown or too large for it stay open-ended,
// which readers of a stream take as "until the end".
std::vector<uint8_t> streamHeader(int32_t sampleRate, bool floatSamples,
                                  std::optional<uint64_t> frames) {
  const uint16_t bytesPerSample = floatSamples ? sizeof(float) : sizeof(int16_t);
  const uint16_t blockAlign = kChannels * bytesPerSample;
  uint32_t dataBytes = kOpenEndedSize;
  uint32_t riffBytes = kOpenEndedSize;
  if (frames && *frames * blockAlign <= kOpenEndedSize - kRiffBytesBeforeData) {
    dataBytes = static_cast<uint32_t>(*frames * blockAlign);
    riffBytes = dataBytes + kRiffBytesBeforeData;
  }
  std::vector<uint8_t> h;
  put(h, "RIFF");
  put32(h, riffBytes);
  put(h, "WAVE");
  put(h, "fmt ");
  put32(h, kFormatChunkBytes);
  put16(h, floatSamples ? kFormatFloat : kFormatPcm);
  put16(h, kChannels);
  put32(h, static_cast<uint32_t>(sampleRate));
  put32(h, static_cast<uint32_t>(sampleRate) * blockAlign);
  put16(h, blockAlign);
  put16(h, static_cast<uint16_t>(8 * bytesPerSample));
  put(h, "data");
  put32(h, dataBytes);
  return h;
}

}  // namespace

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

bool WavWriter::open(const std::string& path, const std::string& command, int32_t sampleRate,
                     bool floatSamples, std::optional<uint64_t> frames, std::string& error) {
  abandon();
  float_ = floatSamples;
  if (!file_.open(path, command, error)) return false;
  if (file_.streaming()) {
    const std::vector<uint8_t> header = streamHeader(sampleRate, floatSamples, frames);
    if (file_.write(header.data(), header.size(), error)) return true;
    abandon();
    return false;
  }
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | (floatSamples ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
  sound_ = sf_open_fd(file_.descriptor(), SFM_WRITE, &info, SF_FALSE);
  if (sound_ == nullptr) {
    error = path + ": cannot write WAV: " + sf_strerror(nullptr);
    abandon();
    return false;
  }
  return true;
}

bool WavWriter::write(const StereoSample* frames, size_t count, std::string& error) {
  if (file_.descriptor() < 0) {
    error = file_.path() + ": output file is not open";
    return false;
  }
  const void* bytes = frames;
  size_t size = count * sizeof(StereoSample);
  if (!float_) {
    pcm_.resize(2 * count);
    convertToPcm16(frames, count, pcm_.data());
    bytes = pcm_.data();
    size = pcm_.size() * sizeof(int16_t);
  }
  if (sound_ == nullptr) return file_.write(bytes, size, error);
  const sf_count_t written =
      float_ ? sf_writef_float(sound_, &frames->left, static_cast<sf_count_t>(count))
             : sf_writef_short(sound_, pcm_.data(), static_cast<sf_count_t>(count));
  if (written != static_cast<sf_count_t>(count)) {
    error = file_.path() + ": write failed: " + sf_strerror(sound_);
    return false;
  }
  return true;
}

bool WavWriter::commit(std::string& error) {
  if (file_.descriptor() < 0) {
    error = file_.path() + ": output file is not open";
    return false;
  }
  if (sound_ != nullptr) {
    const int closed = sf_close(sound_);
    sound_ = nullptr;
    if (closed != 0) {
      error = file_.path() + ": cannot finish the WAV file: " + sf_error_number(closed);
      abandon();
      return false;
    }
  }
  return file_.commit(error);
}

void WavWriter::abandon() {
  if (sound_ != nullptr) {
    sf_close(sound_);
    sound_ = nullptr;
  }
  file_.abandon();
}

}  // namespace q7
