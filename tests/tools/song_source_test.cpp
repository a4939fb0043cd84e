// The embedded song: rebuilt from its source in songs/, and rendered against its mastering figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/song_module.h"
#include "player/module_validator.h"
#include "player/player.h"
#include "synth/dsp/lfo.h"
#include "tests/tools/tool_test_util.h"
#include "tools/loudness.h"
#include "tools/render_command.h"  // kDefaultSeed

#ifndef Q7_SONG_SOURCE
#error "Q7_SONG_SOURCE must name the embedded song's source (empty for the demo module)"
#endif

namespace q7 {
namespace {

constexpr int32_t kRate = 44100;
constexpr double kShortestSong = 120.0;  // seconds to the last event
constexpr double kLongestSong = 180.0;
constexpr double kLongestTail = 20.0;     // the tails must have died away by then
constexpr double kEndQuietSeconds = 2.0;  // how long the output must stay quiet at the end
constexpr float kEndQuietLevel = 1.5848932e-05f;  // -96 dBFS
constexpr float kGapLevel = 0.001f;               // -60 dBFS
constexpr double kLongestGap = 2.0;               // seconds of silence allowed inside the song
constexpr double kQuietestLufs = -16.0;
constexpr double kLoudestLufs = -10.0;
constexpr double kHighestTruePeak = -1.0;  // dBTP
constexpr int kFewestChannels = 12;
constexpr int kSpeechChannel = 15;
constexpr int kFewestSyllables = 16;
constexpr float kSingingLevel = 0.01f;  // channel 16's peak meter while it sings

bool songConfigured() { return std::strlen(Q7_SONG_SOURCE) > 0; }

#ifdef Q7_OWN_SONG
constexpr bool kOwnSong = true;
#else
constexpr bool kOwnSong = false;
#endif

TEST(EmbeddedSongTest, BuildingItsSourceGivesTheEmbeddedBytes) {
  if (!songConfigured()) GTEST_SKIP() << "the demo module is embedded (Q7_SONG_NAME is empty)";
  testing::ScratchDir dir;
  const std::string module = dir.file("song.q7m");
  const testing::RunResult r = testing::runQ7({"build", Q7_SONG_SOURCE, "-o", module}, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string built = testing::readText(module);
  ASSERT_EQ(built.size(), kSongModuleSize);
  EXPECT_EQ(std::memcmp(built.data(), kSongModule, kSongModuleSize), 0);
}

// Everything the render of the whole song shows, gathered in one pass.
struct SongRender {
  LoudnessFigures loudness;
  double songSeconds = 0;     // to the last event
  double renderedSeconds = 0; // until the output stayed quiet at the end
  double lastSoundSeconds = 0;
  double longestGapSeconds = 0;  // silent stretch followed by more sound
  bool endedQuiet = false;
  int syllablesStarted = 0;  // lifts of the speech text's "!" marks
  float speechPeak = 0;
};

SongRender renderEmbeddedSong() {
  SongRender out;
  const ModuleSummary summary = checkModule(kSongModule, kSongModuleSize, kRate).summary;
  out.songSeconds = static_cast<double>(summary.lastEventFrame) / kRate;

  useFixedLfoSeed(kDefaultSeed);
  auto player = std::make_unique<Player>();
  if (!player->Open(kSongModule, kSongModuleSize, kRate)) return out;
  player->Play(0);
  SpeechSynth& speech = player->synth.speechState();

  LoudnessMeter meter(kRate, /*truePeak=*/true);
  // One block at a time, so that no halt of the speech text is both reached and lifted
  // between two looks at it.
  const uint32_t piece = static_cast<uint32_t>(player->synth.blockLength());
  std::vector<StereoSample> buffer(piece);
  const uint64_t cap = static_cast<uint64_t>((out.songSeconds + kLongestTail) * kRate);
  const uint64_t quietNeeded = static_cast<uint64_t>(kEndQuietSeconds * kRate);
  uint64_t frame = 0, quietRun = 0, gapStart = 0, lastSound = 0;
  bool inGap = true;  // silence at the very start counts as a gap too
  int32_t waitingForNote = speech.waitNoteOn;

  while (frame < cap && !out.endedQuiet) {
    player->Render(buffer.data(), piece, 0);
    meter.add(buffer.data(), piece);
    if (waitingForNote && !speech.waitNoteOn) ++out.syllablesStarted;
    waitingForNote = speech.waitNoteOn;
    float left = 0, right = 0;
    player->synth.channelMeter(kSpeechChannel, &left, &right);
    out.speechPeak = std::max({out.speechPeak, left, right});

    for (uint32_t i = 0; i < piece; ++i, ++frame) {
      const StereoSample& s = buffer[i];
      const float level = std::max(std::fabs(s.left), std::fabs(s.right));
      if (level >= kGapLevel) {
        if (inGap) {
          out.longestGapSeconds =
              std::max(out.longestGapSeconds, static_cast<double>(frame - gapStart) / kRate);
        }
        inGap = false;
        lastSound = frame;
      } else if (!inGap) {
        inGap = true;
        gapStart = frame;
      }
      quietRun = level < kEndQuietLevel ? quietRun + 1 : 0;
      if (quietRun >= quietNeeded && player->playState != Player::Playing) {
        out.endedQuiet = true;
      }
    }
  }
  out.renderedSeconds = static_cast<double>(frame) / kRate;
  out.lastSoundSeconds = static_cast<double>(lastSound) / kRate;
  out.loudness = meter.figures();
  return out;
}

// The figures the project's own song was made to meet; a song of one's own built into the
// player (Q7_SONG_NAME) need not.
TEST(EmbeddedSongTest, MeetsItsLengthLoudnessAndPeakFigures) {
  if (!kOwnSong) GTEST_SKIP() << "another song than the project's own (songs/wires) is embedded";
  const ModuleSummary summary = checkModule(kSongModule, kSongModuleSize, kRate).summary;

  int channelsWithNotes = 0;
  for (int c = 0; c < 16; ++c) channelsWithNotes += summary.trackCounts[c][0] > 0 ? 1 : 0;
  EXPECT_GE(channelsWithNotes, kFewestChannels);

  // Channel 16 sings one syllable per note: as many "!" marks as it has note-ons.
  ASSERT_FALSE(summary.speechTexts.empty());
  const std::string& text = summary.speechTexts[0];
  const int marks = static_cast<int>(std::count(text.begin(), text.end(), '!'));
  EXPECT_GE(marks, kFewestSyllables);
  EXPECT_EQ(marks, static_cast<int>(std::count(text.begin(), text.end(), '_')));
  EXPECT_EQ(static_cast<int>(summary.noteOns[kSpeechChannel]), marks);

  const SongRender r = renderEmbeddedSong();
  EXPECT_GE(r.songSeconds, kShortestSong);
  EXPECT_LE(r.songSeconds, kLongestSong);
  // A real ending: sound goes on past the last event and then dies away.
  EXPECT_TRUE(r.endedQuiet) << "still sounding " << kLongestTail << " s after the last event";
  EXPECT_GT(r.lastSoundSeconds, r.songSeconds);
  EXPECT_LE(r.longestGapSeconds, kLongestGap);

  EXPECT_EQ(r.loudness.clampedSamples, 0u);
  EXPECT_GE(r.loudness.integratedLufs, kQuietestLufs);
  EXPECT_LE(r.loudness.integratedLufs, kLoudestLufs);
  EXPECT_LE(r.loudness.truePeakDbtp, kHighestTruePeak);

  // The text keeps step with the notes: every "!" is lifted by its own note.
  EXPECT_EQ(r.syllablesStarted, marks);
  EXPECT_GT(r.speechPeak, kSingingLevel);
}

}  // namespace
}  // namespace q7
