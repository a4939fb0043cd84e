// q7 audition: note names, the phrase as MIDI events, the controllers a program brings from
// its song, and the command as a user runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "player/module_validator.h"
#include "tests/tools/midi_test_util.h"
#include "tests/tools/tool_test_util.h"
#include "tools/audition.h"
#include "tools/note_name.h"

namespace q7 {
namespace {

using testing::runQ7;
using testing::ScratchDir;
using testing::smf;
using testing::TrackBytes;
using testing::writeBytes;

// True when part occurs anywhere in text; an empty part always counts as found, since find returns
// 0 for it.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(AuditionNotes, NamesAndNumbersReadAsMidiNotes) {
  // Each row pairs a text with the note it must read as, or an empty optional where parsing must
  // fail. The rows follow C4 = 60, so a note is 12 × (octave + 1) plus the letter's semitone,
  // shifted by a sharp or flat: B#3 is 12 × 4 + 11 + 1 = 60. G#9 would be 128 and Cb-1 would be
  // −1, so both fall outside 0 to 127 and are refused. Numbers reject signs, fractions and leading
  // zeros.
  const struct {
    const char* text;
    std::optional<int> note;
  } cases[] = {
      {"C4", 60},   {"c4", 60},  {"F#3", 54},  {"Bb2", 46},     {"B#3", 60},    {"Cb4", 59},
      {"C-1", 0},   {"G9", 127}, {"A4", 69},   {"0", 0},        {"127", 127},   {"60", 60},
      {"H3", {}},   {"G#9", {}}, {"Cb-1", {}}, {"128", {}},     {"C", {}},      {"", {}},
      {"C4x", {}},  {"C#b4", {}}, {"1.5", {}}, {"-1", {}},      {"C10", {}},    {"0060", {}},
  };
  // Streaming the text names the failing row, because the loop gives no other label.
  for (const auto& c : cases) EXPECT_EQ(parseNote(c.text), c.note) << c.text;
  // Every note's own name reads back as that note.
  for (int note = 0; note <= 127; ++note) EXPECT_EQ(parseNote(noteName(note)), note);
}

TEST(AuditionNotes, AListTakesSpacesAndCommasAndNamesAWrongWord) {
  std::vector<int> notes;
  std::string error;
  // A leading, trailing or doubled separator, including the empty field between the two commas,
  // yields no note, so only the four real words remain.
  ASSERT_TRUE(parseNotes(" C3 E3,G3 ,, 60 ", notes, error)) << error;
  EXPECT_EQ(notes, (std::vector<int>{48, 52, 55, 60}));
  // The same vector and string are reused across calls. After a failure only the return value and
  // the message are checked, not what notes holds.
  EXPECT_FALSE(parseNotes("C3 E3 X9", notes, error));
  EXPECT_TRUE(contains(error, "\"X9\" is not a note")) << error;
  // A list of nothing but separators fails with its own message rather than returning an empty
  // list.
  EXPECT_FALSE(parseNotes(" , ", notes, error));
  EXPECT_TRUE(contains(error, "no notes")) << error;
}

// (tick, kind, channel, data0, data1) of every event, for comparing whole lists.
using EventRow = std::vector<int>;
// Events are appended track by track in stored order, so comparing whole lists also fixes the
// order of events inside the file. The tick and kind are cast to int so each row is a plain
// vector<int>.
std::vector<EventRow> rows(const MidiFile& midi) {
  std::vector<EventRow> out;
  for (const MidiTrack& t : midi.tracks) {
    for (const MidiEvent& e : t.events) {
      out.push_back({static_cast<int>(e.tick), static_cast<int>(e.kind), e.channel, e.data[0],
                     e.data[1]});
    }
  }
  return out;
}

TEST(AuditionPhrase, NotesFollowEachOtherOrSoundTogether) {
  // Kinds are compared as ints because the rows built by rows() hold plain ints.
  constexpr int on = static_cast<int>(MidiEvent::Kind::NoteOn);
  constexpr int off = static_cast<int>(MidiEvent::Kind::NoteOff);
  constexpr int program = static_cast<int>(MidiEvent::Kind::Program);
  constexpr int controller = static_cast<int>(MidiEvent::Kind::Controller);
  Phrase phrase;
  phrase.program = 5;
  // The phrase's channel counts from 1, while the events carry it from 0, so channel 3 shows up as
  // 2 in every row below.
  phrase.channel = 3;
  phrase.notes = {48, 52, 48};
  phrase.noteMs = 250;
  phrase.velocity = 90;
  // Slot k holds controller k + 1, and only slots that hold a value produce an event.
  ControllerValues controllers;
  controllers[6] = 100;  // controller 7
  // Controllers are passed separately from the phrase, so the same phrase can be built with or
  // without a song's settings.
  const MidiFile sequence = phraseMidi(phrase, controllers);
  EXPECT_EQ(sequence.ticksPerQuarter, 500);  // a millisecond a tick at 120 bpm
  // At tick 0 the controllers come first, then the program change, then the first note. With 250
  // ms notes and one tick per millisecond, the notes end at 250, 500 and 750. Each note-off shares
  // its tick with the next note-on and is listed before it, and note-offs carry velocity 0.
  EXPECT_EQ(rows(sequence), (std::vector<EventRow>{{0, controller, 2, 7, 100},
                                                   {0, program, 2, 5, 0},
                                                   {0, on, 2, 48, 90},
                                                   {250, off, 2, 48, 0},
                                                   {250, on, 2, 52, 90},
                                                   {500, off, 2, 52, 0},
                                                   {500, on, 2, 48, 90},
                                                   {750, off, 2, 48, 0}}));
  // In a chord every note starts at tick 0, and all of them stop together after one note length,
  // 250 ticks. With empty controllers, only the program change comes before the notes.
  phrase.chord = true;
  phrase.notes = {48, 55};
  EXPECT_EQ(rows(phraseMidi(phrase, ControllerValues{})),
            (std::vector<EventRow>{{0, program, 2, 5, 0},
                                   {0, on, 2, 48, 90},
                                   {0, on, 2, 55, 90},
                                   {250, off, 2, 48, 0},
                                   {250, off, 2, 55, 0}}));
}

TEST(AuditionPhrase, ControllersComeFromWhereTheSongFirstPlaysTheProgram) {
  // Each entry below is {tick, {value, second byte}}. A note entry with velocity 0 ends the note.
  ModuleSource song;
  // Channel 1 plays program 0 only. Channel 4 plays program 0, then 2 from tick 100.
  song.channels[0].notes = {{50, {60, 100}}, {60, {60, 0}}};
  // Channel 1 sets controller 7 to 11, but program 0 must not take it, because channel 4 plays
  // program 0 earlier, at tick 0.
  song.channels[0].controllers[6] = {{0, {11, 0}}};
  song.channels[3].programs = {{100, {2, 0}}};
  song.channels[3].notes = {{0, {60, 100}}, {10, {60, 0}}, {100, {62, 100}}, {150, {62, 0}}};
  // Around tick 100, where channel 4 first plays program 2, the value set on that very tick (7)
  // must win. The 6 set at tick 90 is superseded and the 8 at tick 120 comes too late.
  song.channels[3].controllers[0] = {{0, {5, 0}}, {90, {6, 0}}, {100, {7, 0}}, {120, {8, 0}}};
  song.channels[3].controllers[6] = {{20, {40, 0}}};

  // The values are read on the channel and at the tick of the first note sounded with program 2:
  // channel 4, tick 100.
  const ControllerValues two = controllersForProgram(song, 2);
  EXPECT_EQ(two[0], 7);   // set on the note's own tick
  EXPECT_EQ(two[6], 40);  // controller 7
  // Controllers 2 to 6 are never set on channel 4, so they stay empty instead of taking a default.
  for (int k : {1, 2, 3, 4, 5}) EXPECT_FALSE(two[static_cast<size_t>(k)]) << k;
  // Program 0 plays first on channel 4 (tick 0), before channel 1's note.
  const ControllerValues zero = controllersForProgram(song, 0);
  // Controller 1 on channel 4 is 5 at tick 0, the tick of program 0's first note.
  EXPECT_EQ(zero[0], 5);
  // Controller 7 on channel 4 is only set at tick 20, after that note, and channel 1's 11 is not
  // consulted.
  EXPECT_FALSE(zero[6]);
  // Program 9 never plays, so no slot holds a value.
  for (const auto& value : controllersForProgram(song, 9)) EXPECT_FALSE(value);
}

// A song file with two patches far apart (a bright saw and a muffled low square) and a MIDI
// file that plays both, the second after setting controller 7.
class AuditionCommand : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so dir must come before the paths built from it.
  ScratchDir dir;
  std::string song = dir.file("song.toml");
  std::string midi = dir.file("tune.mid");
  std::string wav = dir.file("out.wav");

