// The lyric check: which syllable each channel-16 note sings, and the warnings about texts,
// note timing, missing note-offs and stolen voices.
#include "tools/lyric_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "player/module_writer.h"
#include "tests/player/module_test_util.h"

namespace q7 {
namespace {

constexpr uint32_t kBeat = 96;  // ticks per quarter; 120 per minute, so half a second

// Polyphony 8 on program 0 and 1; text 0 and 1 as given.
ModuleSource songWith(std::vector<std::string> texts) {
  ModuleSource s;
  s.ticksPerQuarter = kBeat;
  // 500000 microseconds per quarter is 120 per minute, so kBeat ticks last half a second.
  s.tempos = {TempoEvent{0, 500000}};
  s.globalParams = testing::globalBytes();
  s.patches = {testing::simplePatch(), testing::simplePatch(2)};
  s.speechTexts = std::move(texts);
  return s;
}

// Key-on at velocity 100 and key-off as velocity 0. Channel indexes start at 0, so channel 15 is
// the "channel 16" named in the warnings.
void play(ModuleSource& s, int channel, uint32_t on, uint32_t off, uint8_t key = 60) {
  s.channels[channel].notes.push_back(TrackEvent{on, {key, 100}});
  s.channels[channel].notes.push_back(TrackEvent{off, {key, 0}});
}

// Checks the module bytes exactly as written, at 44100 frames per second.
LyricReport check(const ModuleSource& s) {
  const std::vector<uint8_t> m = writeModule(s);
  return checkLyric(m.data(), m.size(), 44100);
}

// Each warning ends with a newline, so an empty string means there were no warnings.
std::string allWarnings(const LyricReport& r) {
  std::string all;
  for (const std::string& w : r.warnings) all += w + "\n";
  return all;
}

TEST(LyricCheckTest, EachNoteSingsTheSyllableAfterTheLiftItMeets) {
  // Positions are the index just after each "!": "!hah_ " fills 0 to 5, so 'l' sits at 7, and
  // "l2iy_t " fills 7 to 13, so 'm' sits at 15.
  ModuleSource s = songWith({"!hah_ !l2iy_t !muw_ "});
  // Notes on keys 60, 61 and 62 at ticks 96, 192 and 288 give 0.5, 1.0 and 1.5 s, on beats 2, 3
  // and 4 of bar 1 in the default 4/4.
  for (uint32_t k = 1; k <= 3; ++k) play(s, 15, k * kBeat, k * kBeat + 60, uint8_t(59 + k));
  const LyricReport r = check(s);
  ASSERT_EQ(r.notes.size(), 3u);
  const struct {
    int position;
    const char* syllable;
    const char* bar;
    double seconds;
    int note;
  } expected[] = {{1, "hah_", "1:2", 0.5, 60}, {7, "l2iy_t", "1:3", 1.0, 61},
                  {15, "muw_", "1:4", 1.5, 62}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.notes[i].position, expected[i].position) << i;
    EXPECT_EQ(r.notes[i].syllable, expected[i].syllable) << i;
    EXPECT_EQ(r.notes[i].bar, expected[i].bar) << i;
    // The player's frame positions, which drop a frame's fractions between batches.
    EXPECT_NEAR(r.notes[i].seconds, expected[i].seconds, 3.0 / 44100) << i;
    EXPECT_EQ(r.notes[i].note, expected[i].note) << i;
    // No controller 4 event, so every note sings text 0.
    EXPECT_EQ(r.notes[i].text, 0) << i;
  }
  EXPECT_EQ(allWarnings(r), "");
}

TEST(LyricCheckTest, ANoteAtTickZeroLiftsNothingAndTheLyricSingsANoteLate) {
  ModuleSource s = songWith({"!hah_ !liy_ !muw_ "});
  // The first note, at tick 0, meets no lift, so each later note sings the syllable one before its
  // own: the second sings "hah_", the third "liy_".
  for (uint32_t k = 0; k < 3; ++k) play(s, 15, k * kBeat, k * kBeat + 60);
  const LyricReport r = check(s);
  ASSERT_EQ(r.notes.size(), 3u);
  EXPECT_EQ(r.notes[0].position, 0);
  EXPECT_NE(r.notes[0].why.find("before the speech has read"), std::string::npos);
  EXPECT_EQ(r.notes[1].syllable, "hah_");
  EXPECT_EQ(r.notes[2].syllable, "liy_");
  ASSERT_EQ(r.warnings.size(), 1u);
  // Key 60 is C4. The single warning names the note and asks for channel 16's first note to start
  // later.
  EXPECT_NE(r.warnings[0].find("C4 at tick 0"), std::string::npos) << r.warnings[0];
  EXPECT_NE(r.warnings[0].find("start channel 16's first note after tick 0"), std::string::npos);
}

TEST(LyricCheckTest, Controller4SelectsTheTextTheNextNotesSing) {
  // Between notes the speech waits at a "!"; a text selected then keeps that wait, so the
  // next note lifts it and a "!" that begins the new text waits for the note after.
  const struct {
    const char* text;
    int position;
    const char* syllable;
    const char* warning;
  } cases[] = {
      {"!t4ow_k ", 0, "", "1 note after controller 4 selected a text lift only the wait"},
      {"t4ow_k !ah_ ", 1, "t4ow_k", ""},
  };
  for (const auto& c : cases) {
    ModuleSource s = songWith({"!hah_ ", c.text});
    play(s, 15, kBeat, kBeat + 40);
    // controllers[3] is controller 4. Value 1 selects text 1 at the same tick as the second note.
    s.channels[15].controllers[3] = {TrackEvent{2 * kBeat, {1}}};
    play(s, 15, 2 * kBeat, 2 * kBeat + 40);
    const LyricReport r = check(s);
    ASSERT_EQ(r.notes.size(), 2u);
    EXPECT_EQ(r.notes[0].text, 0);
    EXPECT_EQ(r.notes[0].syllable, "hah_");
    EXPECT_EQ(r.notes[1].text, 1);
    EXPECT_EQ(r.notes[1].position, c.position) << c.text;
    EXPECT_EQ(r.notes[1].syllable, c.syllable) << c.text;
    const std::string all = allWarnings(r);
    // An empty warning in the table means the case expects no warnings at all.
    if (*c.warning == '\0') {
      EXPECT_EQ(all, "") << c.text;
    } else {
      EXPECT_NE(all.find(c.warning), std::string::npos) << all;
    }
  }
}

TEST(LyricCheckTest, TextsWithMoreSyllablesThanNotesAreNamed) {
  ModuleSource s = songWith({"!hah_ !liy_ !muw_ "});
  play(s, 15, kBeat, kBeat + 40);
  const LyricReport r = check(s);
  // One note sings the first of three syllables, so 2 are left waiting. Text 0 is named as coming
  // from the song's start because nothing selected it.
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0],
            "channel 16: speech text 0 (from the song's start) has 3 syllables but 1 note sings "
            "it: 2 syllables wait for notes that never come");
}

