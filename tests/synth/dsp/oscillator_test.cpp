// Tests for the voice oscillator: pitch, integrated waveforms, noise, FM, aux and ring modes.
#include "synth/dsp/oscillator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "synth/dsp/lanes.h"
#include "synth/dsp/math.h"
#include "tests/synth/dsp/dsp_fixture.h"
#include "tests/synth/dsp/lane_tiers.h"

namespace q7::test {
namespace {

// Renders Oscillator instances into float buffers the way a voice does and compares the output
// with independent references: zero-crossing frequency, exact period means of ideal waveforms,
// library sines, a restated noise generator and the aux buses. make sets the note before calling
// set, so the increment and other derived fields follow that note. render passes the buffer to
// Oscillator::render in blocks of up to kBlock frames, starting from a chosen fill, because
// depending on mode and ring flag the oscillator adds into, multiplies or replaces what is there.
// Several tests copy an Oscillator and require block and single-frame rendering to give the same
// bits for every available lane tier.
constexpr int kBlock = 128;
// Phase units per cycle, so phase / kTwoPow32 is a fraction of a turn.
constexpr double kTwoPow32 = 4294967296.0;

struct OscParams {
  float mode, ring, transpose, detune, colour, volume;
};

class OscillatorTest : public DspTest {
 protected:
  Oscillator make(const OscParams& p, float note = 60.0f, int index = 0) {
    Oscillator o;
    // The index selects the noise seed: 0, 1 and 2 give the seeds listed in the white-noise test.
    o.init(index);
    o.note = note;
    const float values[6] = {p.mode, p.ring, p.transpose, p.detune, p.colour, p.volume};
    // rate is the fixture's; note is assigned first because set computes the increment from it.
    o.set(values, rate);
    return o;
  }

