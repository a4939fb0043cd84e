// End-to-end tests of q7 build: MIDI and song files in, module parsed back by the player.
#include "tools/build_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "midi_test_util.h"
#include "player/module_validator.h"
#include "player/player.h"
#include "synth/params.h"
#include "tools/info_command.h"
#include "tools/song_builder.h"
#include "tools/song_file.h"

namespace q7 {
namespace {

namespace fs = std::filesystem;
using testing::smf;
using testing::TrackBytes;

// One decoded event: its absolute tick and up to two data bytes.
struct Record {
  uint32_t tick;
  uint8_t a, b;
  bool operator==(const Record&) const = default;
};

// Lets gtest print Records when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Record& r) {
  return os << "{" << r.tick << ", " << int(r.a) << ", " << int(r.b) << "}";
}

// Decodes a byte-planar track: three delta planes, then one or two running-value planes.
std::vector<Record> decode(const Track& t, int dataPlanes) {
  std::vector<Record> out;
  const uint32_t n = t.count;
  uint32_t tick = 0;
  // Both running values start at zero, so the first event's stored difference is its value.
  uint8_t values[2] = {};
  for (uint32_t i = 0; i < n; ++i) {
    // Each delta is 24 bits spread over three planes of n bytes: low byte at i, middle at n + i,
    // high at 2n + i. The deltas add up to the absolute tick; for example, bytes 0x80, 0x01, 0x00
    // give 0x180 = 384.
    tick += uint32_t(t.data[i]) | uint32_t(t.data[n + i]) << 8 | uint32_t(t.data[2 * n + i]) << 16;
    // Value planes store the change from the previous event modulo 256. The uint8_t wrap means a 5
    // followed by a stored 0xFF decodes as 4.
    for (int j = 0; j < dataPlanes; ++j) values[j] = uint8_t(values[j] + t.data[(3 + j) * n + i]);
    // A track with one value plane reports b as 0.
    out.push_back({tick, values[0], dataPlanes > 1 ? values[1] : uint8_t(0)});
  }
  return out;
}

class BuildCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep the directories of parallel runs and tests apart.
    dir_ =
        fs::temp_directory_path() / ("q7-build-" + std::to_string(::getpid()) + "-" + info->name());
    // Clears anything left by an earlier run that reused the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    output_ = (dir_ / "out.q7m").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the bytes to a file in the test directory and returns its full path for use in messages
  // and commands.
  std::string write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
  }
  std::string write(const std::string& name, const std::string& text) {
    return write(name, std::vector<uint8_t>(text.begin(), text.end()));
  }

  // Writes both sources and builds; the song file names tune.mid.
  int build(const std::vector<uint8_t>& midi, const std::string& songBody) {
    write("tune.mid", midi);
    song_ = write("song.toml", "[song]\nmidi = \"tune.mid\"\n" + songBody);
    std::ostringstream err;
    // The exit code is returned and every message is kept, so tests can check warnings even on
    // success.
    const int rc = runBuildCommand(song_, output_, err);
    messages_ = err.str();
    return rc;
  }

  // A missing output file reads as an empty vector.
  std::vector<uint8_t> readOutput() const {
    std::ifstream in(output_, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // A failure must exit with 1, print the expected text, and leave no output.
  void expectFailure(const std::vector<uint8_t>& midi, const std::string& songBody,
                     const std::string& expected) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(build(midi, songBody), 1);
    EXPECT_NE(messages_.find(expected), std::string::npos) << messages_;
    EXPECT_FALSE(fs::exists(output_));
    // Nothing is left behind either, not even the temporary file.
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir_)) files += entry.is_regular_file();
    // The two files are tune.mid and song.toml, written by build; anything more would be a
    // leftover from the build.
    EXPECT_EQ(files, 2u);
  }

  fs::path dir_;
  std::string output_;
  std::string song_;
  std::string messages_;
};

