// Tests of the 16-bit conversion and of the WAV writer's temporary-file handling.
#include "tools/wav_writer.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "tests/tools/tool_test_util.h"

namespace q7 {
namespace {

TEST(Pcm16, MatchesTheSoundOutputConversion) {
  const std::pair<float, int16_t> cases[] = {
      {0.5f, 16384},
      {-1.0f, -32600},
      {0.995f, 32600},  // 32604.16 clamped
      {1.0f / 65536, 0},  // 0.5 rounds to even
      {3.0f / 65536, 2},  // 1.5 rounds to even
      {-3.0f / 65536, -2},
      {0.0f, 0},
      {1e10f, -32600},  // beyond the 32-bit range: the integer indefinite, then the clamp
      {std::numeric_limits<float>::quiet_NaN(), -32600},
      {std::numeric_limits<float>::infinity(), -32600},
  };
  for (const auto& [x, expected] : cases) EXPECT_EQ(toPcm16(x), expected) << x;
  const StereoSample frames[2] = {{0.5f, -0.25f}, {2.0f, -2.0f}};
  int16_t out[4] = {};
  convertToPcm16(frames, 2, out);
  EXPECT_EQ(out[0], 16384);
  EXPECT_EQ(out[1], -8192);
  EXPECT_EQ(out[2], 32600);
  EXPECT_EQ(out[3], -32600);
}

// The same rounding, and the clamp at the same level as the 16-bit one.
TEST(Pcm24, RoundsAndClampsLikeThe16BitConversion) {
  const std::pair<float, int32_t> cases[] = {
      {0.5f, 4194304},
      {-0.25f, -2097152},
      {32600.0f / 32768, 8345600},
      {0.995f, 8345600},  // 8346664.96 clamped
      {-1.0f, -8345600},
      {1.0f / 16777216, 0},  // 0.5 rounds to even
      {3.0f / 16777216, 2},  // 1.5 rounds to even
      {-5.0f / 16777216, -2},
      {1e10f, -8345600},  // beyond the 32-bit range: the integer indefinite, then the clamp
      {std::numeric_limits<float>::quiet_NaN(), -8345600},
  };
  for (const auto& [x, expected] : cases) EXPECT_EQ(toPcm24(x), expected) << x;
}

TEST(AudioFormats, TheExtensionNamesTheContainer) {
  const std::pair<std::string, std::optional<Container>> cases[] = {
      {"out.wav", Container::Wav},    {"dir.v2/out.FLAC", Container::Flac},
      {"a.b.ogg", Container::Ogg},    {"out.mp3", std::nullopt},
      {"dir.wav/out", std::nullopt},  {".wav", std::nullopt},
      {"out.", std::nullopt},
  };
  for (const auto& [path, container] : cases) EXPECT_EQ(containerForName(path), container) << path;
}

TEST(AudioWriter, OnlyACommittedFileAppears) {
  testing::ScratchDir dir;
  const std::string path = dir.file("out.wav");
  const StereoSample frames[3] = {{0.25f, -0.25f}, {0.5f, 0.0f}, {-1.0f, 1.0f}};
  std::string error;
  {
    AudioWriter writer;
    ASSERT_TRUE(writer.open(path, "test", 44100, AudioFormat{}, std::nullopt, error)) << error;
    ASSERT_TRUE(writer.write(frames, 3, error)) << error;
    EXPECT_EQ(dir.entries().size(), 1u);  // the temporary file only
    EXPECT_NE(dir.entries()[0], "out.wav");
  }  // abandoned
  EXPECT_TRUE(dir.entries().empty());

  AudioWriter writer;
  ASSERT_TRUE(writer.open(path, "test", 44100, AudioFormat{Container::Wav, SampleType::Float}, std::nullopt, error)) << error;
  ASSERT_TRUE(writer.write(frames, 3, error)) << error;
  ASSERT_TRUE(writer.commit(error)) << error;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"out.wav"});
  const auto w = testing::readWav(path);
  ASSERT_TRUE(w.ok);
  EXPECT_EQ(w.subtype, SF_FORMAT_FLOAT);
  EXPECT_EQ(w.samples, (std::vector<float>{0.25f, -0.25f, 0.5f, 0.0f, -1.0f, 1.0f}));
}

