// A song named on the command line: a song module, or a song file (.toml) that is built in
// memory, so play, render and audition take either.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "player/module_validator.h"

namespace q7 {

struct SongInput {
  std::string path;
  std::vector<uint8_t> bytes;  // the module
  ModuleSummary summary;
  std::vector<std::string> warnings;  // from building a song file
  std::vector<std::string> sources;   // the files it came from: module, or song and MIDI file
};

// A song file is recognised by its extension, .toml in any case.
bool isSongFilePath(const std::string& path);

// Reads a module, or builds a song file, and validates the module at sampleRate. On failure
// returns false with the problem in `error` ("PATH: problem"); `out.sources` names the files
// read so far, so a watcher knows what to wait for.
bool loadSongInput(const std::string& path, int32_t sampleRate, SongInput& out,
                   std::string& error);

}  // namespace q7
