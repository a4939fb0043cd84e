// Tests of the 16-bit conversion and of the WAV writer's temporary-file handling.
#include "tools/wav_writer.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace q7
