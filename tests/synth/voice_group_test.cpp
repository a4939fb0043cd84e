// Side-by-side renders (voice groups, stereo filter pairs) give every sample bit for bit as
// rendering one at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "synth/dsp/filter.h"
#include "synth/dsp/fp_mode.h"
#include "synth/dsp/lanes.h"
#include "synth/dsp/rate.h"
#include "synth/dsp/lfo.h"
#include "synth/params.h"
#include "synth/synth.h"
#include "tests/synth/dsp/lane_tiers.h"
#include "tests/synth/test_patches.h"

namespace q7 {
namespace {

constexpr uint8_t kSourceVelocity = 0;
constexpr uint8_t kSourceKey = 12;
constexpr uint8_t kNoRoute = 0xFF;

// One voice patch: filter modes, routing, balance and distortion, and optionally a route
// from key and one from velocity, so voices of one channel differ in those bytes.
struct PatchCase {
  uint8_t filter1, filter2, routing, balance, distortion;
  uint8_t keyRouteTo = kNoRoute;
  uint8_t velocityRouteTo = kNoRoute;
  uint8_t resetMode = 0;
  uint8_t osc3Mode = 4;  // noise; 6 and 7 read the aux buses
  uint8_t auxSend = 0;   // the channel's send to both aux buses
};

std::vector<uint8_t> makePatch(const PatchCase& c) {
  std::vector<uint8_t> p = testing::basicPatch(64);
  p[patch::kOsc2] = 2;  // pulse
  p[patch::kOsc2 + 4] = 40;
  p[patch::kOsc2 + 5] = 50;
  p[patch::kOsc3] = c.osc3Mode;
  p[patch::kOsc3 + 5] = 20;
  p[patch::kFilter1] = c.filter1;
  p[patch::kFilter1 + 1] = 70;
  p[patch::kFilter1 + 2] = 100;
  p[patch::kFilter2] = c.filter2;
  p[patch::kFilter2 + 1] = 95;
  p[patch::kFilter2 + 2] = 40;
  p[patch::kFilterRouting] = c.routing;
  p[patch::kFilterBalance] = c.balance;
  p[patch::kDistortion] = c.distortion;
  p[patch::kDistortion + 1] = 50;
  p[patch::kResetMode] = c.resetMode;
  p[patch::kChannelFirst + chan::kAuxSendA] = c.auxSend;
  p[patch::kChannelFirst + chan::kAuxSendB] = c.auxSend;
  p[patch::kEnv1 + 2] = 90;  // sustain below full, so the ramp moves
  p[patch::kEnv1 + 4] = 20;  // short release: voices end within the render
  // Key source 2 (note - 48) at a quarter: notes 48..80 step through modes 0..8.
  if (c.keyRouteTo != kNoRoute) testing::addRoute(p, kSourceKey, 72, c.keyRouteTo);
  if (c.velocityRouteTo != kNoRoute) testing::addRoute(p, kSourceVelocity, 68, c.velocityRouteTo);
  return p;
}

struct GroupCase {
  std::string name;
  std::vector<PatchCase> patches;  // channel c plays patch c % size
  int voices;
  int channels;
  int sampleRate = 44100;
};

class VoiceGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedSeed = lfoSeedSource();
  }
  void TearDown() override {
    setLfoSeedSource(savedSeed);
  }

