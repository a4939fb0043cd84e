// Synth instance: block hand-out, output layouts, master cuts, meters and getters.
#include "synth/synth.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

#include <cfenv>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "synth/dsp/fp_mode.h"
#include "synth/dsp/rate.h"
#include "tests/synth/synth_fixture.h"
#include "tests/synth/test_patches.h"

namespace q7 {
namespace {

using testing::basicPatch;
using testing::openGlobals;
using testing::patchMap;

// Every test starts from one synth at 44100 Hz on a single basicPatch with the open globals;
// calling SetUp again replays a scenario from that same state.
class SynthTest : public testing::SynthFixture {
 protected:
  // start replaces the map, the globals and the synth, so a second SetUp drops all block, voice
  // and filter state of the first run.
  void SetUp() override { start({basicPatch()}); }
};

TEST_F(SynthTest, RateConstantsFollowTheSampleRate) {
  struct Case {
    int rate;
    int block;
    float dcPole;
  };
  // Each dcPole equals 1 - 126/rate, e.g. 1 - 126/48000 = 0.997375; each block length sits at or
  // just above rate × 128 / 44100, e.g. 48000 gives 139.3 and expects 140.
  for (const Case& c : {Case{44100, 128, 0.99714285f}, Case{48000, 140, 0.997375f},
                        Case{96000, 279, 1.0f - 126.0f / 96000.0f}, Case{22050, 64, 0.99428571f}}) {
    // init runs again on the same synth for each rate, so the constants must come from the rate
    // alone and not carry over from the previous case.
    synth->init(map.data(), static_cast<uint32_t>(map.size()), c.rate);
    EXPECT_EQ(synth->blockLength(), c.block) << c.rate;
    EXPECT_FLOAT_EQ(synth->rate.dcPole, c.dcPole) << c.rate;
  }
  synth->init(map.data(), static_cast<uint32_t>(map.size()), 44100);
  EXPECT_FLOAT_EQ(synth->rate.pitchBase, 12740060.0f);
  EXPECT_NEAR(synth->rate.boostSin, 0.021369751f, 1e-8f);
  EXPECT_NEAR(synth->rate.boostCos, 0.99977165f, 1e-7f);
  // Exact equality holds because 1/128 = 0.0078125 is exactly representable in float.
  EXPECT_EQ(synth->rate.blockReciprocal, 0.0078125f);
}

TEST_F(SynthTest, ZeroFramesChangesNothing) {
  float sentinel[2] = {7.0f, 7.0f};
  synth->render(sentinel, 0, nullptr, 0);
  EXPECT_EQ(sentinel[0], 7.0f);
  // No block was rendered ahead: a fresh synth holds none, and zero frames must not start one.
  EXPECT_EQ(synth->blockFramesLeft, 0);
}

TEST_F(SynthTest, OutputIsSilentBeforeGlobalParams) {
  // The fixture already applied globals; a fresh init must drop them and keep output at zero until
  // setGlobalParams is called again.
  synth->init(map.data(), static_cast<uint32_t>(map.size()), 44100);
  midi({0x90, 60, 100});
  for (float x : render(512)) ASSERT_EQ(x, 0.0f);
}

TEST_F(SynthTest, PiecesOfAnySizeGiveTheSameSamples) {
  midi({0x90, 60, 100, 0x91, 67, 90});
  const std::vector<float> whole = render(1024);
  // Index 600 is the left sample of frame 300, so the comparison below cannot pass on silence.
  ASSERT_GT(std::fabs(whole[600]), 0.0f);  // the fixture sounds

  SetUp();
  midi({0x90, 60, 100, 0x91, 67, 90});
  std::vector<float> pieces;
  // The sizes add up to 1024: 64+64 fill one 128-frame block, 1+127 the next, and 300 and 468
  // cross block edges and stop mid-block.
  for (uint32_t size : {64u, 64u, 1u, 127u, 300u, 468u}) {
    const std::vector<float> part = render(size);
    pieces.insert(pieces.end(), part.begin(), part.end());
  }
  EXPECT_EQ(pieces, whole);
}

TEST_F(SynthTest, OneFramePerCallCopiesFromTheBlockAndNotesWaitForTheNextBlock) {
  // The quiet synth gets the same setup but no note, so it shows what the block rendered before
  // the note holds.
  auto quietSynth = std::make_unique<Synth>();
  Synth& quiet = *quietSynth;
  quiet.init(map.data(), static_cast<uint32_t>(map.size()), 44100);
  quiet.setGlobalParams(globals.data());
  Synth& played = *synth;
  float a[2], b[2];
  quiet.render(a, 1, nullptr, 0);
  played.render(b, 1, nullptr, 0);
  // Asking for one frame made the synth render a whole 128-frame block and hand out its first
  // frame, leaving 127.
  EXPECT_EQ(played.blockFramesLeft, 127);
  const uint8_t note[] = {0x90, 60, 100, kEndOfStream};
  played.handleMidi(note, sizeof note);
  for (int i = 1; i < 128; ++i) {
    quiet.render(a, 1, nullptr, 0);
    played.render(b, 1, nullptr, 0);
    ASSERT_EQ(a[0], b[0]) << i;  // still the block rendered before the note
  }
  EXPECT_EQ(played.blockFramesLeft, 0);
  quiet.render(a, 1, nullptr, 0);
  played.render(b, 1, nullptr, 0);
  EXPECT_EQ(played.blockFramesLeft, 127);
  // The 129th frame opens a new block, rendered after the note, so the two synths now differ.
  EXPECT_NE(a[0], b[0]);
}

TEST_F(SynthTest, SplitAndAddedOutput) {
  midi({0x90, 48, 127});
  const std::vector<float> interleaved = render(256);

  SetUp();
  midi({0x90, 48, 127});
  std::vector<float> left(256, 1.0f), right(256, 2.0f);
  // A non-null second pointer with last argument 1 splits the channels into two buffers and adds
  // to their contents; the preset 1.0 and 2.0 show nothing is written over.
  synth->render(left.data(), 256, right.data(), 1);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(left[i], 1.0f + interleaved[2 * i]) << i;
    ASSERT_EQ(right[i], 2.0f + interleaved[2 * i + 1]) << i;
  }