  // The default song is written first, followed by a format-0 MIDI file at 96 ticks per quarter.
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    // Tests that need different song text call writeSong again; this call gives them a valid
    // default.
    writeSong("");
    TrackBytes track;
    // Deltas accumulate within one TrackBytes. Channel 1's C4 runs from tick 0 to 96, and the next
    // line's channel 2 events start at tick 96: controller 7 = 33, program 1, then E4 until tick
    // 192.
    track.at(0, {0x90, 60, 100}).at(96, {0x80, 60, 0});
    track.at(0, {0xB1, 7, 33}).at(0, {0xC1, 1}).at(0, {0x91, 64, 100}).at(96, {0x81, 64, 0});
    writeBytes(midi, smf(0, 96, {track.end()}));
  }
  void writeSong(const std::string& extra) {
    writeBytes(song, bytesOf("[song]\nmidi = \"tune.mid\"\n"
                             "[[patch]]\nprogram = 0\nname = \"bright\"\nosc1.mode = \"saw\"\n"
                             "[[patch]]\nprogram = 1\nname = \"dark\"\nosc1.mode = \"pulse\"\n"
                             "osc1.transpose = 40\nfilter1.mode = \"lowpass\"\n"
                             "filter1.cutoff = 15\n" +
                             extra));
  }
  // Copies the characters of text byte for byte.
  static std::vector<uint8_t> bytesOf(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
  }
  // Prepends the subcommand name, so tests pass only audition's own arguments.
  testing::RunResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "audition");
    return runQ7(args, dir.path());
  }
  // Renders the song to out.wav with the given extra options, expects exit code 0, and returns the
  // file as read back.
  testing::WavData render(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {song, "-o", wav};
    args.insert(args.end(), extra.begin(), extra.end());
    const testing::RunResult r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return testing::readWav(wav);
  }
};

