// Builds song module images from event lists, patches, global bytes and speech texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "player/module_format.h"

namespace q7 {

// One global record: a tempo change with its time signature.
struct TempoEvent {
  uint32_t tick = 0;
  uint32_t tempo = 500000;  // microseconds per quarter note
  uint8_t numerator = 4;
  uint8_t denominator = 4;
  uint8_t third = 8;
};

// One channel event: its tick and its data bytes (note and velocity; program; the two
// pitch-bend bytes; a controller value). Tracks with one data byte ignore data[1].
struct TrackEvent {
  uint32_t tick = 0;
  uint8_t data[2] = {};
};

struct ChannelEvents {
  std::vector<TrackEvent> notes;  // velocity 0 releases the note
  std::vector<TrackEvent> programs;
  std::vector<TrackEvent> pitchBends;
  std::vector<TrackEvent> controllers[kControllerTracks];  // controllers 1..7
};

struct ModuleSource {
  uint32_t ticksPerQuarter = 128;
  std::vector<TempoEvent> tempos;
  ChannelEvents channels[16];
  std::vector<uint8_t> globalParams;
  std::vector<std::vector<uint8_t>> patches;  // index = program number
  std::vector<std::string> speechTexts;
};

// Writes the module image. Events of a track keep their order among equal ticks; the song
// length is the tick of the last event. Throws std::invalid_argument naming the problem
// when the source cannot be stored: a delta above 2^24 - 1, a channel with events but no
// notes, a patch whose length is not 90 + 3 R, a text holding a NUL, a block too large.
std::vector<uint8_t> writeModule(const ModuleSource& source);

}  // namespace q7
