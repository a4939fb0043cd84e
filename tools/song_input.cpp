// Song input: a module file as it is, or a song file built in memory.
#include "tools/song_input.h"

#include <algorithm>
#include <cctype>

#include "tools/build_command.h"
#include "tools/module_file.h"
#include "tools/song_file.h"

namespace q7 {

// Only the characters of `path` are lowered, so kExtension must stay lowercase; a path of just
// ".toml" is too short to count as a song file.
bool isSongFilePath(const std::string& path) {
  constexpr const char kExtension[] = ".toml";
  constexpr size_t kLength = sizeof kExtension - 1;
  if (path.size() <= kLength) return false;
  return std::equal(path.end() - kLength, path.end(), kExtension, [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == b;
  });
}

bool loadSongInput(const std::string& path, int32_t sampleRate, SongInput& out,
                   std::string& error) {
  // Resetting `out` first means nothing from an earlier load survives, and `sources` names the
  // path even when reading fails at once.
  out = SongInput{};
  out.path = path;
  out.sources = {path};
  if (!isSongFilePath(path)) {
    ModuleFile file;
    if (!loadModuleFile(path, sampleRate, file, error)) return false;
    out.bytes = std::move(file.bytes);
    out.summary = std::move(file.summary);
    return true;
  }
  SongFile song;
  if (!readSongFile(path, song, error)) return false;
  // The MIDI file is listed before the build, so a watcher still knows to wait on it when building
  // fails.
  out.sources.push_back(song.midiPath);
  if (!buildSongModule(song, out.bytes, out.warnings, error)) return false;
  // The module built from a song file is checked at the requested rate before it is handed back.
  ModuleCheck check = checkModule(out.bytes.data(), out.bytes.size(), sampleRate);
  out.summary = std::move(check.summary);
  if (check.problem) {
    error = path + ": the built module would not play at " + std::to_string(sampleRate) +
            " Hz: " + *check.problem;
    return false;
  }
  return true;
}

}  // namespace q7