// Program 5 is a filtered pulse with a route from controller 1 to its cutoff, and program 0 is
// monophonic. The global block and one speech text are also set.
const char* const kTwoPatches = R"(
[global]
reverb.time = 100
master.high_cut = 121
[[patch]]
program = 5
osc1.mode = "pulse"
filter1.mode = "lowpass"
routes = [ { source = "cc1", amount = 100, dest = "filter1.cutoff" } ]
[[patch]]
program = 0
polyphony = 1
[speech]
texts = ["!AH_ "]
)";

TEST_F(BuildCommand, ModuleHoldsWhatTheSourcesHold) {
  TrackBytes conductor;
  // Tempo 400000 starts at tick 0 and 600000 at tick 384. The time signature is 3/4, with a
  // denominator exponent of 2, 24 clocks and 8 thirty-seconds per quarter.
  conductor.tempo(0, 400000).at(0, {0xFF, 0x58, 0x04, 3, 2, 24, 8}).tempo(384, 600000).end();
  TrackBytes lead;
  // With accumulated deltas: program 5 and C4 at 0, controller 1 at 24, pitch bend at 48, then the
  // C4 note-off and a D4 at 96. The running-status pair at 192 is a note-on with velocity 0,
  // ending D4.
  lead.at(0, {0xC0, 5})
      .at(0, {0x90, 60, 100})
      .at(24, {0xB0, 1, 10})
      .at(0, {0xB0, 10, 5})  // controller 10: left out
      .at(24, {0xE0, 0x10, 0x50})
      .at(48, {0x80, 60, 64})
      .at(0, {0x90, 62, 80})
      .at(96, {62, 0})
      .at(0, {0xD0, 30})  // channel pressure: left out
      .end();
  TrackBytes other;
  // Channel 16 plays note 50 from 0 to 48. Channel 3 only sets controller 7, at tick 10.
  other.at(0, {0x9F, 50, 90}).at(10, {0xB2, 7, 100}).at(38, {0x8F, 50, 0}).end();
  // Format 1 with three tracks at 96 ticks per quarter. The tracks are merged by channel into the
  // module.
  ASSERT_EQ(build(smf(1, 96, {conductor, lead, other}), kTwoPatches), 0) << messages_;
  EXPECT_NE(messages_.find("warning: " + (dir_ / "tune.mid").string() +
                           ": MIDI channel 3 has 1 note-off, program, pitch-bend or controller "
                           "events but no notes"),
            std::string::npos)
      << messages_;
  // The controller 10 event is counted as left out.
  EXPECT_NE(messages_.find("1 control changes for controllers other than 1 to 7"),
            std::string::npos);
  EXPECT_NE(messages_.find("1 key or channel pressure events"), std::string::npos);

  const std::vector<uint8_t> module = readOutput();
  // nullopt means the module passed validation at 44100 Hz.
  EXPECT_EQ(validateModule(module.data(), module.size(), 44100), std::nullopt);
  auto player = std::make_unique<Player>();
  ASSERT_TRUE(player->Parse(module.data(), module.size()));
  // The song sets no ticks_per_quarter, so the module keeps the MIDI file's 96.
  EXPECT_EQ(player->song.ticksPerQuarter, 96u);

  // Tempo map with the time signature, 3/4 with 8 thirty-seconds per quarter.
  ASSERT_EQ(player->song.globalCount, 2u);
  const uint8_t* g = player->song.globalTrack;
  const uint32_t G = player->song.globalCount;
  // Each event's delta is rebuilt from its three planes; the first is 0.
  EXPECT_EQ(g[0] | g[G] << 8 | g[2 * G] << 16, 0);
  // The second delta is 384 = 0x180, stored as 0x80, 0x01, 0x00.
  EXPECT_EQ(g[1] | g[G + 1] << 8 | g[2 * G + 1] << 16, 384);
  // Tempos follow the delta planes as four little-endian bytes per event, not as separate planes.
  auto tempo = [&](int i) {
    const uint8_t* t = g + 3 * G + 4 * i;
    return uint32_t(t[0]) | uint32_t(t[1]) << 8 | uint32_t(t[2]) << 16 | uint32_t(t[3]) << 24;
  };
  EXPECT_EQ(tempo(0), 400000u);
  EXPECT_EQ(tempo(1), 600000u);
  // Every entry carries the time signature, the tempo change at 384 included, with the denominator
  // stored as 4 rather than as its exponent 2.
  for (uint32_t i = 0; i < G; ++i) {
    EXPECT_EQ(g[7 * G + i], 3);
    EXPECT_EQ(g[8 * G + i], 4);
    EXPECT_EQ(g[9 * G + i], 8);
  }

  const Track* ch1 = player->song.channelTracks[0];
  // The note-off's release velocity 64 is stored as 0, and the running-status off at 192 is also
  // 0.
  EXPECT_EQ(decode(ch1[kNotes], 2),
            (std::vector<Record>{{0, 60, 100}, {96, 60, 0}, {96, 62, 80}, {192, 62, 0}}));
  EXPECT_EQ(decode(ch1[kProgram], 1), (std::vector<Record>{{0, 5, 0}}));
  EXPECT_EQ(decode(ch1[kPitchBend], 2), (std::vector<Record>{{48, 0x10, 0x50}}));
  // Controller 1 holds its value 10 at tick 24. Controller 10 appears in no track.
  EXPECT_EQ(decode(ch1[kController1], 1), (std::vector<Record>{{24, 10, 0}}));
  for (int k = 1; k < 7; ++k) EXPECT_EQ(ch1[kController1 + k].count, 0u);
  // Channel 3 had no notes, so its lone controller event was dropped along with the channel.
  EXPECT_EQ(player->song.channelTracks[2][kNotes].count, 0u);  // dropped
  const Track* ch16 = player->song.channelTracks[15];
  EXPECT_EQ(decode(ch16[kNotes], 2), (std::vector<Record>{{0, 50, 90}, {48, 50, 0}}));
  EXPECT_EQ(ch16[kProgram].count, 0u);

  // Patches by program; programs without a [[patch]] get the default one.
  SongFile song;
  std::string error;
  ASSERT_TRUE(readSongFile(song_, song, error)) << error;
  // Copies size bytes from the patch that the module's map gives for a program.
  auto patchBytes = [&](uint32_t program, size_t size) {
    const uint8_t* p = patchForProgram(player->patchMap, player->patchMapSize, program);
    return std::vector<uint8_t>(p, p + size);
  };
  EXPECT_EQ(patchBytes(5, song.patchFor(5)->bytes.size()), song.patchFor(5)->bytes);
  EXPECT_EQ(patchBytes(0, song.patchFor(0)->bytes.size()), song.patchFor(0)->bytes);
  // Programs 1 to 4 have no [[patch]]; each must yield the default patch header.
  for (uint32_t p = 1; p < 5; ++p) EXPECT_EQ(patchBytes(p, kPatchHeaderSize), defaultPatch());
  EXPECT_EQ(std::vector<uint8_t>(player->globalParamBytes,
                                 player->globalParamBytes + song.globalParams.size()),
            song.globalParams);
  ASSERT_NE(player->speechTexts[0], nullptr);
  EXPECT_STREQ(player->speechTexts[0], "!AH_ ");

  // Runs the info command on the built module and expects it to list the speech text.
  InfoOptions info;
  info.module = output_;
  std::ostringstream infoOut, infoErr;
  EXPECT_EQ(runInfo(info, infoOut, infoErr), 0) << infoErr.str();
  EXPECT_NE(infoOut.str().find("!AH_ "), std::string::npos) << infoOut.str();
}