// Widening to int before abs lets −32768 yield 32768 without overflowing a short.
int peak(const std::vector<short>& pcm) {
  int top = 0;
  for (short s : pcm) top = std::max(top, std::abs(static_cast<int>(s)));
  return top;
}

TEST_F(AuditionCommand, ThePhraseCarriesThePatchItsControllersAndNoSpeechOffChannel16) {
  writeSong("[speech]\ntexts = [\"!ah_ \"]\n");
  Phrase phrase;
  phrase.program = 1;
  phrase.notes = {48, 52};
  Audition audition;
  std::string error;
  ASSERT_EQ(buildAudition(song, phrase, 44100, audition, error), 0) << error;
  EXPECT_EQ(audition.name, "program 1 (\"dark\") of " + song);
  EXPECT_EQ(audition.sources, (std::vector<std::string>{song, midi}));
  EXPECT_TRUE(audition.warnings.empty());
  const ModuleSummary summary =
      checkModule(audition.module.data(), audition.module.size(), 44100).summary;
  EXPECT_EQ(summary.noteOns[0], 2u);
  EXPECT_EQ(summary.trackCounts[0][1], 1u);  // the program change
  EXPECT_EQ(summary.trackCounts[0][9], 1u);  // controller 7, as the song sets it
  EXPECT_EQ(summary.lastEventFrame, 44100u);  // two notes of half a second
  EXPECT_TRUE(summary.speechTexts.empty());

  phrase.channel = 16;
  ASSERT_EQ(buildAudition(song, phrase, 44100, audition, error), 0) << error;
  EXPECT_EQ(checkModule(audition.module.data(), audition.module.size(), 44100)
                .summary.speechTexts,
            (std::vector<std::string>{"!ah_ "}));
}

