// Turns a read MIDI file and song file into the source of a song module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "player/module_writer.h"
#include "tools/midi_file.h"
#include "tools/song_file.h"

namespace q7 {

// Rescales a tick (below 2^32) from one division to another, rounding to nearest with ties
// to even.
uint64_t rescaleTick(uint64_t tick, uint32_t from, uint32_t to);

// Fills out from the MIDI events and the song file. Problems in the MIDI data are reported
// as "MIDI-PATH: track T, tick K: message" (the MIDI file's own ticks, tracks from 1).
// Things dropped on purpose (controllers other than 1..7, key and channel pressure,
// channels without notes) are described in warnings.
bool buildModuleSource(const MidiFile& midi, const SongFile& song, ModuleSource& out,
                       std::vector<std::string>& warnings, std::string& error);

}  // namespace q7
