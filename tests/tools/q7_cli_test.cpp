// Tests of the q7 program as a user runs it: exit codes, messages, output files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <vector>

#include "player/module_writer.h"
#include "tests/player/module_test_util.h"
#include "tests/tools/tool_test_util.h"

namespace q7 {
namespace {

using testing::oneNoteSource;
using testing::readWav;
using testing::runQ7;
using testing::ScratchDir;
using testing::simplePatch;
using testing::writeBytes;
using Bytes = std::vector<uint8_t>;

// 10^(-96/20), about 1.585e-5.
constexpr float kQuietLevel = 1.5848932e-05f;  // -96 dBFS

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}


// A chord of full-volume oscillators with no filter: far beyond full scale.
ModuleSource loudSource() {
  // Both patch slots get the same patch. Three notes start together at velocity 127 on channel 1
  // and stop at tick 96 through velocity-0 entries.
  ModuleSource s = oneNoteSource();
  std::vector<uint8_t> p = simplePatch();
  for (int osc : {2, 8, 14}) {
    p[osc] = 2;        // pulse
    p[osc + 4] = 64;   // square
    p[osc + 5] = 127;  // volume
  }
  p[20] = 0;   // no filter
  p[59] = 127; // channel volume
  p[64] = 0;   // no reverb send
  p[65] = 0;   // no delay send
  s.patches = {p, p};
  s.globalParams[12] = 127;  // master high cut off
  s.channels[0].notes = {{0, {48, 127}}, {0, {55, 127}}, {0, {60, 127}}, {96, {48, 0}},
                         {96, {55, 0}}, {96, {60, 0}}};
  return s;
}

// The pitch of oscillator 1 follows a keyed sample-and-hold LFO, so the output depends on
// the LFO seed.
ModuleSource seededSource() {
  ModuleSource s = oneNoteSource();
  std::vector<uint8_t> p = simplePatch(8, 1);
  // The seven LFO bytes are copied into the patch from offset 44. The notes follow one another at
  // ticks 0, 24 and 48, and the last ends at 96.
  const uint8_t lfo[7] = {4, 1, 0, 100, 0, 0, 127};  // sample and hold, key sync, fast
  for (int i = 0; i < 7; ++i) p[44 + i] = lfo[i];
  p[90] = 10;   // source LFO 1
  p[91] = 127;  // full amount
  p[92] = 4;    // oscillator 1 transpose
  s.patches = {p, p};
  s.channels[0].notes = {{0, {60, 100}}, {24, {60, 0}}, {24, {62, 100}}, {48, {62, 0}},
                         {48, {64, 100}}, {96, {64, 0}}};
  return s;
}

class Q7Program : public ::testing::Test {
 protected:
  // dir is declared before module and wav, which are built from it, because members initialize in
  // declaration order.
  ScratchDir dir;
  std::string module = dir.file("song.q7m");
  std::string wav = dir.file("out.wav");

  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    writeBytes(module, writeModule(oneNoteSource()));
  }
  testing::RunResult run(const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {}) {
    return runQ7(args, dir.path(), env);
  }
};

TEST_F(Q7Program, InfoDescribesAValidModule) {
  const auto r = run({"info", module});
  ASSERT_EQ(r.code, 0) << r.err;
  // These are fragments of the report. At 500000 microseconds per quarter, 60000000 / 500000 gives
  // 120.00 bpm, and 96 ticks at 96 per quarter is one quarter, 0.5 s.
  const char* lines[] = {
      "ticks per quarter: 96\n",
      "length: 96 ticks (header), last event at tick 96, 0:00.500 (0.500 s) at 44100 Hz\n",
      "tempo changes: 1\n  tick 0: 500000 us per quarter (120.00 bpm), time signature 4/4, 8\n",
      "  channel 1: 1 note, 1 program change, 0 pitch bends, controllers 1-7: 0 0 0 0 0 0 0\n",
      "patches: 2 (patch map 188 bytes)\n",
      "  program 1: offset 98, 90 bytes, polyphony 8, 0 routes\n",
      "global parameters (23 bytes): 42 112 32 64 84 80 62 66 0 0 64 0 121 0 0 1 2 90 32 20 64 "
      "64 0\n",
      "speech texts: 2 (speech block 20 bytes)\n  0: \"!ah_ \"\n     phonemes: ! ah _ -\n"
      "  1: \"x\"\n     phonemes: -\n",
  };
  for (const char* line : lines) EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
  EXPECT_FALSE(contains(r.out, "channel 2:"));
  // Text 1 is a lone "x", which names no phoneme.
  EXPECT_EQ(r.err,
            "q7 info: warning: speech text 1: \"x\" at position 1 (in \"x\") begins no phoneme "
            "name and is spoken as a pause (q7 patch-names lists the phonemes)\n");
}