TEST_F(AuditionCommand, RenderLastsTheNotesAndTheirTailAndSounds) {
  constexpr int kRate = 44100;
  // The lower bound on frames is the notes plus this quiet stretch.
  constexpr double kQuietSeconds = 2.0;  // a render ends after two quiet seconds
  constexpr double kTailSeconds = 3.0;   // release and reverb, generously
  // Each case gives its options and how long its notes sound. The default phrase gives 4 × 0.5 = 2
  // s, the three listed notes give 3 × 0.25 = 0.75 s, and a chord lasts one note length, 1.5 s,
  // given here as "0:01.5".
  const struct {
    std::vector<std::string> args;
    double notesSeconds;
  } cases[] = {
      {{"-p", "0"}, 4 * 0.5},
      {{"-p", "0", "--notes", "C4 62 E4", "--length", "0.25"}, 3 * 0.25},
      {{"-p", "0", "--chord", "--length", "0:01.5"}, 1.5},
  };
  for (const auto& c : cases) {
    const testing::WavData w = render(c.args);
    // The last argument labels the case in failure messages.
    ASSERT_TRUE(w.ok) << c.args.back();
    // For the first case the render must hold at least (2 + 2) × 44100 = 176400 frames and fewer
    // than (2 + 2 + 3) × 44100 = 308700.
    EXPECT_GE(w.frames, static_cast<int64_t>((c.notesSeconds + kQuietSeconds) * kRate))
        << c.args.back();
    EXPECT_LT(w.frames, static_cast<int64_t>((c.notesSeconds + kQuietSeconds + kTailSeconds) *
                                             kRate))
        << c.args.back();
    // A peak above 1000 out of 32767 shows the render is not silent.
    EXPECT_GT(peak(w.pcm), 1000) << c.args.back();
  }
}

TEST_F(AuditionCommand, EachProgramSoundsLikeItsOwnPatch) {
  const std::vector<short> bright = render({"-p", "0", "-q"}).pcm;
  // Rendering the same input twice must give identical samples, so the comparison below sees patch
  // differences and not run-to-run noise.
  EXPECT_EQ(render({"-p", "0", "-q"}).pcm, bright);  // a render repeats exactly
  const std::vector<short> dark = render({"--program", "1", "-q"}).pcm;
  ASSERT_FALSE(bright.empty());
  ASSERT_FALSE(dark.empty());
  // For its level, the unfiltered saw moves far more from sample to sample than the low,
  // filtered square: it holds more high partials.
  const auto brightness = [](const std::vector<short>& pcm) {
    double steps = 0;
    double level = 0;
    // Stepping by two compares each sample with the one two places back, so only every other
    // sample is measured.
    for (size_t i = 2; i < pcm.size(); i += 2) {
      steps += std::abs(pcm[i] - pcm[i - 2]);
      level += std::abs(pcm[i]);
    }
    // Dividing the summed steps by the summed level makes the measure independent of how loud each
    // render is.
    return steps / level;
  };
  // The saw must measure more than three times as bright as the filtered square.
  EXPECT_GT(brightness(bright), 3 * brightness(dark));
}

