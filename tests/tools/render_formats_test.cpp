// Tests of q7 render's output formats, standard output and stems, read back with libsndfile.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "player/module_writer.h"
#include "synth/dsp/fp_mode.h"
#include "synth/dsp/rate.h"
#include "synth/master_chain.h"
#include "synth/params.h"
#include "tests/player/module_test_util.h"
#include "tests/tools/tool_test_util.h"

namespace q7 {
namespace {

using testing::readSound;
using testing::readText;
using testing::runQ7;
using testing::ScratchDir;
using testing::WavData;
using testing::writeBytes;

// Plain substring test, used on the tool's stdout and stderr, where the exact wording around each
// expected phrase may vary.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Channels 1 and 3 play, nothing goes to the master reverb or delay; the aux sends stay on,
// so channel 3's strip also returns what channel 1 sends it.
ModuleSource twoChannelSource() {
  ModuleSource s = testing::oneNoteSource();
  std::vector<uint8_t> p = testing::simplePatch();
  // Both sends are zeroed so the master reverb and delay get no input.
  // StemsAddUpToTheMasterBeforeItsChain relies on this when it feeds that chain silence in place
  // of send buffers.
  p[patch::kChannelFirst + chan::kReverbSend] = 0;
  p[patch::kChannelFirst + chan::kDelaySend] = 0;
  // Two identical patches, so the program change to 1 on channel 3 finds a patch.
  s.patches = {p, p};
  // Index 2 is channel 3: G4 (note 67) from tick 0, released at tick 96.
  s.channels[2].notes = {{0, {67, 100}}, {96, {67, 0}}};
  s.channels[2].programs = {{0, {1}}};
  return s;
}

// Returns the visible names in a folder, sorted so that comparisons don't depend on readdir order.
// Names starting with '.' are skipped, which drops "." and "..". A folder that can't be opened
// gives an empty list.
std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class RenderFormats : public ::testing::Test {
 protected:
  // Must stay declared before `module`: members are built in declaration order, and `module`'s
  // initializer calls dir.file.
  ScratchDir dir;
  std::string module = dir.file("song.q7m");

  void SetUp() override {
    // An empty path means no scratch folder. The fatal assertion makes gtest skip the test body
    // rather than write the module into a bad path.
    ASSERT_FALSE(dir.path().empty());
    writeBytes(module, writeModule(twoChannelSource()));
  }
  testing::RunResult run(const std::vector<std::string>& args) {
    return runQ7(args, dir.path());
  }
  // Renders half a second into `name` and reads it back.
  WavData render(const std::string& name, std::vector<std::string> extra = {}) {
    // Half a second at the default 44100 Hz gives the 22050 frames checked below.
    std::vector<std::string> args = {"render", module, "-o", dir.file(name), "--seconds", "0.5"};
    args.insert(args.end(), extra.begin(), extra.end());
    const auto r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    // The sound is read back even after a failed run, so callers check `ok` before trusting the
    // fields.
    return readSound(dir.file(name));
  }
};

TEST_F(RenderFormats, TheExtensionChoosesTheFormat) {
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    int major, subtype;
  };
  // The upper-case "e.FLAC" shows that the extension is matched without regard to case.
  const Case cases[] = {
      {"a.wav", {}, SF_FORMAT_WAV, SF_FORMAT_PCM_16},
      {"b.wav", {"--bits", "24"}, SF_FORMAT_WAV, SF_FORMAT_PCM_24},
      {"c.wav", {"--float"}, SF_FORMAT_WAV, SF_FORMAT_FLOAT},
      {"d.flac", {}, SF_FORMAT_FLAC, SF_FORMAT_PCM_16},
      {"e.FLAC", {"--bits", "24"}, SF_FORMAT_FLAC, SF_FORMAT_PCM_24},
      {"f.ogg", {}, SF_FORMAT_OGG, SF_FORMAT_VORBIS},
  };
  for (const Case& c : cases) {
    const WavData w = render(c.name, c.extra);
    ASSERT_TRUE(w.ok) << c.name;
    EXPECT_EQ(w.major, c.major) << c.name;
    EXPECT_EQ(w.subtype, c.subtype) << c.name;
    EXPECT_EQ(w.channels, 2) << c.name;
    EXPECT_EQ(w.rate, 44100) << c.name;
    EXPECT_EQ(w.frames, 22050) << c.name;
  }
  // Six outputs plus song.q7m. Any temporary file left behind by a render would raise the count.
  EXPECT_EQ(dir.entries().size(), std::size(cases) + 1);  // nothing left over
}

// FLAC is lossless: it decodes to the WAV's samples at either depth.
TEST_F(RenderFormats, FlacHoldsTheWavSamples) {
  // 16-bit data is compared through `pcm`, 24-bit data through `ints`.
  const WavData wav16 = render("a.wav"), flac16 = render("a.flac");
  ASSERT_FALSE(wav16.pcm.empty());
  EXPECT_EQ(flac16.pcm, wav16.pcm);
  const WavData wav24 = render("b.wav", {"--bits", "24"});
  const WavData flac24 = render("b.flac", {"--bits", "24"});
  ASSERT_FALSE(wav24.ints.empty());
  EXPECT_EQ(flac24.ints, wav24.ints);
}

TEST_F(RenderFormats, UnsupportedChoicesAreUsageErrors) {
  // A FIFO named pipe.flac lets the last case try a FLAC output that is not a regular file.
  ASSERT_EQ(mkfifo(dir.file("pipe.flac").c_str(), 0600), 0);
  struct Case {
    std::string output;
    std::vector<std::string> extra;
    std::string problem;
  };
  const Case cases[] = {
      {"x.mp3", {}, "x.mp3: unknown extension \".mp3\"; the extension chooses the format: "
                    ".wav, .flac or .ogg"},
      {"noextension", {}, "noextension: no extension; the extension chooses the format"},
      {"x.flac", {"--float"}, "--float: float samples go only into WAV, not FLAC"},
      {"x.ogg", {"--float"}, "--float: float samples go only into WAV, not Ogg Vorbis"},
      {"x.wav", {"--bits", "12"}, "--bits 12: the PCM depth must be 16 or 24"},
      {"x.wav", {"--bits", "24", "--float"}, "--bits and --float exclude each other"},
      {"x.ogg", {"--bits", "24"}, "--bits: Ogg Vorbis is lossy and has no PCM depth"},
      {"pipe.flac", {}, "a device, FIFO or standard output gets WAV only"},
  };
  for (const Case& c : cases) {
    // Every case also asks for stems. The listing at the end then proves that a usage error
    // creates neither the output nor the stems folder.
    std::vector<std::string> args = {"render", module, "-o", dir.file(c.output), "--stems",
                                     dir.file("stems")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = run(args);
    // Exit code 2 marks a usage error, as distinct from the 1 of a failed render in
    // AStemsFolderThatCannotBeMadeWritesNothing.
    EXPECT_EQ(r.code, 2) << c.output;
    EXPECT_TRUE(contains(r.err, c.problem)) << r.err;
    std::vector<std::string> entries = dir.entries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"pipe.flac", "song.q7m"})) << c.output;
  }
}