TEST_F(BuildCommand, RescalesTicksToTheNearestTickTiesToEven) {
  TrackBytes t;
  // Rescaling from 480 to 120 divides ticks by 4. Halves round to the even neighbour, so 0.5 → 0,
  // 1.5 → 2 and 2.5 → 2, while 120.25 → 120.
  t.at(0, {0x90, 60, 1}).at(2, {60, 0}).at(4, {61, 1}).at(4, {61, 0}).at(471, {62, 1});
  t.at(0, {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}).at(959, {0x90, 62, 0}).end();
  ASSERT_EQ(build(smf(0, 480, {t}), "ticks_per_quarter = 120\n[[patch]]\nprogram = 0\n"), 0)
      << messages_;
  const std::vector<uint8_t> module = readOutput();
  auto player = std::make_unique<Player>();
  ASSERT_TRUE(player->Parse(module.data(), module.size()));
  EXPECT_EQ(player->song.ticksPerQuarter, 120u);
  // MIDI ticks 0, 2, 6, 10, 481, 1440 over 4: 0, 0.5, 1.5, 2.5, 120.25, 360.
  EXPECT_EQ(decode(player->song.channelTracks[0][kNotes], 2),
            (std::vector<Record>{
                {0, 60, 1}, {0, 60, 0}, {2, 61, 1}, {2, 61, 0}, {120, 62, 1}, {360, 62, 0}}));
  ASSERT_EQ(player->song.globalCount, 2u);
  // The tempo event at MIDI tick 481 lands on module tick 120. That is also the second global
  // delta's low byte, since the first entry sits at 0.
  EXPECT_EQ(player->song.globalTrack[1], 120);  // the tempo change moved with the notes
}