  SetUp();
  midi({0x90, 48, 127});
  std::vector<float> added(512, 0.5f);
  // A null second pointer with last argument 1 adds interleaved output onto the buffer; 256 frames
  // cover all 512 floats.
  synth->render(added.data(), 256, nullptr, 1);
  for (int i = 0; i < 512; ++i) ASSERT_EQ(added[i], 0.5f + interleaved[i]) << i;
}

// Drives the master cuts on a known signal.
std::vector<float> runCuts(Synth& s, const std::vector<float>& in) {
  const int n = static_cast<int>(in.size());
  // The right channel gets the negated input; float add and multiply are sign-symmetric under
  // round-to-nearest, so a linear stage keeps right exactly at minus left, as checked below.
  for (int i = 0; i < n; ++i) s.mainMix[i] = StereoSample{in[i], -in[i]};
  s.master.cuts(s.mainMix, n);
  std::vector<float> out(n);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(s.mainMix[i].right, -s.mainMix[i].left);
    out[i] = s.mainMix[i].left;
  }
  return out;
}

TEST_F(SynthTest, MasterCuts) {
  FpModeGuard fp;
  const std::vector<float> in = {0.5f, -0.25f, 1.0f, 0.125f, 0.0f, 0.75f};

  // Low cut 127 (coefficient 1): the output is the difference of successive inputs.
  globals[11] = 127;
  // Byte 127 gives both coefficients 1; at that high cut the stage is bypassed and its state left
  // untouched.
  globals[12] = 127;
  synth->setGlobalParams(globals.data());
  EXPECT_EQ(synth->master.lowCutCoef, 1.0f);
  EXPECT_EQ(synth->master.highCutCoef, 1.0f);
  const std::vector<float> diff = runCuts(*synth, in);
  float prev = 0.0f;
  for (size_t i = 0; i < in.size(); ++i) {
    // For example the second output is -0.25 - 0.5 = -0.75; the first is 0.5 - 0, as the low-cut
    // state starts at zero.
    EXPECT_EQ(diff[i], in[i] - prev) << i;
    prev = in[i];
  }
  EXPECT_EQ(synth->master.highCutState[0], 0.0f);  // bypassed high cut keeps its state

  // Byte 0 gives the smallest coefficients; a lower high cut resumes from its frozen state.
  globals[11] = 0;
  globals[12] = 63;
  synth->setGlobalParams(globals.data());
  EXPECT_EQ(synth->master.lowCutCoef, 1.0f / 16384.0f);
  EXPECT_EQ(synth->master.highCutCoef, 0.25f);
  // The seeded states mirror each other so the right-equals-minus-left check in runCuts still
  // holds.
  synth->master.highCutState[0] = 0.5f;
  synth->master.highCutState[1] = -0.5f;
  synth->master.lowCutState[0] = synth->master.lowCutState[1] = 0.0f;
  const std::vector<float> one = runCuts(*synth, {1.0f});
  // The high cut moves from 0.5 a quarter of the way toward the input, 0.5 + 0.25 × 0.5 = 0.625;
  // the low cut, from zero state with coefficient 1/16384, must pass this first sample unchanged.
  EXPECT_EQ(one[0], 0.5f + 0.25f * (1.0f - 0.5f));
}

