// Pinned renders: every feature module and the embedded song's first 30 seconds, rendered as
// float at three rates, must hash exactly as stored in renders.txt. scripts/pin-renders.sh
// rewrites that file, on purpose only.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "data/song_module.h"
#include "player/player.h"
#include "synth/dsp/lfo.h"
#include "tests/synth/dsp/lane_tiers.h"
#include "tests/pinned/pinned_modules.h"

namespace q7::pinned {
namespace {

// Every pin is rendered and hashed at each of these rates.
constexpr int32_t kRates[] = {44100, 48000, 96000};
constexpr double kSongSeconds = 30.0;
// Passed to useFixedLfoSeed before each Player is made, so LFO randomness repeats between runs.
constexpr uint32_t kSeed = 1;
// Renders are handed out this many frames at a time at every rate, so piece edges fall on the same
// frames in every run.
constexpr uint32_t kPieceFrames = 928;  // what the sound output asks for at 44.1 kHz
// The rewrite test refuses to store a render whose peak absolute sample is not above this.
constexpr float kAudible = 1.0e-3f;
constexpr const char* kRewriteVariable = "Q7_PIN_RENDERS";

// Hashes the floats' bytes in memory order, so the hash depends on the host's float layout and
// byte order; the digest is returned as lowercase hex, two characters per byte.
std::string sha256(const std::vector<float>& samples) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(samples.data(), samples.size() * sizeof(float), digest, &length, EVP_sha256(),
             nullptr);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    // The three-byte buffer holds two hex digits and the terminating NUL.
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

// Renders through the player in the sound output's pieces, from a fixed LFO seed.
std::vector<float> render(const std::vector<uint8_t>& module, int32_t rate, double seconds) {
  useFixedLfoSeed(kSeed);
  auto player = std::make_unique<Player>();
  // An empty result means Open refused the module; callers assert on it.
  if (!player->Open(module.data(), module.size(), rate)) return {};
  player->Play(0);
  // Truncated: 1.5 s at 44100 Hz gives 66150 frames.
  const uint32_t frames = static_cast<uint32_t>(seconds * rate);
  std::vector<float> out(2 * static_cast<size_t>(frames));
  // For 66150 frames that is 71 full pieces of 928 (65888 frames) and a last piece of 262.
  for (uint32_t done = 0; done < frames; done += kPieceFrames) {
    const uint32_t n = std::min(kPieceFrames, frames - done);
    // done counts frames, so the float offset is 2 * done.
    player->Render(reinterpret_cast<StereoSample*>(out.data() + 2 * done), n, 0);
  }
  return out;
}

struct Pin {
  std::string name;
  std::vector<uint8_t> module;
  double seconds;
};

// Every feature module written out in pinnedModules order, with the embedded song last; each call
// rebuilds the whole list.
std::vector<Pin> allPins() {
  std::vector<Pin> pins;
  for (PinnedModule& m : pinnedModules()) {
    pins.push_back({m.name, writeModule(m.source), m.seconds});
  }
  pins.push_back({"embedded song, first 30 s",
                  std::vector<uint8_t>(kSongModule, kSongModule + kSongModuleSize), kSongSeconds});
  return pins;
}

// For example "osc saw @ 44100", the same text readPins takes from after the hash.
std::string key(const std::string& name, int32_t rate) {
  return name + " @ " + std::to_string(rate);
}

// renders.txt: one line per render, "hash name @ rate".
std::map<std::string, std::string> readPins() {
  std::map<std::string, std::string> pins;
  std::ifstream in(Q7_PINNED_RENDERS);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    // A repeated key keeps its last line.
    pins[line.substr(space + 1)] = line.substr(0, space);
  }
  return pins;
}

// Runs only when Q7_PIN_RENDERS is set; the stream truncates renders.txt, then writes a header and
// one line per pin and rate.
TEST(PinnedRenders, RewriteOnlyWhenAsked) {
  if (std::getenv(kRewriteVariable) == nullptr) GTEST_SKIP() << "set " << kRewriteVariable;
  std::ofstream out(Q7_PINNED_RENDERS);
  out << "# SHA-256 of float renders (left, right interleaved, little-endian), written by\n"
         "# scripts/pin-renders.sh. A changed line is a changed sound: say why in the commit.\n";
  for (const Pin& pin : allPins()) {
    for (int32_t rate : kRates) {
      const std::vector<float> samples = render(pin.module, rate, pin.seconds);
      ASSERT_FALSE(samples.empty()) << key(pin.name, rate);
      float peak = 0.0f;
      for (float x : samples) peak = std::max(peak, std::fabs(x));
      // A silent pin would hide the very changes it is there to catch.
      ASSERT_GT(peak, kAudible) << key(pin.name, rate) << " is silent";
      // The same "hash key" form that readPins splits.
      out << sha256(samples) << " " << key(pin.name, rate) << "\n";
    }
  }
  ASSERT_TRUE(out.good());
}

class PinnedRender : public ::testing::TestWithParam<size_t> {};

// Skipped while rewriting; the statics are built once and shared by every instance.
TEST_P(PinnedRender, MatchesItsPinnedHash) {
  if (std::getenv(kRewriteVariable) != nullptr) GTEST_SKIP() << "rewriting";
  static const std::vector<Pin> pins = allPins();
  static const std::map<std::string, std::string> stored = readPins();
  const Pin& pin = pins.at(GetParam());
  for (int32_t rate : kRates) {
    const std::string name = key(pin.name, rate);
    const auto it = stored.find(name);
    ASSERT_NE(it, stored.end()) << "no pinned hash for \"" << name
                                << "\"; run scripts/pin-renders.sh";
    const std::vector<float> samples = render(pin.module, rate, pin.seconds);
    ASSERT_FALSE(samples.empty()) << name << ": the player did not open the module";
    EXPECT_EQ(sha256(samples), it->second) << "the render \"" << name << "\" changed";
  }
}

// The kernels exist once per instruction set; the narrower ones must give the pinned bits too.
// At one rate, since the rates take the same code.
TEST_P(PinnedRender, NarrowerLaneTiersMatchThePin) {
  if (std::getenv(kRewriteVariable) != nullptr) GTEST_SKIP() << "rewriting";
  static const std::vector<Pin> pins = allPins();
  static const std::map<std::string, std::string> stored = readPins();
  const Pin& pin = pins.at(GetParam());
  const std::string name = key(pin.name, kRates[0]);
  const auto it = stored.find(name);
  ASSERT_NE(it, stored.end()) << "no pinned hash for \"" << name << "\"";
  // Held across the loop, which assigns the global laneTier before each render.
  LaneTierGuard guard;
  for (LaneTier tier : availableLaneTiers()) {
    if (tier == fastestLaneTier()) continue;  // MatchesItsPinnedHash runs that one
    laneTier = tier;
    EXPECT_EQ(sha256(render(pin.module, kRates[0], pin.seconds)), it->second)
        << "the render \"" << name << "\" differs at " << laneTierName(tier);
  }
}

TEST(PinnedRenders, InstancesAtDifferentRatesRenderAsIfAlone) {
  // Each instance keeps its own rate constants: rendering two side by side, piece by piece,
  // must give exactly what each gives alone.
  std::vector<uint8_t> speech, ladder;
  for (PinnedModule& m : pinnedModules()) {
    if (m.name == "speech") speech = writeModule(m.source);
    if (m.name == "filter ladder lowpass") ladder = writeModule(m.source);
  }
  ASSERT_FALSE(speech.empty());
  ASSERT_FALSE(ladder.empty());
  constexpr double kSeconds = 1.0;
  struct Instance {
    const std::vector<uint8_t>& module;
    int32_t rate;
  };
  // 22050 Hz is not in kRates; each module appears at two rates.
  const Instance instances[] = {{speech, 44100}, {speech, 96000}, {ladder, 22050}, {ladder, 48000}};
  std::vector<std::vector<float>> alone;
  // Each solo render reseeds and owns its Player.
  for (const Instance& i : instances) alone.push_back(render(i.module, i.rate, kSeconds));

  std::vector<std::unique_ptr<Player>> players;
  std::vector<std::vector<float>> together;
  for (const Instance& i : instances) {
    // Seeded before each Player is made, as render does.
    useFixedLfoSeed(kSeed);
    players.push_back(std::make_unique<Player>());
    ASSERT_TRUE(players.back()->Open(i.module.data(), i.module.size(), i.rate));
    players.back()->Play(0);
    together.emplace_back(2 * static_cast<size_t>(kSeconds * i.rate));
  }
  // Each pass renders one piece for every player not yet done, so the four advance in step; at 1 s
  // the 96000 Hz player needs 104 passes, the last of 416 frames, and the loop ends when none has
  // frames left.
  for (uint32_t done = 0;; done += kPieceFrames) {
    bool more = false;
    for (size_t k = 0; k < players.size(); ++k) {
      const uint32_t frames = static_cast<uint32_t>(together[k].size() / 2);
      if (done >= frames) continue;
      more = true;
      const uint32_t n = std::min(kPieceFrames, frames - done);
      players[k]->Render(reinterpret_cast<StereoSample*>(together[k].data() + 2 * done), n, 0);
    }
    if (!more) break;
  }
  for (size_t k = 0; k < players.size(); ++k) {
    // An exact float comparison, element by element.
    EXPECT_TRUE(together[k] == alone[k]) << "instance " << k << " at " << instances[k].rate;
  }
}

// Registers one instance per pin; characters other than letters and digits become underscores, so
// "embedded song, first 30 s" becomes embedded_song__first_30_s.
INSTANTIATE_TEST_SUITE_P(Features, PinnedRender, ::testing::Range<size_t>(0, allPins().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name = allPins()[info.param].name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace q7::pinned