TEST_F(AuditionCommand, MistakesAreNamedAndWriteNothing) {
  // Exit code 2 marks a bad argument, an output that clashes with an input, or a program the song
  // lacks. Code 1 marks a file that cannot be read or a device that cannot be opened. Each message
  // is matched as a substring, so short entries only pin the key words.
  const struct {
    std::vector<std::string> args;
    int code;
    std::string message;
  } cases[] = {
      {{song, "-p", "7", "-o", wav}, 2,
       "q7 audition: " + song + ": no [[patch]] has program 7; its programs are 0, 1\n"},
      {{song, "-p", "0", "--notes", "C3 Q3", "-o", wav}, 2,
       "q7 audition: --notes: \"Q3\" is not a note; write names like C4, F#3 or Bb2 (C-1 to G9) "
       "or MIDI numbers 0 to 127\n"},
      {{song, "-p", "0", "--notes", "130", "-o", wav}, 2, "\"130\" is not a note"},
      {{song, "-p", "0", "--length", "0", "-o", wav}, 2,
       "q7 audition: --length 0: a note lasts from 0.001 to 60 seconds\n"},
      {{song, "-p", "0", "--length", "1:30", "-o", wav}, 2, "--length 1:30: a note lasts"},
      {{song, "-p", "0", "--length", "soon", "-o", wav}, 2, "--length \"soon\" is not a time"},
      {{song, "-p", "0", "--watch", "-o", wav}, 2, "it does not go with -o"},
      {{song, "-p", "128", "-o", wav}, 2, "--program"},
      {{song, "-o", wav}, 2, "--program is required"},
      {{song, "-p", "0", "-o", dir.file("out.mp3")}, 2, "unknown extension \".mp3\""},
      {{song, "-p", "0", "-o", song}, 2, song},
      {{dir.file("none.toml"), "-p", "0", "-o", wav}, 1, dir.file("none.toml")},
      {{song, "-p", "0", "-D", "q7-test-no-such-device"}, 1,
       "q7 audition: no sound device could be opened (ALSA device \"q7-test-no-such-device\")"},
  };
  // The directory is listed before the runs. Its size must be unchanged afterwards, so no failed
  // run may leave a partial or temporary file behind.
  const std::vector<std::string> before = dir.entries();
  for (const auto& c : cases) {
    const testing::RunResult r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    // access returns −1 when out.wav does not exist. This holds for the device case too, which
    // asks for no file at all.
    EXPECT_EQ(access(wav.c_str(), F_OK), -1) << r.err;
  }
  EXPECT_EQ(dir.entries().size(), before.size());

  writeSong("[[patch]]\nprogram = 2\nosc1.mdoe = \"saw\"\n");
  testing::RunResult r = run({song, "-p", "0", "-o", wav});
  // A song that fails to parse exits with 1, like an unreadable file, not with 2.
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "q7 audition: " + song + ":16: unknown parameter")) << r.err;
  EXPECT_EQ(access(wav.c_str(), F_OK), -1);

  // The song's MIDI file is an input too, whatever its name.
  const std::string other = dir.file("other.toml");
  const std::string otherMidi = dir.file("tune.wav");
  writeBytes(other, bytesOf("[song]\nmidi = \"tune.wav\"\n[[patch]]\nprogram = 0\n"
                            "[[patch]]\nprogram = 1\n"));
  // The MIDI data is copied under a .wav name, so only its role as the song's input can stop it
  // being overwritten.
  writeBytes(otherMidi, bytesOf(testing::readText(midi)));
  // Here -o names the song's MIDI file, so the command must refuse with code 2 and leave the bytes
  // as they were.
  r = run({other, "-p", "0", "-o", otherMidi});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_TRUE(contains(r.err, otherMidi)) << r.err;
  EXPECT_EQ(testing::readText(otherMidi), testing::readText(midi));
}

TEST_F(AuditionCommand, WatchRebuildsOnSavesAndKeepsTheLastGoodVersion) {
  Phrase phrase;
  phrase.program = 1;
  phrase.notes = {48};
  Audition first;
  std::string error;
  ASSERT_EQ(buildAudition(song, phrase, 44100, first, error), 0) << error;
  // Every path in the first build's sources is watched: the song and its MIDI file.
  AuditionWatch watch(song, phrase, first.sources);
  // A save is taken once the file has held still for a poll (see FileWatch).
  const auto afterSave = [&] {
    EXPECT_FALSE(watch.poll().module);
    return watch.poll();
  };
  // Without a save there is nothing to rebuild.
  EXPECT_FALSE(watch.poll().module) << "nothing saved yet";

  // Adding resonance to the "dark" patch changes its bytes, so the rebuilt module must differ from
  // the first.
  writeSong("filter1.resonance = 90\n");
  PlayUpdate update = afterSave();
  ASSERT_TRUE(update.module);
  EXPECT_NE(*update.module, first.module);
  EXPECT_EQ(update.lines, (std::vector<std::string>{"rebuilt program 1 (\"dark\") of " + song}));

  writeSong("osc1.mdoe = \"saw\"\n");
  update = afterSave();
  EXPECT_FALSE(update.module);
  ASSERT_EQ(update.lines.size(), 2u);
  EXPECT_TRUE(contains(update.lines[0], song + ":14: unknown parameter")) << update.lines[0];
  // A failed rebuild reports its error and says the previous module keeps playing.
  EXPECT_EQ(update.lines[1], "the last version that built plays on");

  // The MIDI file is watched too: a broken one is named, a mended one builds again.
  writeSong("");
  ASSERT_TRUE(afterSave().module);
  const std::string midiBytes = testing::readText(midi);
  // Four bytes are too few for a MIDI header.
  writeBytes(midi, bytesOf("MThd"));
  update = afterSave();
  EXPECT_FALSE(update.module);
  ASSERT_FALSE(update.lines.empty());
  EXPECT_TRUE(contains(update.lines[0], midi + ": header")) << update.lines[0];
  writeBytes(midi, bytesOf(midiBytes));
  update = afterSave();
  ASSERT_TRUE(update.module);
  // With both sources back to their first bytes, the rebuild equals the first build byte for byte.
  EXPECT_EQ(*update.module, first.module);
}

}  // namespace
}  // namespace q7
