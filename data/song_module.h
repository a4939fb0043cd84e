// The song module image compiled into the programs.
#pragma once

namespace q7 {
extern const unsigned char kSongModule[];
extern const unsigned kSongModuleSize;
// From the song file's [song] title and credits: lines 3 and 4 of the player's banner.
extern const char kSongTitle[];
extern const char kSongCredits[];
}  // namespace q7