TEST_F(Q7Program, InfoLyricListsChannel16sNotesAndTheSyllablesTheySing) {
  ModuleSource s = oneNoteSource();
  s.speechTexts = {"!hah_ !l2iy_t "};
  // With 96 ticks per quarter at 120 bpm, the notes fall on beats 1, 2 and 3 of bar 1, at 0, 0.5
  // and 1 s.
  s.channels[15].notes = {{0, {60, 100}},  {40, {60, 0}},   {96, {62, 100}},
                          {140, {62, 0}},  {192, {64, 100}}, {240, {64, 0}}};
  const std::string sung = dir.file("sung.q7m");
  writeBytes(sung, writeModule(s));
  const auto r = run({"info", sung, "--lyric"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Positions 0:1 and 0:7 are the characters just after the text's two "!" marks, which sit at
  // indices 0 and 6. The first note sounds before any "!" has been read, so it gets no syllable
  // and a warning.
  EXPECT_EQ(r.out,
            "lyric: 3 notes on channel 16 at 44100 Hz (time, bar:beat, note, text:position, "
            "syllable)\n"
            "  0:00.000  1:1      C4   -       (none: it comes before the speech has read the "
            "text's first \"!\")\n"
            "  0:00.500  1:2      D4   0:1     \"hah_\"\n"
            "  0:01.000  1:3      E4   0:7     \"l2iy_t\"\n");
  EXPECT_TRUE(contains(r.err, "q7 info: warning: channel 16: C4 at tick 0 comes with the song's "
                              "first events, before the speech has read its first \"!\""))
      << r.err;
}

TEST_F(Q7Program, TheEmptyModuleIsValidAndRendersSilence) {
  const std::string empty = dir.file("empty.q7m");
  const std::vector<uint8_t> bytes = writeModule(ModuleSource{});
  // 88 bytes with no notes. The default render is then just the two quiet seconds, 2.000 s.
  ASSERT_EQ(bytes.size(), 88u);
  writeBytes(empty, bytes);
  auto r = run({"info", empty});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "channels with notes: 0")) << r.out;
  r = run({"render", empty, "-o", wav});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "rendered 2.000 s")) << r.out;
  EXPECT_TRUE(contains(r.out, "0 samples at the 16-bit clamp")) << r.out;
}

TEST_F(Q7Program, InfoNamesTheFileAndTheProblem) {
  Bytes broken = writeModule(oneNoteSource());
  broken[0] = broken[1] = broken[2] = broken[3] = 0;  // TPQ 0
  writeBytes(dir.file("broken.q7m"), broken);
  writeBytes(dir.file("empty.q7m"), {});
  // A file one byte over the cap, made sparse so the test stays cheap.
  const std::string huge = dir.file("huge.q7m");
  writeBytes(huge, {});
  // 64 << 20 is 67108864, the size named in the expected message, and the extra byte puts the file
  // just over it.
  ASSERT_EQ(truncate(huge.c_str(), (64 << 20) + 1), 0);
  mkdir(dir.file("folder.q7m").c_str(), 0755);

  const std::pair<std::string, std::string> cases[] = {
      {dir.file("broken.q7m"), "invalid module: ticks per quarter note is 0; it must be 1 to 429496"},
      {dir.file("empty.q7m"), "invalid module: the module is 0 bytes long; its header alone needs 12"},
      {dir.file("missing.q7m"), "cannot open: No such file or directory"},
      {huge, "file is larger than 67108864 bytes"},
      {dir.file("folder.q7m"), "read error"},
  };
  for (const auto& [path, problem] : cases) {
    const auto r = run({"info", path});
    EXPECT_EQ(r.code, 1) << path;
    EXPECT_TRUE(contains(r.err, path + ": ")) << r.err;
    EXPECT_TRUE(contains(r.err, problem)) << r.err;
    // A failed info writes nothing on stdout.
    EXPECT_EQ(r.out, "") << path;
  }
  rmdir(dir.file("folder.q7m").c_str());
}

