// `q7 build` and `q7 patch-names`: song module builder from a song file and a MIDI file.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "player/module_writer.h"
#include "tools/song_file.h"

namespace q7 {

// The song file shown in the reference, kept here so tests can check that it builds.
extern const char* const kSongFileExample;

// Reads a song file's MIDI file and builds the module's source from it, without storing it.
bool buildSongSource(const SongFile& song, ModuleSource& source,
                     std::vector<std::string>& warnings, std::string& error);

// Builds the module that a read song file describes, from its MIDI file, and checks that it
// plays. Warnings (left-out MIDI data, patches that may run away) are added to `warnings`,
// also when the build fails; the problem goes to `error` ("PATH: ..." where it has a place).
bool buildSongModule(const SongFile& song, std::vector<uint8_t>& module,
                     std::vector<std::string>& warnings, std::string& error);

// Builds the module that `source` (a song file) describes and writes it to `output`.
// Returns 0; 1 with the problem (and its place) on err and no output file written; 2 when
// the output is one of the sources.
// Warnings about left-out MIDI data also go to err.
int runBuildCommand(const std::string& source, const std::string& output, std::ostream& err);

// The song file reference: format, every parameter with range, default and meaning,
// route sources and destinations, speech text notation.
void printPatchNames(std::ostream& out);

}  // namespace q7
