// q7 render --stems: one file per channel that plays notes, with what its strip adds to the
// main mix before the master chain, and master.EXT with the main output itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "synth/synth.h"
#include "tools/rate_converter.h"
#include "tools/wav_writer.h"

namespace q7 {

// "DIR/ch01.flac" for channel index 0.
std::string stemPath(const std::string& dir, int channel, Container container);
// "DIR/master.flac".
std::string masterStemPath(const std::string& dir, Container container);

class Stems {
 public:
  // Points the synth's tap here; call before the synth's init (it keeps the tap).
  // `channels`: those that get a file. `maxFrames`: the most frames one collect takes.
  Stems(const bool channels[kChannels], uint32_t maxFrames);
  Stems(const Stems&) = delete;
  Stems& operator=(const Stems&) = delete;
  ~Stems();  // abandons what was not committed; removes the folders it made, when left empty

  ChannelTap* tap() { return tap_.get(); }
  uint32_t maxFrames() const { return tap_->capacity; }

  // Makes the folder (and its missing parents) and opens every stem's temporary file.
  bool open(const std::string& dir, const std::string& command, int32_t rate, AudioFormat format,
            std::optional<uint64_t> frames, std::string& error);
  // At a rate the synth does not run at, each channel gets a converter like the main output's,
  // pulling the same frames the same way: build them right after the main one.
  bool convert(int32_t synthRate, int32_t outputRate, std::string& error);
  // Takes what the tap received while the synth rendered `frames` frames.
  void collect(uint32_t frames);
  // Writes the next `count` frames of every channel and `master` into the master stem.
  bool write(const StereoSample* master, uint32_t count, std::string& error);
  bool commit(std::string& error);
  void abandon();
  // The files' names in the folder: the channels in order, then the master.
  std::vector<std::string> names() const;

 private:
  struct Channel {
    int index = 0;
    std::vector<StereoSample> pending;  // at the synth's rate, collected and not yet taken
    size_t taken = 0;
    std::vector<StereoSample> staging;  // the tap's output
    std::vector<StereoSample> piece;
    std::unique_ptr<RateConverter> converter;
    AudioWriter writer;
  };
  static void supply(void* context, StereoSample* buffer, uint32_t frames);
  static void take(Channel& channel, StereoSample* buffer, uint32_t frames);

  std::unique_ptr<ChannelTap> tap_;
  std::vector<std::unique_ptr<Channel>> channels_;
  AudioWriter master_;
  std::vector<std::string> madeDirs_;
  std::string dir_;
  Container container_ = Container::Wav;  // the folders open made, deepest last
};

}  // namespace q7