// Case by case: 1/2 = 0.5 → 0, 3/2 = 1.5 → 2, 5/2 = 2.5 → 2, 1/3 → 0, 2/3 → 1. The last case
// multiplies the largest 32-bit tick by 429496, which still fits in 64 bits.
TEST_F(BuildCommand, RescaleTickRoundsHalvesToEven) {
  const struct {
    uint64_t tick;
    uint32_t from, to;
    uint64_t expected;
  } cases[] = {{7, 96, 96, 7},
               {1, 2, 1, 0},
               {3, 2, 1, 2},
               {5, 2, 1, 2},
               {1, 3, 1, 0},
               {2, 3, 1, 1},
               {0xFFFFFFFF, 1, 429496, 0xFFFFFFFFull * 429496}};
  for (const auto& c : cases) {
    EXPECT_EQ(rescaleTick(c.tick, c.from, c.to), c.expected) << c.tick << " " << c.from;
  }
}

TEST_F(BuildCommand, MidiProblemsNameTrackAndTick) {
  TrackBytes good;
  good.at(0, {0x90, 60, 1}).at(96, {60, 0}).end();
  TrackBytes bad;
  // A data byte before any status byte leaves running status with nothing to repeat.
  bad.at(48, {0x40, 1});
  const std::string tune = (dir_ / "tune.mid").string();
  expectFailure(smf(1, 96, {good, bad}), "[[patch]]\nprogram = 0\n",
                "q7 build: " + tune +
                    ": track 2, tick 48: data byte 0x40 without a preceding "
                    "status byte");

  TrackBytes late;
  // The gap of 20000000 ticks exceeds the largest delta that three 8-bit planes can hold,
  // 16777215. The gap to the channel's previous event is refused.
  late.at(0, {0x90, 60, 1}).at(20000000, {60, 0}).end();
  expectFailure(smf(0, 96, {late}), "[[patch]]\nprogram = 0\n",
                tune +
                    ": track 1, tick 20000000: this event comes 20000000 module ticks after "
                    "the note event of MIDI channel 1 before it");

  TrackBytes wideTime;
  // A denominator exponent of 8 stands for 2^8 = 256.
  wideTime.at(0, {0x90, 60, 1}).at(0, {0xFF, 0x58, 0x04, 4, 8, 24, 8}).at(1, {0x80, 60, 0});
  expectFailure(smf(0, 96, {wideTime}), "[[patch]]\nprogram = 0\n",
                tune + ": track 1, tick 0: the time signature's denominator 2^8");

  std::vector<uint8_t> smpte = smf(0, 96, {good});
  // Byte 12 begins the header's division field. Setting its top bit marks the division as SMPTE
  // frames.
  smpte[12] = 0xE7;
  expectFailure(smpte, "[[patch]]\nprogram = 0\n",
                tune +
                    ": header: the time division is in "
                    "SMPTE frames");
}

