// MIDI stream reading, handlers and the voice allocator's search rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "synth/synth.h"
#include "tests/synth/synth_fixture.h"
#include "tests/synth/test_patches.h"

namespace q7 {
namespace {

using testing::basicPatch;
using testing::openGlobals;
using testing::patchMap;

class MidiTest : public testing::SynthFixture {
 protected:
  void SetUp() override { start({basicPatch(8), basicPatch(1), basicPatch(64)}); }
  int voicesOn(int channel) const {
    int n = 0;
    for (int v = 0; v < kVoices; ++v) n += synth->bank.voiceChannel[v] == channel;
    return n;
  }
};

TEST_F(MidiTest, EndMarkerAloneChangesNothing) {
  midi({});
  EXPECT_EQ(synth->runningStatus, 0);
  EXPECT_EQ(synth->bank.noteCounter, 0u);
  EXPECT_EQ(voicesOn(0), 0);
}

TEST_F(MidiTest, RunningStatusStartsTwoNotes) {
  midi({0x90, 0x3C, 0x64, 0x3E, 0x64});
  EXPECT_EQ(synth->bank.voiceChannel[0], 0);
  EXPECT_EQ(synth->bank.voiceChannel[1], 0);
  EXPECT_EQ(synth->bank.voices[0].note, 60);
  EXPECT_EQ(synth->bank.voices[1].note, 62);
  EXPECT_EQ(synth->bank.voices[1].velocity, 100.0f);
  EXPECT_EQ(synth->bank.noteCounter, 2u);
  // Running status carries over into the next stream.
  midi({0x40, 0x50});
  EXPECT_EQ(synth->bank.voices[2].note, 64);
  EXPECT_EQ(synth->bank.channelLastVoice[0], 2);
}

TEST_F(MidiTest, DataWithoutAnyStatusEndsTheStream) {
  midi({0x3C, 0x64, 0x90, 0x3C, 0x64});
  EXPECT_EQ(synth->bank.noteCounter, 0u);
}

TEST_F(MidiTest, ReaderSkipsMessagesWithoutEffectAndNeverStalls) {
  // Pressure and pitch bend are read past; system messages carry no data and stray data
  // bytes after them are skipped.
  midi({0xA0, 60, 10, 0xD0, 5, 0xE0, 0, 64, 0xF8, 1, 2, 3, 0xF0, 0x90, 60, 100});
  EXPECT_EQ(synth->bank.noteCounter, 1u);
  EXPECT_EQ(synth->bank.voices[0].note, 60);
}

TEST_F(MidiTest, NoteOffReleasesOnlyTheLowestMatchingVoice) {
  midi({0x90, 60, 100, 60, 90, 0x80, 60, 0});
  EXPECT_EQ(synth->bank.voices[0].gate, 0);
  EXPECT_EQ(synth->bank.voices[1].gate, 1);
  midi({0x90, 60, 0});  // velocity 0 releases the second
  EXPECT_EQ(synth->bank.voices[1].gate, 0);
  midi({0x80, 61, 0});  // no match: nothing happens
  EXPECT_EQ(voicesOn(0), 2);
}

TEST_F(MidiTest, PolyphonyOneReusesTheChannelsVoice) {
  midi({0xC1, 1, 0x91, 60, 100, 64, 100});
  EXPECT_EQ(voicesOn(1), 1);
  EXPECT_EQ(synth->bank.voices[0].note, 64);
  midi({0x81, 64, 0, 0x91, 67, 100});  // released or not, the same voice is taken
  EXPECT_EQ(voicesOn(1), 1);
  EXPECT_EQ(synth->bank.voices[0].note, 67);
  EXPECT_EQ(synth->bank.voiceStamp[0], 2u);
}

TEST_F(MidiTest, FullSynthStealsOldestReleasedThenOldest) {
  // Channel 3 (program 2, polyphony 64) fills all voices.
  midi({0xC2, 2});
  std::vector<uint8_t> notes = {0x92};
  for (int i = 0; i < kVoices; ++i) {
    notes.push_back(static_cast<uint8_t>(i));
    notes.push_back(100);
  }
  midi(notes);
  ASSERT_EQ(voicesOn(2), kVoices);
  midi({0x82, 10, 0, 0x82, 5, 0});  // release voices 10 and 5; 5 is older
  midi({0x90, 100, 100});            // channel 1 below its limit of 8
  EXPECT_EQ(synth->bank.voiceChannel[5], 0);
  EXPECT_EQ(synth->bank.voices[5].note, 100);
  midi({0x90, 101, 100});
  EXPECT_EQ(synth->bank.voiceChannel[10], 0);
  midi({0x90, 102, 100});  // nothing released: the oldest of all, voice 0
  EXPECT_EQ(synth->bank.voiceChannel[0], 0);
  EXPECT_EQ(synth->bank.voices[0].note, 102);
}

TEST_F(MidiTest, ChannelAtItsLimitStealsItsOwnOldestReleasedThenOldest) {
  // Program 0 has polyphony 8.
  midi({0x90, 40, 100, 41, 100, 42, 100, 43, 100, 44, 100, 45, 100, 46, 100, 47, 100});
  midi({0x91, 70, 100});  // another channel's voice in slot 8
  midi({0x80, 43, 0, 0x80, 41, 0});
  midi({0x90, 50, 100});
  EXPECT_EQ(synth->bank.voices[1].note, 50);  // oldest released of the channel
  midi({0x90, 51, 100});
  EXPECT_EQ(synth->bank.voices[3].note, 51);
  midi({0x90, 52, 100});  // none released: the channel's oldest, voice 0
  EXPECT_EQ(synth->bank.voices[0].note, 52);
  EXPECT_EQ(voicesOn(0), 8);
  EXPECT_EQ(synth->bank.voiceChannel[8], 1);
}

TEST_F(MidiTest, StreamEndsAtItsLengthEvenWithoutEndMarker) {
  // Each stream is copied to a buffer of exactly its size so that ASan sees any read past it.
  const std::vector<std::vector<uint8_t>> streams = {
      {0x90, 60},              // a note cut off after its first data byte
      {0x90, 60, 100, 0xAE},   // a status byte with no data after it
      {0xF8, 1, 2, 3},         // system message then stray data to the end
      {0xB0, 1},               // a controller cut off
      {0xC0},                  // a program change with no program
      {0x90, 0xAE, 0x7F, 61},  // a data byte of 0x80 and more is used as a number
  };
  for (const auto& stream : streams) {
    auto exact = std::make_unique<uint8_t[]>(stream.size());
    std::copy(stream.begin(), stream.end(), exact.get());
    synth->handleMidi(exact.get(), stream.size());
    synth->handleMidi(exact.get(), 0);
  }
  EXPECT_EQ(synth->bank.noteCounter, 2u);  // 60 from the second stream, 0xAE from the last
  EXPECT_EQ(synth->bank.voices[1].note, 0xAE);
}

TEST_F(MidiTest, ProgramWithoutPatchIsSilentAndTakesNoVoice) {
  start({basicPatch(8)});  // only program 0 exists
  midi({0x91, 60, 100, 0xC0, 5, 0x90, 60, 100, 62, 100});
  EXPECT_EQ(voicesOn(0), 0);
  EXPECT_EQ(voicesOn(1), 1);
  EXPECT_EQ(synth->bank.noteCounter, 1u);
  block();
  EXPECT_EQ(synth->channelHasPatch(0), false);
}

TEST_F(MidiTest, ProgramChange) {
  midi({0x90, 60, 100, 0xB0, 1, 50, 6, 60, 7, 0});
  EXPECT_EQ(synth->channelMidi[0][1], 50);
  midi({0xC0, 0x80});  // masked to program 0, the current one: nothing freed
  EXPECT_EQ(voicesOn(0), 1);
  EXPECT_EQ(synth->channelMidi[0][1], 0);
  EXPECT_EQ(synth->channelMidi[0][6], 0);
  EXPECT_EQ(synth->channelMidi[0][7], 0);  // controller 7 keeps its value
  midi({0xC0, 2});
  EXPECT_EQ(voicesOn(0), 0);
  EXPECT_EQ(synth->channelMidi[0][0], 2);
}

TEST_F(MidiTest, ControllersStoreFreeAndRelease) {
  EXPECT_EQ(synth->channelMidi[4][7], 127);
  midi({0xB4, 7, 0});  // stored only; it silences nothing
  EXPECT_EQ(synth->channelMidi[4][7], 0);
  midi({0x94, 60, 100, 62, 100, 0x95, 60, 100});
  midi({0xB4, 123, 0});
  EXPECT_EQ(synth->bank.voices[0].gate, 0);
  EXPECT_EQ(synth->bank.voices[1].gate, 0);
  EXPECT_EQ(synth->bank.voices[2].gate, 1);
  EXPECT_EQ(voicesOn(4), 2);
  midi({0xB4, 120, 0});
  EXPECT_EQ(voicesOn(4), 0);
  EXPECT_EQ(voicesOn(5), 1);
}

TEST_F(MidiTest, SystemResetReinitialisesTheInstance) {
  midi({0x90, 60, 100, 0xB0, 7, 10});
  block();
  midi({0xFF, 62, 100});  // the data after the reset has no status any more
  EXPECT_EQ(voicesOn(0), 0);
  EXPECT_EQ(synth->bank.noteCounter, 0u);
  EXPECT_EQ(synth->runningStatus, 0);
  EXPECT_EQ(synth->channelMidi[0][7], 127);
  EXPECT_EQ(synth->master.highCutCoef, 0.0f);  // global parameters must be applied again
  EXPECT_EQ(synth->patchMap, map.data());
}

TEST_F(MidiTest, PolyphonyZeroStillSoundsOneVoice) {
  start({basicPatch(0)});
  midi({0x90, 60, 100, 62, 100});
  EXPECT_EQ(voicesOn(0), 1);
  EXPECT_EQ(synth->bank.voices[0].note, 62);
}

}  // namespace
}  // namespace q7