TEST_F(SynthTest, PeakAndMeanSquareMeters) {
  FpModeGuard fp;
  std::vector<StereoSample> block(4, StereoSample{0.0f, 0.0f});
  block[1] = StereoSample{-0.5f, 0.25f};
  float meters[2] = {0.0f, 0.0f};
  synth->updateMeters(block.data(), 4, meters);
  const float decay = 0.9999f;
  // Frame 1 sets the peaks to 0.5 and 0.25, which are multiplied by 0.9999 three times by the end
  // of the four-frame block.
  EXPECT_EQ(meters[0], 0.5f * decay * decay * decay);
  EXPECT_EQ(meters[1], 0.25f * decay * decay * decay);

  synth->setMeterMode(1);
  synth->updateMeters(block.data(), 4, meters);
  // Mean square replaces the meter: 0.5² = 0.25 over four frames gives 0.0625, with no trace of
  // the peaks held before.
  EXPECT_EQ(meters[0], 0.25f / 4.0f);  // no square root
  EXPECT_EQ(meters[1], 0.0625f / 4.0f);
}

TEST_F(SynthTest, ChannelsWithoutVoicesAreSkippedAndMeterZero) {
  midi({0x92, 60, 100});
  render(256);
  float l = 0.0f, r = 0.0f;
  synth->channelMeter(2, &l, &r);
  EXPECT_GT(l, 0.0f);
  synth->channelMeter(0, &l, &r);
  EXPECT_EQ(l, 0.0f);
  midi({0xB2, 120, 0});  // all sound off frees the voice at once
  render(128);
  synth->channelMeter(2, &l, &r);
  // Once its voice is freed, channel 2 meters zero after one block instead of holding its last
  // level.
  EXPECT_EQ(l, 0.0f);
  EXPECT_EQ(r, 0.0f);
  synth->masterMeter(&l, &r);
  EXPECT_GE(l, 0.0f);
}

TEST_F(SynthTest, ChannelMeteringOffSurvivesInitAndLeavesTheSoundAlone) {
  midi({0x92, 60, 100});
  const std::vector<float> metered = render(512);
  synth->channelMetering = false;
  // init on the same synth keeps the flag but restarts the voices, so the second note starts from
  // the same state as the first.
  synth->init(map.data(), static_cast<uint32_t>(map.size()), 44100);
  synth->setGlobalParams(globals.data());
  EXPECT_FALSE(synth->channelMetering);
  midi({0x92, 60, 100});
  // Equal output shows that turning channel metering off changes only the meters.
  EXPECT_EQ(render(512), metered);
  float l = 1.0f, r = 1.0f;
  synth->channelMeter(2, &l, &r);
  // Both values were preset to 1, so a zero sum shows channelMeter writes zeros rather than
  // leaving them.
  EXPECT_EQ(l + r, 0.0f);
}

TEST_F(SynthTest, CountsProgramsAndStateSize) {
  // The bare 62, 100 reuses running status 0x90, so channel 0 gets notes 60 and 62, channel 3 gets
  // 64, then note 60 is released.
  midi({0x90, 60, 100, 62, 100, 0x93, 64, 100, 0x80, 60, 0});
  int32_t counts[17];
  synth->voiceCounts(counts);
  EXPECT_EQ(counts[0], 2);  // the released voice still sounds
  EXPECT_EQ(counts[3], 1);
  // Index 16 holds the total over all channels: 2 + 1.
  EXPECT_EQ(counts[16], 3);
  int32_t programs[16];
  synth->channelPrograms(programs);
  for (int c = 0; c < 16; ++c) EXPECT_EQ(programs[c], 0);
  EXPECT_EQ(Synth::stateSize(), sizeof(Synth));
  EXPECT_EQ(&synth->speechState(), &synth->speech);
}

TEST_F(SynthTest, ReleasedVoiceIsFreedWhenItsEnvelopeEnds) {
  midi({0x90, 60, 100});
  render(128);
  midi({0x80, 60, 0});
  int32_t counts[17];
  // The loop waits for voice 0's channel to read -1; the 2000-block limit keeps it finite if the
  // release never ends.
  for (int block = 0; block < 2000 && synth->bank.voiceChannel[0] != -1; ++block) {
    render(128);
  }
  synth->voiceCounts(counts);
  EXPECT_EQ(counts[16], 0);
  EXPECT_EQ(synth->bank.voices[0].envelopes[0].state, Envelope::Off);
}