// Through a pipe, standard output carries the WAV alone and the figures go to stderr.
TEST_F(RenderFormats, StandardOutputCarriesOnlyTheWav) {
  // The default 16-bit PCM, 24-bit PCM and float, the three WAV depths.
  const std::vector<std::string> depths[] = {{}, {"--bits", "24"}, {"--float"}};
  for (const auto& extra : depths) {
    std::string options;
    for (const std::string& e : extra) options += " " + e;
    const std::string errPath = dir.file("err.txt");
    // Stderr is redirected to a file so that the pipe carries only standard output.
    const std::string command = std::string("env -u Q7_SEED ") + Q7_BINARY + " render " +
                                module + " -o - --seconds 0.5" + options + " 2>" + errPath;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<uint8_t> bytes;
    char chunk[65536];
    // Reads until fread returns 0, which happens at end of stream or on error.
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) {
      bytes.insert(bytes.end(), chunk, chunk + n);
    }
    // pclose gives the child's wait status, so 0 means the command exited with code 0.
    ASSERT_EQ(pclose(pipe), 0) << readText(errPath);
    EXPECT_TRUE(contains(readText(errPath), "-: rendered 0.500 s at 44100 Hz")) << options;
    writeBytes(dir.file("stream.wav"), bytes);
    const WavData streamed = readSound(dir.file("stream.wav"));
    // The same render to a regular file is the reference. Comparing pcm, ints and samples covers
    // whichever field readSound fills at each depth.
    const WavData file = render("file.wav", extra);
    ASSERT_TRUE(streamed.ok) << options;
    EXPECT_EQ(streamed.major, SF_FORMAT_WAV);
    EXPECT_EQ(streamed.subtype, file.subtype) << options;
    EXPECT_EQ(streamed.frames, 22050) << options;
    EXPECT_EQ(streamed.pcm, file.pcm) << options;
    EXPECT_EQ(streamed.ints, file.ints) << options;
    EXPECT_EQ(streamed.samples, file.samples) << options;
  }
}