TEST(LyricCheckTest, BarsFollowTheTimeSignatures) {
  ModuleSource s = songWith({"!ah_ "});
  // 3/4 for two bars, then 6/8.
  s.tempos = {TempoEvent{0, 500000, 3, 4}, TempoEvent{6 * kBeat, 500000, 6, 8}};
  // In 3/4 a bar is 288 ticks: tick 48 is half a beat in (1:1.5), and 288 starts bar 2. At 576,
  // 6/8 counts eighths of 48 ticks, so 624 is 3:2 and 864 = 576 + 288 starts bar 4.
  const uint32_t ticks[] = {48, 3 * kBeat, 6 * kBeat, 6 * kBeat + 48, 9 * kBeat};
  for (uint32_t t : ticks) play(s, 15, t, t + 20);
  const LyricReport r = check(s);
  const std::vector<std::string> bars = {"1:1.5", "2:1", "3:1", "3:2", "4:1"};
  ASSERT_EQ(r.notes.size(), bars.size());
  for (size_t i = 0; i < bars.size(); ++i) EXPECT_EQ(r.notes[i].bar, bars[i]) << ticks[i];
}

TEST(LyricCheckTest, Warnings) {
  struct Case {
    const char* name;
    void (*make)(ModuleSource&);
    std::vector<std::string> texts;
    const char* expected;  // a part of the warnings; "" for none at all
  };
  const Case cases[] = {
      {"unknown spelling", [](ModuleSource& s) { play(s, 15, kBeat, kBeat + 40); },
       {"!hxah_ "},
       "speech text 0: \"x\" at position 3 (in \"!hxah_\") begins no phoneme name"},
      {"punctuation is a pause", [](ModuleSource& s) { play(s, 15, kBeat, kBeat + 40); },
       {"!hah_, "},
       ""},
      {"a partial repeat",
       [](ModuleSource& s) {
         // Three notes over two syllables: one whole round plus one note.
         for (uint32_t k = 1; k <= 3; ++k) play(s, 15, k * kBeat, k * kBeat + 40);
       },
       {"!hah_ !liy_ "},
       "has 2 syllables but 3 notes sing it: 1 note more than whole rounds"},
      {"whole repeats",
       [](ModuleSource& s) {
         // Four notes over two syllables make two whole rounds, which draws no warning.
         for (uint32_t k = 1; k <= 4; ++k) play(s, 15, k * kBeat, k * kBeat + 40);
       },
       {"!hah_ !liy_ "},
       ""},
      {"overlapping notes",
       [](ModuleSource& s) {
         // The second note starts at tick 192 while the first holds until 288.
         play(s, 15, kBeat, 3 * kBeat);
         play(s, 15, 2 * kBeat, 4 * kBeat);
       },
       {"!hah_ !liy_ "},
       "channel 16: 1 note comes while the note before still holds its \"_\""},
      {"closing sounds too long",
       [](ModuleSource& s) {
         // The notes are 40 ticks (about 0.21 s) apart, while the long "ssssssss" ending is still
         // being spoken.
         play(s, 15, kBeat, kBeat + 20);
         play(s, 15, kBeat + 40, kBeat + 60);
       },
       {"!hah_ssssssss !liy_ "},
       "channel 16: 1 note comes while the text is still speaking the syllable before"},
      {"no note-off",
       [](ModuleSource& s) {
         // Key 64 (E4) at tick 96 never gets a key-off; the later note is on key 60 and does not
         // end it. Tick 96 is 0:00.500.
         s.channels[1].notes.push_back(TrackEvent{kBeat, {64, 90}});
         play(s, 1, 2 * kBeat, 3 * kBeat);
       },
       {},
       "channel 2: 1 note has no note-off, so the key stays held to the song's end: E4 from "
       "tick 96 (0:00.500)"},
      {"polyphony",
       [](ModuleSource& s) {
         // Three keys start at ticks 96, 97 and 98 and all hold to 384. The third, at 98 ticks ×
         // 500000/96 µs = 0.5104 s, is the one that cuts off the oldest, at bar 1 beat 2.02.
         s.channels[2].programs = {TrackEvent{0, {1}}};  // polyphony 2
         for (uint32_t k = 0; k < 3; ++k) play(s, 2, kBeat + k, 4 * kBeat, uint8_t(60 + k));
         // A later note that overlaps none of them adds no second cut.
         play(s, 2, 5 * kBeat, 6 * kBeat);
       },
       {},
       "channel 3: up to 3 notes would sound at once, more than its patch's polyphony, so a new "
       "note cuts off the oldest held one at 1 place: 0:00.510 (bar 1:2.02)"},
      {"64 voices",
       [](ModuleSource& s) {
         // 13 channels × 5 keys = 65 notes held together from tick 96 to 192, one more than 64.
         for (int c = 0; c < 13; ++c) {
           for (uint32_t k = 0; k < 5; ++k) play(s, c, kBeat, 2 * kBeat, uint8_t(60 + k));
         }
       },
       {},
       "up to 65 notes would sound at once, more than the synth's 64 voices"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh song, so nothing carries over from the cases before it.
    ModuleSource s = songWith(c.texts);
    c.make(s);
    const std::string all = allWarnings(check(s));
    if (std::string(c.expected).empty()) {
      EXPECT_EQ(all, "") << c.name;
    } else {
      EXPECT_NE(all.find(c.expected), std::string::npos) << c.name << ":\n" << all;
    }
  }
}

}  // namespace
}  // namespace q7
