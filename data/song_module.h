// The song module image compiled into the programs.
#pragma once

namespace q7 {
extern const unsigned char kSongModule[];
extern const unsigned kSongModuleSize;
}  // namespace q7
