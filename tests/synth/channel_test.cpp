// Channel strip: gains, sends, aux buses, effect order and channel routes.
#include "synth/channel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "synth/dsp/fp_mode.h"
#include "synth/synth.h"
#include "tests/synth/test_patches.h"

namespace q7 {
namespace {

class ChannelTest : public ::testing::Test {
 protected:
  void start(const std::vector<std::vector<uint8_t>>& patches) {
    map = testing::patchMap(patches);
    globals = testing::openGlobals();
    synth = std::make_unique<Synth>();
    synth->init(map.data(), static_cast<uint32_t>(map.size()), 44100);
    synth->setGlobalParams(globals.data());
  }
  void midi(std::vector<uint8_t> bytes) {
    bytes.push_back(kEndOfStream);
    synth->handleMidi(bytes.data(), bytes.size());
  }
  void block() {
    std::vector<float> out(2 * 128);
    synth->render(out.data(), 128, nullptr, 0);
  }

  std::vector<uint8_t> map, globals;
  std::unique_ptr<Synth> synth;
};

TEST_F(ChannelTest, GainsFromTheChannelParameters) {
  std::vector<uint8_t> p = testing::basicPatch();
  const int ch = patch::kChannelFirst;
  p[ch + chan::kVolume] = 127;
  p[ch + chan::kReverbSend] = 64;
  p[ch + chan::kDelaySend] = 32;
  p[ch + chan::kAuxSendA] = 127;
  p[ch + chan::kAuxReturnB] = 64;
  p[ch + chan::kFxOrder] = 1;
  start({p});
  block();
  const Channel& c = synth->channels[0];
  EXPECT_FLOAT_EQ(c.volume, 0.5953125f);
  EXPECT_FLOAT_EQ(c.reverbSend, 0.5f * 0.6f * 0.5953125f);
  EXPECT_FLOAT_EQ(c.delaySend, 0.25f * 0.6f * 0.5953125f);
  EXPECT_FLOAT_EQ(c.auxSendA, 127.0f / 128.0f * 0.6f);
  EXPECT_EQ(c.auxSendB, 0.0f);
  EXPECT_EQ(c.auxReturnB, 0.5f);
  EXPECT_EQ(c.fxOrder, 1);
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
    const StereoSample b = synth->channelBuffer[i];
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
  for (int i = 0; i < 128; ++i) heard += std::fabs(synth->channelBuffer[i].left);
  EXPECT_GT(heard, 0.01f);  // channel 3 was rendered last and carries channel 2's send

  // Receiver on channel 1 hears nothing from channel 2.
  start({sender, receiver});
  midi({0xC1, 1, 0x92, 60, 100, 0x91, 60, 100});
  synth->controlTick();
  synth->renderBlock(128);
  float meterL = 0.0f, meterR = 0.0f;
  synth->channelMeter(1, &meterL, &meterR);
  EXPECT_LT(meterL, 1e-3f);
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
