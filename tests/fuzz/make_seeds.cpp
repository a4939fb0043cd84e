// Writes the fuzz harnesses' crafted seed inputs: small modules made with the module writer,
// MIDI streams, speech texts, MIDI files and song files. Usage: make_fuzz_seeds SONGS CORPUS
// (SONGS holds wires.toml and wires.mid; CORPUS gets one folder per harness).
#include <cstdio>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "player/module_writer.h"
#include "synth/params.h"
#include "tests/tools/midi_test_util.h"
#include "tools/build_command.h"
#include "tools/midi_file.h"
#include "tools/module_file.h"
#include "tools/song_builder.h"
#include "tools/song_file.h"

namespace {

namespace fs = std::filesystem;
using namespace q7;

constexpr uint32_t kIntroQuarters = 4;  // the song's first bar
// Size cap handed to readFileBytes for the song's MIDI file: 1 << 20 = 1,048,576 bytes.
constexpr size_t kMaxSourceSize = size_t(1) << 20;
// Zero-based channel index: 15 is the sixteenth channel, the same channel as the low nibble F in
// the stream seed's 0xBF, 0x9F and 0x8F status bytes.
constexpr uint8_t kSpeechChannel = 15;
// The speech_text harness reads byte 0 of each input as the formant controller's value; this and
// the two speeds below fill those first two bytes.
constexpr uint8_t kFormantCentre = 64;
constexpr uint8_t kDefaultSpeed = 67;
constexpr uint8_t kFastSpeed = 63;

// Set from argv[2] in main before any seed function runs; write builds every output path from it.
fs::path corpus;

// Creates CORPUS/harness as needed and truncates any existing file, so a rerun replaces seeds
// rather than appending to them; a failure throws, which main reports with exit code 1.
void write(const std::string& harness, const std::string& name, const std::vector<uint8_t>& b) {
  const fs::path folder = corpus / harness;
  fs::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  // A stream that failed to open makes write do nothing and leaves the failbit set, so this one
  // test covers both opening and writing.
  if (!out) throw std::runtime_error((folder / name).string() + ": write failed");
}

// Copies the characters only, with no terminator; the speech seeds add their NUL separators
// explicitly.
std::vector<uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Channel 1 plays two notes on program 1; every byte lies in its parameter's range.
ModuleSource oneNote() {
  ModuleSource s;
  s.ticksPerQuarter = 96;
  s.tempos = {{0, 500000}};
  // The pairs with velocity 0 end keys 60 and 64, following the MIDI convention for a note-on with
  // velocity 0.
  s.channels[0].notes = {{0, {60, 100}}, {48, {64, 90}}, {96, {60, 0}}, {120, {64, 0}}};
  s.channels[0].programs = {{0, {1}}};
  s.globalParams = defaultGlobalParams();
  s.patches = {defaultPatch(), defaultPatch()};
  return s;
}

// Every voice and channel stage in use at moderate settings, with routes.
std::vector<uint8_t> busyPatch() {
  std::vector<uint8_t> p = defaultPatch();
  p[patch::kOsc2] = 2;  // pulse
  p[patch::kOsc2 + 5] = 60;
  p[patch::kOsc3] = 5;  // fm
  p[patch::kFilter1] = 1;  // low-pass
  p[patch::kFilter1 + 2] = 60;
  p[patch::kFilter2] = 6;  // ladder low-pass
  p[patch::kFilterRouting] = 1;
  p[patch::kDistortion] = 1;
  p[patch::kLfo1 + 3] = 50;
  const int ch = patch::kChannelFirst;
  p[ch + chan::kReverbSend] = 50;
  p[ch + chan::kDelaySend] = 40;
  p[ch + chan::kBassBoost] = 30;
  p[ch + chan::kDistortion] = 2;  // clip
  p[ch + chan::kChorus] = 80;
  p[ch + chan::kCompressor] = 1;  // peak
  // Each route is three bytes (source, amount, destination parameter index), appended after the
  // patch's fixed part.
  const uint8_t routes[][3] = {{source::kLfo1, 90, patch::kFilter1 + 1},
                               {source::kEnv2, 100, patch::kTranspose},
                               {source::kFirstController, 30, uint8_t(ch + chan::kVolume)},
                               {source::kKey, 80, patch::kPan}};
  for (const auto& r : routes) p.insert(p.end(), r, r + 3);
  // The count must match the four appended rows, since a patch's size is its header size plus
  // three bytes per route.
  p[kPatchRouteCount] = 4;
  return p;
}

// Any failure to read or build the song throws, and main then stops before the later seed groups.
void moduleSeeds(const fs::path& songs) {
  // All note counts 0, no tempo records, empty trailing blocks: 88 bytes.
  write("module", "empty.q7m", writeModule(ModuleSource{}));
  write("module", "one_note.q7m", writeModule(oneNote()));

  ModuleSource speech = oneNote();
  ChannelEvents& singer = speech.channels[kSpeechChannel];
  // The first note ends at tick 48, the same tick on which the next one starts.
  singer.notes = {{0, {60, 100}}, {48, {60, 0}}, {48, {62, 90}}, {144, {62, 0}}};
  singer.controllers[3] = {{0, {1}}, {96, {70}}};  // controller 4: text 1, then a speed
  singer.controllers[4] = {{0, {80}}};             // controller 5: formant scale
  speech.speechTexts = {"!hEH_l !lOW_ ", "!br4AH_UHn 3s!IY_ "};
  write("module", "speech.q7m", writeModule(speech));

  ModuleSource busy = oneNote();
  // A second tempo record at tick 48, so a tempo change happens while notes play.
  busy.tempos = {{0, 500000}, {48, 300000, 3, 2, 24}};
  busy.patches = {busyPatch(), busyPatch()};
  ChannelEvents& lead = busy.channels[1];
  lead.notes = {{0, {48, 127}}, {24, {55, 80}}, {72, {48, 0}}, {96, {55, 0}}};
  // Switches back to program 0 at tick 48 while both of the channel's notes are still held.
  lead.programs = {{0, {1}}, {48, {0}}};
  lead.pitchBends = {{12, {0, 96}}, {60, {0, 64}}};
  lead.controllers[0] = {{0, {100}}, {30, {10}}};
  write("module", "busy.q7m", writeModule(busy));

  // The song's patches, globals and texts with only its first bar of events.
  SongFile song;
  std::string error;
  if (!readSongFile((songs / "wires.toml").string(), song, error)) throw std::runtime_error(error);
  std::vector<uint8_t> midiBytes;
  if (!readFileBytes(song.midiPath, kMaxSourceSize, midiBytes, error)) {
    throw std::runtime_error(error);
  }
  MidiFile midi;
  MidiError midiError;
  if (!readMidiFile(midiBytes.data(), midiBytes.size(), midi, midiError)) {
    throw std::runtime_error(describeMidiError(midiError));
  }
  // Example: with 96 ticks per quarter the limit is 384; an event at tick 383 stays and one at 384
  // goes.
  const uint32_t limit = kIntroQuarters * midi.ticksPerQuarter;
  for (MidiTrack& t : midi.tracks) {
    std::erase_if(t.events, [&](const MidiEvent& e) { return e.tick >= limit; });
  }
  ModuleSource intro;
  std::vector<std::string> warnings;
  // Warnings are ignored here; only a refusal to build throws.
  if (!buildModuleSource(midi, song, intro, warnings, error)) throw std::runtime_error(error);
  write("module", "wires_intro.q7m", writeModule(intro));
}

void midiStreamSeeds() {
  // Note on and off with running status, a program change, controllers and the end marker.
  write("midi_stream", "notes", {0x90, 60, 100, 64, 90, 0xB0, 1, 80, 7, 100, 0xFD,
                                 0x80, 60, 0, 0x90, 64, 0, 0xFD});
  // Program changes on channels 1 and 2 (0xC0, 0xC1), with notes and a pitch bend on channel 2.
  write("midi_stream", "programs",
        {0xC0, 1, 0x91, 48, 127, 0xC1, 2, 0x91, 50, 60, 0xE1, 0, 96, 0xFD, 0xC0, 0, 0xFD});
  // Every status byte has low nibble F, the speech channel: controllers 4 and 5, then notes.
  write("midi_stream", "speech", {0xBF, 4, 1, 0xBF, 5, 80, 0x9F, 60, 100, 0xFD, 0x8F, 60, 0,
                                  0xBF, 4, 70, 0x9F, 62, 100, 0xFD});
  // Pressure, system bytes with stray data, all-notes-off, a reset, a cut-off message.
  write("midi_stream", "odd",
        {0x90, 60, 100, 0xA0, 60, 10, 0xD0, 5, 0xF8, 1, 2, 0xB0, 123, 0, 0xFD, 0x90, 62, 100,
         0xFF, 3, 0x90, 64});
}

// Reads the song file again on its own, so this seed group does not depend on moduleSeeds.
void speechTextSeeds(const fs::path& songs) {
  SongFile song;
  std::string error;
  if (!readSongFile((songs / "wires.toml").string(), song, error)) throw std::runtime_error(error);
  std::string texts;
  // A NUL follows each text, the last one included, which is how the harness splits its input into
  // texts.
  for (const std::string& t : song.speechTexts) texts += t + '\0';
  const std::string prefix{char(kFormantCentre), char(kDefaultSpeed)};
  write("speech_text", "wires", bytesOf(prefix + texts));
  write("speech_text", "example",
        bytesOf(std::string{char(kFormantCentre), char(kFastSpeed)} + "!hEH_l !lOW_ "));
  write("speech_text", "marks_and_digits",
        bytesOf(std::string{char(0), char(127)} + "12!_ 0AH99999999EH 3" + '\0' + "_!zh9"));
}

void midiFileSeeds() {
  using testing::TrackBytes;
  TrackBytes one;
  one.tempo(0, 600000)
      .at(0, {0xC0, 3})
      .at(0, {0x90, 60, 100})
      .at(10, {62, 90})  // running status
      .at(0, {0xF0, 2, 0x43, 0xF7})
      .at(20, {0xFF, 0x01, 2, 'h', 'i'})
      .at(30, {0x80, 60, 64})
      .at(0, {0x90, 62, 0})
      .end();
  write("midi_file", "format0.mid", testing::smf(0, 96, {one}));

  TrackBytes conductor;
  // Meta event FF 58 with 4 data bytes is the Standard MIDI File time signature.
  conductor.tempo(0, 500000).at(0, {0xFF, 0x58, 4, 6, 3, 24, 8}).end();
  TrackBytes band;
  // All statuses have low nibble 1: controller, note on, pitch bend, key pressure, channel
  // pressure and note off, all on channel 2.
  band.at(0, {0xB1, 7, 100})
      .at(0, {0x91, 40, 80})
      .at(0, {0xE1, 0, 70})
      .at(5, {0xA1, 40, 20})
      .at(5, {0xD1, 30})
      .at(100, {0x81, 40, 0})
      .end();
  std::vector<uint8_t> file = testing::smf(1, 480, {conductor, band});
  // An unknown chunk between the tracks is skipped.
  const std::vector<uint8_t> extra = testing::chunk("XTRA", {1, 2, 3});
  // Offset 14 is the end of the header chunk (4-byte id + 4-byte length + 6 data bytes), so the
  // extra chunk sits before the first track.
  file.insert(file.begin() + 14, extra.begin(), extra.end());
  write("midi_file", "format1.mid", file);
}

void songFileSeeds() {
  write("song_file", "example.toml", bytesOf(kSongFileExample));
  write("song_file", "minimal.toml",
        bytesOf("[song]\nmidi = \"x.mid\"\nticks_per_quarter = 48\n[[patch]]\nprogram = 0\n"
                "[[patch]]\nprogram = 5\npolyphony = 1\n"
                "[patch.osc1]\nmode = \"pulse\"\ncolour = 30\n"
                "[speech]\ntexts = [\"!a_\", \"\"]\n"));
}

}  // namespace

// Returns 2 on wrong usage, 1 on any std::exception, and 0 once all five groups are written.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_fuzz_seeds SONGS_FOLDER CORPUS_FOLDER\n");
    return 2;
  }
  corpus = argv[2];
  try {
    moduleSeeds(argv[1]);
    midiStreamSeeds();
    speechTextSeeds(argv[1]);
    midiFileSeeds();
    songFileSeeds();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_fuzz_seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