  // Renders the case's notes through a fresh synth and returns every output sample, then
  // the voices' filter and DC filter states and amplitudes as raw floats.
  std::vector<float> run(const GroupCase& c, bool voiceByVoice) {
    std::vector<std::vector<uint8_t>> patches;
    for (const PatchCase& p : c.patches) patches.push_back(makePatch(p));
    map = testing::patchMap(patches);
    globals = testing::openGlobals();
    useFixedLfoSeed(12345);  // both synths get the same sample-and-hold seeds
    auto synth = std::make_unique<Synth>();
    synth->init(map.data(), static_cast<uint32_t>(map.size()), c.sampleRate);
    synth->setGlobalParams(globals.data());
    synth->bank.voiceByVoice = voiceByVoice;

    std::vector<uint8_t> start;
    for (int ch = 0; ch < c.channels; ++ch) {
      start.push_back(static_cast<uint8_t>(0xC0 | ch));
      start.push_back(static_cast<uint8_t>(ch % c.patches.size()));
    }
    for (int k = 0; k < c.voices; ++k) {
      start.push_back(static_cast<uint8_t>(0x90 | (k % c.channels)));
      start.push_back(static_cast<uint8_t>(30 + k % 64));
      start.push_back(static_cast<uint8_t>(20 + (k * 37) % 100));
    }
    start.push_back(kEndOfStream);
    synth->handleMidi(start.data(), start.size());

    const uint32_t block = static_cast<uint32_t>(synth->blockLength());
    std::vector<float> out(2 * block * kBlocks);
    for (int b = 0; b < kBlocks; ++b) {
      std::vector<uint8_t> events;
      if (b == kReleaseBlock) {  // every other voice lets go and ends during the render
        for (int k = 0; k < c.voices; k += 2) {
          events.insert(events.end(), {static_cast<uint8_t>(0x80 | (k % c.channels)),
                                       static_cast<uint8_t>(30 + k % 64), 0});
        }
      }
      if (b == kRestrikeBlock) {  // new notes, stealing voices where all are taken
        for (int k = 0; k < c.voices; k += 3) {
          events.insert(events.end(), {static_cast<uint8_t>(0x90 | (k % c.channels)),
                                       static_cast<uint8_t>(100 - k % 64), 90});
        }
      }
      if (!events.empty()) {
        events.push_back(kEndOfStream);
        synth->handleMidi(events.data(), events.size());
      }
      synth->render(out.data() + 2 * block * b, block, nullptr, 0);
    }
    for (const Voice& v : synth->bank.voices) {
      for (const Filter& f : v.filters) {
        out.insert(out.end(), {f.low, f.band});
        out.insert(out.end(), f.ladderState, f.ladderState + 5);
      }
      out.insert(out.end(), {v.dcFilter.prevInput, v.dcFilter.prevOutput, v.amplitude});
    }
    return out;
  }

  static constexpr int kBlocks = 12;
  static constexpr int kReleaseBlock = 5;
  static constexpr int kRestrikeBlock = 8;
  SeedSource savedSeed = nullptr;
  LaneTierGuard tierGuard;
  std::vector<uint8_t> map, globals;
};

TEST_F(VoiceGroupTest, SideBySideMatchesVoiceByVoiceBitForBit) {
  constexpr uint8_t kMode1 = patch::kFilter1, kMode2 = patch::kFilter2;
  constexpr uint8_t kRouting = patch::kFilterRouting, kBalance = patch::kFilterBalance;
  const std::vector<GroupCase> cases = {
      {"ladders in series", {{6, 6, 1, 64, 1}}, 64, 1},
      {"one voice", {{7, 3, 2, 64, 0}}, 1, 1},
      {"two voices", {{7, 3, 2, 64, 0}}, 2, 1},
      {"three voices parallel", {{6, 7, 2, 100, 2}}, 3, 1},
      {"seven voices svf", {{1, 5, 1, 64, 3}}, 7, 1},
      // Second filters that read ladders and state-variable filters of the same row.
      {"three voices into svf in series", {{6, 3, 1, 90, 0}, {1, 4, 1, 40, 2}}, 3, 2},
      {"six voices into svf in series", {{7, 1, 1, 64, 1}, {2, 5, 1, 64, 3}}, 6, 2},
      {"eight voices band and notch", {{2, 4, 2, 20, 4}}, 8, 1},
      {"nine voices high-pass", {{3, 7, 0, 64, 1}}, 9, 1},
      {"seventeen voices peak", {{5, 6, 2, 64, 6}}, 17, 1},
      {"filter 1 mode by key", {{0, 6, 1, 64, 1, kMode1}}, 40, 1},
      {"filter 2 mode by key", {{6, 0, 2, 90, 0, kMode2}}, 40, 1},
      {"both modes by key and velocity", {{0, 0, 2, 30, 1, kMode1, kMode2}}, 64, 1},
      {"routing by key", {{6, 1, 0, 64, 0, kRouting, kMode1}}, 33, 1},
      {"balance by velocity", {{7, 6, 2, 64, 1, kNoRoute, kBalance}}, 24, 1},
      {"distortion filter modes", {{6, 6, 1, 64, 5}, {1, 7, 2, 64, 11}}, 20, 2},
      {"pass-through and bit crush", {{0, 0, 2, 64, 3}, {0, 3, 1, 64, 0}}, 12, 2},
      {"every channel", {{6, 7, 2, 80, 1}, {1, 2, 1, 64, 2}, {3, 6, 0, 64, 4}}, 64, 16},
      {"three channels, full reset", {{6, 6, 1, 64, 1, kMode2, kNoRoute, 2}}, 30, 3},
      {"48 kHz blocks", {{0, 0, 2, 50, 1, kMode1, kMode2}}, 21, 2, 48000},
      {"96 kHz blocks", {{6, 1, 1, 64, 1, kMode2}}, 19, 1, 96000},
      // Voices reading the aux buses render in their channels, between grouped voices.
      {"aux oscillators by key",
       {{6, 1, 1, 64, 1, patch::kOsc3, kNoRoute, 0, 4, 90}, {2, 7, 2, 64, 0, patch::kOsc3}},
       40, 4},
      {"aux bus B on single-voice channels",
       {{1, 6, 1, 64, 1, kNoRoute, kNoRoute, 0, 0, 100}, {7, 3, 2, 64, 2, kNoRoute, kNoRoute, 0, 7}},
       5, 5},
      {"aux bus A in a full synth",
       {{6, 6, 1, 64, 1, kNoRoute, kNoRoute, 0, 4, 80}, {3, 1, 0, 64, 0, kNoRoute, kNoRoute, 0, 6}},
       64, 6},
      {"single-voice channels", {{1, 6, 1, 64, 1}, {7, 0, 2, 64, 0}, {6, 2, 0, 64, 3}}, 16, 16},
  };
  for (const LaneTier tier : availableLaneTiers()) {
    laneTier = tier;
    for (const GroupCase& c : cases) {
      const std::vector<float> grouped = run(c, false);
      const std::vector<float> reference = run(c, true);
      ASSERT_EQ(grouped.size(), reference.size()) << c.name;
      for (size_t i = 0; i < grouped.size(); ++i) {
        ASSERT_EQ(std::memcmp(&grouped[i], &reference[i], sizeof(float)), 0)
            << c.name << " (" << laneTierName(tier) << "): value " << i << " is " << grouped[i]
            << ", voice by voice " << reference[i];
      }
    }
  }
}

