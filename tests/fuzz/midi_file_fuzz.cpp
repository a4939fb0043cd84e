// Fuzz harness: bytes as a Standard MIDI File through the reader, whose results must keep
// the promises the builder relies on.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/fuzz_check.h"
#include "tools/midi_file.h"

namespace {

// The largest value a 7-bit MIDI data byte can hold.
constexpr uint8_t kDataMax = 0x7F;
constexpr int kChannels = 16;

// The first event may have any tick, since previous starts at 0.
void checkTrack(const q7::MidiTrack& track) {
  uint32_t previous = 0;
  for (const q7::MidiEvent& e : track.events) {
    q7::fuzz::check(e.tick >= previous, "ticks never decrease within a track");
    previous = e.tick;
    switch (e.kind) {
      // Tempo and time-signature events carry no channel, so only other kinds have their channel
      // and data bytes checked.
      case q7::MidiEvent::Kind::Tempo:
        q7::fuzz::check(e.tempo > 0, "a tempo is above 0");
        break;
      case q7::MidiEvent::Kind::TimeSignature:
        break;
      default:
        q7::fuzz::check(e.channel < kChannels, "a channel message has a channel 0..15");
        q7::fuzz::check(e.data[0] <= kDataMax && e.data[1] <= kDataMax,
                        "a channel message has data bytes 0..127");
        break;
    }
  }
}

}  // namespace

// A rejection must leave no partial tracks and must carry a message that describes; an accepted
// file must keep the header and per-track rules checked below.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q7::MidiFile file;
  q7::MidiError error;
  if (!q7::readMidiFile(data, size, file, error)) {
    q7::fuzz::check(!error.message.empty(), "a rejected file has a message");
    q7::fuzz::check(file.tracks.empty(), "a rejected file leaves no tracks");
    q7::fuzz::check(!q7::describeMidiError(error).empty(), "the error can be described");
    return 0;
  }
  q7::fuzz::check(file.format <= 1, "the format is 0 or 1");
  q7::fuzz::check(file.ticksPerQuarter > 0, "the division is above 0");
  q7::fuzz::check(!file.tracks.empty(), "a file has tracks");
  // Format 1 may hold any number of tracks, format 0 exactly one.
  q7::fuzz::check(file.format == 1 || file.tracks.size() == 1, "format 0 has one track");
  for (const q7::MidiTrack& t : file.tracks) checkTrack(t);
  return 0;
}