TEST_F(BuildCommand, WarnsOfPatchesThatRunAwayAndStillBuilds) {
  TrackBytes notes;
  notes.at(0, {0x90, 60, 100}).at(96, {60, 0}).end();
  // Compressor make-up gain into a ladder filter driven past its clipper.
  const std::string runaway = R"(
[[patch]]
program = 0
name = "boom"
osc1 = { mode = "saw", volume = 100 }
fx_order = "chorus-first"
bass_boost = 127
chorus = { amount = 127, feedback = 127, phase = 127 }
channel_distortion = { mode = "ladder-highpass", param1 = 127 }
compressor = { mode = "rms", output_gain = 127 }
[[patch]]
program = 1
name = "tame"
)";
  // A runaway patch only draws a warning; the build still succeeds.
  ASSERT_EQ(build(smf(0, 96, {notes}), runaway), 0) << messages_;
  EXPECT_NE(messages_.find("warning: patch 0 (\"boom\") runs away: played loud, its channel's "
                           "output "),
            std::string::npos)
      << messages_;
  // The tame patch must not be warned about.
  EXPECT_EQ(messages_.find("patch 1"), std::string::npos) << messages_;
  EXPECT_TRUE(fs::exists(output_));
}

TEST_F(BuildCommand, WarnsAboutTheLyricOfTheModuleItBuiltAndStillBuilds) {
  TrackBytes voice;
  // Channel 16 from tick 0, and its second note without a note-off.
  voice.at(0, {0x9F, 60, 100}).at(48, {0x9F, 60, 0}).at(48, {0x9F, 62, 100}).end(96);
  const std::string song = R"(
[[patch]]
program = 0
[speech]
texts = ["!hxAH_ !lIY_ "]
)";
  ASSERT_EQ(build(smf(0, 96, {voice}), song), 0) << messages_;
  const std::string prefix = "q7 build: warning: " + song_ + ": ";
  // At 96 ticks per quarter and the default tempo, tick 96 is half a second, hence 0:00.500. The
  // speech text breaks at its third character, x.
  for (const std::string& expected : {
           prefix + "speech text 0: \"x\" at position 3 (in \"!hxAH_\") begins no phoneme",
           prefix + "channel 16: C4 at tick 0 comes with the song's first events",
           prefix + "channel 16: 1 note has no note-off, so the key stays held to the song's "
                    "end: D4 from tick 96 (0:00.500)",
       }) {
    EXPECT_NE(messages_.find(expected), std::string::npos) << expected << "\n" << messages_;
  }
  EXPECT_TRUE(fs::exists(output_));
}

