// Sequencer: parsing, batches, timing, seeking, fading and the end of the song.
#include "player/player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "player/module_writer.h"
#include "tests/synth/test_patches.h"

namespace q7 {
namespace {

constexpr uint32_t kSongTempoFactor = 163839879;  // 44100 / 100 * 371519
constexpr uint32_t kSongDivisor = 1280000;        // TPQ 128 * 10000

ModuleSource baseSource() {
  ModuleSource s;
  s.ticksPerQuarter = 128;
  s.globalParams = testing::openGlobals();
  s.patches = {testing::basicPatch(), testing::basicPatch()};
  return s;
}

void note(ModuleSource& s, int channel, uint32_t tick, uint8_t key, uint8_t velocity) {
  s.channels[channel].notes.push_back(TrackEvent{tick, {key, velocity}});
}

class PlayerTest : public ::testing::Test {
 protected:
  void open(const ModuleSource& source, int32_t rate = 44100) {
    image = writeModule(source);
    openImage(rate);
  }
  void openImage(int32_t rate = 44100) {
    player = std::make_unique<Player>();
    ASSERT_TRUE(player->Open(image.data(), image.size(), rate));
  }
  // The bytes of the last batch up to and including its end marker.
  std::vector<uint8_t> lastBatch() const {
    std::vector<uint8_t> out;
    for (const uint8_t* b = player->messageBuffer;; ++b) {
      out.push_back(*b);
      if (*b == kEndOfStream) break;
    }
    return out;
  }
  std::vector<StereoSample> render(uint32_t frames) {
    std::vector<StereoSample> out(frames);
    player->Render(out.data(), frames, 0);
    return out;
  }