// A render's pieces gather before they reach the file; every frame must arrive once, in order,
// however the pieces fall against the gathering.
TEST(AudioWriter, PiecesArriveWholeAcrossTheGathering) {
  constexpr size_t kFrames = 150001;
  constexpr size_t kPiece = 997;
  std::vector<StereoSample> frames(kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    const float t = static_cast<float>(i % 65521) / 65521.0f;
    frames[i] = {t * 1.5f - 0.75f, 0.5f - t};
  }
  const struct {
    const char* name;
    AudioFormat format;
  } cases[] = {
      {"out.wav", {Container::Wav, SampleType::Pcm16}},
      {"out24.wav", {Container::Wav, SampleType::Pcm24}},
      {"out.flac", {Container::Flac, SampleType::Pcm16}},
  };
  testing::ScratchDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.file(c.name);
    std::string error;
    AudioWriter writer;
    ASSERT_TRUE(writer.open(path, "test", 44100, c.format, std::nullopt, error)) << error;
    for (size_t at = 0; at < kFrames; at += kPiece) {
      ASSERT_TRUE(writer.write(&frames[at], std::min(kPiece, kFrames - at), error)) << error;
    }
    ASSERT_TRUE(writer.commit(error)) << error;
    const auto w = testing::readSound(path);
    ASSERT_TRUE(w.ok) << c.name;
    ASSERT_EQ(w.frames, static_cast<int64_t>(kFrames)) << c.name;
    for (size_t i = 0; i < kFrames; ++i) {
      const bool same =
          c.format.samples == SampleType::Pcm24
              ? w.ints[2 * i] == toPcm24(frames[i].left) * 256 &&
                    w.ints[2 * i + 1] == toPcm24(frames[i].right) * 256
              : w.pcm[2 * i] == toPcm16(frames[i].left) &&
                    w.pcm[2 * i + 1] == toPcm16(frames[i].right);
      ASSERT_TRUE(same) << c.name << ": frame " << i;
    }
  }
}

// While it lives, files may grow no further than a kilobyte: writes fail with EFBIG instead of
// raising SIGXFSZ.
class FileSizeLimit {
 public:
  FileSizeLimit() : previous_(std::signal(SIGXFSZ, SIG_IGN)) {
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
    rlimit small = saved_;
    small.rlim_cur = kLimitBytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  static constexpr rlim_t kLimitBytes = 1024;
  rlimit saved_{};
  void (*previous_)(int);
};

// Frames still gathered when the file fills up: commit reports it and leaves no file.
TEST(AudioWriter, AFailedLastWriteFailsTheCommit) {
  testing::ScratchDir dir;
  const std::string path = dir.file("out.wav");
  const std::vector<StereoSample> frames(4096, StereoSample{0.25f, -0.25f});
  std::string error;
  AudioWriter writer;
  ASSERT_TRUE(writer.open(path, "test", 44100, AudioFormat{}, std::nullopt, error)) << error;
  ASSERT_TRUE(writer.write(frames.data(), frames.size(), error)) << error;

  bool committed;
  {
    const FileSizeLimit limit;
    committed = writer.commit(error);
  }

  EXPECT_FALSE(committed);
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_TRUE(dir.entries().empty());
}

// Runs are written while the caller goes on: a run that failed there fails the caller's next
// write, and every later call, and no file is left.
TEST(AudioWriter, ARunThatFailedBehindTheCallerFailsTheNextWrite) {
  testing::ScratchDir dir;
  const std::string path = dir.file("out.wav");
  const std::vector<StereoSample> frames(AudioWriter::kRunFrames, StereoSample{0.25f, -0.25f});
  std::string error;
  AudioWriter writer;
  ASSERT_TRUE(writer.open(path, "test", 44100, AudioFormat{}, std::nullopt, error)) << error;

  bool first, second;
  {
    const FileSizeLimit limit;
    first = writer.write(frames.data(), frames.size(), error);
    second = writer.write(frames.data(), frames.size(), error);
  }

  EXPECT_TRUE(first);  // handed over; the writing fails behind it
  EXPECT_FALSE(second);
  EXPECT_NE(error.find(path + ": write failed"), std::string::npos) << error;
  error.clear();
  EXPECT_FALSE(writer.write(frames.data(), 1, error));
  EXPECT_FALSE(writer.commit(error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
}  // namespace q7
