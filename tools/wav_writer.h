// Sound files of offline renders: WAV, FLAC or Ogg Vorbis, a file replaced only when complete,
// or a WAV stream into a device, a FIFO or standard output (see OutputFile).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/pcm16.h"
#include "synth/dsp/types.h"
#include "tools/output_file.h"

typedef struct sf_private_tag SNDFILE;

namespace q7 {

constexpr float kPcm24Scale = 8388608.0f;
// The 16-bit clamp's level, so that both depths clip the same samples.
constexpr int32_t kPcm24Limit = kPcmLimit * 256;

// The sound output's conversion: scale, round to nearest with ties to even, clamp.
int16_t toPcm16(float x);
void convertToPcm16(const StereoSample* in, size_t frames, int16_t* out);
// The same rule at 24 bits.
int32_t toPcm24(float x);

enum class Container { Wav, Flac, Ogg };
enum class SampleType { Pcm16, Pcm24, Float };

struct AudioFormat {
  Container container = Container::Wav;
  SampleType samples = SampleType::Pcm16;  // Ogg Vorbis takes the float samples as they are
};

// "WAV", "FLAC", "Ogg Vorbis".
const char* containerName(Container container);
// The container a file name's extension (any case) stands for: .wav, .flac or .ogg.
std::optional<Container> containerForName(const std::string& path);
// The extension of the file name's last part, with its dot; empty when it has none.
std::string extensionOf(const std::string& path);
// ".wav", ".flac", ".ogg".
const char* extensionFor(Container container);

class AudioWriter {
 public:
  // Frames a file gathers before libsndfile gets them, a run: 64 KB of 16-bit stereo. Longer
  // runs saved no time, and every page of the runs' buffers costs a page fault on first use.
  static constexpr size_t kRunFrames = 16384;

  AudioWriter() = default;
  AudioWriter(const AudioWriter&) = delete;
  AudioWriter& operator=(const AudioWriter&) = delete;
  ~AudioWriter();  // an uncommitted file is removed

  // `command` names the program in the note a signal prints. A stream is always WAV: it
  // cannot seek back to finish its header, so it states `frames` when known and open-ended
  // sizes otherwise. Float samples go only into WAV.
  bool open(const std::string& path, const std::string& command, int32_t sampleRate,
            AudioFormat format, std::optional<uint64_t> frames, std::string& error);
  bool write(const StereoSample* frames, size_t count, std::string& error);
  bool isStandardOutput() const { return file_.isStandardOutput(); }
  // Finishes the sound data and puts the file in place.
  bool commit(std::string& error);
  // Closes and removes the temporary file.
  void abandon();

 private:
  bool writeStream(const StereoSample* frames, size_t count, std::string& error);
  // Converts `count` frames into the sample type's buffer, for libsndfile or the stream.
  void convert(const StereoSample* frames, size_t count);
  // Hands the gathered frames to the writing thread (or writes them here when it could not
  // start), after the run before them is done; false with the first failure met so far.
  bool handOver(std::string& error);
  // Converts a run and hands it to libsndfile; on the writing thread while it runs.
  bool writeRun(const std::vector<StereoSample>& frames, std::string& error);
  // Waits until no run is in flight; false with the failure of one that failed.
  bool settle(std::string& error);
  void startWorker();
  void stopWorker();
  void workerLoop();

  OutputFile file_;
  SNDFILE* sound_ = nullptr;  // a file's writer; a stream is written directly
  AudioFormat format_;
  std::vector<int16_t> pcm16_;
  std::vector<int32_t> pcm24_;  // libsndfile's int samples: the 24 bits at the top
  std::vector<uint8_t> bytes_;  // a 24-bit stream's packed samples
  // A file's frames gather in pending_ and go to libsndfile in large runs: a render's pieces
  // are a few kilobytes each, and each would otherwise be a system call of its own. A full
  // run moves to inFlight_, which a thread of the writer's own converts, encodes and writes
  // while the render goes on.
  std::vector<StereoSample> pending_;
  std::vector<StereoSample> inFlight_;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool busy_ = false;      // inFlight_ holds a run not yet written
  bool stopping_ = false;  // the worker ends once no run is in flight
  std::string failure_;    // the first write that failed, for the caller's next call
};

}  // namespace q7