TEST_F(BuildCommand, EveryProgramInUseNeedsAPatch) {
  const std::string tune = (dir_ / "tune.mid").string();
  TrackBytes change;
  // Channel 1's note ends at 96, where channel 2 switches to program 9. The error names the
  // program change's tick, not the tick of channel 2's later note.
  change.at(0, {0x90, 60, 1}).at(96, {60, 0}).at(0, {0xC1, 9}).at(30, {0x91, 60, 1}).end();
  expectFailure(smf(0, 96, {change}), "[[patch]]\nprogram = 0\n",
                tune +
                    ": track 1, tick 96: MIDI channel 2 changes to program 9, which has no "
                    "[[patch]] in ");

  TrackBytes noProgram;
  // Without a program change, a channel plays program 0. Here the only [[patch]] is program 3.
  noProgram.at(12, {0x90, 60, 1}).at(96, {60, 0}).end();
  expectFailure(smf(0, 96, {noProgram}), "[[patch]]\nprogram = 3\n",
                tune +
                    ": track 1, tick 12: MIDI channel 1 plays note 60 on program 0, which has "
                    "no [[patch]] in ");

  TrackBytes changeAtTheEnd;
  // The change to program 4 at tick 101 comes after every note, yet it still needs a [[patch]].
  changeAtTheEnd.at(0, {0x90, 60, 1}).at(96, {60, 0}).at(5, {0xC0, 4}).end();
  expectFailure(smf(0, 96, {changeAtTheEnd}), "[[patch]]\nprogram = 0\n",
                tune + ": track 1, tick 101: MIDI channel 1 changes to program 4");

  // A program change on the note's own tick comes first; only the last change of a tick counts.
  TrackBytes sameTick;
  // On tick 0, programs 7 and 2 both follow the note. The module keeps only program 2, placed at
  // tick 0 so it takes effect before the note.
  sameTick.at(0, {0x90, 60, 1}).at(0, {0xC0, 7}).at(0, {0xC0, 2}).at(96, {0x80, 60, 0}).end();
  EXPECT_EQ(build(smf(0, 96, {sameTick}), "[[patch]]\nprogram = 2\n[[patch]]\nprogram = 7\n"), 0)
      << messages_;
  auto player = std::make_unique<Player>();
  const std::vector<uint8_t> module = readOutput();
  ASSERT_TRUE(player->Parse(module.data(), module.size()));
  EXPECT_EQ(decode(player->song.channelTracks[0][kProgram], 1),
            (std::vector<Record>{{0, 2, 0}}));
}

TEST_F(BuildCommand, SongFileProblemsStopTheBuild) {
  TrackBytes t;
  t.at(0, {0x90, 60, 1}).at(96, {60, 0}).end();
  const std::vector<uint8_t> midi = smf(0, 96, {t});
  expectFailure(midi, "[[patch]]\nprogram = 0\nosc1.mode = \"sawtooth\"\n",
                "q7 build: " + (dir_ / "song.toml").string() +
                    ":5: unknown selector name \"sawtooth\" for osc1.mode");
  expectFailure(midi, "[[patch]]\nprogram = 0\nenv1.attack = 130\n",
                "song.toml:5: value 130 is out of range for env1.attack");

  // A missing MIDI file.
  song_ = write("song.toml", "[song]\nmidi = \"gone.mid\"\n");
  std::ostringstream err;
  EXPECT_EQ(runBuildCommand(song_, output_, err), 1);
  EXPECT_NE(err.str().find((dir_ / "gone.mid").string() + ": cannot open"), std::string::npos)
      << err.str();
  EXPECT_FALSE(fs::exists(output_));
}

TEST_F(BuildCommand, NeverOverwritesItsSources) {
  TrackBytes t;
  t.at(0, {0x90, 60, 1}).at(96, {60, 0}).end();
  const std::vector<uint8_t> midi = smf(0, 96, {t});
  write("tune.mid", midi);
  song_ = write("song.toml", "[song]\nmidi = \"tune.mid\"\n[[patch]]\nprogram = 0\n");
  std::ostringstream err;
  // Asking to write over the song's MIDI file is refused with code 2.
  EXPECT_EQ(runBuildCommand(song_, (dir_ / "tune.mid").string(), err), 2);
  EXPECT_NE(err.str().find("this is the input file"), std::string::npos) << err.str();
  // Points output_ at the MIDI file so readOutput can confirm its bytes are unchanged.
  output_ = (dir_ / "tune.mid").string();
  EXPECT_EQ(readOutput(), midi);
}

}  // namespace
}  // namespace q7
