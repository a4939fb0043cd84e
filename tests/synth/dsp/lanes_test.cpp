// Lockstep lanes of filters, and the sums at the running width, against their one-at-a-time
// forms, bit for bit.
#include "synth/dsp/lanes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "synth/dsp/filter.h"
#include "synth/dsp/math.h"
#include "synth/dsp/rate.h"
#include "tests/synth/dsp/dsp_fixture.h"
#include "tests/synth/dsp/lane_tiers.h"

namespace q7::test {
namespace {

bool sameBits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// How the lanes' buffers are laid out.
enum class Layout {
  kSeparate,  // every lane reads one buffer and writes another
  kInPlace,   // every lane filters its own buffer in place
  kShared,    // lane pairs as a parallel voice: the odd lane reads the buffer the even one rewrites
};

struct FilterCase {
  std::string name;
  std::vector<int> modes;  // lane i gets modes[i % size]
  int lanes;
  int n;
  Layout layout;
  float level = 2.0f;  // inputs are uniform in +-level
};

class LanesTest : public DspTest {
 protected:
  LaneTierGuard tierGuard;
  std::mt19937 rng{20240611};
  float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
  void roundTrip(int count, int padded, int n);
};

TEST_F(LanesTest, FilterLanesMatchFilterRender) {
  const std::vector<FilterCase> cases = {
      {"ladder low-pass, 16 in place", {6}, 16, 128, Layout::kInPlace},
      {"ladder high-pass, 5 separate", {7}, 5, 128, Layout::kSeparate},
      {"svf low-pass, 1 lane", {1}, 1, 128, Layout::kInPlace},
      {"svf band-pass, 17 lanes", {2}, 17, 128, Layout::kSeparate},
      {"svf high-pass, 4 lanes", {3}, 4, 3, Layout::kInPlace},
      {"svf notch, 32 shared", {4}, 32, 128, Layout::kShared},
      {"svf peak, 9 lanes", {5}, 9, 279, Layout::kInPlace},
      {"pass-through, separate and shared", {0}, 6, 128, Layout::kShared},
      {"every mode mixed, 64 shared", {0, 1, 2, 3, 4, 5, 6, 7, 8, -1}, 64, 128, Layout::kShared},
      {"ladders, 40 in place", {6, 7}, 40, 128, Layout::kInPlace},
      {"every mode mixed, 31 separate", {7, 6, 5, 4, 3, 2, 1, 0, 9}, 31, 280, Layout::kSeparate},
      {"every mode mixed, as many lanes as a group holds", {6, 1, 7, 2, 3, 6, 4, 5}, kMaxFilterLanes,
       128, Layout::kSeparate},
      {"ladders and svf, one frame", {6, 1, 7, 5}, 13, 1, Layout::kInPlace},
      // A vector of ladders takes the first state-variable lanes along in one loop.
      {"one ladder beside seven svf", {6, 1, 2, 3, 4, 5, 2, 1}, 8, 128, Layout::kInPlace},
      {"three ladders beside 21 svf", {7, 1, 5, 1, 2, 3, 4, 5}, 24, 131, Layout::kShared},
      {"ladders driven far past their clipper", {6, 7}, 24, 128, Layout::kInPlace, 1.0e4f},
  };
  constexpr int kBlocks = 3;
  std::vector<float> scratch(kFilterLaneScratch);
  for (const LaneTier tier : availableLaneTiers()) {
    laneTier = tier;
    for (const FilterCase& c : cases) {
      const int n = c.n;
      std::vector<Filter> filters(c.lanes), reference(c.lanes);
      for (int i = 0; i < c.lanes; ++i) {
        filters[i].init();
        // Cutoff and resonance anywhere in 0..128, as modulation may leave them.
        const float p[3] = {static_cast<float>(c.modes[i % c.modes.size()]), uniform(0, 128),
                            uniform(0, 128)};
        filters[i].set(p, rate);
        // Set both structures, then restore the mode, so a lane carries state either way.
        const float ladder[3] = {6.0f, uniform(0, 128), uniform(0, 128)};
        const int32_t mode = filters[i].mode;
        filters[i].set(ladder, rate);
        filters[i].mode = mode;
        filters[i].low = uniform(-1, 1);
        filters[i].band = uniform(-1, 1);
        for (float& s : filters[i].ladderState) s = uniform(-1, 1);
        reference[i] = filters[i];
      }
      std::vector<std::vector<float>> buffers(2 * c.lanes, std::vector<float>(n));
      for (int b = 0; b < kBlocks; ++b) {
        for (auto& buffer : buffers) {
          for (float& x : buffer) x = uniform(-c.level, c.level);
        }
        std::vector<FilterLane> lanes(c.lanes);
        for (int i = 0; i < c.lanes; ++i) {
          switch (c.layout) {
            case Layout::kSeparate:
              lanes[i] = {&filters[i], buffers[2 * i].data(), buffers[2 * i + 1].data()};
              break;
            case Layout::kInPlace:
              lanes[i] = {&filters[i], buffers[i].data(), buffers[i].data()};
              break;
            case Layout::kShared: {
              float* w = buffers[i & ~1].data();
              lanes[i] = {&filters[i], w, i % 2 == 0 ? w : buffers[i].data()};
              break;
            }
          }
        }
        // The reference reads every input before anything is written.
        std::vector<std::vector<float>> inputs(c.lanes), expected(c.lanes, std::vector<float>(n));
        for (int i = 0; i < c.lanes; ++i) inputs[i].assign(lanes[i].in, lanes[i].in + n);
        for (int i = 0; i < c.lanes; ++i)
          reference[i].render(inputs[i].data(), expected[i].data(), n);

        renderFilterLanes(lanes.data(), c.lanes, n, scratch.data());

        for (int i = 0; i < c.lanes; ++i) {
          for (int k = 0; k < n; ++k) {
            ASSERT_TRUE(sameBits(lanes[i].out[k], expected[i][k]))
                << c.name << " (" << laneTierName(tier) << "), block " << b << ", lane " << i
                << ", sample " << k << ": " << lanes[i].out[k] << " vs " << expected[i][k];
          }
          ASSERT_EQ(std::memcmp(&filters[i], &reference[i], sizeof(Filter)), 0)
              << c.name << ", block " << b << ", lane " << i << ": state differs";
        }
      }
    }
  }
}

// Whole vectors, single vectors and the scalar tail, at every tier: each element as the plain
// loop gives it, and nothing past the count touched.
TEST_F(LanesTest, SumsMatchTheirPlainLoops) {
  for (const LaneTier tier : availableLaneTiers()) {
    laneTier = tier;
    for (const int count : {0, 1, 5, 16, 63, 64, 65, 66, 256, 278}) {
      std::vector<float> x(count + 1), out(count + 1), expected;
      std::vector<std::vector<float>> rows(3, std::vector<float>(count + 1));
      for (int i = 0; i <= count; ++i) {
        x[i] = uniform(-1, 1);
        out[i] = uniform(-1, 1);
        for (auto& r : rows) r[i] = uniform(-1, 1);
      }
      const float g = uniform(-1, 1);
      expected = out;
      for (int i = 0; i < count; ++i) expected[i] += x[i] * g;
      addScaled(x.data(), g, out.data(), count);
      for (int i = 0; i <= count; ++i) {
        ASSERT_TRUE(sameBits(out[i], expected[i]))
            << "addScaled, " << count << " at " << laneTierName(tier) << ", element " << i;
      }
      // A stereo block of count / 2 frames summed into a mono bus.
      const int frames = count / 2;
      std::vector<float> mono(out), monoExpected(out);
      for (int i = 0; i < frames; ++i) monoExpected[i] += (x[2 * i] + x[2 * i + 1]) * g;
      addSidesScaled(x.data(), g, mono.data(), frames);
      for (int i = 0; i <= count; ++i) {
        ASSERT_TRUE(sameBits(mono[i], monoExpected[i]))
            << "addSidesScaled, " << frames << " at " << laneTierName(tier) << ", element " << i;
      }
      const float* pointers[] = {rows[0].data(), rows[1].data(), rows[2].data()};
      for (int i = 0; i < count; ++i) {
        expected[i] = ((expected[i] + rows[0][i]) + rows[1][i]) + rows[2][i];
      }
      addRows(pointers, 3, out.data(), count);
      for (int i = 0; i <= count; ++i) {
        ASSERT_TRUE(sameBits(out[i], expected[i]))
            << "addRows, " << count << " at " << laneTierName(tier) << ", element " << i;
      }
    }
  }
}

// Whole vectors and a partial last one, at every tier: each sine as sine() gives it, over the
// LFOs' arguments (0 to two pi) and beyond, and nothing past the count written.
TEST_F(LanesTest, SineLanesMatchTheSine) {
  for (const LaneTier tier : availableLaneTiers()) {
    laneTier = tier;
    for (const int count : {0, 1, 3, 16, 17, 40, 128}) {
      std::vector<float> x(count), out(count + 1, 7.0f);
      for (int i = 0; i < count; ++i) x[i] = uniform(i % 2 == 0 ? 0.0f : -100.0f, 6.2831855f);
      sineLanes(x.data(), out.data(), count);
      for (int i = 0; i < count; ++i) {
        ASSERT_TRUE(sameBits(out[i], sine(x[i])))
            << count << " at " << laneTierName(tier) << ", element " << i << ": " << x[i];
      }
      EXPECT_EQ(out[count], 7.0f) << count << " at " << laneTierName(tier);
    }
  }
}

// One value that is not finite, anywhere in whole vectors or in the tail, at every tier; and
// the largest finite values, denormals and signed zeros pass.
TEST_F(LanesTest, AllFiniteFindsAnyInfinityOrNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  const float bad[] = {inf, -inf, std::numeric_limits<float>::quiet_NaN(),
                       -std::numeric_limits<float>::quiet_NaN()};
  const float good[] = {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                        std::numeric_limits<float>::denorm_min(), -0.0f, 0.0f, 1.0f};
  for (const LaneTier tier : availableLaneTiers()) {
    laneTier = tier;
    for (const int count : {1, 15, 16, 17, 64, 256, 259}) {
      std::vector<float> x(count + 1);
      for (int i = 0; i < count; ++i) x[i] = good[i % 6];
      x[count] = inf;  // past the end: never read
      EXPECT_TRUE(allFinite(x.data(), count)) << count << " at " << laneTierName(tier);
      for (int at = 0; at < count; ++at) {
        for (const float b : bad) {
          const float kept = x[at];
          x[at] = b;
          ASSERT_FALSE(allFinite(x.data(), count))
              << b << " at " << at << " of " << count << ", " << laneTierName(tier);
          x[at] = kept;
        }
      }
    }
  }
}

// Tiles of eight and of four columns and frames, and what is left over, at every tier.
TEST_F(LanesTest, InterleaveRoundTripsAndPadsWithZeros) {
  for (const LaneTier tier : availableLaneTiers()) {
    laneTier = tier;
    for (const int count : {1, 4, 7, 9, 16, 21, 35}) {
      for (const int extra : {0, 5}) {
        for (const int n : {1, 4, 6, 11, 128, 139}) {
          roundTrip(count, roundUpToLanes(count) + extra, n);
        }
      }
    }
  }
}

void LanesTest::roundTrip(int count, int padded, int n) {
  const std::string where = std::to_string(count) + " columns padded to " +
                            std::to_string(padded) + ", " + std::to_string(n) + " frames at " +
                            laneTierName(laneTier);
  const int stride = padded + 1;
  std::vector<std::vector<float>> columns(count, std::vector<float>(n));
  std::vector<const float*> in(count);
  for (int c = 0; c < count; ++c) {
    for (int i = 0; i < n; ++i) columns[c][i] = static_cast<float>(1000 * c + i + 1);
    in[c] = columns[c].data();
  }
  std::vector<float> x(static_cast<size_t>(stride) * n, -1.0f);
  interleaveLanes(in.data(), count, padded, x.data(), stride, n);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < padded; ++c) {
      ASSERT_EQ(x[i * stride + c], c < count ? columns[c][i] : 0.0f) << where;
    }
    ASSERT_EQ(x[i * stride + padded], -1.0f) << where;  // past the padding: untouched
  }
  std::vector<std::vector<float>> back(count, std::vector<float>(n));
  std::vector<float*> out(count);
  for (int c = 0; c < count; ++c) out[c] = back[c].data();
  deinterleaveLanes(x.data(), stride, out.data(), count, n);
  ASSERT_EQ(back, columns) << where;
}

}  // namespace
}  // namespace q7::test
