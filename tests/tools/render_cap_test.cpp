// The automatic length's cap: a render whose sound never dies away stops there and says why,
// naming the notes still sounding with the tick and time they began.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

#include "player/module_writer.h"
#include "tests/player/module_test_util.h"
#include "tests/tools/tool_test_util.h"
#include "tools/note_watch.h"
#include "tools/render_command.h"

namespace q7 {
namespace {

constexpr double kShortLimit = 3.0;  // seconds, in place of twenty minutes

// The quiet run across pieces, against the rule frame by frame: pieces of loud (L) and quiet
// (.) frames, with the song playing (P) or stopped (S) during each.
TEST(QuietEnd, FollowsTheRuleFrameByFrame) {
  struct Case {
    std::vector<std::string> pieces;
    std::string states;
  };
  constexpr uint64_t kNeeded = 5;
  const StereoSample loud{0.5f, 0.0f}, quiet{1e-6f, -1e-6f};
  for (const Case& c : {Case{{"LL...", "..LL.", "....."}, "PPS"},
                        Case{{"L....", "...", "..L", "......."}, "PPPS"},
                        Case{{"LLL", "....", "...."}, "PSS"},
                        Case{{"....", ".L..", "....", "L"}, "PPPP"},
                        Case{{"..", "..", "L.", "....", "...."}, "SSSSS"}}) {
    uint64_t run = 0, expectedRun = 0;
    std::optional<uint64_t> end;
    size_t piece = 0;
    for (; piece < c.pieces.size() && !end; ++piece) {
      const std::string& text = c.pieces[piece];
      const bool stopped = c.states[piece] == 'S';
      std::vector<StereoSample> frames;
      for (char f : text) frames.push_back(f == 'L' ? loud : quiet);
      std::optional<uint64_t> expected;
      for (uint64_t i = 0; i < frames.size() && !expected; ++i) {
        expectedRun = text[i] == '.' ? expectedRun + 1 : 0;
        if (expectedRun >= kNeeded && stopped) expected = i + 1;
      }
      end = quietEnd(frames.data(), frames.size(), kNeeded, stopped, run);
      ASSERT_EQ(end, expected) << c.states << ", piece " << piece;
      if (!end) {
        ASSERT_EQ(run, expectedRun) << c.states << ", piece " << piece;
      }
    }
  }
}

struct CapCase {
  const char* name;
  ModuleSource source;
  double limit;
  std::vector<std::string> expected;  // lines (or parts of them) of the warning
};

// Channel 1 holds C4 from tick 0 and channel 3 holds E4 from tick 48 (0.25 s); channel 2
// plays and releases a note on the way.
ModuleSource heldNotes() {
  ModuleSource s = testing::oneNoteSource();
  s.channels[0].notes = {{0, {60, 100}}};
  s.channels[1].notes = {{0, {67, 100}}, {24, {67, 0}}};
  s.channels[2].notes = {{48, {64, 90}}};
  return s;
}

// The note ends, but the master delay feeds back at its top and never falls quiet.
ModuleSource endlessEcho() {
  ModuleSource s = testing::oneNoteSource();
  s.globalParams[4] = 127;  // delay amount: all wet
  s.globalParams[5] = 127;  // delay feedback: 63/64
  return s;
}

TEST(RenderCap, NamesWhatKeepsTheSoundGoing) {
  const CapCase cases[] = {
      {"held notes",
       heldNotes(),
       kShortLimit,
       {"stops at the automatic length's limit of 0.05 minutes: the sound never died away. "
        "Notes still sounding:\n",
        "  channel 1 C4 (note 60), key held, from tick 0 (0:00.000)\n"
        "  channel 3 E4 (note 64), key held, from tick 48 (0:00.250)\n",
        "q7 render: choose the length with --seconds.\n"}},
      {"echo", endlessEcho(), kShortLimit, {"though no note is sounding: effect feedback"}},
      {"song longer than the limit", testing::oneNoteSource(), 0.25, {"the song itself is longer"}},
  };
  testing::ScratchDir dir;
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string module = dir.file("song.q7m");
    testing::writeBytes(module, writeModule(c.source));
    RenderOptions options;
    options.module = module;
    options.output = dir.file("out.wav");
    options.automaticLimitSeconds = c.limit;
    std::ostringstream out, err;
    ASSERT_EQ(runRender(options, out, err), 0) << err.str();
    for (const std::string& part : c.expected) {
      EXPECT_NE(err.str().find(part), std::string::npos) << err.str();
    }
    EXPECT_EQ(testing::readWav(options.output).frames, std::llround(c.limit * 44100));
  }
}

TEST(RenderCap, NoWarningWhenTheSoundDiesAway) {
  testing::ScratchDir dir;
  const std::string module = dir.file("song.q7m");
  testing::writeBytes(module, writeModule(testing::oneNoteSource()));
  RenderOptions options;
  options.module = module;
  options.output = dir.file("out.wav");
  options.automaticLimitSeconds = 60;
  std::ostringstream out, err;
  ASSERT_EQ(runRender(options, out, err), 0);
  EXPECT_EQ(err.str(), "");
}

TEST(NoteNames, CountOctavesFromMiddleC) {
  const std::pair<int, const char*> cases[] = {{60, "C4"},  {61, "C#4"}, {69, "A4"}, {0, "C-1"},
                                               {11, "B-1"}, {127, "G9"}, {6, "F#-1"}};
  for (const auto& [note, name] : cases) EXPECT_EQ(noteName(note), name) << note;
}

}  // namespace
}  // namespace q7
