// Standard MIDI File reader (formats 0 and 1): channel messages, tempo and time signature.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace q7 {

struct MidiEvent {
  enum class Kind : uint8_t {
    NoteOff,          // 0x8n, or 0x9n with velocity 0; data: note, release velocity
    NoteOn,           // 0x9n with velocity above 0; data: note, velocity
    PolyPressure,     // 0xAn; data: note, pressure
    Controller,       // 0xBn; data: controller, value
    Program,          // 0xCn; data: program
    ChannelPressure,  // 0xDn; data: pressure
    PitchBend,        // 0xEn; data: LSB, MSB
    Tempo,            // meta 0x51; tempo
    TimeSignature,    // meta 0x58; data: numerator, denominator power of two, clocks, 32nds
  };
  uint32_t tick = 0;  // absolute, in the file's ticks per quarter note
  Kind kind = Kind::NoteOff;
  uint8_t channel = 0;  // 0..15 for channel messages
  uint8_t data[4] = {};
  uint32_t tempo = 0;  // microseconds per quarter note
};

struct MidiTrack {
  std::vector<MidiEvent> events;  // in file order, so ticks never decrease
};

struct MidiFile {
  uint16_t format = 0;
  uint16_t ticksPerQuarter = 0;
  std::vector<MidiTrack> tracks;
};

// Where reading stopped. track is counted from 0; -1 for the file header.
struct MidiError {
  std::string message;
  int track = -1;
  uint32_t tick = 0;
};

// "track 2, tick 480: message" (tracks counted from 1) or "header: message".
std::string describeMidiError(const MidiError& error);

// Reads the whole file image. Every read is bounds-checked; on a malformed file returns
// false with the track and tick where the problem lies. Sysex events and meta events other
// than tempo, time signature and end of track are skipped; unknown chunks are skipped.
bool readMidiFile(const uint8_t* data, size_t size, MidiFile& out, MidiError& error);

}  // namespace q7
