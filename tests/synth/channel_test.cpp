// Channel strip: gains, sends, aux buses, effect order and channel routes.
#include "synth/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "synth/dsp/fp_mode.h"
#include "synth/synth.h"
#include "tests/synth/synth_fixture.h"
#include "tests/synth/test_patches.h"

namespace q7 {
namespace {

using ChannelTest = testing::SynthFixture;

// The signals that leave a strip, against its own block: each send carries it at its level
// (value/128 x 0.6), the reverb and delay sends also at the channel's level.
TEST_F(ChannelTest, SendsCarryTheChannelAtTheirLevels) {
  std::vector<uint8_t> p = testing::basicPatch();
  const int ch = patch::kChannelFirst;
  p[ch + chan::kVolume] = 127;
  p[ch + chan::kReverbSend] = 64;
  p[ch + chan::kDelaySend] = 32;
  p[ch + chan::kAuxSendA] = 127;
  start({p});
  midi({0x90, 60, 127});
  FpModeGuard fp;
  synth->controlTick();
  synth->renderBlock(128);
  const double volume = 127.0 / 128.0 * 0.6;
  const struct {
    const char* bus;
    double level;
  } sends[] = {{"reverb", 64.0 / 128.0 * 0.6 * volume},
               {"delay", 32.0 / 128.0 * 0.6 * volume},
               {"aux A", 127.0 / 128.0 * 0.6},
               {"aux B", 0.0}};
  double heard = 0.0;
  for (int i = 0; i < 128; ++i) {
    const StereoSample b = synth->channelBuffers[0][i];
    const double both = double{b.left} + b.right;
    heard += std::fabs(b.left);
    const double got[] = {synth->reverbBus[i], synth->delayBus[i], synth->auxBusA[i].left,
                          synth->auxBusB[i].left};
    const double expected[] = {both, both, b.left, b.left};
    for (int k = 0; k < 4; ++k) {
      ASSERT_NEAR(got[k], expected[k] * sends[k].level, 1e-6 * std::fabs(expected[k]) + 1e-12)
          << sends[k].bus << " at frame " << i;
    }
  }
  EXPECT_GT(heard, 1.0);
}

// Without sends the whole path after the strip is linear: the output follows the volume.
TEST_F(ChannelTest, VolumeScalesTheOutput) {
  auto play = [this](uint8_t volume) {
    std::vector<uint8_t> p = testing::basicPatch();
    p[patch::kChannelFirst + chan::kVolume] = volume;
    start({p});
    midi({0x90, 60, 127});
    return render(1024);
  };
  const std::vector<float> loud = play(127), quiet = play(32);
  double loudSum = 0.0, quietSum = 0.0;
  for (size_t i = 0; i < loud.size(); ++i) {
    loudSum += std::fabs(loud[i]);
    quietSum += std::fabs(quiet[i]);
  }
  ASSERT_GT(quietSum, 1.0);
  EXPECT_NEAR(loudSum / quietSum, 127.0 / 32.0, 1e-4);
}

TEST_F(ChannelTest, SendsCarryTheSumOfBothSidesAndVolumeZeroStillFeedsAux) {
  std::vector<uint8_t> p = testing::basicPatch();
  const int ch = patch::kChannelFirst;
  p[ch + chan::kVolume] = 0;
  p[ch + chan::kReverbSend] = 127;
  p[ch + chan::kAuxSendA] = 64;
  p[patch::kPan] = 0;  // left only
  start({p});
  midi({0x90, 60, 127});
  FpModeGuard fp;
  synth->controlTick();
  synth->renderBlock(128);
  const Channel& c = synth->channels[0];
  EXPECT_EQ(c.reverbSend, 0.0f);
  float reverb = 0.0f, aux = 0.0f;
  for (int i = 0; i < 128; ++i) {
    reverb += std::fabs(synth->reverbBus[i]);
    aux += std::fabs(synth->auxBusA[i].left);
  }
  EXPECT_EQ(reverb, 0.0f);
  EXPECT_GT(aux, 0.0f);

  p[ch + chan::kVolume] = 127;
  start({p});
  midi({0x90, 60, 127});
  synth->controlTick();
  synth->renderBlock(128);
  const Channel& c2 = synth->channels[0];
  for (int i = 0; i < 128; ++i) {
    const StereoSample b = synth->channelBuffers[0][i];
    ASSERT_EQ(synth->reverbBus[i], (b.left + b.right) * c2.reverbSend) << i;
    ASSERT_EQ(synth->auxBusA[i].left, b.left * c2.auxSendA) << i;
  }
}

TEST_F(ChannelTest, AuxBusesReachOnlyHigherChannels) {
  // Program 0 sends to aux A; program 1 returns aux A and plays nothing itself.
  std::vector<uint8_t> sender = testing::basicPatch();
  sender[patch::kChannelFirst + chan::kAuxSendA] = 127;
  std::vector<uint8_t> receiver = testing::basicPatch();
  receiver[patch::kOsc1 + 5] = 0;  // oscillator volume 0
  receiver[patch::kChannelFirst + chan::kAuxReturnA] = 127;
  start({sender, receiver});
  FpModeGuard fp;

  // Sender on channel 2, receiver on channel 3 (a voice keeps the channel rendered).
  midi({0xC3, 1, 0x92, 60, 100, 0x93, 60, 100});
  synth->controlTick();
  synth->renderBlock(128);
  float heard = 0.0f;
  for (int i = 0; i < 128; ++i) heard += std::fabs(synth->channelBuffers[3][i].left);
  EXPECT_GT(heard, 0.01f);  // channel 3 carries channel 2's send

  // Receiver on channel 1 hears nothing from channel 2.
  start({sender, receiver});
  midi({0xC1, 1, 0x92, 60, 100, 0x91, 60, 100});
  synth->controlTick();
  synth->renderBlock(128);
  float meterL = 0.0f, meterR = 0.0f;
  synth->channelMeter(1, &meterL, &meterR);
  EXPECT_LT(meterL, 1e-3f);
}

// Channels run together until one reads an aux bus that a waiting lower channel sends to;
// each reader hears the lower channels' sends on the bus it reads, and only those.
TEST_F(ChannelTest, ReadersHearTheBusTheyReadFromLowerChannels) {
  struct Case {
    const char* name;
    int send;        // chan::kAuxSendA or kAuxSendB on channel 2
    int returnParam; // chan::kAuxReturnA/B on channel 3, or -1
    uint8_t oscMode; // channel 3's oscillator 1: 6 reads aux A, 7 aux B, 0 is off
    bool hears;
  };
  const Case cases[] = {
      {"return B from send B", chan::kAuxSendB, chan::kAuxReturnB, 0, true},
      {"return A from send B", chan::kAuxSendB, chan::kAuxReturnA, 0, false},
      {"return B from send A", chan::kAuxSendA, chan::kAuxReturnB, 0, false},
      {"oscillator on A from send A", chan::kAuxSendA, -1, 6, true},
      {"oscillator on B from send B", chan::kAuxSendB, -1, 7, true},
      {"oscillator on B from send A", chan::kAuxSendA, -1, 7, false},
  };
  FpModeGuard fp;
  for (const Case& c : cases) {
    std::vector<uint8_t> sender = testing::basicPatch();
    sender[patch::kChannelFirst + c.send] = 127;
    std::vector<uint8_t> reader = testing::basicPatch();
    reader[patch::kOsc1] = c.oscMode;
    reader[patch::kOsc1 + 5] = c.oscMode == 0 ? 0 : 127;
    if (c.returnParam >= 0) reader[patch::kChannelFirst + c.returnParam] = 127;
    // Channel 4 sends on the same bus from above the reader, which must not hear it.
    std::vector<StereoSample> alone;
    for (bool above : {false, true}) {
      start({sender, reader});
      midi({0xC3, 1, 0x92, 60, 100, 0x93, 60, 100});
      if (above) midi({0x94, 67, 100});
      synth->controlTick();
      synth->renderBlock(128);
      const StereoSample* got = synth->channelBuffers[3];
      if (!above) {
        alone.assign(got, got + 128);
        continue;
      }
      float heard = 0.0f;
      for (int i = 0; i < 128; ++i) {
        heard += std::fabs(got[i].left);
        ASSERT_EQ(got[i].left, alone[i].left) << c.name << ", frame " << i;
      }
      if (c.hears) {
        EXPECT_GT(heard, 0.01f) << c.name;
      } else {
        EXPECT_LT(heard, 1e-3f) << c.name;  // the reader's own quiet voice only
      }
    }
  }
}

// Strip levels from a line of channel words: "-" unused, "." neither reads nor sends, else
// "r" and "s" with the buses read and sent ("rAsB": reads A, sends B).
struct LevelPlan {
  bool used[kChannels] = {};
  uint32_t reads[kChannels] = {};
  uint32_t sends[kChannels] = {};
  int level[kChannels] = {};
  int levels = 0;
};

LevelPlan planLevels(const std::vector<std::string>& words) {
  LevelPlan plan;
  for (size_t c = 0; c < words.size(); ++c) {
    const std::string& w = words[c];
    plan.used[c] = w != "-";
    uint32_t* into = nullptr;
    for (char ch : w) {
      if (ch == 'r') into = &plan.reads[c];
      if (ch == 's') into = &plan.sends[c];
      if (ch == 'A' || ch == 'B') *into |= ch == 'A' ? kAuxBusA : kAuxBusB;
    }
  }
  plan.levels = stripLevels(plan.used, plan.reads, plan.sends, plan.level);
  return plan;
}

// Whether the plan keeps every bus in channel order (a reader a level after the lower
// channels that send to its bus, a sender no earlier than a lower channel that reads or sends
// it), and runs each channel as late as that allows.
::testing::AssertionResult keepsBusOrder(const LevelPlan& p) {
  for (int a = 0; a < kChannels; ++a) {
    if (!p.used[a]) continue;
    if (p.level[a] < 0 || p.level[a] >= p.levels) {
      return ::testing::AssertionFailure() << "channel " << a << " has no level";
    }
    int latest = p.levels - 1;
    for (int b = a + 1; b < kChannels; ++b) {
      if (!p.used[b]) continue;
      if ((p.reads[b] & p.sends[a]) != 0) {
        latest = std::min(latest, p.level[b] - 1);
      } else if (((p.reads[a] | p.sends[a]) & p.sends[b]) != 0) {
        latest = std::min(latest, p.level[b]);
      }
    }
    if (p.level[a] > latest) {
      return ::testing::AssertionFailure() << "channel " << a << " runs too late";
    }
    if (p.level[a] < latest) {
      return ::testing::AssertionFailure() << "channel " << a << " could wait for level "
                                           << latest << " but runs at " << p.level[a];
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(StripLevelsTest, BusesKeepChannelOrderAndEveryOtherChannelWaitsForTheReaders) {
  const struct {
    const char* name;
    std::vector<std::string> channels;
    std::vector<int> levels;  // -1: unused
  } cases[] = {
      {"no aux buses", {".", ".", "."}, {0, 0, 0}},
      {"drums feed a bus reader", {"sB", ".", "sB", "rB", "."}, {0, 1, 0, 1, 1}},
      {"a chain through both buses", {"sA", "rAsB", "rB"}, {0, 1, 2}},
      {"a sender above a reader waits for it", {"sA", "rA", "sA"}, {0, 1, 1}},
      {"a reader below every sender", {"rA", "sA", "sA"}, {0, 0, 0}},
      {"senders keep their order", {"sA", ".", "sA", "rA"}, {0, 1, 0, 1}},
      {"unused channels hold nothing back", {"sB", "-", "rB", "-"}, {0, -1, 1, -1}},
  };
  for (const auto& c : cases) {
    const LevelPlan plan = planLevels(c.channels);
    for (size_t k = 0; k < c.levels.size(); ++k) {
      if (c.levels[k] < 0) continue;
      EXPECT_EQ(plan.level[k], c.levels[k]) << c.name << ", channel " << k;
    }
    EXPECT_TRUE(keepsBusOrder(plan)) << c.name;
  }
  // Any mix of sixteen channels.
  std::mt19937 random(7);
  const char* const words[] = {"-", ".", "sA", "sB", "rA", "rB", "rAsB", "rBsA", "rAsA", "sAB"};
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<std::string> channels;
    for (int c = 0; c < kChannels; ++c) channels.push_back(words[random() % std::size(words)]);
    EXPECT_TRUE(keepsBusOrder(planLevels(channels))) << "trial " << trial;
  }
}

TEST_F(ChannelTest, ChannelRoutesFollowTheLatestVoice) {
  std::vector<uint8_t> p = testing::basicPatch();
  p[patch::kChannelFirst + chan::kVolume] = 0;
  testing::addRoute(p, 12, 127, 59);  // key onto channel volume
  start({p});
  midi({0x90, 60, 100, 72, 100});
  block();
  EXPECT_FLOAT_EQ(synth->channelParams[0][chan::kVolume], 2.0f * (72 - 48) * 0.984375f);
  midi({0x80, 72, 0, 0x90, 50, 100});
  block();
  EXPECT_FLOAT_EQ(synth->channelParams[0][chan::kVolume], 2.0f * (50 - 48) * 0.984375f);
}

}  // namespace
}  // namespace q7
