// Fuzz harness: bytes as song file text through the reader and, when it reads, through the
// builder with a small fixed MIDI file into a module image in memory.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "player/module_validator.h"
#include "player/module_writer.h"
#include "synth/params.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/tools/midi_test_util.h"
#include "tools/midi_file.h"
#include "synth/param_table.h"
#include "tools/song_builder.h"
#include "tools/song_file.h"

namespace {

// The sample rate the validator is asked to accept each built module at.
constexpr int32_t kCheckRate = 44100;
constexpr uint16_t kDivision = 96;
// Bytes per route in a patch, used to check the patch length.
constexpr int kRouteBytes = 3;
constexpr uint8_t kSpeechChannel = 15;

// Channel 1 on program 0, channel 2 on program 5 (the programs of the example song file),
// the speech channel with a text selection, a tempo change, pitch bend, controllers and
// events the builder leaves out with a warning.
q7::MidiFile fixedMidi() {
  using q7::testing::TrackBytes;
  TrackBytes tempo;
  tempo.tempo(0, 500000).at(0, {0xFF, 0x58, 0x04, 3, 2, 24, 8}).tempo(192, 400000).end();
  TrackBytes band;
  band.at(0, {0xB0, 1, 40})
      .at(0, {0x90, 60, 100})
      .at(0, {0xC1, 5})
      .at(0, {0x91, 64, 90})
      .at(48, {0xE0, 0, 80})
      .at(0, {0xB0, 10, 20})
      .at(0, {0xD1, 30})
      .at(48, {0x80, 60, 0})
      .at(0, {0x91, 64, 0})
      .end(96);
  // ORing the channel into the status low nibble: 0x90 | 15 = 0x9F and 0xB0 | 15 = 0xBF.
  const uint8_t speech = 0x90 | kSpeechChannel;
  const uint8_t speechControl = 0xB0 | kSpeechChannel;
  TrackBytes singer;
  // Controller 4 set to 0 before the first note, the text selection the speech channel starts
  // from.
  singer.at(0, {speechControl, 4, 0})
      .at(0, {speech, 60, 100})
      .at(96, {speech, 60, 0})
      .at(0, {speech, 62, 100})
      .at(96, {speech, 62, 0})
      .end();
  const std::vector<uint8_t> bytes = q7::testing::smf(1, kDivision, {tempo, band, singer});
  q7::MidiFile midi;
  q7::MidiError error;
  // A failure here aborts every input, since each run builds against this one file.
  q7::fuzz::check(q7::readMidiFile(bytes.data(), bytes.size(), midi, error),
                  "the fixed MIDI file reads");
  return midi;
}

// The index is checked before the byte is read, so a block that is too short fails the check
// instead of reading past the vector.
void checkBytes(const std::vector<uint8_t>& bytes, const std::vector<q7::ParamInfo>& table) {
  for (const q7::ParamInfo& p : table) {
    q7::fuzz::check(p.index >= 0 && static_cast<size_t>(p.index) < bytes.size(),
                    "every parameter has its byte");
    const uint8_t v = bytes[static_cast<size_t>(p.index)];
    q7::fuzz::check(v >= p.min && v <= p.max, "every parameter byte lies in its range");
  }
}

// What a song file that reads promises the builder.
void checkSong(const q7::SongFile& song) {
  q7::fuzz::check(song.globalParams.size() == q7::kGlobalBlockSize, "the global block is whole");
  checkBytes(song.globalParams, q7::globalParams());
  // Zero-filled, so a second patch for the same program is caught.
  bool programSeen[q7::kPrograms] = {};
  for (const q7::SongPatch& p : song.patches) {
    q7::fuzz::check(p.program >= 0 && p.program < q7::kPrograms, "a program is 0..127");
    q7::fuzz::check(!programSeen[p.program], "a program has one patch");
    programSeen[p.program] = true;
    // The size test comes first, so the route count byte is read only from a patch at least as
    // long as the header; with 2 routes the patch must be the header size + 6 bytes.
    q7::fuzz::check(p.bytes.size() >= q7::kPatchHeaderSize &&
                        p.bytes.size() == q7::kPatchHeaderSize +
                                              size_t(kRouteBytes) * p.bytes[q7::kPatchRouteCount],
                    "a patch is 90 bytes plus 3 per route");
    checkBytes(p.bytes, q7::patchParams());
  }
  q7::fuzz::check(song.speechTexts.size() <= q7::kMaxSongTexts, "at most 63 texts");
  for (const std::string& t : song.speechTexts) {
    q7::fuzz::check(t.find('\0') == std::string::npos, "a text holds no NUL");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once on the first call; every input is built against the same MIDI data.
  static const q7::MidiFile midi = fixedMidi();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  q7::SongFile song;
  std::string error;
  if (!q7::parseSongFile(text, "fuzz.toml", song, error)) {
    q7::fuzz::check(!error.empty(), "a rejected song file has a message");
    return 0;
  }
  checkSong(song);

  q7::ModuleSource source;
  std::vector<std::string> warnings;
  // The builder may refuse a song that reads; that is not a finding.
  if (!q7::buildModuleSource(midi, song, source, warnings, error)) return 0;
  std::vector<uint8_t> module;
  // Only std::invalid_argument is caught and reported; any other exception escapes, which
  // terminates the run and also counts as a crash.
  try {
    module = q7::writeModule(source);
  } catch (const std::invalid_argument& e) {
    q7::fuzz::fail("a song file that builds cannot be stored: %s", e.what());
  }
  // Validates the written bytes at the fixed check rate; any problem aborts with its text.
  if (auto problem = q7::validateModule(module.data(), module.size(), kCheckRate)) {
    q7::fuzz::fail("a song file that builds makes a module that would not play: %s",
                   problem->c_str());
  }
  return 0;
}