TEST_F(VoiceGroupTest, CasesSound) {
  // Guards the comparison above against passing on silence.
  const std::vector<float> out = run({"ladders", {{6, 6, 1, 64, 1}}, 64, 1}, false);
  float peak = 0.0f;
  for (size_t i = 0; i < 2u * 128u * kBlocks; ++i) peak = std::max(peak, std::fabs(out[i]));
  EXPECT_GT(peak, 1e-3f);
}

TEST(FilterPairTest, MatchesTwoStridedRendersBitForBit) {
  // Every mode, an unknown one, and two pairs whose sides differ in mode; the sides differ in
  // cutoff and resonance, and carry state from a first block into a second.
  struct PairCase {
    float leftMode, rightMode;
  };
  const PairCase cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5},
                            {6, 6}, {7, 7}, {9, 9}, {1, 6}, {7, 2}};
  FpModeGuard guard;
  const RateConstants rate = rateConstantsFor(44100);
  constexpr int kFrames = kMaxBlockFrames;
  for (const PairCase& c : cases) {
    Filter left, right;
    left.init();
    right.init();
    const float pl[3] = {c.leftMode, 90.0f, 110.0f};
    const float pr[3] = {c.rightMode, 60.0f, 70.0f};
    left.set(pl, rate);
    right.set(pr, rate);
    Filter refLeft = left, refRight = right;
    std::vector<float> x(2 * kFrames);
    for (int block = 0; block < 2; ++block) {
      for (int i = 0; i < 2 * kFrames; ++i) {
        x[i] = 0.8f * std::sin(0.05f * static_cast<float>(i + block * 7)) +
               ((i * 7919 + block) % 13 == 0 ? 0.5f : 0.0f);
      }
      std::vector<float> reference = x;
      refLeft.stride = refRight.stride = 2;
      refLeft.render(reference.data(), reference.data(), kFrames);
      refRight.render(reference.data() + 1, reference.data() + 1, kFrames);
      renderFilterPair(left, right, x.data(), kFrames);
      ASSERT_EQ(std::memcmp(x.data(), reference.data(), sizeof(float) * x.size()), 0)
          << "modes " << c.leftMode << "/" << c.rightMode << ", block " << block;
    }
    for (const auto& [f, ref] : {std::pair{&left, &refLeft}, std::pair{&right, &refRight}}) {
      EXPECT_EQ(std::memcmp(&f->low, &ref->low, sizeof(float)), 0) << c.leftMode;
      EXPECT_EQ(std::memcmp(&f->band, &ref->band, sizeof(float)), 0) << c.leftMode;
      EXPECT_EQ(std::memcmp(f->ladderState, ref->ladderState, sizeof f->ladderState), 0)
          << c.leftMode;
    }
  }
}

}  // namespace
}  // namespace q7