// A stem is what the channel's strip adds to the main mix: the stems summed in channel order
// and run through a master chain of the module's settings give the master bit for bit.
TEST_F(RenderFormats, StemsAddUpToTheMasterBeforeItsChain) {
  // A nested folder that does not exist yet, so the render has to create both levels.
  const std::string stems = dir.file("stems/deeper");
  const auto r = run({"render", module, "-o", dir.file("out.wav"), "--float", "--seconds", "1.28",
                      "--stems", stems});
  ASSERT_EQ(r.code, 0) << r.err;
  // Channel 2 plays nothing, so there are stems only for channels 1 and 3 plus the master.
  EXPECT_TRUE(contains(r.out, "stems in " + stems + ": ch01.wav ch03.wav master.wav")) << r.out;
  EXPECT_EQ(filesIn(stems), (std::vector<std::string>{"ch01.wav", "ch03.wav", "master.wav"}));

  const WavData master = readSound(stems + "/master.wav");
  const WavData main = readSound(dir.file("out.wav"));
  const WavData one = readSound(stems + "/ch01.wav");
  const WavData three = readSound(stems + "/ch03.wav");
  // 1.28 s × 44100 = 56448 = 441 × 128 frames, so the block loop below never ends on a partial
  // block.
  ASSERT_EQ(main.frames, 56448);  // 441 whole blocks
  EXPECT_EQ(master.samples, main.samples);
  // Tapping the channels leaves the output alone.
  ASSERT_EQ(run({"render", module, "-o", dir.file("plain.wav"), "--float", "--seconds", "1.28"})
                .code,
            0);
  // A render without --stems must match the tapped one sample for sample.
  EXPECT_EQ(readSound(dir.file("plain.wav")).samples, main.samples);
  ASSERT_EQ(one.samples.size(), main.samples.size());
  ASSERT_EQ(three.samples.size(), main.samples.size());
  // Each stem must carry real signal, so that the sum check below cannot pass on silence.
  for (const WavData* stem : {&one, &three}) {
    float peak = 0;
    for (float x : stem->samples) peak = std::max(peak, std::fabs(x));
    EXPECT_GT(peak, 0.01f);
  }

  const ModuleSource source = twoChannelSource();
  // Entries past kGlobalParams stay zero.
  float globals[23] = {};
  for (int i = 0; i < kGlobalParams; ++i) globals[i] = source.globalParams[i];
  const RateConstants rate = rateConstantsFor(44100);
  auto chain = std::make_unique<MasterChain>();
  chain->init();
  chain->set(globals, rate);
  std::vector<StereoSample> mix(static_cast<size_t>(main.frames));
  // Float addition is not associative, so the sum starts at zero and adds ch01 before ch03, the
  // channel order named in the test's comment; a different order could break the bit-exact match.
  for (size_t i = 0; i < mix.size(); ++i) {
    float left = 0.0f, right = 0.0f;
    left += one.samples[2 * i];
    right += one.samples[2 * i + 1];
    left += three.samples[2 * i];
    right += three.samples[2 * i + 1];
    mix[i] = {left, right};
  }
  // Zeroed buffers stand in for both send inputs, matching the sends zeroed in twoChannelSource.
  const std::vector<float> silence(kMaxBlockFrames, 0.0f);
  {
    FpModeGuard guard;
    // Steps in whole blocks of rate.blockLength. 56448 frames divide evenly, so every call gets a
    // full block.
    for (size_t at = 0; at < mix.size(); at += static_cast<size_t>(rate.blockLength)) {
      ASSERT_TRUE(chain->render(silence.data(), silence.data(), &mix[at], rate.blockLength,
                                rate.dcPole));
    }
  }
  // Exact float equality: any difference in order or arithmetic shows up as a frame number.
  for (size_t i = 0; i < mix.size(); ++i) {
    ASSERT_EQ(mix[i].left, main.samples[2 * i]) << "frame " << i;
    ASSERT_EQ(mix[i].right, main.samples[2 * i + 1]) << "frame " << i;
  }
}