// A voice on a patch without routes keeps its parameters from block to block; a new map
// that lies where the old one did must still reach it.
TEST_F(SynthTest, SoundingVoiceTakesANewMapInTheOldOnesPlace) {
  midi({0x90, 60, 100});
  render(4 * 128);
  const size_t at = 4;  // the only patch, after its offset
  map[at + patch::kOsc1 + 5] = 100;  // oscillator 1 volume
  map[at + patch::kPan] = 20;
  map[at + patch::kFilter1] = 1;  // a low-pass, half open
  map[at + patch::kFilter1 + 1] = 64;
  // The same pointer and size are passed, so only the bytes under them changed.
  synth->setPatchMap(map.data(), static_cast<uint32_t>(map.size()));
  // One block lets the sounding voice take the new bytes before its parameters are compared with a
  // fresh synth's.
  render(128);

  // The same voice, started on the new bytes.
  auto fresh = std::make_unique<Synth>();
  fresh->init(map.data(), static_cast<uint32_t>(map.size()), kRate);
  fresh->setGlobalParams(globals.data());
  const uint8_t on[] = {0x90, 60, 100, kEndOfStream};
  fresh->handleMidi(on, sizeof on);
  std::vector<float> out(2 * 128);
  fresh->render(out.data(), 128, nullptr, 0);
  const Voice& v = synth->bank.voices[0];
  const Voice& w = fresh->bank.voices[0];
  EXPECT_EQ(v.oscillators[0].gain, w.oscillators[0].gain);
  EXPECT_EQ(v.panLeft, w.panLeft);
  EXPECT_EQ(v.filters[0].mode, w.filters[0].mode);
  EXPECT_EQ(v.filters[0].cutoff, w.filters[0].cutoff);
}

TEST_F(SynthTest, NonFiniteStagesAreResetSilencedAndLogged) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto finite = [](const std::vector<float>& x) {
    for (float v : x) {
      if (!std::isfinite(v)) return false;
    }
    return true;
  };
  midi({0x90, 60, 100, 0x91, 64, 100});
  render(128);
  // A channel strip's state turns NaN: that channel is cut off, the other plays on.
  synth->channels[0].dcFilter1.left.prevOutput = nan;
  std::vector<float> out = render(128);
  EXPECT_TRUE(finite(out));
  // Block 1: one block had been rendered before the NaN was planted.
  ASSERT_EQ(synth->faultCount, 1u);
  EXPECT_EQ(synth->faults[0].stage, 0);
  EXPECT_EQ(synth->faults[0].block, 1u);
  int32_t counts[kChannels + 1];
  synth->voiceCounts(counts);
  // Only channel 0's voice is gone; channel 1's keeps sounding.
  EXPECT_EQ(counts[0], 0);
  EXPECT_EQ(counts[1], 1);
  render(128);
  EXPECT_EQ(synth->faultCount, 1u);  // stays quiet without a new fault
  midi({0x90, 62, 100});              // the next note sounds again
  render(128);
  synth->voiceCounts(counts);
  EXPECT_EQ(counts[0], 1);
  float left = 0, right = 0;
  synth->channelMeter(0, &left, &right);
  // A positive meter shows the channel strip was reset rather than left holding NaN.
  EXPECT_GT(left + right, 0.0f);

  // The master chain's state turns NaN: that block is silent and the chain starts afresh.
  synth->master.reverb.combState[0] = nan;
  out = render(128);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  ASSERT_EQ(synth->faultCount, 2u);
  EXPECT_EQ(synth->faults[1].stage, kMasterStage);
  out = render(128);
  EXPECT_TRUE(finite(out));
  // Index 254 is the left sample of frame 127, the block's last frame, so the restarted chain
  // passes sound again.
  EXPECT_NE(out[254], 0.0f);
}

TEST_F(SynthTest, RendersInItsOwnRoundingAndRestoresTheCallers) {
  midi({0x90, 60, 100});
  const std::vector<float> nearest = render(1024);
  // The same note for a caller that rounds upward: the same samples, and the caller's mode
  // (on both the x87 unit and SSE) back afterwards.
  start({basicPatch()});
  std::fesetround(FE_UPWARD);
  midi({0x90, 60, 100});
  const std::vector<float> upward = render(1024);
  // Both modes are read before nearest rounding is set back for the rest of the test program.
  const int x87Rounding = std::fegetround();
  const unsigned sseRounding = _MM_GET_ROUNDING_MODE();
  std::fesetround(FE_TONEAREST);
  // Equal samples show render used its own rounding, not the caller's upward mode.
  EXPECT_EQ(upward, nearest);
  EXPECT_EQ(x87Rounding, FE_UPWARD);
  EXPECT_EQ(sseRounding, static_cast<unsigned>(_MM_ROUND_UP));
}

}  // namespace
}  // namespace q7
