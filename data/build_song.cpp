// Build-time step: turns the song's source (song file and MIDI file) into the module image.
#include <iostream>

#include "tools/build_command.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: q7_build_song SONG.toml OUT.q7m\n";
    return 2;
  }
  return q7::runBuildCommand(argv[1], argv[2], std::cerr);
}
