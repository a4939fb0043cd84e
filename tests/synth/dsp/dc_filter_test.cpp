// Tests for the DC filter: step response, denormal flush and stereo independence.
#include "synth/dsp/dc_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/synth/dsp/dsp_fixture.h"

namespace q7::test {
namespace {

class DcFilterTest : public DspTest {};

TEST_F(DcFilterTest, ConstantInputDecaysByThePolePerSample) {
  const double pole = 0.99714285;
  DcFilter f;
  f.init();
  std::vector<float> y(1000, 0.75f);
  f.render(y.data(), y.data(), 1000, rate.dcPole);
  EXPECT_EQ(y[0], 0.75f);
  for (int k = 1; k < 1000; ++k) ASSERT_NEAR(y[k], 0.75 * std::pow(pole, k), 1e-5) << k;
}

TEST_F(DcFilterTest, ZerosStayExactZeros) {
  DcFilter f;
  f.init();
  std::vector<float> y(500, 0.0f);
  f.render(y.data(), y.data(), 500, rate.dcPole);
  for (float v : y) ASSERT_EQ(v, 0.0f);
}

TEST_F(DcFilterTest, OutputsNearZeroAreFlushed) {
  const struct {
    float x;
    float expected;
  } cases[] = {{std::ldexp(1.0f, -42), 0.0f},
               {-std::ldexp(1.0f, -42), -std::ldexp(1.0f, -42)},
               {-std::ldexp(1.0f, -43), 0.0f},
               {std::ldexp(1.0f, -41), std::ldexp(1.0f, -41)},
               {1e-30f, 0.0f}};
  for (const auto& c : cases) {
    DcFilter f;
    f.init();
    float y = 0.0f;
    f.render(&c.x, &y, 1, rate.dcPole);
    EXPECT_EQ(y, c.expected) << c.x;
    EXPECT_EQ(f.prevOutput, c.expected);
    EXPECT_EQ(f.prevInput, c.x);
  }
}

TEST_F(DcFilterTest, DecayNeverReachesTheDenormalRange) {
  // The flush quantises small outputs to steps of 2^-42 (2^-41 above zero), so a decaying
  // tail stops at a few hundred steps, far below hearing, instead of sinking into denormals.
  DcFilter f;
  f.init();
  std::vector<float> y(60000, 0.0f);
  y[0] = 1.0f;
  f.render(y.data(), y.data(), 60000, rate.dcPole);
  for (float v : y) ASSERT_TRUE(v == 0.0f || std::fabs(v) >= std::ldexp(1.0f, -42)) << v;
  EXPECT_LT(std::fabs(y.back()), 1e-10f);
}

TEST_F(DcFilterTest, SeparateBuffersMatchInPlace) {
  DcFilter a, b;
  a.init();
  b.init();
  std::vector<float> x(300), out(300);
  for (int i = 0; i < 300; ++i) x[i] = std::sin(0.3f * i) + 0.2f;
  a.render(x.data(), out.data(), 300, rate.dcPole);
  b.render(x.data(), x.data(), 300, rate.dcPole);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(out[i], x[i]) << i;
}

TEST_F(DcFilterTest, StereoSidesDoNotInteract) {
  StereoDcFilter s;
  s.init();
  DcFilter mono;
  mono.init();
  std::vector<StereoSample> b(400);
  std::vector<float> left(400);
  for (int i = 0; i < 400; ++i) {
    left[i] = 0.5f + std::sin(0.2f * i);
    b[i] = {left[i], 0.0f};
  }
  s.render(b.data(), b.data(), 400, rate.dcPole);
  mono.render(left.data(), left.data(), 400, rate.dcPole);
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(b[i].right, 0.0f) << i;
    ASSERT_EQ(b[i].left, left[i]) << i;
  }
}

// Channel strips run their DC filters side by side, two blocks to a vector; each block must
// come out as its own filter would make it, for every count (odd ones leave half a vector),
// with states carried from block to block.
TEST_F(DcFilterTest, StereoBlocksSideBySideMatchOneAtATime) {
  constexpr int kFrames = 128;
  for (int count = 1; count <= 16; ++count) {
    std::vector<StereoDcFilter> together(count), alone(count);
    std::vector<std::vector<StereoSample>> a(count), b(count);
    std::vector<StereoDcFilter*> filters(count);
    std::vector<StereoSample*> blocks(count);
    for (int k = 0; k < count; ++k) {
      together[k].init();
      alone[k].init();
      together[k].left.prevOutput = alone[k].left.prevOutput = 0.01f * k;
      together[k].right.prevInput = alone[k].right.prevInput = -0.02f * k;
      filters[k] = &together[k];
    }
    for (int pass = 0; pass < 3; ++pass) {
      for (int k = 0; k < count; ++k) {
        a[k].resize(kFrames);
        for (int i = 0; i < kFrames; ++i) {
          a[k][i] = {std::sin(0.01f * (k + 1) * (i + pass * kFrames)) + 0.3f,
                     std::cos(0.037f * (k + 2) * i) - 0.1f * pass};
        }
        b[k] = a[k];
        blocks[k] = a[k].data();
        alone[k].render(b[k].data(), b[k].data(), kFrames, rate.dcPole);
      }
      renderStereoDcLanes(filters.data(), blocks.data(), count, kFrames, rate.dcPole);
      for (int k = 0; k < count; ++k) {
        for (int i = 0; i < kFrames; ++i) {
          ASSERT_EQ(a[k][i].left, b[k][i].left) << count << " blocks, block " << k << ", " << i;
          ASSERT_EQ(a[k][i].right, b[k][i].right) << count << " blocks, block " << k << ", " << i;
        }
      }
    }
  }
}

TEST_F(DcFilterTest, PoleFollowsTheSampleRate) {
  DcFilter f;
  f.init();
  float y[2] = {1.0f, 1.0f};
  f.render(y, y, 2, rateConstantsFor(48000).dcPole);
  EXPECT_FLOAT_EQ(y[1], 0.997375f);
}

}  // namespace
}  // namespace q7::test
