// The master chain on a thread of its own gives the frames and faults of the synth's own
// chain, and q7 render writes the same file and warnings with it as without it.
#include "tools/master_thread.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "data/song_module.h"
#include "player/module_writer.h"
#include "player/player.h"
#include "synth/dsp/lfo.h"
#include "tests/player/module_test_util.h"
#include "tests/tools/tool_test_util.h"
#include "tools/render_command.h"

namespace q7 {
namespace {

constexpr int32_t kRate = 44100;
constexpr int32_t kSongStartMs = 30000;  // where the song is full

std::unique_ptr<Player> songPlayer() {
  useFixedLfoSeed(1);
  auto player = std::make_unique<Player>();
  EXPECT_TRUE(player->Open(kSongModule, kSongModuleSize, kRate));
  player->Play(kSongStartMs);
  return player;
}

std::vector<StageFault> masterFaults(const Synth& synth) {
  std::vector<StageFault> faults;
  for (uint32_t k = 0; k < synth.faultCount; ++k) {
    if (synth.faults[k].stage == kMasterStage) faults.push_back(synth.faults[k]);
  }
  return faults;
}

TEST(MasterThread, GivesTheFramesAndFaultsOfTheSynthsOwnChain) {
  auto own = songPlayer();
  auto threaded = songPlayer();
  // Reads lag the render by up to three pieces; pieces cut the blocks anywhere.
  const uint32_t pieces[] = {1000, 333, 2048, 1, 127, 4000, 928, 928, 928, 5};
  const uint32_t lagPieces = 3;
  MasterThread master(threaded->synth, lagPieces * 4000 + 4000);
  ASSERT_TRUE(master.running());

  std::vector<StageFault> faults;
  uint64_t rendered = 0;
  auto play = [&](bool poisonFirst) {
    if (poisonFirst) {
      // Between whole blocks, with every block read, the thread holds no block: the chain's
      // state can change under it as under the synth's own.
      const float nan = std::numeric_limits<float>::quiet_NaN();
      own->synth.master.reverb.combState[3] = nan;
      threaded->synth.master.reverb.combState[3] = nan;
    }
    std::vector<std::vector<StereoSample>> expected;  // rendered by the own chain, not yet read
    std::vector<StereoSample> ignored(4000);
    auto renderBoth = [&](uint32_t frames) {
      expected.emplace_back(frames);
      own->Render(expected.back().data(), frames, 0);
      threaded->Render(ignored.data(), frames, 0);
      master.handOver();
      rendered += frames;
      ASSERT_EQ(master.framesRendered(), rendered);
    };
    auto readFirst = [&] {
      std::vector<StereoSample> got(expected.front().size());
      ASSERT_TRUE(master.read(got.data(), got.size(), faults));
      ASSERT_EQ(std::memcmp(got.data(), expected.front().data(), got.size() * sizeof got[0]), 0);
      expected.erase(expected.begin());
    };
    for (uint32_t frames : pieces) {
      renderBoth(frames);
      if (expected.size() > lagPieces) readFirst();
      if (::testing::Test::HasFatalFailure()) return;
    }
    // The rest, and the render up to the end of its block, so that every frame handed over is
    // read and the thread ends up idle.
    renderBoth(static_cast<uint32_t>(own->synth.blockFramesLeft));
    while (!expected.empty() && !::testing::Test::HasFatalFailure()) readFirst();
  };
  play(false);
  EXPECT_TRUE(faults.empty());
  play(true);
  const std::vector<StageFault> ownFaults = masterFaults(own->synth);
  ASSERT_FALSE(ownFaults.empty());
  ASSERT_EQ(faults.size(), ownFaults.size());
  for (size_t k = 0; k < faults.size(); ++k) {
    EXPECT_EQ(faults[k].block, ownFaults[k].block);
  }
  EXPECT_EQ(threaded->synth.faultCount, 0u);  // the thread's faults are the host's to report
  // Frames the synth has not rendered yet are not there to wait for.
  StereoSample beyond[1];
  EXPECT_FALSE(master.read(beyond, 1, faults));
}

// q7 render with the chain on its own thread and without it: the same bytes and messages, for
// a fixed length, the automatic length that ends in quiet, and one that reaches its cap.
TEST(MasterThread, RenderWritesTheSameFileAndWarningsWithOrWithoutIt) {
  testing::ScratchDir dir;
  ModuleSource echo = testing::oneNoteSource();
  echo.globalParams[4] = 127;  // delay all wet, feeding back at its top: never quiet
  echo.globalParams[5] = 127;
  const std::string note = dir.file("note.q7m"), endless = dir.file("echo.q7m");
  testing::writeBytes(note, writeModule(testing::oneNoteSource()));
  testing::writeBytes(endless, writeModule(echo));
  struct Case {
    const char* name;
    std::string module;  // empty: the embedded song
    int64_t startMs;
    std::optional<double> seconds;
    double limit;
  };
  const Case cases[] = {{"song section", "", kSongStartMs, 3.0, kMaxAutomaticSeconds},
                        {"quiet end", note, 0, std::nullopt, 60.0},
                        {"cap", endless, 0, std::nullopt, 2.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string files[2];
    std::string messages[2];
    for (int threaded = 0; threaded < 2; ++threaded) {
      RenderOptions options;
      options.module = c.module;
      options.output = dir.file("out.wav");
      options.startMs = c.startMs;
      options.seconds = c.seconds;
      options.automaticLimitSeconds = c.limit;
      options.quiet = true;
      options.masterThread = threaded == 1;
      std::ostringstream out, err;
      ASSERT_EQ(runRender(options, out, err), 0) << err.str();
      files[threaded] = testing::readText(options.output);
      messages[threaded] = err.str();
    }
    EXPECT_GT(files[0].size(), 44u);
    EXPECT_TRUE(files[0] == files[1]);  // not EXPECT_EQ: a megabyte of bytes on failure
    EXPECT_EQ(messages[0], messages[1]);
  }
}

}  // namespace
}  // namespace q7
