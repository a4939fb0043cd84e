// Sound file writer: libsndfile for files, a plain WAV header and samples for streams; the
// sound output's 16-bit conversion and its 24-bit counterpart.
#include "tools/wav_writer.h"

#include <sndfile.h>

#include <bit>
#include <cctype>
#include <system_error>

#include "synth/dsp/math.h"
#include "tools/poll_interval.h"

namespace q7 {

namespace {

// The header's numbers are built byte by byte in little-endian order, but the sample buffers go
// out with their in-memory bytes, which match WAV only on a little-endian machine.
static_assert(std::endian::native == std::endian::little, "WAV samples are written as they lie");

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kChannels = 2;
constexpr uint32_t kFormatChunkBytes = 16;
constexpr uint32_t kRiffBytesBeforeData = 36;  // "WAVE", the format chunk, the data chunk head
// Put in both size fields when the length is unknown or does not fit in 32 bits.
constexpr uint32_t kOpenEndedSize = 0xFFFFFFFFu;

void put(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }
// Each helper appends its value least significant byte first, the order RIFF stores every number
// in.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The canonical 44-byte header; sizes that are unknown or too large for it stay open-ended,
// which readers of a stream take as "until the end".
uint16_t bytesPerSample(SampleType samples) {
  switch (samples) {
    case SampleType::Pcm16: return 2;
    case SampleType::Pcm24: return 3;
    case SampleType::Float: return 4;
  }
  return 2;
}

// Builds the 44-byte header: for 1000 frames of 16-bit stereo, blockAlign is 4, the data chunk
// holds 4000 bytes and the RIFF size is 4036; at 44100 Hz the byte rate is 176400.
std::vector<uint8_t> streamHeader(int32_t sampleRate, SampleType samples,
                                  std::optional<uint64_t> frames) {
  const bool floatSamples = samples == SampleType::Float;
  const uint16_t sampleBytes = bytesPerSample(samples);
  const uint16_t blockAlign = kChannels * sampleBytes;
  uint32_t dataBytes = kOpenEndedSize;
  uint32_t riffBytes = kOpenEndedSize;
  // The limit leaves room for the 36 bytes the RIFF size adds on top of the data, so riffBytes
  // cannot wrap.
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
  put16(h, static_cast<uint16_t>(8 * sampleBytes));
  put(h, "data");
  put32(h, dataBytes);
  return h;
}

// Ogg ignores the sample type, since Vorbis encodes the floats itself.
int libsndfileFormat(AudioFormat format) {
  int subtype = SF_FORMAT_PCM_16;
  if (format.samples == SampleType::Pcm24) subtype = SF_FORMAT_PCM_24;
  if (format.samples == SampleType::Float) subtype = SF_FORMAT_FLOAT;
  switch (format.container) {
    case Container::Wav: return SF_FORMAT_WAV | subtype;
    case Container::Flac: return SF_FORMAT_FLAC | subtype;
    case Container::Ogg: return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
  }
  return 0;
}

}  // namespace

const char* containerName(Container container) {
  switch (container) {
    case Container::Wav: return "WAV";
    case Container::Flac: return "FLAC";
    case Container::Ogg: return "Ogg Vorbis";
  }
  return "";
}

const char* extensionFor(Container container) {
  switch (container) {
    case Container::Wav: return ".wav";
    case Container::Flac: return ".flac";
    case Container::Ogg: return ".ogg";
  }
  return "";
}

std::string extensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // Only a dot after the last slash counts: "a.d/song" and ".hidden" have no extension, while
  // "dir/song.FLAC" gives ".FLAC", which containerForName lowercases to match ".flac".
  const size_t dot = path.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot == std::string::npos || dot <= nameStart) return "";
  return path.substr(dot);
}

std::optional<Container> containerForName(const std::string& path) {
  std::string ext = extensionOf(path);
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (Container c : {Container::Wav, Container::Flac, Container::Ogg}) {
    if (ext == extensionFor(c)) return c;
  }
  return std::nullopt;
}

int16_t toPcm16(float x) {
  int16_t out;
  floatToPcm16(&x, 1, kPcmScale, static_cast<int16_t>(kPcmLimit), &out);
  return out;
}

int32_t toPcm24(float x) {
  // Scales, converts with toInt and clamps to the level the 16-bit path uses, so a sample that
  // clips at one depth clips at the other.
  int32_t v = toInt(x * kPcm24Scale);
  if (v < -kPcm24Limit) v = -kPcm24Limit;
  if (v > kPcm24Limit) v = kPcm24Limit;
  return v;
}

