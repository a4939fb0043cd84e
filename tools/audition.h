// `q7 audition`: a short phrase on one patch of a song, with the song's global effects, so a
// sound can be judged alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "player/module_writer.h"
#include "tools/file_watch.h"
#include "tools/midi_file.h"
#include "tools/play_command.h"

namespace q7 {

constexpr const char* kDefaultPhrase = "C3 E3 G3 C4";
constexpr double kDefaultNoteSeconds = 0.5;
constexpr double kMaxNoteSeconds = 60.0;
constexpr int kDefaultAuditionVelocity = 100;
constexpr int kSpeechMidiChannel = 16;

struct Phrase {
  int program = 0;
  int channel = 1;  // MIDI channel, 1 to 16
  std::vector<int> notes;
  bool chord = false;  // all notes at once instead of one after another
  uint32_t noteMs = 500;
  int velocity = kDefaultAuditionVelocity;
};

// Notes written as names (C4, F#3, Bb2) or MIDI numbers, apart by spaces or commas. False
// with the problem when a word is not a note or there is none.
bool parseNotes(std::string_view text, std::vector<int>& notes, std::string& error);

// A channel's controllers 1 to 7 as the song has set them; none where it has not.
using ControllerValues = std::array<std::optional<uint8_t>, kControllerTracks>;

// The controller values of the channel on which the song first plays a note with `program`,
// as they stand at that note. All unset when the song never plays the program.
ControllerValues controllersForProgram(const ModuleSource& song, int program);

// The phrase as a one-track MIDI file at one millisecond a tick (120 quarter notes a minute):
// the controllers and the program change at tick 0, then the notes.
MidiFile phraseMidi(const Phrase& phrase, const ControllerValues& controllers);

// The phrase built as a module from a song file: its patches, global settings and (on
// channel 16) speech texts, and the controllers the program has in the song.
struct Audition {
  std::vector<uint8_t> module;
  std::vector<std::string> sources;   // the song file, then its MIDI file once known
  std::vector<std::string> warnings;  // about the phrase (a silent channel 16, ...)
  std::string name;                   // "program 5 ("singer") of song.toml"
};

// Reads the song file and its MIDI file and builds the phrase, checked at sampleRate.
// Returns 0 built, 1 with the problem ("PATH:LINE: ...") when a file does not build, 2 when
// the song has no patch for the program (the error names the programs it has).
int buildAudition(const std::string& songPath, const Phrase& phrase, int32_t sampleRate,
                  Audition& out, std::string& error);

// Rebuilds the phrase once the song file or its MIDI file has been saved (--watch).
class AuditionWatch {
 public:
  AuditionWatch(std::string song, Phrase phrase, const std::vector<std::string>& sources);
  // Usually nothing; after a save the rebuilt module and a line saying so, or the problem
  // (with its file and line) when the files no longer build.
  PlayUpdate poll();

 private:
  std::string song_;
  Phrase phrase_;
  FileWatch files_;
};

struct AuditionOptions {
  std::string song;
  Phrase phrase;
  std::string output;  // empty: play
  std::string device;
  bool watch = false;
  bool quiet = false;
};

// Renders or plays the phrase; returns the exit code (0 done, 1 failed, 2 usage error).
int runAudition(const AuditionOptions& options, std::ostream& out, std::ostream& err);

}  // namespace q7