  std::vector<uint8_t> image;
  std::unique_ptr<Player> player;
};

TEST(TicksToSamplesTest, SongTempoGaps) {
  uint32_t acc = 0, samples = 0;
  TicksToSamples(1, 0, kSongTempoFactor, kSongDivisor, acc, samples);
  EXPECT_EQ(samples, 127u);
  EXPECT_EQ(acc, 1279879u);

  acc = 0;
  TicksToSamples(130, 100, kSongTempoFactor, kSongDivisor, acc, samples);
  EXPECT_EQ(samples, 3839u);
  EXPECT_EQ(acc, 1276370u);

  // The remainder is accumulated against 2^32: the 3365th gap of 30 ticks gets one frame more.
  acc = 0;
  uint32_t total = 0;
  for (int i = 1; i <= 3365; ++i) {
    TicksToSamples(30, 0, kSongTempoFactor, kSongDivisor, acc, samples);
    total += samples;
    if (i == 3364) {
      EXPECT_EQ(total, 3364u * 3839u);
    }
  }
  EXPECT_EQ(total, 3365u * 3839u + 1u);

  // The gap is a wrapping 32-bit difference.
  acc = 0;
  TicksToSamples(5, 0xFFFFFFFEu, 128, 1, acc, samples);
  EXPECT_EQ(samples, 7u * 128u);
}

TEST_F(PlayerTest, BatchOfTwoNotesUsesRunningStatus) {
  ModuleSource s = baseSource();
  note(s, 0, 0, 60, 100);
  note(s, 0, 0, 64, 100);
  open(s);
  player->Play(0);
  render(1);
  EXPECT_EQ(lastBatch(), (std::vector<uint8_t>{0x90, 0x3C, 0x64, 0x40, 0x64, 0xFD}));
}

TEST_F(PlayerTest, WorkedExampleDecodesToStartAndRelease) {
  ModuleSource s = baseSource();
  note(s, 0, 0, 60, 100);
  note(s, 0, 96, 60, 0);
  open(s);
  const Track& t = player->song.channelTracks[0][kNotes];
  ASSERT_EQ(t.count, 2u);
  const std::vector<uint8_t> planes(t.data, t.data + 10);
  EXPECT_EQ(planes, (std::vector<uint8_t>{0x00, 0x60, 0, 0, 0, 0, 0x3C, 0x00, 0x64, 0x9C}));

  player->Play(0);
  render(1);
  EXPECT_EQ(player->song.currentTick, 0u);
  EXPECT_EQ(lastBatch(), (std::vector<uint8_t>{0x90, 60, 100, 0xFD}));
  EXPECT_EQ(player->song.nextTick, 96u);
  render(player->samplesToNext);
  EXPECT_EQ(player->song.currentTick, 96u);
  EXPECT_EQ(lastBatch(), (std::vector<uint8_t>{0x90, 60, 0, 0xFD}));
  EXPECT_EQ(player->playState, Player::Ended);
}

TEST_F(PlayerTest, BatchOrderAndOneRecordPerTrack) {
  ModuleSource s = baseSource();
  note(s, 1, 0, 60, 100);
  note(s, 1, 0, 60, 0);  // start and release on one tick: same batch, start first
  note(s, 0, 0, 50, 90);
  s.channels[1].programs = {TrackEvent{0, {1, 0}}, TrackEvent{0, {0, 0}}};
  s.channels[1].controllers[0] = {TrackEvent{0, {7, 0}}};
  s.channels[1].controllers[6] = {TrackEvent{0, {100, 0}}};
  s.channels[1].pitchBends = {TrackEvent{0, {0, 64}}};
  open(s);
  player->Play(0);
  player->ProcessEvents();
  EXPECT_EQ(lastBatch(), (std::vector<uint8_t>{0x90, 50, 90, 0xC1, 1, 0xB1, 1, 7, 7, 100, 0xE1,
                                                0, 64, 0x91, 60, 100, 60, 0, 0xFD}));
  // The second program change follows in its own batch at the same frame position.
  EXPECT_EQ(player->song.nextTick, 0u);
  player->ProcessEvents();
  EXPECT_EQ(lastBatch(), (std::vector<uint8_t>{0xC1, 0, 0xFD}));
  EXPECT_EQ(player->playState, Player::Ended);
  EXPECT_EQ(player->synth.channelMidi[1][0], 0);  // it reached the synth after the notes

  // Through Render both batches come before the first frame.
  player->Play(0);
  render(1);
  EXPECT_EQ(lastBatch(), (std::vector<uint8_t>{0xC1, 0, 0xFD}));
}

TEST_F(PlayerTest, FirstBatchComesAtOnceWhateverItsTick) {
  ModuleSource s = baseSource();
  note(s, 0, 100, 60, 100);
  note(s, 0, 200, 60, 0);
  open(s);
  player->Play(0);
  render(0);  // a request of no frames processes nothing
  EXPECT_EQ(player->synth.bank.noteCounter, 0u);
  render(1);
  EXPECT_EQ(player->song.currentTick, 100u);
  EXPECT_EQ(player->synth.bank.noteCounter, 1u);
}

TEST_F(PlayerTest, TempoChangesTakeEffectAtTheirTick) {
  ModuleSource s = baseSource();
  s.tempos = {TempoEvent{0, 371519}, TempoEvent{128, 250000}};
  for (uint32_t t = 0; t <= 256; t += 32) note(s, 0, t, 60, t == 256 ? 0 : 100);
  open(s);
  player->Play(0);
  render(1);
  EXPECT_EQ(player->song.tempoFactor, kSongTempoFactor);
  EXPECT_EQ(player->samplesToNext + 1, uint64_t{32} * kSongTempoFactor / kSongDivisor);
  while (player->song.currentTick < 128) render(player->samplesToNext + 1);
  EXPECT_EQ(player->song.tempoFactor, 441u * 250000u);
}

TEST_F(PlayerTest, PlayFromOneSecondSeeksWithoutRendering) {
  ModuleSource s = baseSource();
  s.tempos = {TempoEvent{0, 371519}};
  for (uint32_t t = 0; t < 1280; t += 30) note(s, 0, t, 60, (t / 30) % 2 ? 0 : 100);
  open(s);
  player->Play(1000);
  // Replay the batches' frame positions: rendering starts exactly at frame 44100.
  uint32_t acc = 0, position = 0, gap = 0, tick = 0;
  while (position < 44100) {
    TicksToSamples(tick + 30, tick, kSongTempoFactor, kSongDivisor, acc, gap);
    position += gap;
    tick += 30;
  }
  EXPECT_EQ(player->samplesToNext, position - 44100);
  EXPECT_EQ(player->song.currentTick, tick - 30);
  EXPECT_GT(player->synth.bank.noteCounter, 0u);
  EXPECT_EQ(player->isOpen, 1);
  EXPECT_EQ(player->fadeGain, 1.0f);
}

// Channel 16 sings four syllables per round; controller 4 changes the speed and then the
// text mid-song, channel 1 changes program and volume.
ModuleSource singingSource() {
  ModuleSource s = baseSource();
  s.tempos = {TempoEvent{0, 371519}};  // one tick is 128 frames at 44100 Hz
  s.speechTexts = {"!hah_ !liy_ !muw_ !neh_s ", "!t4ow_k "};
  for (uint32_t t = 40, i = 0; t < 1600; t += 70, ++i) {
    note(s, 15, t, uint8_t(60 + i % 5), 100);
    note(s, 15, t + 45, uint8_t(60 + i % 5), 0);
    note(s, 0, t, 48, 90);
    note(s, 0, t + 60, 48, 0);
  }
  s.channels[15].controllers[3] = {TrackEvent{300, {70}}, TrackEvent{900, {1}}};
  s.channels[0].programs = {TrackEvent{500, {1}}};
  s.channels[0].controllers[6] = {TrackEvent{20, {90}}, TrackEvent{700, {40}}};
  return s;
}

// Everything of the speech that moves with time and notes, and the chased MIDI state.
void expectSameSongState(const Player& a, const Player& b, int32_t startMs) {
  SCOPED_TRACE(::testing::Message() << "start " << startMs << " ms");
  const SpeechSynth& x = a.synth.speech;
  const SpeechSynth& y = b.synth.speech;
  EXPECT_EQ(x.textStart, y.textStart);
  EXPECT_EQ(x.textPos - x.textStart, y.textPos - y.textStart);
  EXPECT_EQ(x.waitNoteOn, y.waitNoteOn);
  EXPECT_EQ(x.waitNoteOff, y.waitNoteOff);
  EXPECT_EQ(x.ticksLeft, y.ticksLeft);
  EXPECT_EQ(x.stepsLeft, y.stepsLeft);
  EXPECT_EQ(x.phoneme, y.phoneme);
  EXPECT_EQ(x.slot, y.slot);
  EXPECT_EQ(x.curElement, y.curElement);
  EXPECT_EQ(x.prevElement, y.prevElement);
  EXPECT_EQ(x.ticksPerStep, y.ticksPerStep);
  EXPECT_EQ(std::memcmp(&x.target, &y.target, sizeof x.target), 0);
  EXPECT_EQ(a.synth.blockFramesLeft, b.synth.blockFramesLeft);
  EXPECT_EQ(std::memcmp(a.synth.channelMidi, b.synth.channelMidi, sizeof a.synth.channelMidi), 0);
}

TEST_F(PlayerTest, ASungNoteAtTickZeroComesBeforeTheTextsFirstLift) {
  ModuleSource s = baseSource();
  s.speechTexts = {"!hah_ !liy_ "};
  note(s, 15, 0, 60, 100);
  note(s, 15, 200, 60, 0);
  note(s, 15, 300, 62, 100);
  open(s);
  player->Play(0);
  render(4000);
  // The note is held, yet the text waits at its first "!": the note lifted nothing.
  const SpeechSynth& speech = player->synth.speech;
  EXPECT_EQ(speech.waitNoteOn, 1);
  EXPECT_EQ(speech.textPos - speech.textStart, 1);
  // The next note lifts it.
  while (player->song.currentTick < 300) render(player->samplesToNext + 1);
  render(4000);
  EXPECT_EQ(speech.waitNoteOn, 0);
  EXPECT_GT(speech.textPos - speech.textStart, 1);
}

TEST_F(PlayerTest, SeekingLeavesTheSpeechWhereARenderFromTheStartHasIt) {
  image = writeModule(singingSource());
  for (const int32_t startMs : {1, 150, 777, 1000, 1500, 2345, 3000}) {
    auto seekingPlayer = std::make_unique<Player>();
    auto played = std::make_unique<Player>();
    Player& seeking = *seekingPlayer;
    ASSERT_TRUE(seeking.Open(image.data(), image.size(), 44100));
    ASSERT_TRUE(played->Open(image.data(), image.size(), 44100));
    seeking.Play(startMs);
    played->Play(0);
    const uint32_t target = uint32_t(int64_t(startMs) * 44100 / 1000);
    std::vector<StereoSample> buffer(target + 44100);
    played->Render(buffer.data(), target, 0);
    // One frame on both, so each has taken the batch that falls on the start, if any.
    played->Render(buffer.data(), 1, 0);
    seeking.Render(buffer.data(), 1, 0);
    expectSameSongState(*played, seeking, startMs);
    // And they stay in step through the notes that follow.
    for (uint32_t piece : {3000u, 12345u, 20000u}) {
      played->Render(buffer.data(), piece, 0);
      seeking.Render(buffer.data(), piece, 0);
      expectSameSongState(*played, seeking, startMs);
    }
  }
}

TEST_F(PlayerTest, FadeOutOverHalfASecond) {
  ModuleSource s = baseSource();
  note(s, 0, 0, 60, 100);
  note(s, 0, 100000, 60, 0);
  open(s);
  player->Play(0);
  render(1000);
  player->Stop(500);
  EXPECT_EQ(player->fadeStep, 1.0f / 22050.0f);

  // Reproduce the float gain sequence to find the frame where it reaches 0.
  float gain = 1.0f;
  int zeroFrame = 0;
  for (int i = 1; gain > 0.0f; ++i) {
    gain -= player->fadeStep;
    if (gain < 0.0f) gain = 0.0f;
    zeroFrame = i;
  }
  EXPECT_EQ(zeroFrame, 22048);

  std::vector<StereoSample> out = render(22040);
  EXPECT_EQ(player->playState, Player::Playing);
  out = render(100);  // contains the 22,048th frame of the fade
  EXPECT_EQ(player->playState, Player::Stopped);
  for (int i = 8; i < 100; ++i) EXPECT_EQ(out[i].left, 0.0f) << i;
  out = render(10);
  for (const StereoSample& f : out) EXPECT_EQ(f.left, 0.0f);
}

TEST_F(PlayerTest, StopAtOnceSilencesTheNextRender) {
  ModuleSource s = baseSource();
  note(s, 0, 0, 60, 100);
  note(s, 0, 50, 60, 0);
  open(s);
  player->Play(0);
  std::vector<StereoSample> out = render(2000);
  EXPECT_NE(out[1500].left, 0.0f);
  player->Stop(0);
  out = render(256);
  for (const StereoSample& f : out) ASSERT_EQ(f.left, 0.0f);
  // Mix mode leaves the buffer alone while stopped.
  std::vector<StereoSample> mixed(16, StereoSample{0.25f, 0.5f});
  player->Render(mixed.data(), 16, 1);
  EXPECT_EQ(mixed[3].right, 0.5f);
}

TEST_F(PlayerTest, EndedPlayerKeepsRenderingTails) {
  ModuleSource s = baseSource();
  note(s, 0, 0, 60, 100);
  note(s, 0, 10, 60, 0);
  open(s);
  player->Play(0);
  render(2000);
  EXPECT_EQ(player->playState, Player::Ended);
  const std::vector<StereoSample> out = render(256);
  float energy = 0.0f;
  for (const StereoSample& f : out) energy += f.left * f.left;
  EXPECT_GT(energy, 0.0f);
}

TEST_F(PlayerTest, EmptyChannelsSendNothingAndEmptyModuleIs88Bytes) {
  image = writeModule(ModuleSource{});
  EXPECT_EQ(image.size(), 88u);
  // The synth still reads 22 global bytes and program 0's patch: give it zeros to read.
  image.resize(512, 0);
  openImage();
  EXPECT_EQ(player->song.nextTick, 0xFFFFFFFFu);
  player->Play(0);
  render(16);
  EXPECT_EQ(lastBatch(), (std::vector<uint8_t>{0xFD}));
  EXPECT_EQ(player->playState, Player::Ended);
}

TEST_F(PlayerTest, SpeechTextSlots) {
  ModuleSource s = baseSource();
  note(s, 15, 0, 60, 100);
  open(s);
  for (const char* text : player->speechTexts) ASSERT_STREQ(text, " ");

  s.speechTexts = {"!ah_", "oh"};
  open(s);
  EXPECT_STREQ(player->speechTexts[0], "!ah_");
  EXPECT_STREQ(player->speechTexts[1], "oh");
  for (int i = 2; i < kTextSlots; ++i) ASSERT_EQ(player->speechTexts[i], nullptr);
}

// A hand-made module with chosen block sizes, to probe the parse's limits.
std::vector<uint8_t> sizedModule(uint32_t globalSize, uint32_t patchSize, uint32_t speechSize) {
  std::vector<uint8_t> m(12 + 16 * 4, 0);
  const auto put32 = [&m](uint32_t v) {
    for (int b = 0; b < 4; ++b) m.push_back(static_cast<uint8_t>(v >> (8 * b)));
  };
  m[0] = 128;
  put32(globalSize);
  m.resize(m.size() + globalSize, 0);
  put32(patchSize);
  m.resize(m.size() + patchSize, 0);
  put32(speechSize);
  if (speechSize > 0 && speechSize < 8192) {
    const size_t base = m.size();
    m.resize(m.size() + speechSize, 0);
    m[base] = 1;      // one text
    m[base + 4] = 8;  // right after the offset table
    m[base + 8] = 'a';
  }
  return m;
}

TEST_F(PlayerTest, BlockSizeLimits) {
  struct Case {
    uint32_t global, patch, speech;
    bool opens;
    bool hasSpeech;
  };
  for (const Case& c : {Case{16384, 4, 0, true, false}, Case{16385, 4, 0, false, false},
                        Case{23, 1048576, 0, true, false}, Case{23, 1048577, 0, false, false},
                        Case{23, 4, 8191, true, true}, Case{23, 4, 8192, true, false}}) {
    image = sizedModule(c.global, c.patch, c.speech);
    player = std::make_unique<Player>();
    EXPECT_EQ(player->Open(image.data(), image.size(), 44100), c.opens) << c.global << " " << c.patch;
    if (!c.opens) {
      EXPECT_EQ(player->isOpen, 0);
      continue;
    }
    EXPECT_EQ(player->speechBlock != nullptr, c.hasSpeech) << c.speech;
    EXPECT_STREQ(player->speechTexts[0], c.hasSpeech ? "a" : " ");
  }
}

TEST_F(PlayerTest, TruncatedModulesFailToOpenWithoutReadingPastTheirEnd) {
  const std::vector<uint8_t> whole = writeModule(baseSource());
  for (size_t size = 0; size < whole.size(); ++size) {
    // An exact-size copy, so that ASan catches any read past the end.
    auto exact = std::make_unique<uint8_t[]>(size);
    std::copy(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size), exact.get());
    player = std::make_unique<Player>();
    EXPECT_FALSE(player->Open(exact.get(), size, 44100)) << size;
  }
}

TEST_F(PlayerTest, EmptyModuleAndMissingPatchesPlaySilence) {
  constexpr float kBelowOne16BitStep = 1.0f / 65536.0f;
  ModuleSource empty;  // 88 bytes: no events, no global bytes, no patches, no speech
  ModuleSource noPatch = baseSource();
  noPatch.patches.clear();
  note(noPatch, 0, 0, 60, 100);
  note(noPatch, 0, 500, 60, 0);
  ModuleSource shortGlobals = baseSource();
  shortGlobals.globalParams.resize(3);
  note(shortGlobals, 0, 0, 60, 100);
  for (const ModuleSource* source : {&empty, &noPatch}) {
    open(*source);
    player->Play(0);
    std::vector<StereoSample> out(4096, StereoSample{1.0f, 1.0f});
    player->Render(out.data(), 4096, 0);
    // The master chain's denormal guard leaves an offset far below one 16-bit step.
    for (const StereoSample& f : out) {
      ASSERT_LT(std::fabs(f.left) + std::fabs(f.right), kBelowOne16BitStep);
    }
  }
  open(shortGlobals);
  EXPECT_EQ(player->globalParamBytes[3], 0);
  EXPECT_EQ(player->globalParamBytes[kGlobalParams - 1], 0);
}

TEST_F(PlayerTest, RatesBeyondTheBlockBuffersAreRefused) {
  image = writeModule(baseSource());
  for (int32_t rate : {96469, 192000, -44100}) {
    player = std::make_unique<Player>();
    EXPECT_FALSE(player->Open(image.data(), image.size(), rate)) << rate;
    EXPECT_EQ(player->isOpen, 0);
  }
  for (int32_t rate : {96468, 8000, 0}) {
    player = std::make_unique<Player>();
    EXPECT_TRUE(player->Open(image.data(), image.size(), rate)) << rate;
  }
}

TEST_F(PlayerTest, ClosedOrStoppedPlayerRendersZerosAndIgnoresCalls) {
  player = std::make_unique<Player>();
  std::vector<StereoSample> out(8, StereoSample{1.0f, 1.0f});
  player->Render(out.data(), 8, 0);
  EXPECT_EQ(out[7].left, 0.0f);
  player->Play(0);
  player->Stop(100);
  EXPECT_EQ(player->playState, Player::Stopped);
  player->Render(nullptr, 8, 0);

  ModuleSource s = baseSource();
  note(s, 0, 0, 60, 100);
  open(s);
  player->Play(0);
  player->Close();
  EXPECT_EQ(player->isOpen, 0);
  EXPECT_EQ(player->playState, Player::Stopped);
}

// A song with a bit of everything a swap must carry over: tempo changes, program and
// controller changes, overlapping notes, and speech on channel 16.
ModuleSource swapSong() {
  ModuleSource s = baseSource();
  s.tempos = {TempoEvent{0, 500000}, TempoEvent{700, 400000}};
  s.patches.push_back(testing::basicPatch());
  for (uint32_t t = 0; t < 1600; t += 64) {
    note(s, 0, t, static_cast<uint8_t>(48 + t / 64 % 12), 100);
    note(s, 0, t + 96, static_cast<uint8_t>(48 + t / 64 % 12), 0);
  }
  note(s, 1, 10, 60, 90);
  note(s, 1, 1500, 60, 0);
  s.channels[1].programs = {{0, {1}}, {900, {2}}};
  s.channels[1].controllers[0] = {{0, {20}}, {400, {90}}};  // modulation
  for (uint32_t t = 32; t < 1600; t += 128) {
    note(s, kSpeechChannel, t, 62, 100);
    note(s, kSpeechChannel, t + 100, 62, 0);
  }
  s.speechTexts = {"!hEH_l !lOW_ !wER_ld !hEH_l !lOW_ !wER_ld "};
  return s;
}

TEST_F(PlayerTest, SwappingInTheSameSongChangesNothing) {
  const std::vector<uint8_t> song = writeModule(swapSong());
  const uint32_t total = 44100 * 5;
  image = song;
  openImage();
  player->Play(0);
  const std::vector<StereoSample> reference = render(total);
  // Mid-batch, on a block edge, after the tempo change, after the program change, and
  // where both songs have ended.
  for (const uint32_t at : {1u, 4410u, 30000u, 44100u * 2 + 77, 44100u * 3 + 5, 44100u * 4 + 9}) {
    image = song;
    openImage();
    player->Play(0);
    std::vector<StereoSample> out = render(at);
    auto copy = std::make_unique<std::vector<uint8_t>>(song);
    ASSERT_TRUE(player->Swap(copy->data(), copy->size()));
    // Nothing may still point into the first image.
    std::fill(image.begin(), image.end(), 0xEE);
    image.clear();
    image.shrink_to_fit();
    const std::vector<StereoSample> rest = render(total - at);
    out.insert(out.end(), rest.begin(), rest.end());
    for (uint32_t i = 0; i < total; ++i) {
      ASSERT_EQ(out[i].left, reference[i].left) << "swap at " << at << ", frame " << i;
      ASSERT_EQ(out[i].right, reference[i].right) << "swap at " << at << ", frame " << i;
    }
  }
}

TEST_F(PlayerTest, SwapTakesNewPatchesNotesAndGlobalsFromThePosition) {
  ModuleSource first = baseSource();
  note(first, 0, 0, 60, 100);
  note(first, 0, 1000, 60, 0);
  note(first, 1, 0, 64, 100);
  note(first, 1, 1000, 64, 0);
  open(first);
  player->Play(0);
  render(20000);

  // Channel 1's note is gone from the new song, channel 2's patch is silent, and a note
  // on channel 3 starts after the swap point.
  ModuleSource second = first;
  second.channels[0].notes = {{0, {62, 100}}, {1000, {62, 0}}};
  second.patches[0][patch::kOsc1 + 5] = 0;  // oscillator 1 volume
  note(second, 2, 200, 67, 100);
  note(second, 2, 1000, 67, 0);
  second.globalParams[3] = 40;  // reverb volume
  const std::vector<uint8_t> image2 = writeModule(second);
  ASSERT_TRUE(player->Swap(image2.data(), image2.size()));
  EXPECT_EQ(player->synth.globalParams[3], 40.0f);
  bool channel1Gated = false;
  for (int v = 0; v < kVoices; ++v) {
    if (player->synth.bank.voiceChannel[v] == 0 && player->synth.bank.voices[v].gate) {
      channel1Gated = true;
    }
  }
  EXPECT_FALSE(channel1Gated) << "the note the new song does not hold is released";
  render(30000);
  bool channel3Sounds = false;
  for (int v = 0; v < kVoices; ++v) {
    if (player->synth.bank.voiceChannel[v] == 2 && player->synth.bank.voices[v].note == 67) {
      channel3Sounds = true;
    }
  }
  EXPECT_TRUE(channel3Sounds) << "a note after the swap point plays";
}

TEST_F(PlayerTest, UnreadableSwapKeepsTheSongPlaying) {
  const std::vector<uint8_t> song = writeModule(swapSong());
  image = song;
  openImage();
  player->Play(0);
  const std::vector<StereoSample> reference = render(20000);
  openImage();
  player->Play(0);
  std::vector<StereoSample> out = render(10000);
  const std::vector<uint8_t> cut(song.begin(), song.begin() + 40);
  EXPECT_FALSE(player->Swap(cut.data(), cut.size()));
  const std::vector<StereoSample> rest = render(10000);
  for (uint32_t i = 0; i < 10000; ++i) ASSERT_EQ(rest[i].left, reference[10000 + i].left) << i;
}

TEST_F(PlayerTest, LoopStartsAgainAtItsFrameWhileTheTailRingsOn) {
  ModuleSource s = baseSource();
  s.tempos = {TempoEvent{0, 500000}};
  note(s, 0, 0, 60, 100);
  note(s, 0, 64, 60, 0);  // a quarter of a second
  s.channels[0].controllers[0] = {{0, {0}}, {10, {99}}};
  open(s);
  player->Play(0);
  player->loopFrame = 22050;  // half a second: past the last event
  const std::vector<StereoSample> first = render(22050);
  EXPECT_EQ(player->position, 0u);
  EXPECT_EQ(player->playState, Player::Playing);
  EXPECT_EQ(player->synth.channelMidi[0][1], 0) << "controllers go back to their start values";
  const uint32_t notesBefore = player->synth.bank.noteCounter;
  render(1);
  EXPECT_GT(player->synth.bank.noteCounter, notesBefore) << "the first note plays again";
  EXPECT_EQ(player->synth.channelMidi[0][1], 0);
  render(11025);
  EXPECT_EQ(player->synth.channelMidi[0][1], 99);
  // A seek to the loop point or past it starts the song again at once.
  for (const int32_t ms : {500, 700}) {
    player->Play(ms);
    render(1);
    EXPECT_EQ(player->position, 1u) << ms;
    EXPECT_EQ(player->synth.channelMidi[0][1], 0) << ms;
  }
  // The loop does not reset the synth: the second pass differs from the first by the first
  // pass's tail, and the first pass matches a play without a loop.
  player->loopFrame = 0;
  player->Play(0);
  const std::vector<StereoSample> plain = render(22050);
  for (uint32_t i = 0; i < 22050; ++i) ASSERT_EQ(first[i].left, plain[i].left) << i;
}

}  // namespace
}  // namespace q7
