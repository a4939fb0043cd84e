// Song files: the TOML text naming a MIDI file, its patches, global parameters and texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

constexpr uint32_t kMaxSongTexts = 63;  // controller 4 selects texts 0..62
constexpr int kMaxPatchRoutes = 255;    // the route count is one byte
constexpr int kMaxProgram = 127;

struct SongPatch {
  int program = 0;
  std::string name;            // optional label, used in messages
  std::vector<uint8_t> bytes;  // the whole patch: 90 bytes, then 3 per route
};

constexpr size_t kMaxBannerText = 60;  // a title or credits line of the player's banner

struct SongFile {
  std::string path;      // as given
  std::string midiPath;  // resolved against the song file's folder
  std::optional<uint32_t> ticksPerQuarter;
  std::string title;    // for the player's banner; printable ASCII, at most kMaxBannerText
  std::string credits;
  std::vector<uint8_t> globalParams;  // kGlobalBlockSize bytes
  std::vector<SongPatch> patches;     // in file order
  std::vector<std::string> speechTexts;

  const SongPatch* patchFor(int program) const;
};

// Parses song file text; `path` names the file in messages and anchors the MIDI path.
// On a problem returns false with "PATH:LINE: message" in error.
bool parseSongFile(std::string_view text, const std::string& path, SongFile& out,
                   std::string& error);

// Reads and parses the file at path.
bool readSongFile(const std::string& path, SongFile& out, std::string& error);

// The patch every left-out byte comes from: the song file's defaults, no routes.
std::vector<uint8_t> defaultPatch();
std::vector<uint8_t> defaultGlobalParams();

}  // namespace q7
