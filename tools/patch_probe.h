// Plays each patch of a song file hard and alone, to warn of patches that run away.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/song_file.h"

namespace q7 {

// What a loud probe of one patch found: its channel's output went non-finite (the synth then
// silences the channel until its next note) or peaked far above full scale. None when the
// patch behaved.
std::optional<std::string> probePatch(const SongPatch& patch);

// One warning per patch of the song that runs away.
std::vector<std::string> runawayPatchWarnings(const SongFile& song);

}  // namespace q7
