// Build-time step: turns the song's source (song file and MIDI file) into the module image,
// and writes the song's title and credits (a line each) for the player's banner.
#include <fstream>
#include <iostream>
#include <string>

#include "tools/build_command.h"
#include "tools/song_file.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: q7_build_song SONG.toml OUT.q7m OUT_INFO.txt\n";
    return 2;
  }
  const int result = q7::runBuildCommand(argv[1], argv[2], std::cerr);
  if (result != 0) return result;
  q7::SongFile song;
  std::string error;
  if (!q7::readSongFile(argv[1], song, error)) {
    std::cerr << error << "\n";
    return 1;
  }
  std::ofstream info(argv[3], std::ios::binary);
  info << song.title << "\n" << song.credits << "\n";
  info.close();
  if (!info) {
    std::cerr << "q7_build_song: cannot write " << argv[3] << "\n";
    return 1;
  }
  return 0;
}
