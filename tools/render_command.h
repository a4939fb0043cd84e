// `q7 render`: offline rendering of a song module through the player into a WAV, FLAC or
// Ogg Vorbis file, and optionally one file per channel beside it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "synth/dsp/types.h"
#include "tools/channel_list.h"

namespace q7 {

constexpr int32_t kDefaultSampleRate = 44100;
constexpr const char* kSeedVariable = "Q7_SEED";
constexpr uint32_t kDefaultSeed = 1;

// The automatic length stops here even when the sound never dies away.
constexpr double kMaxAutomaticSeconds = 20 * 60;

struct RenderOptions {
  std::string module;  // empty: the embedded song
  // A module built in memory, played instead of reading `module`, which then only names it;
  // its source files are never written over.
  const std::vector<uint8_t>* moduleBytes = nullptr;
  std::vector<std::string> moduleSources;
  std::string command = "q7 render";  // starts every message
  std::string output;
  int64_t sampleRate = kDefaultSampleRate;
  int64_t startMs = 0;
  std::optional<double> seconds;  // default: until the song and its tails have ended
  double automaticLimitSeconds = kMaxAutomaticSeconds;  // the default length's cap
  bool floatSamples = false;         // WAV only
  std::optional<int64_t> bits;        // PCM depth, 16 or 24 (default 16); not for Ogg Vorbis
  std::string stems;                  // folder for the stems; empty: none
  bool quiet = false;  // no progress bar and no figures; warnings and errors still
  ChannelSet muted{};  // channels whose strips send nothing anywhere
  bool truePeak = false;  // measure the true peak too (oversampled: it costs more than the render)
  std::optional<std::string> seed;  // "random" or a number; falls back to Q7_SEED
  // The master chain on a thread of its own where the render allows (no stems, no rate
  // conversion); the output is the same either way.
  bool masterThread = true;
};

// Checks an output sample rate given on the command line (kMinOutputRate to kMaxOutputRate);
// returns the problem or nothing.
std::optional<std::string> checkSampleRate(int64_t rate);

// Applies --seed or, without it, Q7_SEED; the default is a fixed seed. Returns the problem
// (naming the option or the variable) or nothing.
std::optional<std::string> applySeed(const std::optional<std::string>& option);

// Frames per render call: about 21 ms, a multiple of 8, as the sound thread asks for.
uint32_t renderPieceFrames(int32_t sampleRate);

// The automatic length's test on one rendered piece of `count` frames: quietRun counts the
// quiet frames (below -96 dBFS on both sides) in a row so far, across pieces. Once the song has
// stopped, returns how many of the frames to keep when the run reaches `needed` within them.
std::optional<uint64_t> quietEnd(const StereoSample* frames, uint64_t count, uint64_t needed,
                                 bool songStopped, uint64_t& quietRun);

// Runs the command; returns the exit code (0 done, 1 failed, 2 usage error).
int runRender(const RenderOptions& options, std::ostream& out, std::ostream& err);

}  // namespace q7
