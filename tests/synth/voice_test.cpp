// Voice: panning, filter routing, amplitude ramp, guard and the note-on reset modes.
#include "synth/voice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "synth/dsp/fp_mode.h"
#include "synth/synth.h"
#include "tests/synth/synth_fixture.h"
#include "tests/synth/test_patches.h"

namespace q7 {
namespace {

constexpr float kGuard = 3.814697265625e-06f;

// One synth with one patch; renders single voices block by block into the channel buffer.
class VoiceTest : public testing::SynthFixture {
 protected:
  void start(const std::vector<uint8_t>& patch) { SynthFixture::start({patch}); }
  // One control tick and one voice render of voice v; returns the channel buffer.
  std::vector<StereoSample> voiceBlock(int v) {
    FpModeGuard fp;
    synth->controlTick();
    const int n = synth->blockLength();
    StereoSample* out = synth->channelBuffers[0];
    for (int i = 0; i < n; ++i) out[i] = StereoSample{0.0f, 0.0f};
    synth->bank.voices[v].render(synth->voiceIo(0), n);
    return std::vector<StereoSample>(out, out + n);
  }
};

TEST_F(VoiceTest, EqualPowerPanning) {
  struct Case {
    uint8_t pan;
    float left, right;
  };
  for (const Case& c : {Case{0, 1.0f, 0.0f}, Case{64, 0.70710678f, 0.70710678f},
                        Case{127, 0.0883883f, 0.9960861f}}) {
    std::vector<uint8_t> p = testing::basicPatch();
    p[patch::kPan] = c.pan;
    start(p);
    midi({0x90, 60, 100});
    EXPECT_NEAR(synth->bank.voices[0].panLeft, c.left, 1e-6f) << int(c.pan);
    EXPECT_NEAR(synth->bank.voices[0].panRight, c.right, 1e-6f) << int(c.pan);
    const std::vector<StereoSample> out = voiceBlock(0);
    for (int i = 1; i < 128; ++i) {
      const float s = (out[i].right - kGuard) * c.left - (out[i].left - kGuard) * c.right;
      ASSERT_NEAR(s, 0.0f, 1e-6f) << int(c.pan);  // both sides carry the same signal
    }
  }
}

TEST_F(VoiceTest, SilentEnvelopeRendersOnlyTheGuard) {
  std::vector<uint8_t> p = testing::basicPatch();
  p[patch::kEnv1 + 5] = 0;  // amplify 0
  start(p);
  midi({0x90, 60, 100});
  for (int block = 0; block < 3; ++block) {
    for (const StereoSample& f : voiceBlock(0)) {
      ASSERT_EQ(f.left, kGuard);
      ASSERT_EQ(f.right, kGuard);
    }
  }
  EXPECT_EQ(synth->bank.voiceChannel[0], 0);  // still allocated until the envelope is off
}

TEST_F(VoiceTest, AmplitudeRampsToTheEnvelopeOverOneBlock) {
  start(testing::basicPatch());
  midi({0x90, 60, 100});
  voiceBlock(0);
  const Voice& v = synth->bank.voices[0];
  EXPECT_FLOAT_EQ(v.amplitude, v.envelopes[0].output / 128.0f);
  EXPECT_EQ(v.envelopes[0].level, 128.0f);  // attack 0: full level in one block
}

TEST_F(VoiceTest, FilterRouting) {
  std::vector<uint8_t> p = testing::basicPatch();
  p[patch::kFilter1] = 1;  // state-variable low-pass
  p[patch::kFilter1 + 1] = 60;
  p[patch::kFilter2] = 6;  // ladder low-pass
  p[patch::kFilter2 + 1] = 40;
  p[patch::kFilter2 + 2] = 90;

  // Routing 0: filter 2 is not run, so its mode changes nothing.
  p[patch::kFilterRouting] = 0;
  start(p);
  midi({0x90, 60, 100});
  const std::vector<StereoSample> withLadder = voiceBlock(0);
  p[patch::kFilter2] = 0;
  start(p);
  midi({0x90, 60, 100});
  const std::vector<StereoSample> withoutLadder = voiceBlock(0);
  for (int i = 0; i < 128; ++i) ASSERT_EQ(withLadder[i].left, withoutLadder[i].left) << i;

  // Serial and parallel routings differ from filter 1 alone and from each other.
  p[patch::kFilter2] = 6;
  p[patch::kFilterRouting] = 1;
  start(p);
  midi({0x90, 60, 100});
  const std::vector<StereoSample> serial = voiceBlock(0);
  p[patch::kFilterRouting] = 2;
  start(p);
  midi({0x90, 60, 100});
  const std::vector<StereoSample> parallel = voiceBlock(0);
  EXPECT_NE(serial[100].left, withLadder[100].left);
  EXPECT_NE(parallel[100].left, serial[100].left);
}

TEST_F(VoiceTest, FilterBalanceGains) {
  struct Case {
    uint8_t balance;
    float g1, g2;
  };
  for (const Case& c : {Case{64, 1.0f, 1.0f}, Case{127, 1.0f / 64.0f, 1.0f}, Case{0, 1.0f, 0.0f},
                        Case{32, 1.0f, 0.5f}}) {
    std::vector<uint8_t> p = testing::basicPatch();
    p[patch::kFilterBalance] = c.balance;
    start(p);
    midi({0x90, 60, 100});
    EXPECT_FLOAT_EQ(synth->bank.voices[0].filter1Gain, c.g1) << int(c.balance);
    EXPECT_FLOAT_EQ(synth->bank.voices[0].filter2Gain, c.g2) << int(c.balance);
  }
}

TEST_F(VoiceTest, ResetModes) {
  for (uint8_t mode : {0, 1, 2}) {
    std::vector<uint8_t> p = testing::basicPatch(1);
    p[patch::kResetMode] = mode;
    p[patch::kEnv1 + 2] = 64;  // sustain below full level
    start(p);
    midi({0x90, 60, 100});
    for (int b = 0; b < 40; ++b) voiceBlock(0);
    const Voice& v = synth->bank.voices[0];
    const float oldLevel = v.envelopes[0].level;
    const float oldAmplitude = v.amplitude;
    ASSERT_GT(oldAmplitude, 0.0f);
    midi({0x90, 67, 100});  // polyphony 1: the same voice is struck again
    EXPECT_EQ(v.note, 67);
    EXPECT_EQ(v.envelopes[0].state, Envelope::Attack);
    if (mode == 0) {
      EXPECT_NE(v.oscillators[0].phase, 0u);
      EXPECT_EQ(v.envelopes[0].level, oldLevel);
      EXPECT_EQ(v.amplitude, oldAmplitude);
    } else {
      EXPECT_EQ(v.oscillators[0].phase, 0u) << int(mode);
      EXPECT_EQ(v.envelopes[0].level, mode == 2 ? 0.0f : oldLevel) << int(mode);
      EXPECT_EQ(v.amplitude, mode == 2 ? 0.0f : oldAmplitude) << int(mode);
    }
  }
}

TEST_F(VoiceTest, NoteAndTransposeReachTheOscillators) {
  std::vector<uint8_t> p = testing::basicPatch();
  p[patch::kTranspose] = 76;  // +12 semitones
  start(p);
  midi({0x90, 57, 100});
  for (const Oscillator& o : synth->bank.voices[0].oscillators) EXPECT_EQ(o.note, 69.0f);
}

}  // namespace
}  // namespace q7