void convertToPcm16(const StereoSample* in, size_t frames, int16_t* out) {
  floatToPcm16(reinterpret_cast<const float*>(in), 2 * frames, kPcmScale,
               static_cast<int16_t>(kPcmLimit), out);
}

AudioWriter::~AudioWriter() { abandon(); }

bool AudioWriter::open(const std::string& path, const std::string& command, int32_t sampleRate,
                       AudioFormat format, std::optional<uint64_t> frames, std::string& error) {
  // Drops any file this writer already held, so the same writer can be opened again for a new
  // path.
  abandon();
  format_ = format;
  // Checked before the file is opened, so nothing is created for this refusal.
  if (format.samples == SampleType::Float && format.container != Container::Wav) {
    error = path + ": float samples go only into WAV";
    return false;
  }
  if (!file_.open(path, command, error)) return false;
  if (file_.streaming()) {
    if (format.container != Container::Wav) {
      error = file_.path() + ": a stream is written as WAV only, not " +
              containerName(format.container);
      abandon();
      return false;
    }
    const std::vector<uint8_t> header = streamHeader(sampleRate, format.samples, frames);
    if (file_.write(header.data(), header.size(), error)) return true;
    abandon();
    return false;
  }
  SF_INFO info{};
  info.samplerate = sampleRate;
  info.channels = 2;
  info.format = libsndfileFormat(format);
  // SF_FALSE leaves the descriptor open when libsndfile closes, so OutputFile still owns it and
  // decides whether the file is kept or removed.
  sound_ = sf_open_fd(file_.descriptor(), SFM_WRITE, &info, SF_FALSE);
  if (sound_ == nullptr) {
    error = path + ": cannot write " + containerName(format.container) + ": " +
            sf_strerror(nullptr);
    abandon();
    return false;
  }
  pending_.reserve(kRunFrames);
  inFlight_.reserve(kRunFrames);
  startWorker();
  return true;
}

bool AudioWriter::writeStream(const StereoSample* frames, size_t count, std::string& error) {
  switch (format_.samples) {
    case SampleType::Pcm16:
      // convert has just filled pcm16_ with two interleaved samples per frame.
      return file_.write(pcm16_.data(), pcm16_.size() * sizeof(int16_t), error);
    case SampleType::Pcm24:
      bytes_.resize(3 * pcm24_.size());
      for (size_t i = 0; i < pcm24_.size(); ++i) {
        const uint32_t v = static_cast<uint32_t>(pcm24_[i]);
        // Each 24-bit sample sits in the top three bytes of its int32, so shifting by 8, 16 and 24
        // yields those three bytes least significant first, the packing a 24-bit WAV stores.
        bytes_[3 * i] = static_cast<uint8_t>(v >> 8);
        bytes_[3 * i + 1] = static_cast<uint8_t>(v >> 16);
        bytes_[3 * i + 2] = static_cast<uint8_t>(v >> 24);
      }
      return file_.write(bytes_.data(), bytes_.size(), error);
    case SampleType::Float:
      break;
  }
  // Float samples are written as the StereoSample bytes themselves.
  return file_.write(frames, count * sizeof(StereoSample), error);
}

void AudioWriter::convert(const StereoSample* frames, size_t count) {
  if (format_.container == Container::Ogg) return;  // Vorbis takes the floats
  if (format_.samples == SampleType::Pcm16) {
    pcm16_.resize(2 * count);
    convertToPcm16(frames, count, pcm16_.data());
  } else if (format_.samples == SampleType::Pcm24) {
    pcm24_.resize(2 * count);
    for (size_t i = 0; i < count; ++i) {
      // The shift goes through uint32_t so negative values shift with defined results: a toPcm24
      // result of -1 becomes 0xFFFFFF00, the 24 bits at the top as libsndfile's int samples
      // expect.
      pcm24_[2 * i] = static_cast<int32_t>(static_cast<uint32_t>(toPcm24(frames[i].left)) << 8);
      pcm24_[2 * i + 1] =
          static_cast<int32_t>(static_cast<uint32_t>(toPcm24(frames[i].right)) << 8);
    }
  }
}