TEST_F(Q7Program, UsageErrorsExitWith2AndWriteNothing) {
  // Bounds probed: rates 7999 and 192001 fall just outside 8000 to 192000 Hz, 3601 seconds is past
  // the limit, and 4294967296 is one more than the largest 32-bit seed.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"bogus"},
      {"info"},
      {"info", module, "extra"},
      {"info", "--rate", "100", module},
      {"render"},
      {"render", module, "-o", wav, "--rate", "7999"},
      {"render", module, "-o", wav, "--rate", "192001"},
      {"render", module, "-o", wav, "--rate", "fast"},
      {"render", module, "-o", wav, "--seconds", "0"},
      {"render", module, "-o", wav, "--seconds", "-1"},
      {"render", module, "-o", wav, "--seconds", "nan"},
      {"render", module, "-o", wav, "--seconds", "3601"},
      {"render", module, "-o", wav, "--start", "-1"},
      {"render", module, "-o", wav, "--seed", "abc"},
      {"render", module, "-o", wav, "--seed", "-1"},
      {"render", module, "-o", wav, "--seed", "4294967296"},
      {"render", module, "-o", wav, "--unknown"},
  };
  for (const auto& args : cases) {
    const auto r = run(args);
    std::string joined;
    for (const std::string& a : args) joined += a + " ";
    EXPECT_EQ(r.code, 2) << joined << "\n" << r.err;
    EXPECT_NE(r.err, "") << joined;
    // The directory must hold only the module, so no usage error may create an output file.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"song.q7m"}) << joined;
  }
  EXPECT_EQ(run({"--help"}).code, 0);
}

