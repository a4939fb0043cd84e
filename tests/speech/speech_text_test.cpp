// Name matching and the speech text reader, through the engine's tick.
#include "speech/speech_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "speech/phonemes.h"
#include "speech_fixture.h"

namespace q7::test {
namespace {

TEST(SpeechNames, MatchName) {
  struct Case {
    const char* name;
    const char* text;
    int expected;
  };
  const Case cases[] = {
      {"sh", "sh", 2}, {"sh", "SH", 2},  {"sh", "Sh", 2},    {"sh", "sHa", 2}, {"sh", "s", 0},
      {"sh", "", 0},   {"sil", "si", 0}, {"sh", "s\x48", 2}, {"ah", "a[", 0},  {"ah", "a\xC8", 0},
      {"h", "H", 1},   {"h", "h!", 1},   {"dh", "d h", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matchName(c.name, c.text), c.expected) << c.name << " / " << c.text;
  }
}

TEST(SpeechNames, LookupTakesTheLongestListedName) {
  struct Case {
    const char* text;
    int entry;
    int length;
  };
  const Case cases[] = {
      {"SH", 3, 2},
      {"Sh", 3, 2},
      {"sh", 3, 2},
      {"s", 42, 1},
      {"ng", 1, 2},
      {"n", 40, 1},
      {"dh", 4, 2},
      {"d", 37, 1},
      {"sil", 0, 3},
      {"si", 42, 1},
      {"x", kPauseEntry, 1},
      {"!", kPauseEntry, 1},
      {"\xE9", kPauseEntry, 1},
      {"", kPauseEntry, 0},
  };
  for (const Case& c : cases) {
    int32_t length = -1;
    EXPECT_EQ(lookupPhoneme(c.text, &length), c.entry) << c.text;
    EXPECT_EQ(length, c.length) << c.text;
  }
}

TEST(SpeechNames, Multiplier) {
  struct Case {
    const char* text;
    int multiplier;
    size_t consumed;
  };
  const Case cases[] = {
      {"ah", 1, 0},
      {"4ah", 4, 1},
      {"0ah", 1, 1},
      {"12ah", 12, 2},
      {"007ah", 7, 3},
      {"99999999999999ah", kMaxMultiplier, 14},
      {"4294967302ah", kMaxMultiplier, 10},
  };
  for (const Case& c : cases) {
    int32_t m = -1;
    const char* end = readMultiplier(c.text, &m);
    EXPECT_EQ(m, c.multiplier) << c.text;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.consumed) << c.text;
  }
}

using SpeechReader = SpeechTest;

// Element runs at the default 3 ticks per step. A run right after the end of the text is one
// tick short of whole steps: (steps - 1) * 3 + 1.
TEST_F(SpeechReader, ElementSequences) {
  struct Case {
    const char* text;
    int ticks;
    std::vector<ElementRun> runs;
  };
  const Case cases[] = {
      // The empty text: the end of the text at once, element 18 (5 steps) over and over.
      {"", 39, {{18, 13}, {18, 13}, {18, 13}}},
      // One space: a pause, then the end of the text leads straight back to it.
      {" ", 41, {{18, 15}, {18, 13}, {18, 13}}},
      {"x", 28, {{18, 15}, {18, 13}}},
      // "ah" repeats with no pause in between.
      {"ah", 50, {{60, 18}, {60, 16}, {60, 16}}},
      {"4ah", 72 + 70, {{60, 72}, {60, 70}}},
      {"0ah", 18, {{60, 18}}},
      {"12ah", 216, {{60, 216}}},
      // Longer names win over one-letter prefixes.
      {"SH", 36, {{55, 36}}},
      {"Sh", 36, {{55, 36}}},
      {"sh", 36, {{55, 36}}},
      {"ng", 24, {{38, 24}}},
      {"dh", 12 + 3 + 12, {{12, 12}, {51, 3}, {13, 12}}},
      // A mark after digits is a byte that begins no name: a fourfold pause, no halt.
      {"4!", 60 + 58, {{18, 60}, {18, 58}}},
      // Digits at the end of the text are read as the end of the text.
      {"ah5", 18 + 16, {{60, 18}, {60, 16}}},
      {"5", 13 + 13, {{18, 13}, {18, 13}}},
      {"123", 13, {{18, 13}}},
      // Zero-duration elements last one step; "b" is 12, 1 and 0 steps.
      {"b", 36 + 3 + 3, {{6, 36}, {7, 3}, {8, 3}}},
  };
  for (const Case& c : cases) {
    start(c.text);
    EXPECT_EQ(runTicks(c.ticks), c.runs) << '"' << c.text << '"';
  }
}

TEST_F(SpeechReader, HugeMultiplierSaturates) {
  start("99999999999999999999ah");
  speech.tick();
  EXPECT_EQ(speech.curElement, 60);
  EXPECT_EQ(speech.multiplier, kMaxMultiplier);
  EXPECT_EQ(speech.stepsLeft, kMaxMultiplier * 6 - 1);
  EXPECT_EQ(speech.ticksLeft, 2);
  EXPECT_FLOAT_EQ(speech.blendStep, 1.0f / (kMaxMultiplier * 6 * 3));
}

TEST_F(SpeechReader, HaltsFollowNoteEvents) {
  start("!ah_");
  // Halts at once: nothing is started before the first note-on.
  EXPECT_EQ(runTicks(10), (std::vector<ElementRun>{{kHalt, 0}}));
  EXPECT_EQ(speech.curElement, kPauseElement);
  speech.noteOff();  // the wrong event does not lift a "!"
  EXPECT_EQ(runTicks(5), std::vector<ElementRun>{});
  speech.noteOn();
  EXPECT_EQ(runTicks(30), (std::vector<ElementRun>{{60, 18}, {kHalt, 0}}));
  EXPECT_EQ(speech.waitNoteOff, 1);
  speech.noteOn();
  EXPECT_EQ(runTicks(5), std::vector<ElementRun>{});
  speech.noteOff();
  // The end of the text: one pause, then the "!" at the start halts again.
  EXPECT_EQ(runTicks(30), (std::vector<ElementRun>{{18, 13}, {kHalt, 0}}));
  EXPECT_EQ(speech.waitNoteOn, 1);
  speech.noteOn();
  EXPECT_EQ(runTicks(18), (std::vector<ElementRun>{{60, 18}}));
}

TEST_F(SpeechReader, EachMarkTakesItsOwnNoteEvent) {
  start("!!ah");
  EXPECT_EQ(runTicks(3), (std::vector<ElementRun>{{kHalt, 0}}));
  speech.noteOn();
  EXPECT_EQ(runTicks(3), (std::vector<ElementRun>{{kHalt, 0}}));
  speech.noteOn();
  EXPECT_EQ(runTicks(18), (std::vector<ElementRun>{{60, 18}}));
}

TEST_F(SpeechReader, SyllableText) {
  start("!br4AH_UHn ");
  EXPECT_EQ(runTicks(1), (std::vector<ElementRun>{{kHalt, 0}}));
  speech.noteOn();
  EXPECT_EQ(runTicks(160),
            (std::vector<ElementRun>{{6, 36}, {7, 3}, {8, 3}, {52, 33}, {60, 72}, {kHalt, 0}}));
  speech.noteOff();
  // The closing consonants and the space, then the pause that the end of the text brings.
  EXPECT_EQ(runTicks(100),
            (std::vector<ElementRun>{{42, 12}, {37, 24}, {18, 15}, {18, 13}, {kHalt, 0}}));
}

TEST_F(SpeechReader, NullFirstTextLeavesTheSpeechIdle) {
  start(nullptr);
  const FormantSet before = speech.target;
  EXPECT_EQ(runTicks(20), std::vector<ElementRun>{});
  EXPECT_EQ(speech.textPos, nullptr);
  EXPECT_EQ(std::memcmp(&before, &speech.target, sizeof before), 0);
}

// Texts in buffers of their exact size: the reading position never leaves the text.
TEST_F(SpeechReader, NeverReadsPastTheTerminator) {
  const char* texts[] = {"",    "4", "12", "!",           "_",        "4!", "4_",
                         "ah9", "s", "x9", "99999999999", "\xff\x80", "q12"};
  for (const char* text : texts) {
    const size_t size = std::strlen(text) + 1;
    std::unique_ptr<char[]> exact(new char[size]);
    std::memcpy(exact.get(), text, size);
    start(exact.get());
    for (int i = 0; i < 400; ++i) {
      speech.tick();
      speech.noteOn();
      speech.noteOff();
      ASSERT_GE(speech.textPos, exact.get()) << '"' << text << '"';
      ASSERT_LT(speech.textPos, exact.get() + size) << '"' << text << '"';
      ASSERT_GE(speech.stepsLeft, 0);
      ASSERT_GE(speech.ticksLeft, 0);
    }
  }
}

}  // namespace
}  // namespace q7::test