bool AudioWriter::write(const StereoSample* frames, size_t count, std::string& error) {
  // Refuses before touching any buffer when the output file has no descriptor.
  if (file_.descriptor() < 0) {
    error = file_.path() + ": output file is not open";
    return false;
  }
  if (sound_ == nullptr) {
    convert(frames, count);
    return writeStream(frames, count, error);
  }
  // Fills the run up to kRunFrames and hands each full one over: 20000 frames into an empty run
  // hand over 16384 and leave 3616 pending for the next write or commit.
  while (count > 0) {
    const size_t room = kRunFrames - pending_.size();
    const size_t take = count < room ? count : room;
    pending_.insert(pending_.end(), frames, frames + take);
    frames += take;
    count -= take;
    if (pending_.size() == kRunFrames && !handOver(error)) return false;
  }
  return true;
}

bool AudioWriter::writeRun(const std::vector<StereoSample>& run, std::string& error) {
  if (run.empty()) return true;
  const StereoSample* frames = run.data();
  convert(frames, run.size());
  const sf_count_t n = static_cast<sf_count_t>(run.size());
  sf_count_t written = 0;
  if (format_.container == Container::Ogg || format_.samples == SampleType::Float) {
    // Vorbis and float WAV read the frames directly, as interleaved left and right floats starting
    // at the first frame's left.
    written = sf_writef_float(sound_, &frames->left, n);
  } else if (format_.samples == SampleType::Pcm24) {
    written = sf_writef_int(sound_, pcm24_.data(), n);
  } else {
    written = sf_writef_short(sound_, pcm16_.data(), n);
  }
  if (written != n) {
    error = file_.path() + ": write failed: " + sf_strerror(sound_);
    return false;
  }
  file_.startWriteback();
  return true;
}

bool AudioWriter::settle(std::string& error) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (busy_) changed_.notify_all();  // the worker may be between its looks
  changed_.wait(lock, [this] { return !busy_; });
  if (failure_.empty()) return true;
  error = failure_;
  return false;
}

bool AudioWriter::handOver(std::string& error) {
  if (!settle(error)) return false;
  if (pending_.empty()) return true;
  // With no worker thread, the run is written on the caller's thread and a failure is kept in
  // failure_ just as the worker keeps its own.
  if (!worker_.joinable()) {
    const bool ok = writeRun(pending_, error);
    pending_.clear();
    if (!ok) failure_ = error;
    return ok;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap gives the worker the full run and takes back its previous buffer, already written
    // since settle returned, with its capacity kept.
    pending_.swap(inFlight_);
    busy_ = true;
  }
  pending_.clear();  // the run the worker finished before
  return true;
}

void AudioWriter::workerLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Looks for runs rather than being woken for each (see PollInterval); settle wakes it.
  PollInterval poll;
  for (;;) {
    // Wakes when a run arrives, when stopping is asked or when the poll interval runs out;
    // stopping ends the loop only when no run is in flight, so a run handed over is still written.
    changed_.wait_for(lock, poll.current(), [this] { return busy_ || stopping_; });
    if (!busy_) {
      if (stopping_) return;
      poll.foundNothing();
      continue;
    }
    poll.found();
    // The lock is released while writing so the render thread can keep filling pending_ and can
    // call settle, which then waits on busy_.
    lock.unlock();
    std::string error;
    const bool ok = writeRun(inFlight_, error);
    lock.lock();
    if (!ok) failure_ = error;
    busy_ = false;
    changed_.notify_all();
  }
}

void AudioWriter::startWorker() {
  busy_ = false;
  stopping_ = false;
  failure_.clear();
  try {
    worker_ = startShieldedThread([this] { workerLoop(); });
  } catch (const std::system_error&) {
    // Without the thread, the runs are written on the caller's.
  }
}

void AudioWriter::stopWorker() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

bool AudioWriter::commit(std::string& error) {
  if (file_.descriptor() < 0) {
    error = file_.path() + ": output file is not open";
    return false;
  }
  if (sound_ != nullptr) {
    // handOver passes the last partial run and settle waits for it, so every frame has reached
    // libsndfile before the worker stops and the file is closed.
    const bool written = handOver(error) && settle(error);
    stopWorker();
    if (!written) {
      abandon();
      return false;
    }
    // sf_close finishes the container's own data before OutputFile puts the file in place.
    const int closed = sf_close(sound_);
    sound_ = nullptr;
    if (closed != 0) {
      error = file_.path() + ": cannot finish the " + containerName(format_.container) +
              " file: " + sf_error_number(closed);
      abandon();
      return false;
    }
  }
  return file_.commit(error);
}

void AudioWriter::abandon() {
  // The worker stops first so no thread is inside libsndfile when sound_ is closed.
  stopWorker();
  pending_.clear();
  inFlight_.clear();
  if (sound_ != nullptr) {
    sf_close(sound_);
    sound_ = nullptr;
  }
  file_.abandon();
}

}  // namespace q7
