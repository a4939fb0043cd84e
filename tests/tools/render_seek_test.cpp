// A render from --start sings the lyric in step: channel 16 alone, seeked into the middle of
// the embedded song, follows the same level and brightness contours as a render from the
// start.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/tools/tool_test_util.h"

namespace q7 {
namespace {

constexpr int kRate = 44100;
constexpr int kWindow = kRate / 20;  // 50 ms

// Per 50 ms window of the left channel from `from` to `to` seconds: the level, and the
// brightness (energy of the first difference over the energy), which follows the vowels and
// consonants sung rather than only the notes' envelopes.
struct Contours {
  std::vector<double> level, brightness;
};

Contours contours(const testing::WavData& w, double from, double to) {
  Contours out;
  for (auto start = static_cast<int64_t>(from * kRate); start + kWindow <= to * kRate;
       start += kWindow) {
    double energy = 0, change = 0;
    for (int64_t i = start; i < start + kWindow; ++i) {
      const double s = w.samples[static_cast<size_t>(2 * i)];
      const double d = s - w.samples[static_cast<size_t>(2 * i - 2)];
      energy += s * s;
      change += d * d;
    }
    out.level.push_back(std::sqrt(energy / kWindow));
    out.brightness.push_back(change / (energy + 1e-12));
  }
  return out;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ma += a[i];
    mb += b[i];
  }
  ma /= static_cast<double>(a.size());
  mb /= static_cast<double>(b.size());
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return ab / std::sqrt(aa * bb);
}

TEST(RenderSeekTest, SeekedLyricSingsInStepWithARenderFromTheStart) {
  testing::ScratchDir dir;
  const std::string full = dir.file("full.wav");
  const std::string seeked = dir.file("seeked.wav");
  ASSERT_EQ(testing::runQ7({"render", "--solo", "16", "--float", "-q", "--seconds", "44", "-o",
                            full},
                           dir.path())
                .code,
            0);
  for (const char* start : {"36", "0:38.3"}) {
    const double at = std::string(start) == "36" ? 36.0 : 38.3;
    ASSERT_EQ(testing::runQ7({"render", "--solo", "16", "--float", "-q", "--start", start,
                              "--seconds", "6", "-o", seeked},
                             dir.path())
                  .code,
              0);
    const testing::WavData a = testing::readSound(full);
    const testing::WavData b = testing::readSound(seeked);
    ASSERT_TRUE(a.ok && b.ok);
    // Past the first second, where notes held across the start have settled.
    const Contours fromStart = contours(a, at + 1.0, at + 5.5);
    const Contours fromSeek = contours(b, 1.0, 5.5);
    ASSERT_EQ(fromStart.level.size(), fromSeek.level.size());
    double level = 0;
    for (double v : fromStart.level) level += v;
    ASSERT_GT(level / static_cast<double>(fromStart.level.size()), 1e-3) << "the voice sings there";
    // In step both contours match (0.88 and 0.99 and above). A lyric that stays where the
    // seek found it sings other sounds on the same notes: brightness falls to about 0.
    EXPECT_GT(correlation(fromStart.level, fromSeek.level), 0.8) << "start " << start;
    EXPECT_GT(correlation(fromStart.brightness, fromSeek.brightness), 0.9) << "start " << start;
  }
}

}  // namespace
}  // namespace q7
