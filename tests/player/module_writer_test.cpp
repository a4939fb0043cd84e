// Tests of the song module writer: byte layout, deltas, blocks, errors and a round trip
// through the player.
#include "player/module_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "player/player.h"
#include "tests/player/module_test_util.h"

namespace q7 {
namespace {

using testing::globalBytes;
using testing::le32;
using testing::simplePatch;
using Bytes = std::vector<uint8_t>;

// Copies n bytes starting at offset at; the caller keeps at + n within m, as nothing here checks
// it.
Bytes slice(const Bytes& m, size_t at, size_t n) { return Bytes(m.begin() + at, m.begin() + at + n); }

TEST(ModuleWriter, WorkedExampleNoteTrack) {
  ModuleSource s;
  // Deltas 0 and 96 go into three byte planes (low, middle, high), giving 00 60, 00 00, 00 00.
  // Keys 60, 60 are stored as 3C then 00, their difference. Velocities 100, 0 are stored as 64
  // then 9C, which is 0 - 100 mod 256.
  s.channels[0].notes = {{0, {60, 100}}, {96, {60, 0}}};
  const Bytes m = writeModule(s);
  EXPECT_EQ(le32(m, 4), 96u);  // song length: the last event
  EXPECT_EQ(le32(m, 12), 2u);  // channel 1: N
  EXPECT_EQ(slice(m, 16, 10), (Bytes{0x00, 0x60, 0x00, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x64, 0x9C}));
  // P, B and seven controller counts, all 0; then 15 empty channels and 3 empty blocks.
  EXPECT_EQ(slice(m, 26, m.size() - 26), Bytes(4 * 9 + 4 * 15 + 12, 0));
}

// 12 header bytes, 16 four-byte channel note counts and three four-byte block sizes make 88. Only
// byte 0, the ticks per quarter, is non-zero.
TEST(ModuleWriter, EmptyModuleIs88Bytes) {
  ModuleSource s;
  s.ticksPerQuarter = 96;
  const Bytes m = writeModule(s);
  Bytes expected(88, 0);
  expected[0] = 96;
  EXPECT_EQ(m, expected);
}

// Channel 2 holds at least one note, so its program, pitch-bend and seven controller tracks are
// all written after the note track.
TEST(ModuleWriter, BytePlanarTracksWithTickAndValueDeltas) {
  ModuleSource s;
  s.ticksPerQuarter = 96;
  // Global records hold a plain four-byte tempo and three time-signature bytes; only their ticks
  // are delta-coded.
  s.tempos = {{0x012345, 400000, 3, 8, 24}, {0, 500000, 4, 4, 8}};  // sorted by tick on write
  ChannelEvents& ch = s.channels[1];
  ch.notes = {{0, {40, 1}}};
  ch.programs = {{0, {10}}, {300, {5}}, {70000, {250}}};
  ch.pitchBends = {{5, {0, 64}}, {5, {127, 0}}};
  ch.controllers[2] = {{1, {7}}};  // controller 3
  const Bytes m = writeModule(s);

  // The song length is the largest tick among all records: 0x012345 = 74565 beats the last program
  // tick, 70000.
  EXPECT_EQ(le32(m, 4), 0x012345u);
  EXPECT_EQ(le32(m, 8), 2u);
  // After sorting, the deltas are 0 and 0x012345, whose planes are 00 45 / 00 23 / 00 01. 500000
  // and 400000 are stored unchanged, little-endian. Each time-signature byte gets its own plane.
  EXPECT_EQ(slice(m, 12, 20), (Bytes{0x00, 0x45, 0x00, 0x23, 0x00, 0x01,  // delta planes
                                     0x20, 0xA1, 0x07, 0x00, 0x80, 0x1A, 0x06, 0x00,  // tempos
                                     4, 3, 4, 8, 8, 24}));  // time signature planes
  EXPECT_EQ(le32(m, 32), 0u);  // channel 1: no notes, nothing else stored
  EXPECT_EQ(le32(m, 36), 1u);
  // One note record: three delta planes, then key 40 and velocity 1.
  EXPECT_EQ(slice(m, 40, 5), (Bytes{0, 0, 0, 40, 1}));
  EXPECT_EQ(le32(m, 45), 3u);
  // Deltas 0, 300, 69700 over three planes; values 10, 5, 250 as 10, 251, 245.
  EXPECT_EQ(slice(m, 49, 12), (Bytes{0x00, 0x2C, 0x44, 0x00, 0x01, 0x10, 0x00, 0x00, 0x01,
                                     10, 0xFB, 0xF5}));
  EXPECT_EQ(le32(m, 61), 2u);
  // Both bends sit at tick 5, so the deltas are 5 and 0. Each value byte is its own plane and is
  // coded against the previous record: 0 then 7F, and 64 then C0 (0 - 64).
  EXPECT_EQ(slice(m, 65, 10), (Bytes{5, 0, 0, 0, 0, 0, 0x00, 0x7F, 0x40, 0xC0}));
  EXPECT_EQ(le32(m, 75), 0u);  // controller 1
  EXPECT_EQ(le32(m, 79), 0u);  // controller 2
  EXPECT_EQ(le32(m, 83), 1u);  // controller 3
  EXPECT_EQ(slice(m, 87, 4), (Bytes{1, 0, 0, 7}));
  for (int k = 4; k <= 7; ++k) EXPECT_EQ(le32(m, 91 + 4 * (k - 4)), 0u) << "controller " << k;
  // 107 bytes run to the end of channel 2. Then come 14 empty channels of one count each and the
  // three empty block sizes.
  EXPECT_EQ(m.size(), 107u + 4 * 14 + 12);
}

// The largest storable delta fills all three planes with FF.
TEST(ModuleWriter, LargestDeltaIsStored) {
  ModuleSource s;
  s.channels[0].notes = {{kMaxTickDelta, {60, 1}}};
  const Bytes m = writeModule(s);
  EXPECT_EQ(slice(m, 16, 5), (Bytes{0xFF, 0xFF, 0xFF, 60, 1}));
}

// Records are sorted by tick, but those on the same tick keep the order they were given in. Keys
// 60, 64, 60, 64 are therefore stored as 60, 4, FC, 4.
TEST(ModuleWriter, EqualTicksKeepTheirOrder) {
  ModuleSource s;
  s.channels[0].notes = {{96, {60, 0}}, {0, {60, 100}}, {0, {64, 100}}, {96, {64, 0}}};
  const Bytes m = writeModule(s);
  // Records (0,60,100) (0,64,100) (96,60,0) (96,64,0).
  EXPECT_EQ(slice(m, 16, 20), (Bytes{0, 0, 96, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // deltas
                                     60, 4, 0xFC, 4,                          // notes
                                     100, 0, 0x9C, 0}));                       // velocities
}

TEST(ModuleWriter, PatchMapAndSpeechBlock) {
  ModuleSource s;
  s.globalParams = globalBytes();
  s.patches = {simplePatch(8), simplePatch(4, 1)};
  s.speechTexts = {"!ah_", ""};
  const Bytes m = writeModule(s);
  // All 16 channels are empty, so the global block size follows straight after the 64 bytes of
  // note counts.
  const size_t globalAt = 12 + 16 * 4;
  ASSERT_EQ(le32(m, globalAt), 23u);
  EXPECT_EQ(slice(m, globalAt + 4, 23), globalBytes());
  const size_t mapAt = globalAt + 4 + 23;
  // The map holds a table of two four-byte offsets, then a 90-byte and a 93-byte patch.
  ASSERT_EQ(le32(m, mapAt), 8u + 90 + 93);
  EXPECT_EQ(le32(m, mapAt + 4), 8u);
  // The offsets count from the start of the table, so patch 1 starts at 8 + 90.
  EXPECT_EQ(le32(m, mapAt + 8), 98u);
  EXPECT_EQ(slice(m, mapAt + 12, 90), simplePatch(8));
  EXPECT_EQ(slice(m, mapAt + 102, 93), simplePatch(4, 1));
  const size_t speechAt = mapAt + 4 + 191;
  ASSERT_EQ(le32(m, speechAt), 18u);
  // K = 2, then offsets 12 and 17, then "!ah_" with its NUL (5 bytes). The empty text is a lone
  // NUL at 17.
  EXPECT_EQ(slice(m, speechAt + 4, 18),
            (Bytes{2, 0, 0, 0, 12, 0, 0, 0, 17, 0, 0, 0, '!', 'a', 'h', '_', 0, 0}));
  EXPECT_EQ(m.size(), speechAt + 4 + 18);
}

TEST(ModuleWriter, SpeechBlockSizeLimit) {
  ModuleSource s;
  // 4 + 4 + 8182 + 1 is exactly 8191, the largest speech block accepted.
  s.speechTexts = {std::string(8191 - 8 - 1, 'a')};  // K, one offset, the text and its NUL
  const Bytes m = writeModule(s);
  // The speech block is last, so its size field sits 8191 + 4 bytes before the end.
  EXPECT_EQ(le32(m, m.size() - 8191 - 4), 8191u);
  s.speechTexts[0].push_back('a');
  EXPECT_THROW(writeModule(s), std::invalid_argument);
}

TEST(ModuleWriter, RejectsWhatCannotBeStored) {
  struct Case {
    const char* name;
    std::function<void(ModuleSource&)> change;
    const char* message;
  };
  // Each change breaks a source that is otherwise valid. The messages are matched as substrings,
  // so some are only prefixes of the full text.
  const Case cases[] = {
      {"delta above 24 bits", [](ModuleSource& s) { s.channels[0].notes = {{1u << 24, {60, 1}}}; },
       "channel 1 note track: record 0 at tick 16777216 lies 16777216 ticks after the one "
       "before it; at most 16777215 can be stored"},
      {"tempo delta above 24 bits",
       [](ModuleSource& s) { s.tempos = {{0, 500000}, {(1u << 24) + 5, 500000}}; },
       "global track: record 1 at tick 16777221 lies 16777221 ticks"},
      {"events without notes", [](ModuleSource& s) { s.channels[4].controllers[6] = {{0, {1}}}; },
       "channel 5 has program, pitch-bend or controller events but no notes"},
      {"patch shorter than 90", [](ModuleSource& s) { s.patches = {Bytes(89, 0)}; },
       "patch 0 has 89 bytes; a patch has at least 90"},
      {"patch length not 90 + 3 R",
       [](ModuleSource& s) {
         s.patches = {simplePatch(), simplePatch(8, 2)};
         s.patches[1].pop_back();
       },
       "patch 1 has 95 bytes, but its 2 routes make it 96"},
      {"global block too large", [](ModuleSource& s) { s.globalParams.resize(16385); },
       "the global parameter block would be 16385 bytes; at most 16384 can be stored"},
      {"text with a NUL", [](ModuleSource& s) { s.speechTexts = {"a", std::string("b\0c", 3)}; },
       "speech text 1 contains a NUL byte"},
  };
  for (const Case& c : cases) {
    ModuleSource s;
    // One note on channel 1 keeps the base source storable, so each failure comes from its change
    // alone.
    s.channels[0].notes = {{0, {60, 100}}};
    c.change(s);
    try {
      writeModule(s);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const std::invalid_argument& e) {
      // Only invalid_argument is caught; any other exception escapes and fails the test.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
}

// 16384 bytes is the largest global block the writer accepts.
TEST(ModuleWriter, GlobalBlockAtItsLimit) {
  ModuleSource s;
  s.globalParams.resize(16384);
  const Bytes m = writeModule(s);
  EXPECT_EQ(le32(m, 12 + 64), 16384u);
}

TEST(ModuleWriter, PatchMapAtItsLimit) {
  // 1222 entries (4888 bytes) and patches of 90 + 3 R bytes with 311,236 routes in all
  // make exactly 1,048,576 bytes.
  ModuleSource s;
  s.patches.assign(1220, simplePatch(8, 255));
  s.patches.push_back(simplePatch(8, 136));
  s.patches.push_back(simplePatch(8, 0));
  const Bytes m = writeModule(s);
  // The global block is empty, so the patch map size follows right after the global size field.
  EXPECT_EQ(le32(m, 12 + 64 + 4), 1048576u);
  // One more route adds 3 bytes, which gives 1,048,579 and goes over the limit.
  s.patches.back() = simplePatch(8, 1);
  EXPECT_THROW(writeModule(s), std::invalid_argument);
}

// The module as the player reads it.
class ModuleWriterRoundTrip : public ::testing::Test {
 protected:
  // Gtest builds a new fixture for each test, so every test opens a fresh player.
  std::unique_ptr<Player> player = std::make_unique<Player>();
};

TEST_F(ModuleWriterRoundTrip, PlayerParsesTheTracksAndTexts) {
  ModuleSource s;
  s.ticksPerQuarter = 96;
  s.tempos = {{0, 500000}};
  s.channels[2].notes = {{0, {60, 100}}, {96, {60, 0}}};
  s.channels[2].programs = {{0, {1}}};
  s.channels[2].controllers[6] = {{0, {100}}, {48, {90}}};
  s.globalParams = globalBytes();
  s.patches = {simplePatch(), simplePatch()};
  s.speechTexts = {"!ah_", "x"};
  const Bytes m = writeModule(s);
  // The player keeps pointers into m, so m must outlive its use up to Close.
  ASSERT_TRUE(player->Open(m.data(), m.size(), 44100));
  EXPECT_EQ(player->song.ticksPerQuarter, 96u);
  EXPECT_EQ(player->song.globalCount, 1u);
  EXPECT_EQ(player->song.channelTracks[2][kNotes].count, 2u);
  EXPECT_EQ(player->song.channelTracks[2][kProgram].count, 1u);
  EXPECT_EQ(player->song.channelTracks[2][kController1 + 6].count, 2u);
  EXPECT_EQ(player->song.channelTracks[0][kNotes].count, 0u);
  // The offset adds: 12 header bytes; one global record of 10 bytes; two empty channel counts;
  // channel 3's note count and 2 × 5 record bytes; one program record of 4 bytes with its count;
  // the empty pitch-bend count; six empty controller counts; controller 7's count and 2 × 4 bytes;
  // 13 empty channels; and the global size field. The player points straight into the image.
  EXPECT_EQ(player->globalParamBytes, m.data() + 12 + 10 + 4 * 2 + (4 + 10) + (4 + 4) + 4 +
                                          4 * 6 + (4 + 8) + 4 * 13 + 4);
  ASSERT_NE(player->speechTexts[0], nullptr);
  EXPECT_STREQ(player->speechTexts[0], "!ah_");
  EXPECT_STREQ(player->speechTexts[1], "x");
  // Once texts are given, the slots past them stay null.
  EXPECT_EQ(player->speechTexts[2], nullptr);
  player->Close();
}

// With no speech block, every slot down to 255 holds " ".
TEST_F(ModuleWriterRoundTrip, WithoutTextsEverySlotHoldsASpace) {
  ModuleSource s;
  s.globalParams = globalBytes();
  s.patches = {simplePatch()};
  const Bytes m = writeModule(s);
  ASSERT_TRUE(player->Open(m.data(), m.size(), 44100));
  EXPECT_STREQ(player->speechTexts[0], " ");
  EXPECT_STREQ(player->speechTexts[255], " ");
  player->Close();
}

TEST_F(ModuleWriterRoundTrip, FirstBatchCarriesBothNotesWithRunningStatus) {
  ModuleSource s;
  s.channels[0].notes = {{96, {60, 0}}, {0, {60, 100}}, {0, {64, 100}}, {96, {64, 0}}};
  s.globalParams = globalBytes();
  s.patches = {simplePatch()};
  const Bytes m = writeModule(s);
  ASSERT_TRUE(player->Open(m.data(), m.size(), 44100));
  player->Play(0);
  player->ProcessEvents();
  // The status byte 0x90 comes once, then two key/velocity pairs; FD ends the batch.
  EXPECT_EQ(Bytes(player->messageBuffer, player->messageBuffer + 6),
            (Bytes{0x90, 0x3C, 0x64, 0x40, 0x64, 0xFD}));
  EXPECT_EQ(player->song.nextTick, 96u);
  player->ProcessEvents();
  EXPECT_EQ(Bytes(player->messageBuffer, player->messageBuffer + 6),
            (Bytes{0x90, 0x3C, 0x00, 0x40, 0x00, 0xFD}));
  // After the batch with the last records, the player reports Ended.
  EXPECT_EQ(player->playState, uint32_t(Player::Ended));
  player->Close();
}

}  // namespace
}  // namespace q7