// Times in seconds, m:ss or m:ss.mmm name the same moments; anything else is a usage error
// that names the forms.
TEST_F(Q7Program, TimesInEveryFormAndQuietRenders) {
  const std::string other = dir.file("other.wav");
  auto r = run({"render", module, "-o", wav, "--start", "0.125", "--seconds", "0.25"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The same start and length as the first render, written as m:ss.mmm, must give identical
  // samples.
  r = run({"render", module, "-o", other, "--start", "0:00.125", "--seconds", "0:00.250", "-q"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "");  // quiet: no figures
  const auto a = readWav(wav), b = readWav(other);
  ASSERT_TRUE(a.ok && b.ok);
  // 0.25 s at 44100 Hz is 11025 frames.
  EXPECT_EQ(a.frames, 11025);
  EXPECT_EQ(a.pcm, b.pcm);
  bool sound = false;
  for (short v : a.pcm) sound = sound || v != 0;
  EXPECT_TRUE(sound);  // the start lies inside the note

  // Rejected forms: seconds with one digit, a negative time, an exponent, NaN and 60 in the
  // seconds field.
  for (const char* bad : {"1:5", "-1", "1e3", "nan", "0:60"}) {
    r = run({"render", module, "-o", wav, "--start", bad});
    EXPECT_EQ(r.code, 2) << bad;
    EXPECT_TRUE(contains(r.err, std::string("--start \"") + bad + "\" is not a time; write "
                                "seconds (90 or 12.5), m:ss (1:30) or m:ss.mmm (1:30.250)"))
        << r.err;
  }
  // The true peak only when asked for.
  r = run({"render", module, "-o", wav, "--seconds", "0.5"});
  EXPECT_FALSE(contains(r.out, "true peak")) << r.out;
  EXPECT_TRUE(contains(r.out, "LUFS integrated, range ")) << r.out;
  r = run({"render", module, "-o", wav, "--seconds", "0.5", "--true-peak"});
  EXPECT_TRUE(contains(r.out, " dBTP, sample peak ")) << r.out;
  r = run({"--version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "q7 0.5 (nx-Q7 Tiny Synth Player)\n");
}

// Muting a channel silences its strip and nothing else: the render equals that of the song
// without the channel's notes. --solo mutes every other channel.
TEST_F(Q7Program, MuteAndSoloSilenceWholeChannels) {
  ModuleSource both = oneNoteSource();
  // Channel 2 adds a note that plays with program 1, while first has channel 1 alone.
  both.channels[1].notes = {{0, {67, 100}}, {96, {67, 0}}};
  both.channels[1].programs = {{0, {1}}};
  ModuleSource first = oneNoteSource();
  const std::string bothModule = dir.file("both.q7m"), firstModule = dir.file("first.q7m");
  writeBytes(bothModule, writeModule(both));
  writeBytes(firstModule, writeModule(first));
  auto render = [&](const std::string& in, std::vector<std::string> extra) {
    const std::string out = dir.file("render.wav");
    std::vector<std::string> args = {"render", in, "-o", out, "--seconds", "1", "-q"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return readWav(out).pcm;
  };
  const std::vector<short> alone = render(firstModule, {});
  EXPECT_EQ(render(bothModule, {"--mute", "2"}), alone);
  // Channel 16 has no notes, so soloing 1 and 16 leaves the same sound as muting 2.
  EXPECT_EQ(render(bothModule, {"--solo", "1,16"}), alone);
  EXPECT_NE(render(bothModule, {}), alone);
  // Muting wins over soloing: channel 2, both soloed and muted, leaves every channel silent, yet
  // the render keeps its one-second length.
  const std::vector<short> none = render(bothModule, {"--mute", "2", "--solo", "2"});
  ASSERT_EQ(none.size(), alone.size());
  for (short v : none) ASSERT_EQ(v, 0);

  // Rejected: channels 0 and 17, which lie outside 1 to 16, a trailing comma, a letter, a
  // semicolon and an empty list.
  for (const char* bad : {"0", "17", "1,", "a", "1;2", ""}) {
    const auto r = run({"render", bothModule, "-o", wav, "--mute", bad});
    EXPECT_EQ(r.code, 2) << bad;
    EXPECT_TRUE(contains(r.err, "is not a list of MIDI channels")) << r.err;
  }
}

TEST_F(Q7Program, UsageMessagesSayWhatIsWrong) {
  auto r = run({"render", module, "-o", wav, "--rate", "192001"});
  EXPECT_TRUE(contains(r.err, "--rate 192001: the sample rate must be 8000 to 192000 Hz")) << r.err;
  r = run({"bogus"});
  EXPECT_EQ(r.err,
            "q7: unknown command \"bogus\"; the commands are info, render, build, play, "
            "audition, patch-names, devices (q7 --help describes them)\n");
  r = run({"render", module, "-o", wav, "--seed", "x1"});
  EXPECT_TRUE(contains(r.err, "--seed x1: expected a number from 0 to 4294967295 or \"random\""))
      << r.err;
  // An unusable Q7_SEED is a usage error like a bad --seed, and no output file appears.
  r = run({"render", module, "-o", wav}, {"Q7_SEED=soon"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(contains(r.err, "environment variable Q7_SEED=soon: expected a number")) << r.err;
  EXPECT_FALSE(access(wav.c_str(), F_OK) == 0);
}

TEST_F(Q7Program, RenderWritesTheRequestedLength) {
  struct Case {
    std::vector<std::string> extra;
    int rate;
    int64_t frames;
  };
  // Frame counts are rate times seconds, rounded to nearest: 0.0001 × 44100 = 4.41 gives 4, and
  // 0.1 × 96468 = 9646.8 gives 9647. A start offset does not shorten the requested length.
  const Case cases[] = {
      {{"--seconds", "0.5"}, 44100, 22050},
      {{"--seconds", "1", "--rate", "22050"}, 22050, 22050},
      {{"--seconds", "0.0001"}, 44100, 4},
      {{"--seconds", "0.1", "--rate", "8000"}, 8000, 800},
      {{"--seconds", "0.1", "--rate", "96468"}, 96468, 9647},
      {{"--seconds", "0.1", "--rate", "192000"}, 192000, 19200},
      {{"--seconds", "0.25", "--start", "0.25"}, 44100, 11025},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"render", module, "-o", wav};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto w = readWav(wav);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.rate, c.rate);
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.subtype, SF_FORMAT_PCM_16);
    // Every case puts the --seconds value at index 1, which labels a failure.
    EXPECT_EQ(w.frames, c.frames) << c.extra[1];
    EXPECT_TRUE(contains(r.out, wav + ": rendered ")) << r.out;
    EXPECT_TRUE(contains(r.out, "real time)")) << r.out;
    EXPECT_EQ(r.err, "");  // no progress bar when stderr is not a terminal
  }
  const auto r = run({"render", module, "-o", wav, "--seconds", "0.5"});
  EXPECT_TRUE(contains(r.out, "rendered 0.500 s at 44100 Hz in ")) << r.out;
  // Only the module and the WAV remain, so a normal render leaves no temporary file.
  EXPECT_EQ(dir.entries().size(), 2u);  // the module and the WAV, nothing left over
}

TEST_F(Q7Program, SixteenBitOutputIsTheSoundOutputConversionOfTheFloatOutput) {
  writeBytes(module, writeModule(loudSource()));
  const std::string floatWav = dir.file("float.wav");
  ASSERT_EQ(run({"render", module, "-o", wav, "--seconds", "0.3"}).code, 0);
  ASSERT_EQ(run({"render", module, "-o", floatWav, "--seconds", "0.3", "--float"}).code, 0);
  const auto pcm = readWav(wav);
  const auto raw = readWav(floatWav);
  ASSERT_EQ(raw.subtype, SF_FORMAT_FLOAT);
  ASSERT_EQ(pcm.pcm.size(), raw.samples.size());
  float peak = 0;
  for (float x : raw.samples) peak = std::max(peak, std::fabs(x));
  // 0.995 × 32768 is about 32604, beyond 32600, so a peak this high forces at least one sample
  // into the clamp.
  ASSERT_GT(peak, 0.995f) << "the module must drive the output past the clamp";
  int clamped = 0;
  for (size_t i = 0; i < raw.samples.size(); ++i) {
    // Round to nearest with ties to even (the default mode), then the +-32600 clamp.
    double v = std::nearbyint(static_cast<double>(raw.samples[i]) * 32768.0);
    // NaN is tested first and maps to the negative limit.
    if (std::isnan(v) || v < -32600) v = -32600;
    if (v > 32600) v = 32600;
    if (std::fabs(v) == 32600) ++clamped;
    ASSERT_EQ(pcm.pcm[i], static_cast<short>(v)) << "sample " << i << " " << raw.samples[i];
  }
  EXPECT_GT(clamped, 0);
}

TEST_F(Q7Program, TwentyFourBitOutputIsTheFloatOutputRoundedTheSameWay) {
  writeBytes(module, writeModule(loudSource()));
  const std::string floatWav = dir.file("float.wav");
  ASSERT_EQ(run({"render", module, "-o", wav, "--seconds", "0.3", "--bits", "24"}).code, 0);
  ASSERT_EQ(run({"render", module, "-o", floatWav, "--seconds", "0.3", "--float"}).code, 0);
  const auto pcm = readWav(wav);
  const auto raw = readWav(floatWav);
  ASSERT_EQ(pcm.subtype, SF_FORMAT_PCM_24);
  ASSERT_EQ(pcm.ints.size(), raw.samples.size());
  int clamped = 0, fine = 0;
  for (size_t i = 0; i < raw.samples.size(); ++i) {
    // Ties to even, then the 16-bit clamp's level: +-32600 * 256.
    double v = std::nearbyint(static_cast<double>(raw.samples[i]) * 8388608.0);
    if (std::isnan(v) || v < -8345600) v = -8345600;
    if (v > 8345600) v = 8345600;
    if (std::fabs(v) == 8345600) ++clamped;
    // A value that is not a multiple of 256 carries detail that 16 bits cannot hold. At least one
    // must occur, which shows the 24-bit file is not just padded 16-bit data.
    if (static_cast<int>(v) % 256 != 0) ++fine;  // below what 16 bits can hold
    // The expected stored integer is the 24-bit value times 256.
    ASSERT_EQ(pcm.ints[i], static_cast<int>(v) * 256) << "sample " << i << " " << raw.samples[i];
  }
  EXPECT_GT(clamped, 0);
  EXPECT_GT(fine, 0);
}

TEST_F(Q7Program, DefaultLengthEndsAfterTwoQuietSeconds) {
  ASSERT_EQ(run({"render", module, "-o", wav, "--float"}).code, 0);
  const auto w = readWav(wav);
  const int64_t quietFrames = 2 * 44100;
  // The half-second song is 22050 frames, so the file must run past that plus the 88200 quiet
  // frames.
  ASSERT_GT(w.frames, 22050 + quietFrames);  // the song itself lasts half a second
  auto isQuiet = [&](int64_t frame) {
    // Samples are interleaved stereo: frame f is at 2f and 2f + 1, and both must lie below -96
    // dBFS.
    return std::fabs(w.samples[2 * frame]) < kQuietLevel &&
           std::fabs(w.samples[2 * frame + 1]) < kQuietLevel;
  };
  for (int64_t f = w.frames - quietFrames; f < w.frames; ++f) ASSERT_TRUE(isQuiet(f)) << f;
  // The frame just before the tail must be audible, so the quiet tail is exactly two seconds and
  // no longer.
  EXPECT_FALSE(isQuiet(w.frames - quietFrames - 1));
}

TEST_F(Q7Program, SeedsMakeRendersRepeatable) {
  writeBytes(module, writeModule(seededSource()));
  auto render = [&](const std::string& name, std::vector<std::string> extra,
                    std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"render", module, "-o", dir.file(name), "--seconds", "0.5",
                                     "--float"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = run(args, env);
    EXPECT_EQ(r.code, 0) << r.err;
    return readWav(dir.file(name)).samples;
  };
  const auto first = render("a.wav", {});
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(render("b.wav", {}), first);
  // With no seed given, the render matches --seed 1.
  EXPECT_EQ(render("c.wav", {"--seed", "1"}), first);
  const auto two = render("d.wav", {"--seed", "2"});
  EXPECT_NE(two, first);
  EXPECT_EQ(render("e.wav", {}, {"Q7_SEED=2"}), two);
  // Q7_SEED applies only when --seed is absent, and an explicit --seed overrides it.
  EXPECT_EQ(render("f.wav", {"--seed", "1"}, {"Q7_SEED=2"}), first);
  // A random seed's samples cannot be predicted, so only the length is compared.
  EXPECT_EQ(render("g.wav", {"--seed", "random"}).size(), first.size());
}

TEST_F(Q7Program, FailedRenderLeavesNoFile) {
  Bytes broken = writeModule(oneNoteSource());
  // Cutting the module to 100 bytes makes it invalid. The WAV already holds "old", which a failed
  // render must not replace.
  broken.resize(100);
  const std::string bad = dir.file("bad.q7m");
  writeBytes(bad, broken);
  writeBytes(wav, {'o', 'l', 'd'});

  auto r = run({"render", bad, "-o", wav, "--seconds", "0.1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, bad + ": invalid module: ")) << r.err;
  EXPECT_EQ(testing::readText(wav), "old");
  // The three entries are song.q7m, bad.q7m and out.wav, with no temporary file beside them.
  EXPECT_EQ(dir.entries().size(), 3u);

  const std::string nowhere = dir.file("missing/out.wav");
  r = run({"render", module, "-o", nowhere, "--seconds", "0.1"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, nowhere + ": cannot create the output file")) << r.err;

  r = run({"render", module, "-o", wav, "--seconds", "0.1"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readWav(wav).frames, 4410);
  // The successful render replaced "old" under the same name and still leaves three entries.
  EXPECT_EQ(dir.entries().size(), 3u);
}

TEST_F(Q7Program, RendersTheEmbeddedSongWithoutAModule) {
  // With no module named, render plays the built-in song. 1 s is 44100 frames, and any sample
  // above 1000 in magnitude shows it made sound.
  const auto r = run({"render", "-o", wav, "--seconds", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto w = readWav(wav);
  ASSERT_EQ(w.frames, 44100);
  int loud = 0;
  for (short s : w.pcm) loud += std::abs(s) > 1000 ? 1 : 0;
  EXPECT_GT(loud, 0);
}

}  // namespace
}  // namespace q7
