// `q7 play`: real-time playback of a song module through the sound output, with a status line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/channel_list.h"
#include "tools/file_watch.h"

namespace q7 {

constexpr float kMaxPlayVolume = 4.0f;

struct PlayUpdate {
  std::shared_ptr<const std::vector<uint8_t>> module;  // validated at the device's rate
  std::vector<std::string> lines;
  // Set when the files no longer build: shown in the status line until a module comes.
  std::optional<std::string> problem;
};

struct PlayOptions {
  int64_t startMs = 0;
  std::string device;               // ALSA device; empty: AUDIODEV, else "default"
  float volume = 1.0f;              // linear gain, 0 to kMaxPlayVolume
  bool loop = false;                // start again at the song's length (its header field)
  ChannelSet muted{};               // channels whose strips send nothing anywhere
  bool quiet = false;               // no status line or summary; messages and errors still
  std::optional<std::string> seed;  // "random" or a number; falls back to Q7_SEED
  std::string command = "q7 play";  // starts every message
  // Asked a few times a second while playing (--watch): a module it returns replaces the
  // one playing, kept alive for as long as it plays; its lines are printed.
  std::function<PlayUpdate()> update;
};

// q7 play --watch: rebuilds a song file (or reloads a module) once one of its files was saved.
class SongWatch {
 public:
  SongWatch(std::string path, const std::vector<std::string>& sources);
  // Usually nothing; after a save the rebuilt module and a line saying so, or the problem.
  PlayUpdate poll();

 private:
  std::string path_;
  FileWatch files_;
};

// The keys while playing, for help texts.
extern const char* const kPlayKeys;

// Plays an already validated module image until Escape or q, a quit signal, or the end of
// the song and its tails; a device that goes away meanwhile pauses it until it is back.
// `name` labels the song in messages. Returns the exit code: 0 played, 1 no sound device at
// the start or the player refused the module, 2 bad option.
int runPlayCommand(const uint8_t* module, size_t size, const std::string& name,
                   const PlayOptions& options);

}  // namespace q7