  // Renders like a voice: each block starts from the given buffer contents.
  static std::vector<float> render(Oscillator& o, int frames, float fill = 0.0f) {
    std::vector<float> out(frames, fill);
    for (int pos = 0; pos < frames; pos += kBlock) {
      // The last block is shorter when frames is not a multiple of kBlock: 300 frames render as
      // 128, 128 and 44.
      const int n = std::min(kBlock, frames - pos);
      o.render(out.data() + pos, n, nullptr, nullptr);
    }
    return out;
  }
};

// Frequency from the rising zero crossings of a rendered buffer, interpolated linearly.
double measureFrequency(const std::vector<float>& y) {
  double first = -1.0, last = -1.0;
  int crossings = 0;
  for (size_t i = 1; i < y.size(); ++i) {
    if (y[i - 1] < 0.0f && y[i] >= 0.0f) {
      // Interpolates between the two samples: y0 = -0.2 and y1 = 0.6 put the crossing a quarter of
      // the way along, at i - 0.75.
      const double at = static_cast<double>(i - 1) + y[i - 1] / (y[i - 1] - y[i]);
      if (first < 0.0) first = at;
      last = at;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  // From the first crossing to the last spans crossings - 1 whole cycles over last - first frames.
  return (crossings - 1) / (last - first) * kSampleRate;
}

TEST_F(OscillatorTest, PitchMeasuredFromRenderedBuffer) {
  // Note 60 is 130.81 Hz, 21 semitones under the 440 Hz of note 81; transpose 76 adds 12 semitones
  // to note 69, and detune 127 and 0 move +63/128 and -64/128 of a semitone.
  const double base = 130.81279;
  const struct {
    float mode, note, transpose, detune;
    double hz;
  } cases[] = {
      {3, 60, 64, 64, base},
      {3, 81, 64, 64, 440.0},
      {3, 69, 76, 64, 440.0},
      {2, 60, 64, 64, base},
      {2, 81, 64, 64, 440.0},
      {3, 60, 64, 127, base * std::pow(2.0, 63.0 / 128.0 / 12.0)},
      {3, 60, 64, 0, base * std::pow(2.0, -0.5 / 12.0)},
  };
  for (const auto& c : cases) {
    Oscillator o = make({c.mode, 0, c.transpose, c.detune, 64, 100}, c.note);
    const double hz = measureFrequency(render(o, 10 * 44100));
    EXPECT_NEAR(hz, c.hz, 0.01) << "mode " << c.mode << " note " << c.note << " transpose "
                                << c.transpose << " detune " << c.detune;
  }
}

// Blocks render several frames per vector, four or eight at a time; a frame at a time takes
// the single-frame code. Every width must give the same bits, across wraps, segment edges and
// colours at their ends, added or ring-modulated into a buffer that is not silent.
TEST_F(OscillatorTest, VectorFramesMatchSingleFrames) {
  LaneTierGuard tierGuard;
  const struct {
    float mode, transpose, colour;
  } cases[] = {{1, 64, 64},  {1, 100, 0},  {1, 127, 128}, {1, 10, 3},   {1, 120, 125},
               {2, 64, 64},  {2, 127, 1},  {2, 90, 128},  {2, 100, 127}, {3, 64, 0},
               {3, 127, 64}, {3, 20, 128}};
  constexpr int kFrames = 3 * kBlock + 13;  // a short block at the end leaves a scalar tail
  for (const LaneTier tier : availableLaneTiers()) {
    laneTier = tier;
    for (const auto& c : cases) {
      for (float ring : {0.0f, 1.0f}) {
        Oscillator blocks = make({c.mode, ring, c.transpose, 70, c.colour, 100}, 61.0f);
        // Copied before any rendering so both paths start from the same phase and noise state.
        Oscillator frames = blocks;
        std::vector<float> y(kFrames), z(kFrames);
        // A varying nonzero fill makes a wrong sum or ring product show up as different bits.
        for (int i = 0; i < kFrames; ++i) y[i] = z[i] = 0.25f + 0.001f * static_cast<float>(i % 7);
        for (int pos = 0; pos < kFrames; pos += kBlock) {
          blocks.render(y.data() + pos, std::min(kBlock, kFrames - pos), nullptr, nullptr);
        }
        for (int i = 0; i < kFrames; ++i) frames.render(z.data() + i, 1, nullptr, nullptr);
        for (int i = 0; i < kFrames; ++i) {
          // memcmp compares bits, so a -0 against 0 or a result rounded differently fails.
          ASSERT_EQ(std::memcmp(&y[i], &z[i], sizeof(float)), 0)
              << laneTierName(tier) << ", mode " << c.mode << " transpose "
              << c.transpose << " colour " << c.colour << " ring " << ring << ": frame " << i
              << " is " << y[i] << ", alone " << z[i];
        }
        // The phases must agree as well, so neither path skips or repeats a step.
        EXPECT_EQ(blocks.phase, frames.phase);
      }
    }
  }
}

// FM takes the buffer as its modulator, so its frames at a time must match a frame at a time
// for any input: both signs, whole turns, the fold's edges, the ends of float and NaN.
TEST_F(OscillatorTest, FmVectorFramesMatchSingleFramesForAnyModulator) {
  LaneTierGuard tierGuard;
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> modulator = {0.0f,    -0.0f,  -0.5f,   0.5f,   -1.0f,  1e-30f, -1e-30f,
                                  0.2499f, 0.25f,  0.7501f, -0.25f, 1e6f,   -1e6f,  1.5e6f,
                                  4.2e6f,  -4.2e6f, 1e30f,  -1e30f, inf,    -inf,   NAN};
  // The ramp adds 2000 values from -60 to about 62.6 in steps of 0.0613.
  for (int i = 0; i < 2000; ++i) modulator.push_back(-60.0f + 0.0613f * static_cast<float>(i));
  for (const LaneTier tier : availableLaneTiers()) {
    laneTier = tier;
    for (float ring : {0.0f, 1.0f}) {
      for (float transpose : {64.0f, 127.0f}) {
        // Mode 5 is the FM mode; transpose 127 gives a large increment, so the phase wraps often
        // within a block.
        Oscillator blocks = make({5, ring, transpose, 70, 64, 100}, 61.0f);
        Oscillator frames = blocks;
        std::vector<float> y = modulator, z = modulator;
        const int n = static_cast<int>(y.size());
        for (int pos = 0; pos < n; pos += kBlock) {
          blocks.render(y.data() + pos, std::min(kBlock, n - pos), nullptr, nullptr);
        }
        for (int i = 0; i < n; ++i) frames.render(z.data() + i, 1, nullptr, nullptr);
        for (int i = 0; i < n; ++i) {
          // NaN outputs only have to be NaN on both paths; their bits may differ.
          const bool same = std::isnan(y[i]) ? std::isnan(z[i])
                                             : std::memcmp(&y[i], &z[i], sizeof(float)) == 0;
          ASSERT_TRUE(same) << laneTierName(tier) << ", ring " << ring
                            << " transpose " << transpose << ": modulator " << modulator[i]
                            << " gives " << y[i] << ", alone " << z[i];
        }
        EXPECT_EQ(blocks.phase, frames.phase);
      }
    }
  }
}

TEST_F(OscillatorTest, OffLeavesBufferAndPhaseUntouched) {
  // Mode 0 at full volume; the 0.25 fill and the set phase show that nothing is written or
  // stepped.
  Oscillator o = make({0, 0, 64, 64, 64, 128});
  o.phase = 12345u;
  const std::vector<float> y = render(o, 300, 0.25f);
  for (float v : y) ASSERT_EQ(v, 0.25f);
  EXPECT_EQ(o.phase, 12345u);
}

TEST_F(OscillatorTest, PhaseAdvancesOnlyInPhaseDrivenModes) {
  const struct {
    float mode;
    bool advances;
  } cases[] = {{1, true}, {2, true}, {3, true}, {4, false}, {5, true}, {6, false}, {7, false}};
  for (const auto& c : cases) {
    Oscillator o = make({c.mode, 0, 64, 64, 64, 128});
    o.phase = 777u;
    render(o, 100);
    // Phase-driven modes step the phase once per frame with unsigned wraparound; noise (4) and the
    // aux modes (6, 7) leave it at 777.
    const uint32_t expected = c.advances ? 777u + 100u * static_cast<uint32_t>(o.increment) : 777u;
    EXPECT_EQ(o.phase, expected) << "mode " << c.mode;
  }
}

TEST_F(OscillatorTest, RingModulationOfSilenceStaysSilent) {
  for (float mode : {1.0f, 2.0f, 3.0f, 4.0f}) {
    // Ring multiplies the existing buffer, so a zero buffer stays zero even for noise.
    Oscillator o = make({mode, 1, 64, 64, 40, 128});
    for (float v : render(o, 500)) ASSERT_EQ(v, 0.0f) << "mode " << mode;
  }
}

TEST_F(OscillatorTest, RingModulationMultipliesTheBuffer) {
  Oscillator plain = make({3, 0, 64, 64, 64, 128});
  Oscillator ring = make({3, 1, 64, 64, 64, 128});
  const std::vector<float> y = render(plain, 256);
  const std::vector<float> r = render(ring, 256, 0.5f);
  // Exact equality holds because multiplying by 0.5 is exact for these magnitudes.
  for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(r[i], 0.5f * y[i]) << i;
}

TEST_F(OscillatorTest, PulseWithColourZeroOrFullIsConstantLow) {
  for (float colour : {0.0f, 128.0f}) {
    Oscillator o = make({2, 0, 64, 64, colour, 100});
    // Gain is volume / 128, so volume 100 gives 0.78125.
    const float g = 100.0f / 128.0f;
    for (float v : render(o, 2000)) ASSERT_EQ(v, -g) << "colour " << colour;
  }
}

// Exact mean of the ideal waveform over the sample period ending at phase t, in double.
struct Shape {
  // c is the colour threshold as a fraction of the cycle and g the gain; pulse picks the pulse
  // shape, otherwise the triangle-saw of mode 1.
  double c, g;
  bool pulse;
  // Integral of one cycle from 0 to t (0 <= t <= 1).
  double integral(double t) const {
    // Pulse: +g up to c and -g after it, so a threshold of 0 gives a constant -g.
    if (pulse) return g * std::fmin(t, c) - g * std::fmax(0.0, t - c);
    // First part of the triangle-saw: its slope -g + 2gt/c rises from -g at 0 to +g at c, and its
    // area over [0, c] is -gc + gc = 0; with c = 0 the part vanishes.
    if (t <= c) return c > 0.0 ? -g * t + g * t * t / c : 0.0;
    const double u = t - c;  // the rising part integrates to 0
    // The second part falls from +g at c to -g at 1, also with zero area, so a whole cycle
    // integrates to 0.
    return g * u - g * u * u / (1.0 - c);
  }
  double mean(double t, double d) const {
    // The window [t - d, t] is one sample period and wraps when it starts before 0: t = 0.1, d =
    // 0.25 give a = -0.15, the area of [0.85, 1] plus [0, 0.1].
    const double a = t - d;
    const double area =
        a >= 0.0 ? integral(t) - integral(a) : (integral(1.0) - integral(1.0 + a)) + integral(t);
    return area / d;
  }
};

TEST_F(OscillatorTest, IntegratedWaveformsAreTheMeanOverEachSamplePeriod) {
  const struct {
    float mode, colour, note;
  } cases[] = {{1, 0, 60},  {1, 64, 60}, {1, 10, 72}, {1, 100, 48},  {1, 127, 96}, {1, 64, 110},
               {2, 64, 60}, {2, 1, 60},  {2, 90, 72}, {2, 127, 100}, {2, 30, 110}};
  for (const auto& c : cases) {
    Oscillator o = make({c.mode, 0, 64, 64, c.colour, 128}, c.note);
    const double g = 1.0;
    // Threshold and increment come from the oscillator's own fields, so only the waveform is
    // checked here, not the pitch or colour mapping.
    const double cu = phaseToUnit(o.colourThreshold);
    const double d = phaseToUnit(static_cast<uint32_t>(o.increment));
    const Shape shape{cu, g, c.mode == 2};
    const std::vector<float> y = render(o, 4000);
    // Init leaves the phase at 0, so the first sample is compared with the mean over the period
    // ending at phase 0, the next one increment later.
    uint32_t phase = 0;
    double worst = 0.0;
    for (float v : y) {
      worst = std::fmax(worst, std::fabs(v - shape.mean(phaseToUnit(phase), d)));
      phase += static_cast<uint32_t>(o.increment);
    }
    // A wrong table row is off by the order of g; truncation to 23 bits costs ~2^-23/d.
    EXPECT_LT(worst, 2e-3) << "mode " << c.mode << " colour " << c.colour << " note " << c.note;
  }
}

TEST_F(OscillatorTest, TriangleSawWithColourZeroFallsFromTopToBottom) {
  Oscillator o = make({1, 0, 64, 64, 0, 128}, 48.0f);
  const std::vector<float> y = render(o, 3000);
  int rises = 0;
  bool rising = false;
  for (size_t i = 1; i < y.size(); ++i) {
    // Counts each start of a rising run, not every rising step.
    if (y[i] > y[i - 1] && !rising) ++rises;
    rising = y[i] > y[i - 1];
    // A mean over a sample period cannot exceed the gain of 1, apart from rounding.
    ASSERT_LE(std::fabs(y[i]), 1.0f + 1e-5f);
  }
  // The wave only rises across a cycle end: 3000 frames at 65.4 Hz hold four of them, plus
  // the start, since a phase of 0 counts as a step that just completed a cycle.
  EXPECT_EQ(rises, 5);
  EXPECT_GT(*std::max_element(y.begin(), y.end()), 0.99f);
  EXPECT_LT(*std::min_element(y.begin(), y.end()), -0.99f);
}

TEST_F(OscillatorTest, IntegratedModesStayBoundedAtExtremePitchAndColour) {
  const struct {
    float mode, colour, note;
  } cases[] = {{1, 64, -140}, {2, 64, -140}, {1, 0.0001f, 60},   {2, 0.0001f, 60},
               {1, 64, 170},  {2, 64, 170},  {1, 127.99f, -130}, {2, 0.0001f, -130}};
  // Notes from -140 to 170 and colours next to 0 and 128 push the increment and threshold to their
  // ends; only finite output within 3 is required.
  for (const auto& c : cases) {
    Oscillator o = make({c.mode, 0, 64, 64, c.colour, 128}, c.note);
    for (float v : render(o, 2000)) {
      ASSERT_TRUE(std::isfinite(v)) << "mode " << c.mode << " note " << c.note;
      ASSERT_LE(std::fabs(v), 3.0f) << "mode " << c.mode << " note " << c.note;
    }
  }
}

TEST_F(OscillatorTest, VeryHighPitchStepsHalfACycle) {
  Oscillator o = make({3, 0, 64, 64, 64, 128}, 160.0f);
  // increment is signed; read as unsigned, 0x80000000 is exactly half a turn per frame.
  EXPECT_EQ(static_cast<uint32_t>(o.increment), 0x80000000u);
}

TEST_F(OscillatorTest, SineFollowsThePhase) {
  Oscillator o = make({3, 0, 64, 64, 64, 128}, 67.0f);
  const std::vector<float> y = render(o, 1000);
  uint32_t phase = 0;
  for (float v : y) {
    // The 1e-5 bound leaves room for the sine polynomial's error of up to 6.7e-6.
    ASSERT_NEAR(v, std::sin(6.283185307179586 * phase / kTwoPow32), 1e-5);
    phase += static_cast<uint32_t>(o.increment);
  }
}

TEST_F(OscillatorTest, FmOfSilenceIsAPlainSine) {
  Oscillator o = make({5, 0, 64, 64, 64, 100}, 67.0f);
  const std::vector<float> y = render(o, 1000);
  const double g = 100.0 / 128.0;
  uint32_t phase = 0;
  for (float v : y) {
    // With a silent buffer the carrier is unmodulated, scaled by volume 100 / 128.
    ASSERT_NEAR(v, g * std::sin(6.283185307179586 * phase / kTwoPow32), 2e-5);
    phase += static_cast<uint32_t>(o.increment);
  }
}

TEST_F(OscillatorTest, FmOffsetsThePhaseByTwiceTheBuffer) {
  Oscillator o = make({5, 0, 64, 64, 64, 128}, 60.0f);
  // 0.125 in the buffer shifts the carrier by a quarter cycle: a cosine.
  const std::vector<float> y = render(o, 500, 0.125f);
  uint32_t phase = 0;
  for (float v : y) {
    ASSERT_NEAR(v, std::cos(6.283185307179586 * phase / kTwoPow32), 2e-5);
    phase += static_cast<uint32_t>(o.increment);
  }
}

// The generator's own sequence, written out independently of the module.
float whiteNoise(uint32_t& s) {
  // One linear congruential step, modulo 2^32 through unsigned wraparound.
  s = s * 196314165u + 907633515u;
  // The top 23 bits divided by 2^22 give [0, 2), which is shifted to [-1, 1).
  return static_cast<float>(s >> 9) / 4194304.0f - 1.0f;
}

TEST_F(OscillatorTest, FirstNoiseSampleAfterInit) {
  Oscillator o = make({4, 0, 64, 64, 0, 100});
  const std::vector<float> y = render(o, 1);
  // The first white-noise value for oscillator index 0, scaled by volume 100 / 128.
  EXPECT_FLOAT_EQ(y[0], 0.34869838f * (100.0f / 128.0f));
}

TEST_F(OscillatorTest, NoiseAtColourZeroIsWhiteNoiseOfAmplitudeGain) {
  // Seeds for indices 0, 1 and 2 in order; index 2's is also what the init test expects.
  const uint32_t seeds[3] = {0xDEADBEEFu, 0xBAADF00Du, 0xD3ADC0DEu};
  for (int k = 0; k < 3; ++k) {
    Oscillator o = make({4, 0, 64, 64, 0, 128}, 60.0f, k);
    const std::vector<float> y = render(o, 5000);
    uint32_t s = seeds[k];
    for (float v : y) ASSERT_NEAR(v, whiteNoise(s), 1e-6) << "oscillator " << k;
    // The oscillator's seed ends where 5000 steps leave s, one step per frame.
    EXPECT_EQ(o.seed, s);
  }
}

TEST_F(OscillatorTest, NoiseColourRemovesHighs) {
  // Sample-to-sample differences measure the high end: coloured noise has far less of it.
  auto roughness = [](const std::vector<float>& y) {
    double sum = 0.0, diff = 0.0;
    for (size_t i = 1; i < y.size(); ++i) {
      sum += y[i] * y[i];
      diff += (y[i] - y[i - 1]) * (y[i] - y[i - 1]);
    }
    // For independent samples the expected squared difference is twice the mean square, about 2
    // for white noise; filtering makes neighbours alike and lowers the ratio.
    return diff / sum;
  };
  Oscillator white = make({4, 0, 64, 64, 0, 128});
  Oscillator coloured = make({4, 0, 64, 64, 100, 128});
  EXPECT_NEAR(roughness(render(white, 20000)), 2.0, 0.1);
  EXPECT_LT(roughness(render(coloured, 20000)), 0.3);
}

TEST_F(OscillatorTest, ColourSetsNoiseDampingAndTransposeSetsNoiseCutoff) {
  EXPECT_EQ(make({4, 0, 64, 64, 0, 128}).noiseDamping, 1.0f);
  EXPECT_EQ(make({4, 0, 64, 64, 32, 128}).noiseDamping, 0.5f);
  EXPECT_EQ(make({4, 0, 64, 64, 128, 128}).noiseDamping, 0.0f);
  // The cutoff does not follow the note (30 and 90 agree); at transposes 64 and 0 it equals
  // tenOctaves(transpose / 128), 2^-5 and 2^-10.
  EXPECT_EQ(make({4, 0, 64, 64, 0, 128}, 30.0f).noiseCutoff, 0.03125f);
  EXPECT_EQ(make({4, 0, 64, 64, 0, 128}, 90.0f).noiseCutoff, 0.03125f);
  EXPECT_EQ(make({4, 0, 0, 64, 0, 128}).noiseCutoff, 0.0009765625f);
}

TEST_F(OscillatorTest, AuxModesReplaceWithTheirBus) {
  StereoSample busA[kBlock], busB[kBlock];
  for (int i = 0; i < kBlock; ++i) {
    busA[i] = {0.01f * i, -0.5f};
    busB[i] = {0.25f, 0.002f * i};
  }
  const struct {
    float mode, ring;
    const StereoSample* bus;
  } cases[] = {{6, 0, busA}, {7, 0, busB}, {6, 1, busA}, {7, 1, busB}};
  for (const auto& c : cases) {
    Oscillator o = make({c.mode, c.ring, 64, 64, 64, 64});
    float w[kBlock];
    for (float& v : w) v = 2.0f;
    // Both buses are passed on every call, so the mode alone chooses: 6 reads busA and 7 reads
    // busB.
    o.render(w, kBlock, busA, busB);
    for (int i = 0; i < kBlock; ++i) {
      const float y = (c.bus[i].left + c.bus[i].right) * 0.5f * 0.6f;
      // Without ring the bus signal replaces the 2.0 fill; with ring it is multiplied by it.
      ASSERT_EQ(w[i], c.ring != 0 ? 2.0f * y : y) << "mode " << c.mode << " frame " << i;
    }
  }
}

TEST_F(OscillatorTest, AuxModesWithoutABusAreSilent) {
  Oscillator o = make({6, 0, 64, 64, 64, 128});
  float w[16];
  for (float& v : w) v = 1.0f;
  // With null buses an aux mode writes zeros over the fill instead of leaving it.
  o.render(w, 16, nullptr, nullptr);
  for (float v : w) EXPECT_EQ(v, 0.0f);
}

TEST_F(OscillatorTest, InitResetsPhaseNoiseAndSeedOnly) {
  Oscillator o = make({4, 0, 64, 64, 50, 128}, 60.0f, 2);
  render(o, 100);
  o.phase = 99u;
  const int32_t increment = o.increment;
  o.init(2);
  // init clears the phase, the noise filter state and the seed for the index, while the increment
  // and mode computed by set remain.
  EXPECT_EQ(o.phase, 0u);
  EXPECT_EQ(o.noiseLow, 0.0f);
  EXPECT_EQ(o.noiseBand, 0.0f);
  EXPECT_EQ(o.seed, 0xD3ADC0DEu);
  EXPECT_EQ(o.increment, increment);
  EXPECT_EQ(o.mode, 4);
}

}  // namespace
}  // namespace q7::test