// Muted channels get no stem. At a converted rate each stem goes through its own converter
// like the main output: the same rate and length, and the same sound as at the synth's rate.
TEST_F(RenderFormats, StemsFollowTheMuteAndTheRate) {
  // Muting channel 3 drops its stem, and the stems take the main output's .flac extension.
  auto r = run({"render", module, "-o", dir.file("muted.flac"), "--seconds", "0.5", "--mute", "3",
                "--stems", dir.file("muted")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(filesIn(dir.file("muted")), (std::vector<std::string>{"ch01.flac", "master.flac"}));
  EXPECT_EQ(readSound(dir.file("muted/master.flac")).pcm, readSound(dir.file("muted.flac")).pcm);

  r = run({"render", module, "-o", dir.file("native.wav"), "--float", "--seconds", "0.5",
           "--stems", dir.file("native")});
  ASSERT_EQ(r.code, 0) << r.err;
  // 22050 Hz is below kMinNativeRate, so the synth renders at another rate and converts both the
  // main output and each stem.
  r = run({"render", module, "-o", dir.file("low.wav"), "--float", "--seconds", "0.5", "--rate",
           "22050", "--stems", dir.file("low")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(readSound(dir.file("low/master.wav")).samples, readSound(dir.file("low.wav")).samples);
  for (const char* name : {"ch01.wav", "ch03.wav"}) {
    const WavData native = readSound(dir.file("native/") + name);
    const WavData low = readSound(dir.file("low/") + name);
    ASSERT_EQ(low.rate, 22050);
    // 0.5 s × 22050 = 11025 frames.
    ASSERT_EQ(low.frames, 11025);
    // The tones lie far below both Nyquist frequencies: every other frame at the synth's rate
    // is nearly the converted one.
    double error = 0, level = 0;
    // Low frame k lines up in time with native frame 2k. Stepping i by 2 over interleaved low
    // samples makes i both low's left-sample index and that native frame number, so the native
    // left sample is at 2*i. For example, i = 4 is low frame 2 and native frame 4, both at 4/44100
    // s.
    for (size_t i = 0; i < low.samples.size(); i += 2) {
      const double x = native.samples[2 * i], y = low.samples[i];
      error += (x - y) * (x - y);
      level += x * x;
    }
    // Relative RMS error of the left channel, measured against the native level.
    EXPECT_LT(std::sqrt(error / level), 1e-3) << name;
  }
}

// A stems folder that cannot be made fails the render before anything is written.
TEST_F(RenderFormats, AStemsFolderThatCannotBeMadeWritesNothing) {
  // A regular file named "plain" makes any folder beneath it impossible to create.
  writeBytes(dir.file("plain"), {'x'});
  const auto r = run({"render", module, "-o", dir.file("out.wav"), "--seconds", "0.1", "--stems",
                      dir.file("plain/stems")});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, dir.file("plain/stems") + ": " + dir.file("plain") +
                                  " is not a folder"))
      << r.err;
  std::vector<std::string> entries = dir.entries();
  std::sort(entries.begin(), entries.end());
  // Only the blocking file and the module remain: no out.wav and no stems folder.
  EXPECT_EQ(entries, (std::vector<std::string>{"plain", "song.q7m"}));
}

}  // namespace
}  // namespace q7
