// `q7 render --rate` from 8 to 192 kHz: the same length and level at every rate, finite
// samples, and native rates exactly as the player renders them.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "data/song_module.h"
#include "player/module_writer.h"
#include "player/player.h"
#include "synth/dsp/lfo.h"
#include "synth/params.h"
#include "tests/player/module_test_util.h"
#include "tests/tools/tool_test_util.h"
#include "tools/rate_plan.h"
#include "tools/render_command.h"

namespace q7 {
namespace {

using testing::readWav;
using testing::runQ7;
using testing::ScratchDir;

// Rate whose level every other rate in kRates is measured against; it is also one of kRates, so it
// is compared with itself.
constexpr int32_t kReferenceRate = 44100;
// Allowed difference in mean power between a rate and the reference, in dB on both sides.
constexpr double kLevelToleranceDb = 2.0;
const int32_t kRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 96000, 192000};

// One thing to render: the command-line arguments name it for q7 render, and the bytes and startMs
// let directRender play the same module through Player.
struct Source {
  const char* name;
  std::vector<std::string> args;  // module and position
  std::vector<uint8_t> bytes;     // the module, for the direct render
  int64_t startMs;
  double seconds;
};

// The shared one-note module without reverb and delay sends: their rings count frames, so
// the echoes of a single note fall differently at each rate (several dB at 48 and 60 kHz),
// while the note itself keeps its level.
ModuleSource dryNoteSource() {
  // Both sends are cleared on every patch, not only on the channel that plays the note.
  ModuleSource s = testing::oneNoteSource();
  for (std::vector<uint8_t>& p : s.patches) {
    p[patch::kChannelFirst + chan::kReverbSend] = 0;
    p[patch::kChannelFirst + chan::kDelaySend] = 0;
  }
  return s;
}

// Mean power per sample in dB over the interleaved left and right samples; for example, a constant
// 0.1 gives 10 * log10(0.01) = -20.
double levelDb(const std::vector<float>& samples) {
  double sum = 0;
  for (float x : samples) sum += double(x) * x;
  return 10.0 * std::log10(sum / static_cast<double>(samples.size()));
}

// What Player::Render gives at `rate` with q7 render's default seed.
std::vector<float> directRender(const Source& s, int32_t rate, uint64_t frames) {
  // Sets the LFO seed before the Player is created, so the native-rate comparison can expect
  // identical samples.
  useFixedLfoSeed(kDefaultSeed);
  auto player = std::make_unique<Player>();
  EXPECT_TRUE(player->Open(s.bytes.data(), s.bytes.size(), rate));
  // startMs is in milliseconds, so the song's 30000 is the same point as its --start 0:30.
  player->Play(static_cast<int32_t>(s.startMs));
  std::vector<StereoSample> out(frames);
  player->Render(out.data(), static_cast<uint32_t>(frames), 0);
  player->Close();
  // Interleaves left then right, the order readWav returns, so element i matches the CLI's sample
  // i.
  std::vector<float> samples;
  for (const StereoSample& f : out) {
    samples.push_back(f.left);
    samples.push_back(f.right);
  }
  return samples;
}

class RenderRates : public ::testing::Test {
 protected:
  ScratchDir dir;
  std::vector<Source> sources;

  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    const std::string module = dir.file("note.q7m");
    // The note module is written to disk for the CLI and kept in memory for directRender; it
    // starts at 0 and lasts 1 s.
    Source note{"one note", {module}, writeModule(dryNoteSource()), 0, 1.0};
    testing::writeBytes(module, note.bytes);
    sources.push_back(note);
    // No module path is passed, only --start; the bytes are kSongModule, which the native-rate
    // test expects q7 render to play.
    Source song{"embedded song section",
                {"--start", "0:30"},
                std::vector<uint8_t>(kSongModule, kSongModule + kSongModuleSize),
                30000,
                2.0};
    sources.push_back(song);
  }

  std::vector<float> render(const Source& s, int32_t rate) {
    std::vector<std::string> args = {"render",
                                     "-o",
                                     dir.file("out.wav"),
                                     "--float",
                                     "--rate",
                                     std::to_string(rate),
                                     "--seconds",
                                     std::to_string(s.seconds)};
    // Module and position go after the options.
    args.insert(args.end(), s.args.begin(), s.args.end());
    const auto r = runQ7(args, dir.path());
    EXPECT_EQ(r.code, 0) << r.err;
    const auto w = readWav(dir.file("out.wav"));
    EXPECT_EQ(w.rate, rate);
    // Frame count is seconds * rate rounded; for example, 2.0 s at 11025 Hz is 22050 frames.
    EXPECT_EQ(w.frames, std::llround(s.seconds * rate));
    return w.samples;
  }
};

TEST_F(RenderRates, EveryRateHasTheSameLengthAndLevel) {
  for (const Source& s : sources) {
    const double reference = levelDb(render(s, kReferenceRate));
    ASSERT_TRUE(std::isfinite(reference)) << s.name;
    for (int32_t rate : kRates) {
      SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(rate) + " Hz");
      const std::vector<float> samples = render(s, rate);
      // Two samples per frame; 1.0 s at 8000 Hz must give 16000 floats.
      ASSERT_EQ(samples.size(), 2u * std::llround(s.seconds * rate));
      for (size_t i = 0; i < samples.size(); ++i) ASSERT_TRUE(std::isfinite(samples[i])) << i;
      EXPECT_NEAR(levelDb(samples), reference, kLevelToleranceDb);
    }
  }
}

TEST_F(RenderRates, NativeRatesAreThePlayersOwnOutput) {
  for (const Source& s : sources) {
    for (int32_t rate : kRates) {
      // Only rates that planRate plays without conversion are compared.
      if (planRate(rate).converted()) continue;
      SCOPED_TRACE(std::string(s.name) + " at " + std::to_string(rate) + " Hz");
      const std::vector<float> samples = render(s, rate);
      // Renders as many frames as the CLI wrote, so lengths match before the exact comparison.
      const std::vector<float> direct = directRender(s, rate, samples.size() / 2);
      ASSERT_EQ(samples.size(), direct.size());
      for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], direct[i]) << i;
    }
  }
}

}  // namespace
}  // namespace q7
