// Loudness figures printed by q7 render.
#include "tools/loudness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace q7 {
namespace {

std::vector<StereoSample> sine(double amplitude, double hz, int frames, int rate) {
  std::vector<StereoSample> out(frames);
  for (int i = 0; i < frames; ++i) {
    const float x = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / rate));
    out[i] = StereoSample{x, x};
  }
  return out;
}

TEST(LoudnessMeterTest, StereoSineReadsItsLevelInLufs) {
  LoudnessMeter meter(48000);
  ASSERT_TRUE(meter.ok());
  const std::vector<StereoSample> s = sine(0.5, 1000.0, 48000 * 5, 48000);
  meter.add(s.data(), s.size());
  const LoudnessFigures f = meter.figures();
  // A 1 kHz sine in both channels reads its peak level in dBFS as LUFS.
  EXPECT_NEAR(f.integratedLufs, -6.02, 0.1);
  EXPECT_NEAR(f.truePeakDbtp, -6.02, 0.1);
  EXPECT_NEAR(f.samplePeakDbfs, -6.02, 0.01);
  EXPECT_EQ(f.clampedSamples, 0u);
}

TEST(LoudnessMeterTest, CountsSamplesTheSoundOutputWouldClamp) {
  LoudnessMeter meter(44100);
  const std::vector<StereoSample> frames = {
      {0.99f, 0.0f},                   // 32440: inside
      {32600.0f / 32768.0f, -1.0f},    // exactly at the clamp, and beyond it
      {-32599.0f / 32768.0f, 0.5f}};  // just inside
  meter.add(frames.data(), frames.size());
  EXPECT_EQ(meter.figures().clampedSamples, 2u);
  EXPECT_NE(describeLoudness(meter.figures()).find("2 samples at the 16-bit clamp"),
            std::string::npos);
}

}  // namespace
}  // namespace q7
