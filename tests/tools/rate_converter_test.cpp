// The rate converter: level, timing and piece-size independence at the rate pairs the rule
// uses, and no allocation once it is built.
#include "tools/rate_converter.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace q7 {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kMaxPiece = 16376;  // the largest piece the sound output asks for

struct RatePair {
  int32_t source;
  int32_t output;
};
const RatePair kPairs[] = {{44100, 8000},  {44100, 11025}, {44100, 22050},  {44100, 32000},
                           {44100, 43566}, {96000, 96469}, {96000, 176400}, {96000, 192000}};

// A sine on the left, a click at `clickFrame` on the right, both from frame 0 of the source.
struct TestSignal {
  double hz;
  int32_t rate;
  uint64_t clickFrame;
  uint64_t frame = 0;
};

void renderSignal(void* context, StereoSample* buffer, uint32_t frames) {
  auto* s = static_cast<TestSignal*>(context);
  for (uint32_t i = 0; i < frames; ++i, ++s->frame) {
    const double t = static_cast<double>(s->frame) / s->rate;
    buffer[i].left = static_cast<float>(0.5 * std::sin(2.0 * kPi * s->hz * t));
    buffer[i].right = s->frame == s->clickFrame ? 1.0f : 0.0f;
  }
}

std::vector<StereoSample> convert(const RatePair& pair, TestSignal& signal, uint64_t frames,
                                  uint32_t piece) {
  RateConverter converter(pair.source, pair.output, renderSignal, &signal);
  EXPECT_FALSE(converter.problem()) << *converter.problem();
  std::vector<StereoSample> out(frames);
  for (uint64_t done = 0; done < frames; done += piece) {
    converter.read(out.data() + done,
                   static_cast<uint32_t>(std::min<uint64_t>(piece, frames - done)));
  }
  return out;
}

TEST(RateConverter, KeepsLevelAndTiming) {
  for (const RatePair& pair : kPairs) {
    SCOPED_TRACE(std::to_string(pair.source) + " -> " + std::to_string(pair.output));
    TestSignal signal{1000.0, pair.source, static_cast<uint64_t>(pair.source) / 4};
    const std::vector<StereoSample> out = convert(pair, signal, pair.output, 256);
    // The sine's level over the second half: 0.5 / sqrt(2).
    double sum = 0;
    for (size_t i = out.size() / 2; i < out.size(); ++i) sum += double(out[i].left) * out[i].left;
    const double rms = std::sqrt(sum / static_cast<double>(out.size() - out.size() / 2));
    EXPECT_NEAR(20.0 * std::log10(rms / (0.5 / std::sqrt(2.0))), 0.0, 0.01);
    // The click lands at a quarter second of the output.
    size_t peak = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      if (std::fabs(out[i].right) > std::fabs(out[peak].right)) peak = i;
    }
    EXPECT_NEAR(static_cast<double>(peak), pair.output / 4.0, 1.0);
  }
}

TEST(RateConverter, PieceSizesDoNotChangeTheOutput) {
  for (const RatePair& pair : {kPairs[0], kPairs[7]}) {
    TestSignal a{440.0, pair.source, 1000};
    TestSignal b = a;
    const std::vector<StereoSample> even = convert(pair, a, 40000, 256);
    const std::vector<StereoSample> odd = convert(pair, b, 40000, kMaxPiece);
    ASSERT_EQ(even.size(), odd.size());
    for (size_t i = 0; i < even.size(); ++i) {
      ASSERT_EQ(even[i].left, odd[i].left) << i;
      ASSERT_EQ(even[i].right, odd[i].right) << i;
    }
  }
}

TEST(RateConverter, ReadingAllocatesNothing) {
  std::srand(7);
  std::vector<StereoSample> out(kMaxPiece);
  for (const RatePair& pair : kPairs) {
    SCOPED_TRACE(std::to_string(pair.source) + " -> " + std::to_string(pair.output));
    TestSignal signal{440.0, pair.source, 0};
    RateConverter converter(pair.source, pair.output, renderSignal, &signal);
    const struct mallinfo2 before = mallinfo2();
    // Ten seconds in the sound output's piece sizes: multiples of 8 from 8 to 16,376.
    for (uint64_t done = 0; done < 10u * pair.output;) {
      const uint32_t piece = 8 * (1 + std::rand() % (kMaxPiece / 8));
      converter.read(out.data(), piece);
      done += piece;
    }
    const struct mallinfo2 after = mallinfo2();
    EXPECT_EQ(after.uordblks, before.uordblks);
    EXPECT_EQ(after.hblkhd, before.hblkhd);
  }
}

}  // namespace
}  // namespace q7
