// Tests of the song module validator: a table of broken modules and the message each must
// produce, limits at their edges, the dry run of batches and gaps, and robustness.
#include "player/module_validator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>

#include "data/song_module.h"
#include "player/module_writer.h"
#include "player/player.h"
#include "tests/player/module_test_util.h"

namespace q7 {
namespace {

using testing::globalBytes;
using testing::oneNoteSource;
using testing::setLe32;
using testing::simplePatch;
using Bytes = std::vector<uint8_t>;

// The rate used unless a test checks another.
constexpr int32_t kRate = 44100;


// Offsets in the base module, worked out from the layout by hand.
constexpr size_t kBaseSize = 379;
// By these offsets the 12-byte header ends with the global track count at 8, whose one 10-byte
// tempo record fills bytes 12 to 21; each track stores its 3-byte deltas before its data bytes, so
// the two notes' deltas fill 26 to 31, keys 32 and 33, velocities 34 and 35.
constexpr size_t kGlobalCountAt = 8;
constexpr size_t kNoteCountAt = 22;
constexpr size_t kNote0ValueAt = 32;
constexpr size_t kNote0VelocityAt = 34;
constexpr size_t kProgramValueAt = 43;
constexpr size_t kController7CountAt = 72;
// The global size at 136 follows channel 16's note count at 132; the 23 global bytes then fill 140
// to 162.
constexpr size_t kGlobalSizeAt = 136;
constexpr size_t kGlobalBlockAt = 140;
constexpr size_t kPatchMapSizeAt = 163;
// Offset table entries start at 167, four bytes each, so patch 0 begins at 175 and patch 1 at 265,
// which is map offset 265 - 167 = 98.
constexpr size_t kProgram0EntryAt = 167;
constexpr size_t kPatch0At = 175;
constexpr size_t kPatch0PolyphonyAt = 175 + 88;
constexpr size_t kPatch1PolyphonyAt = 265 + 88;
constexpr size_t kPatch1RoutesAt = 265 + 89;
// Speech block: count at 359, offsets at 363 and 367, the first text with its NUL at 371 to 376,
// "x" at 377 and its NUL at 378, ending the module at 379.
constexpr size_t kSpeechSizeAt = 355;
constexpr size_t kTextCountAt = 359;
constexpr size_t kText1OffsetAt = 367;
constexpr size_t kText1NulAt = 378;

// Rebuilt for each use so an edit never carries over to the next case.
Bytes baseModule() { return writeModule(oneNoteSource()); }

// Guards the hand-worked offsets: if the writer or oneNoteSource changes the layout, this fails
// first instead of the table below editing the wrong bytes.
TEST(ModuleValidator, BaseModuleLayoutIsAsExpected) {
  const Bytes m = baseModule();
  ASSERT_EQ(m.size(), kBaseSize);
  EXPECT_EQ(testing::le32(m, kGlobalSizeAt), 23u);
  // 188 = two 4-byte offsets plus two 90-byte patches.
  EXPECT_EQ(testing::le32(m, kPatchMapSizeAt), 188u);
  // 20 = a 4-byte count, two 4-byte offsets, 6 bytes for the first text and NUL, 2 for "x" and
  // NUL.
  EXPECT_EQ(testing::le32(m, kSpeechSizeAt), 20u);
  EXPECT_EQ(m[kProgramValueAt], 1);
  EXPECT_EQ(validateModule(m.data(), m.size(), kRate), std::nullopt);
}

// A named edit of the base module and the exact message validateModule must return for it.
struct BrokenCase {
  const char* name;
  std::function<void(Bytes&)> change;
  const char* message;
};

TEST(ModuleValidator, NamesTheFirstProblem) {
  // Each helper returns an edit closure that captures its arguments by value.
  auto set = [](size_t at, uint32_t v) { return [=](Bytes& m) { setLe32(m, at, v); }; };
  auto cut = [](size_t size) { return [=](Bytes& m) { m.resize(size); }; };
  auto poke = [](size_t at, uint8_t v) { return [=](Bytes& m) { m[at] = v; }; };
  // Worked examples: patch 1 with one route is 90 + 3 = 93 bytes from offset 98, ending at 191,
  // past the 188-byte map; an offset of 99 for program 0 puts its 90 bytes at 99 to 188, one byte
  // past the map.
  const BrokenCase cases[] = {
      {"header", cut(10), "the module is 10 bytes long; its header alone needs 12"},
      {"TPQ 0", set(0, 0), "ticks per quarter note is 0; it must be 1 to 429496"},
      {"TPQ above", set(0, 429497), "ticks per quarter note is 429497; it must be 1 to 429496"},
      {"global track", set(kGlobalCountAt, 1000),
       "the global track (1000 records of 10 bytes) runs past the end of the module (379 bytes)"},
      {"note track", set(kNoteCountAt, 1000),
       "the channel 1 note track (1000 records of 5 bytes) runs past the end of the module "
       "(379 bytes)"},
      {"count cut off", cut(38),
       "the channel 1 program track's record count runs past the end of the module"},
      {"controller track", set(kController7CountAt, 100),
       "the channel 1 controller 7 track (100 records of 4 bytes) runs past the end of the "
       "module (379 bytes)"},
      {"channel 16 cut off", cut(134),
       "the channel 16 note track's record count runs past the end of the module"},
      {"global size cut off", cut(138),
       "the global parameter block size runs past the end of the module"},
      {"global block too large", set(kGlobalSizeAt, 16385),
       "the global parameter block size 16385 is above 16384"},
      {"global block past end", set(kGlobalSizeAt, 16384),
       "the global parameter block (16384 bytes) runs past the end of the module"},
      {"patch map too large", set(kPatchMapSizeAt, 1048577),
       "the patch map size 1048577 is above 1048576"},
      {"patch map past end", set(kPatchMapSizeAt, 5000),
       "the patch map (5000 bytes) runs past the end of the module"},
      {"speech size cut off", cut(357), "the speech block size runs past the end of the module"},
      {"speech block past end", set(kSpeechSizeAt, 100),
       "the speech block (100 bytes) runs past the end of the module"},
      {"speech block tiny", set(kSpeechSizeAt, 3),
       "the speech block (3 bytes) has no room for its text count"},
      {"too many texts", set(kTextCountAt, 257),
       "the speech block holds 257 texts; at most 256 are allowed"},
      {"offset table", set(kTextCountAt, 5),
       "the speech block's offset table (5 entries) runs past the end of the block (20 bytes)"},
      {"text outside", set(kText1OffsetAt, 20),
       "speech text 1 starts at offset 20, outside the speech block (20 bytes)"},
      {"text without NUL", poke(kText1NulAt, 'y'),
       "speech text 1 has no terminating NUL inside the speech block"},
      {"program 0 entry past the map", set(kProgram0EntryAt, 188),
       "every channel starts on program 0, but the patch of program 0 at offset 188 lies "
       "outside the patch map (188 bytes)"},
      {"program 0 patch past the map", set(kProgram0EntryAt, 99),
       "every channel starts on program 0, but the patch of program 0 at offset 99 lies "
       "outside the patch map (188 bytes)"},
      {"routes past the map", poke(kPatch1RoutesAt, 1),
       "channel 1 changes to program 1 at tick 0, but the patch of program 1 at offset 98 "
       "(R = 1, 93 bytes) runs past the end of the patch map (188 bytes)"},
      {"program without patch", poke(kProgramValueAt, 2),
       "channel 1 changes to program 2 at tick 0, but the patch map's offset table (2 entries) "
       "has no entry for program 2"},
      {"program byte read as a status", poke(kProgramValueAt, 130),
       "the channel 1 program track has a program of 130 at tick 0 (record 0); data bytes must "
       "be 0 to 127"},
      {"note byte read as a status", poke(kNote0ValueAt, 0xAE),
       "the channel 1 note track has a note of 174 at tick 0 (record 0); data bytes must be 0 "
       "to 127"},
      {"velocity byte read as a status", poke(kNote0VelocityAt, 0x80),
       "the channel 1 note track has a velocity of 128 at tick 0 (record 0); data bytes must "
       "be 0 to 127"},
      {"panning beyond full right", poke(kPatch0At, 129),
       "the patch of program 0 has its byte 0 (pan) is 129; parameter bytes must be 0 to 127"},
      {"global byte out of range", poke(kGlobalBlockAt + 12, 192),
       "the global parameter block's byte 12 (master.high_cut) is 192; parameter bytes must be "
       "0 to 127"},
      {"polyphony 0", poke(kPatch1PolyphonyAt, 0),
       "channel 1 plays note 60 at tick 0 on program 1, whose patch has polyphony 0"},
  };
  for (const BrokenCase& c : cases) {
    Bytes m = baseModule();
    c.change(m);
    const auto problem = validateModule(m.data(), m.size(), kRate);
    // Stops at the first edit the validator accepts, naming it.
    ASSERT_TRUE(problem.has_value()) << c.name;
    EXPECT_EQ(*problem, c.message) << c.name;
  }
}

// Values exactly at a limit must pass, the counterparts of the failures above.
TEST(ModuleValidator, AcceptsValuesAtTheEdges) {
  auto set = [](size_t at, uint32_t v) { return [=](Bytes& m) { setLe32(m, at, v); }; };
  const std::pair<const char*, std::function<void(Bytes&)>> cases[] = {
      {"TPQ 1", set(0, 1)},
      {"TPQ 429496", set(0, 429496)},
      {"unplayed patch with polyphony 0", [](Bytes& m) { m[kPatch0PolyphonyAt] = 0; }},
      {"patch ending at the end of the map", set(kProgram0EntryAt, 98)},
      {"short global block (reads as zeros)", [](Bytes& m) {
         // Rebuilt rather than edited, since a 5-byte global block shifts every later offset.
         ModuleSource s = oneNoteSource();
         s.globalParams.resize(5);
         m = writeModule(s);
       }},
      {"no speech block (0)", set(kSpeechSizeAt, 0)},
      {"no speech block (8192)", set(kSpeechSizeAt, 8192)},
      {"module ending after the speech size", [](Bytes& m) {
         // The module ends right after a speech size of 8192, so no block bytes follow it.
         setLe32(m, kSpeechSizeAt, 8192);
         m.resize(kSpeechSizeAt + 4);
       }},
      {"256 texts", [](Bytes& m) {
         // 256 offsets need a bigger block: rebuild with 256 texts.
         ModuleSource s = oneNoteSource();
         // The counterpart of the 257-text failure in the table above.
         s.speechTexts.assign(256, "a");
         m = writeModule(s);
       }},
  };
  for (const auto& [name, change] : cases) {
    Bytes m = baseModule();
    change(m);
    EXPECT_EQ(validateModule(m.data(), m.size(), kRate), std::nullopt) << name;
  }
  // The base module also passes at low, common and high rates.
  for (int32_t rate : {8000, 22050, 48000, 96468}) {
    const Bytes m = baseModule();
    EXPECT_EQ(validateModule(m.data(), m.size(), rate), std::nullopt) << rate;
  }
}

// Fills the global block and the patch map exactly to their limits.
TEST(ModuleValidator, BlockSizeLimitsAreAccepted) {
  ModuleSource s = oneNoteSource();
  s.globalParams.resize(16384);
  // Each of these patches is 90 + 255 * 3 = 855 bytes, 1,043,100 in all; the 136-route patch adds
  // 498, the plain one 90 and the 1222-entry offset table 4888, giving 1,048,576.
  s.patches.assign(1220, simplePatch(8, 255));  // with the two below: 1,048,576 bytes
  s.patches.push_back(simplePatch(8, 136));
  s.patches.push_back(simplePatch(8, 0));
  const Bytes m = writeModule(s);
  EXPECT_EQ(validateModule(m.data(), m.size(), kRate), std::nullopt);
}

TEST(ModuleValidator, EmptyModuleIsValidButNotesNeedProgramZero) {
  ModuleSource s;
  Bytes m = writeModule(s);
  // By the offsets above: the 12-byte header, sixteen 4-byte note counts and three 4-byte block
  // sizes.
  ASSERT_EQ(m.size(), 88u);
  EXPECT_EQ(validateModule(m.data(), m.size(), kRate), std::nullopt);
  s.channels[0].notes = {{0, {60, 100}}, {96, {60, 0}}};
  m = writeModule(s);
  // Notes on a channel with no patch at all fail, since every channel starts on program 0.
  EXPECT_EQ(validateModule(m.data(), m.size(), kRate),
            "every channel starts on program 0, but the patch map's offset table (0 entries) has "
            "no entry for program 0");
  EXPECT_EQ(validateModule(m.data(), m.size(), 0), "the sample rate 0 is not positive");
  // A null pointer with size 0 is reported as a 0-byte module.
  EXPECT_EQ(validateModule(nullptr, 0, kRate),
            "the module is 0 bytes long; its header alone needs 12");
}

// Matches by substring, since the full messages also carry the tick and record.
TEST(ModuleValidator, DataBytesOfEveryTrackKindStayBelow128) {
  const std::pair<const char*, std::function<void(ChannelEvents&)>> cases[] = {
      {"pitch-bend track has a second pitch-bend byte of 200",
       [](ChannelEvents& c) { c.pitchBends = {{0, {0, 200}}}; }},
      {"controller 3 track has a value of 128",
       [](ChannelEvents& c) { c.controllers[2] = {{0, {128}}}; }},
  };
  for (const auto& [message, change] : cases) {
    ModuleSource s = oneNoteSource();
    change(s.channels[0]);
    const Bytes m = writeModule(s);
    const auto problem = validateModule(m.data(), m.size(), kRate);
    ASSERT_TRUE(problem.has_value()) << message;
    EXPECT_NE(problem->find(message), std::string::npos) << *problem;
  }
}

// n note-ons at tick 0 on keys i % 128, so keys repeat past 128 notes, then a single note-off at
// tick 96.
ModuleSource chordSource(int notes) {
  ModuleSource s = oneNoteSource();
  s.channels[0] = {};
  for (int i = 0; i < notes; ++i) s.channels[0].notes.push_back({0, {uint8_t(i % 128), 100}});
  s.channels[0].notes.push_back({96, {0, 0}});
  return s;
}

TEST(ModuleValidator, BatchMustFitTheMessageBuffer) {
  // One status byte, two bytes per note and the end marker: 2047 notes make 4096 bytes.
  Bytes m = writeModule(chordSource(2047));
  ModuleCheck check = checkModule(m.data(), m.size(), kRate);
  EXPECT_EQ(check.problem, std::nullopt);
  EXPECT_EQ(check.summary.largestBatch, 4096u);
  // One more note adds two bytes, giving 4098.
  m = writeModule(chordSource(2048));
  EXPECT_EQ(validateModule(m.data(), m.size(), kRate),
            "the batch at tick 0 needs 4098 bytes of messages; the player's buffer holds 4096");
}

// Every track kind on every channel has one record at tick 0, making one large batch.
TEST(ModuleValidator, BatchSizeCountsRunningStatus) {
  ModuleSource s = oneNoteSource();
  for (int c = 0; c < 16; ++c) {
    ChannelEvents& ch = s.channels[c];
    ch = {};
    ch.notes = {{0, {60, 100}}, {96, {60, 0}}};
    ch.programs = {{0, {0}}};
    ch.pitchBends = {{0, {0, 64}}};
    for (auto& ctl : ch.controllers) ctl = {{0, {1}}};
  }
  const Bytes m = writeModule(s);
  const ModuleCheck check = checkModule(m.data(), m.size(), kRate);
  ASSERT_EQ(check.problem, std::nullopt);
  // Per channel: C0 p | B0 1 v, then 2 bytes for each further controller | E0 a b | 90 n v.
  EXPECT_EQ(check.summary.largestBatch, 16u * (2 + 3 + 6 * 2 + 3 + 3) + 1);
  // The batch at tick 0 and the note-offs at tick 96.
  EXPECT_EQ(check.summary.batches, 2u);
}

TEST(ModuleValidator, SecondRecordOnTheSameTickGoesIntoTheNextBatch) {
  ModuleSource s = oneNoteSource();
  // Two program records at tick 0 on one channel.
  s.channels[0].programs = {{0, {1}}, {0, {0}}};
  const Bytes m = writeModule(s);
  const ModuleCheck check = checkModule(m.data(), m.size(), kRate);
  ASSERT_EQ(check.problem, std::nullopt);
  // The base's two batches become three because the second record at tick 0 gets a batch of its
  // own.
  EXPECT_EQ(check.summary.batches, 3u);
  EXPECT_EQ(check.summary.largestBatch, 6u);  // C0 01 90 3C 64 FD
}

TEST(ModuleValidator, PolyphonyIsCheckedForTheProgramInEffect) {
  // The second program change comes a batch after the notes of tick 0, so the notes play
  // on program 1 and the unplayable program 0 (polyphony 0) is never used for a note.
  ModuleSource s = oneNoteSource();
  // Program 0 gets polyphony 0; patch 1 keeps 8.
  s.patches[0] = simplePatch(0);
  s.channels[0].programs = {{0, {1}}, {0, {0}}};
  Bytes m = writeModule(s);
  EXPECT_EQ(validateModule(m.data(), m.size(), kRate), std::nullopt);
  // The added note at tick 96 comes after program 0 has taken effect, so it now falls on the
  // unplayable patch.
  s.channels[0].notes = {{0, {60, 100}}, {96, {60, 0}}, {96, {62, 90}}};
  m = writeModule(s);
  EXPECT_EQ(validateModule(m.data(), m.size(), kRate),
            "channel 1 plays note 62 at tick 96 on program 0, whose patch has polyphony 0");
}

// A one-note module whose single gap, tick 0 to lastTick, sets lastEventFrame.
ModuleSource longGapSource(uint32_t lastTick) {
  ModuleSource s = oneNoteSource();
  s.ticksPerQuarter = 1;
  s.tempos = {{0, 5903}};  // N = 441 * 5903 = 2,603,223 at 44100 Hz, D = 10,000
  s.channels[0].notes = {{0, {60, 100}}, {lastTick, {60, 0}}};
  return s;
}

TEST(ModuleValidator, GapsMustStayBelowTwoToThe32Frames) {
  // 16,498,653 ticks * 2,603,223 / 10,000 = 4,294,967,295 frames and a remainder of 8,619.
  Bytes m = writeModule(longGapSource(16498653));
  ModuleCheck check = checkModule(m.data(), m.size(), kRate);
  EXPECT_EQ(check.problem, std::nullopt);
  EXPECT_EQ(check.summary.lastEventFrame, 4294967295u);
  // One tick more: 16,498,654 * 2,603,223 / 10,000 rounds down to 4,294,967,556, above 2^32 - 1.
  m = writeModule(longGapSource(16498654));
  EXPECT_EQ(validateModule(m.data(), m.size(), kRate),
            "the gap from tick 0 to tick 16498654 lasts 4294967556 frames at 44100 Hz; a gap "
            "must stay below 2^32 frames");
  // At half the rate the same gap fits.
  EXPECT_EQ(validateModule(m.data(), m.size(), 22050), std::nullopt);
}

TEST(ModuleValidator, TicksMustStayBelowTheEndMark) {
  // TPQ 429,496 keeps every gap of 2^24 - 1 ticks short.
  ModuleSource s = oneNoteSource();
  s.ticksPerQuarter = 429496;
  s.channels[0] = {};
  // 257 notes spaced kMaxTickDelta apart, the last at 256 * (2^24 - 1) = 4,294,967,040, then one
  // at 0xFFFFFFFE, the highest tick that passes.
  for (uint32_t i = 0; i <= 256; ++i) s.channels[0].notes.push_back({i * kMaxTickDelta, {60, 0}});
  s.channels[0].notes.push_back({0xFFFFFFFEu, {60, 0}});
  Bytes m = writeModule(s);
  EXPECT_EQ(validateModule(m.data(), m.size(), kRate), std::nullopt);
  // Moving that last note onto 0xFFFFFFFF, the end mark itself, is rejected.
  s.channels[0].notes.back().tick = 0xFFFFFFFFu;
  m = writeModule(s);
  EXPECT_EQ(validateModule(m.data(), m.size(), kRate),
            "the channel 1 note track reaches tick 4294967295; ticks must stay below 4294967295");
  // Deltas whose sum passes 2^32: 257 deltas of 2^24 - 1.
  s.channels[0].notes.assign(257, {0, {60, 0}});
  m = writeModule(s);
  // Overwrites the 257 three-byte deltas from byte 26 with 0xFF, making each 2^24 - 1; their sum
  // is 257 * 16,777,215 = 4,311,744,255.
  for (size_t i = 0; i < 3 * 257; ++i) m[26 + i] = 0xFF;
  EXPECT_EQ(validateModule(m.data(), m.size(), kRate),
            "the channel 1 note track reaches tick 4311744255; ticks must stay below 4294967295");
}

// Checks what checkModule reports for the base module beside its verdict.
TEST(ModuleValidator, SummaryDescribesTheModule) {
  const Bytes m = baseModule();
  const ModuleCheck check = checkModule(m.data(), m.size(), kRate);
  ASSERT_EQ(check.problem, std::nullopt);
  const ModuleSummary& s = check.summary;
  EXPECT_EQ(s.moduleSize, kBaseSize);
  EXPECT_EQ(s.ticksPerQuarter, 96u);
  EXPECT_EQ(s.songLength, 96u);
  ASSERT_EQ(s.tempos.size(), 1u);
  EXPECT_EQ(s.tempos[0].tempo, 500000u);
  EXPECT_EQ(s.tempos[0].numerator, 4);
  EXPECT_TRUE(s.channelUsed[0]);
  EXPECT_FALSE(s.channelUsed[1]);
  EXPECT_EQ(s.trackCounts[0][kNotes], 2u);
  EXPECT_EQ(s.trackCounts[0][kProgram], 1u);
  EXPECT_EQ(s.globalParams, globalBytes());
  ASSERT_EQ(s.patches.size(), 2u);
  // Patch 1 starts 98 bytes into the map, after the 8-byte table and patch 0.
  EXPECT_EQ(s.patches[1].offset, 98u);
  EXPECT_EQ(s.patches[1].size, 90u);
  EXPECT_EQ(s.patches[1].polyphony, 8);
  EXPECT_TRUE(s.patches[1].fits);
  EXPECT_EQ(s.speechTexts, (std::vector<std::string>{"!ah_ ", "x"}));
  EXPECT_EQ(s.lastEventTick, 96u);
  // 96 ticks * 220,500,000 / 960,000 = 22,050 frames exactly.
  EXPECT_EQ(s.lastEventFrame, 22050u);
}

// The embedded song passes at the lowest, a common and the highest of the rates tested here.
TEST(ModuleValidator, EmbeddedModuleIsValid) {
  for (int32_t rate : {8000, 44100, 96468}) {
    EXPECT_EQ(validateModule(kSongModule, kSongModuleSize, rate), std::nullopt) << rate;
  }
}

// Every proper prefix of the base module, the empty one included, must be rejected.
TEST(ModuleValidator, EveryTruncationIsRejected) {
  const Bytes m = baseModule();
  for (size_t size = 0; size < m.size(); ++size) {
    // A copy of exactly that size, so that any read past it is a read out of bounds.
    const Bytes part(m.begin(), m.begin() + size);
    EXPECT_NE(validateModule(part.data(), part.size(), kRate), std::nullopt) << size;
  }
}

// Random edits: any mutant the validator accepts must also open in the player.
TEST(ModuleValidator, AcceptedMutantsOpenInThePlayer) {
  const Bytes base = baseModule();
  // Fixed seed, so the same 3000 mutants come up on each run.
  std::mt19937 random(12345);
  auto player = std::make_unique<Player>();
  int accepted = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    Bytes m = base;
    // One to four random byte writes, cycling with the trial number.
    const int flips = 1 + trial % 4;
    for (int f = 0; f < flips; ++f) m[random() % m.size()] = static_cast<uint8_t>(random());
    // A returned message means rejection; only accepted mutants go on to the player.
    if (validateModule(m.data(), m.size(), kRate)) continue;
    ++accepted;
    EXPECT_TRUE(player->Open(m.data(), m.size(), kRate)) << trial;
    // Closed after each trial so the one Player can be opened again.
    player->Close();
  }
  // Fails if no mutant was accepted, since then the player would never be tried.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace q7
