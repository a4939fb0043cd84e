// Formant engine: noise, gains, resonators, the element blend, the render ramp and the
// controllers that steer the speech.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "speech/elements.h"
#include "speech/resonator.h"
#include "speech_fixture.h"

namespace q7::test {
namespace {

using SpeechEngine = SpeechTest;

void expectCoeffs(const ResonatorCoeffs& k, const ExpectedCoeffs& e, const char* what) {
  EXPECT_NEAR(k.b, e.b, 2e-6) << what;
  EXPECT_NEAR(k.c, e.c, 2e-6) << what;
  EXPECT_NEAR(k.a / e.a, 1.0, 2e-4) << what;
}

// Steady-state amplitude of a resonator driven by a sine at frequency.
double sineResponse(const ResonatorCoeffs& k, double frequency) {
  const double pi = 3.14159265358979323846;
  Resonator r;
  r.coeffs = &k;
  double peak = 0.0;
  for (int i = 0; i < kSampleRate; ++i) {
    const float x = static_cast<float>(std::sin(2.0 * pi * frequency * i / kSampleRate));
    const float y = runResonator(r, x);
    if (i >= kSampleRate / 2) peak = std::max(peak, std::fabs(static_cast<double>(y)));
  }
  return peak;
}

TEST_F(SpeechEngine, FirstNoiseValues) {
  start("");
  const float expected[] = {-0.1443f, -0.0508f, 0.1905f, 0.3753f};
  for (float e : expected) EXPECT_NEAR(speech.nextNoise(), e, 1e-4);
}

TEST_F(SpeechEngine, LevelToGain) {
  EXPECT_FLOAT_EQ(levelToGain(70.0f, 70.0f, 0.0f), 1.0f);
  EXPECT_FLOAT_EQ(levelToGain(64.0f, 0.0f, 0.0f), 0.5f);
  EXPECT_NEAR(levelToGain(62.0f, 62.0f, 0.3f), 0.39685, 1e-5);
  EXPECT_NEAR(levelToGain(0.0f, 0.0f, 0.0f), 0.000307598, 1e-8);
  EXPECT_FLOAT_EQ(levelToGain(58.0f, 70.0f, 0.5f), 0.5f);
  EXPECT_FLOAT_EQ(levelToGain(0.0f, 76.0f, 1.0f), 2.0f);
}

TEST_F(SpeechEngine, OutputCoefficients) {
  start("");
  EXPECT_NEAR(speech.outputCoefficients.a, 3.5477, 1e-4);
  EXPECT_NEAR(speech.outputCoefficients.b, -0.20827, 1e-5);
  EXPECT_NEAR(speech.outputCoefficients.c, -0.56558, 1e-5);
  EXPECT_EQ(speech.outputResonator.coeffs, &speech.outputCoefficients);
}

TEST_F(SpeechEngine, DefaultsAfterInit) {
  start("");
  EXPECT_EQ(speech.formantScale, 1.0f);
  EXPECT_EQ(speech.ticksPerStep, 3);
  EXPECT_EQ(speech.slot, 4);
  EXPECT_EQ(speech.prevElement, kPauseElement);
  EXPECT_EQ(speech.curElement, kPauseElement);
  for (int k = 0; k < kSpeechResonators; ++k) {
    EXPECT_EQ(speech.resonators[k].coeffs, &speech.current.resonators[k]);
  }
  // Before any text is handed over, init selects the empty text.
  SpeechSynth bare{};
  bare.init();
  ASSERT_NE(bare.textPos, nullptr);
  EXPECT_EQ(*bare.textPos, '\0');
}

// The pause mutes the channel: source gains at level 0, formant gains at level -16.
TEST_F(SpeechEngine, PauseSetIsNearlySilent) {
  start("");
  const FormantSet& p = speech.target;
  EXPECT_NEAR(p.voicingGain, 0.000308, 1e-6);
  EXPECT_NEAR(p.aspirationGain, 0.000308, 1e-6);
  EXPECT_NEAR(p.fricationGain, 0.000308, 1e-6);
  for (int k = 0; k < 5; ++k) EXPECT_NEAR(resonatorGain(p.resonators[k]), 0.0000484, 2e-7) << k;
  EXPECT_NEAR(resonatorGain(p.resonators[1]), levelGain(-16), 1e-8);
  // Resonator 1 of the pause: 490 Hz, 60 Hz.
  expectCoeffs(p.resonators[1], expectedResonator(490, 60, levelGain(-16)), "pause r1");
  EXPECT_EQ(std::memcmp(&speech.current, &speech.target, sizeof(FormantSet)), 0);
}

TEST_F(SpeechEngine, WiringOfElement60) {
  start("ah");
  speech.tick();
  ASSERT_EQ(speech.curElement, 60);
  const FormantSet& s = speech.target;
  // A vowel after the pause (weights 2 and 31) jumps straight to its own values.
  expectCoeffs(s.resonators[0], expectedResonator(270, 100, levelGain(-16)), "nasal");
  expectCoeffs(s.resonators[1], expectedResonator(700, 60, 0.5), "f1");
  expectCoeffs(s.resonators[2], expectedResonator(1360, 90, levelGain(57)), "f2");
  expectCoeffs(s.resonators[3], expectedResonator(2500, 150, levelGain(45)), "f3");
  expectCoeffs(s.resonators[4], expectedResonator(3200, 200, levelGain(38)), "fixed 4");
  expectCoeffs(s.resonators[5], expectedResonator(4000, 500, levelGain(-1)), "fixed 5");
  expectCoeffs(s.resonators[6], expectedResonator(6000, 800, levelGain(-1)), "fixed 6");
  EXPECT_NEAR(s.voicingGain, levelGain(62), 1e-6);
  EXPECT_NEAR(s.aspirationGain, levelGain(0), 1e-8);
  EXPECT_NEAR(s.fricationGain, levelGain(0), 1e-8);
  EXPECT_NEAR(s.bypassGain, levelGain(-19), 1e-8);
}

// Resonator 1 of "ah", measured: peak at 700 Hz, 60 Hz wide at -3 dB, gain 0.5 at 0 Hz.
TEST_F(SpeechEngine, Element60FirstFormantMeasured) {
  start("ah");
  speech.tick();
  const ResonatorCoeffs k = speech.target.resonators[1];

  Resonator r;
  r.coeffs = &k;
  float y = 0.0f;
  for (int i = 0; i < kSampleRate; ++i) y = runResonator(r, 1.0f);
  EXPECT_NEAR(y, 0.5f, 1e-4);

  double peakFrequency = 0.0;
  double peak = 0.0;
  std::vector<std::pair<double, double>> response;
  for (double f = 600.0; f <= 800.0; f += 2.0) {
    const double a = sineResponse(k, f);
    response.push_back({f, a});
    if (a > peak) {
      peak = a;
      peakFrequency = f;
    }
  }
  EXPECT_NEAR(peakFrequency, 700.0, 4.0);
  double low = 0.0;
  double high = 0.0;
  for (const auto& [f, a] : response) {
    if (a >= peak / std::sqrt(2.0)) {
      if (low == 0.0) low = f;
      high = f;
    }
  }
  EXPECT_NEAR(high - low, 60.0, 6.0);
}

TEST_F(SpeechEngine, FormantScaleShiftsEveryFrequency) {
  start("ah");
  speech.control(5, 127);
  EXPECT_NEAR(speech.formantScale, 1.4066, 1e-4);
  speech.tick();
  const double s = speech.formantScale;
  EXPECT_NEAR(resonatorFrequency(speech.target.resonators[1]), 700 * s, 0.1);
  EXPECT_NEAR(resonatorFrequency(speech.target.resonators[2]), 1360 * s, 0.1);
  EXPECT_NEAR(resonatorFrequency(speech.target.resonators[6]), 6000 * s, 0.5);
  speech.control(5, 0);
  EXPECT_NEAR(speech.formantScale, 0.70711, 1e-5);
  speech.control(5, 64);
  EXPECT_EQ(speech.formantScale, 1.0f);
}

// Two vowels with equal weights blend linearly over the second one.
TEST_F(SpeechEngine, EqualWeightsBlendLinearly) {
  start("aaiy");
  for (int i = 0; i < 45; ++i) speech.tick();
  ASSERT_EQ(speech.curElement, 4);
  for (int k = 1; k <= 21; ++k) {
    speech.tick();
    ASSERT_EQ(speech.curElement, 17);
    const double t = (21.0 - k) / 21.0;
    const double f1 = 250 + (790 - 250) * t;
    EXPECT_NEAR(resonatorFrequency(speech.target.resonators[1]), f1, 0.05) << k;
    const double f2 = 2320 + (880 - 2320) * t;
    EXPECT_NEAR(resonatorFrequency(speech.target.resonators[2]), f2, 0.1) << k;
  }
  // On the last tick remaining is exactly 0: the target is the element's own set.
  EXPECT_EQ(speech.stepsLeft, 0);
  EXPECT_EQ(speech.ticksLeft, 0);
  FormantSet own;
  speech.buildFormantSet(elementTable()[17], elementTable()[17], 0.0f, own);
  EXPECT_EQ(std::memcmp(&own, &speech.target, sizeof own), 0);
}

// "aa" after "r": weights 2 after 10 differ by exactly 8, so they blend with t = remaining^5.
TEST_F(SpeechEngine, Element4AfterElement52) {
  start("raa");
  for (int i = 0; i < 33; ++i) speech.tick();
  ASSERT_EQ(speech.curElement, 52);
  for (int i = 0; i < 9; ++i) speech.tick();
  ASSERT_EQ(speech.curElement, 4);
  ASSERT_EQ(speech.prevElement, 52);
  const double t = std::pow(0.8, 5.0);
  const double f1 = 790 + (490 - 790) * t;
  const double f2 = 880 + (1180 - 880) * t;
  EXPECT_NEAR(resonatorFrequency(speech.target.resonators[1]), f1, 0.05);
  EXPECT_NEAR(resonatorFrequency(speech.target.resonators[2]), f2, 0.05);
  // About two thirds of the way from "r" to "aa".
  EXPECT_NEAR((f1 - 490) / (790 - 490), 0.67, 0.01);
  EXPECT_NEAR(resonatorGain(speech.target.resonators[1]), levelGain(64 + (56 - 64) * t), 1e-5);
}

// Weights 23 after 9 ("p" after "h") differ by more than 8: no transition.
TEST_F(SpeechEngine, LargeWeightGapJumps) {
  start("hp");
  for (int i = 0; i < 15; ++i) speech.tick();
  ASSERT_EQ(speech.curElement, 24);
  speech.tick();
  ASSERT_EQ(speech.curElement, 47);
  FormantSet own;
  speech.buildFormantSet(elementTable()[47], elementTable()[47], 0.0f, own);
  EXPECT_EQ(std::memcmp(&own, &speech.target, sizeof own), 0);
}

TEST_F(SpeechEngine, HaltedTargetStaysOnThePauseSet) {
  start("!ah");
  const FormantSet pause = speech.target;
  for (int i = 0; i < 50; ++i) speech.tick();
  EXPECT_EQ(speech.waitNoteOn, 1);
  EXPECT_EQ(std::memcmp(&pause, &speech.target, sizeof pause), 0);
  speech.noteOn();
  speech.tick();
  EXPECT_EQ(speech.curElement, 60);
  EXPECT_NE(std::memcmp(&pause, &speech.target, sizeof pause), 0);
}

TEST_F(SpeechEngine, TextController) {
  start("ah", {"x", nullptr, nullptr, nullptr, "sh"});
  const FormantSet pause = speech.target;
  for (int i = 0; i < 4; ++i) speech.tick();
  speech.control(4, 5);
  EXPECT_EQ(speech.textStart, table[5]);
  EXPECT_EQ(speech.textPos, table[5]);
  EXPECT_EQ(speech.slot, 4);
  EXPECT_EQ(std::memcmp(&pause, &speech.target, sizeof pause), 0);
  EXPECT_EQ(std::memcmp(&pause, &speech.current, sizeof pause), 0);
  // The rest of "ah" runs out on the pause element, then "sh" starts.
  const auto runs = runTicks(14 + 36);
  EXPECT_EQ(runs, (std::vector<ElementRun>{{18, 14}, {55, 36}}));
  // A null entry selects the empty text; out-of-range values are clamped.
  speech.control(4, 3);
  ASSERT_NE(speech.textPos, nullptr);
  EXPECT_EQ(*speech.textPos, '\0');
  speech.control(4, -7);
  EXPECT_EQ(speech.textPos, table[0]);
  // Other controllers leave the speech alone.
  for (int number : {0, 1, 2, 3, 6, 7, 8, 120}) speech.control(number, 33);
  EXPECT_EQ(speech.textPos, table[0]);
  EXPECT_EQ(speech.ticksPerStep, 3);
  EXPECT_EQ(speech.formantScale, 1.0f);
}

TEST_F(SpeechEngine, TicksPerStepController) {
  struct Case {
    int value;
    int ticksPerStep;
  };
  const Case cases[] = {{64, 1}, {66, 3}, {127, 64}, {63, 1}, {200, 64}};
  for (const Case& c : cases) {
    start("ah");
    speech.control(4, c.value);
    EXPECT_EQ(speech.ticksPerStep, c.ticksPerStep) << c.value;
    EXPECT_EQ(runTicks(6 * c.ticksPerStep), (std::vector<ElementRun>{{60, 6 * c.ticksPerStep}}))
        << c.value;
  }
}

// A new ticks-per-step value during a blend: the blend carries on from where it was, moves
// only toward the current element, stays between the two elements and ends exactly on it.
TEST_F(SpeechEngine, TicksPerStepChangeMidElement) {
  for (int value : {127, 64, 63, 70}) {
    start("aaiy");
    for (int i = 0; i < 45 + 5; ++i) speech.tick();
    ASSERT_EQ(speech.curElement, 17);
    double last = resonatorFrequency(speech.target.resonators[1]);
    speech.control(4, value);
    int ticks = 0;
    while (speech.curElement == 17 && ticks < 2000) {
      const bool lastTick = speech.stepsLeft == 0 && speech.ticksLeft == 0;
      if (lastTick) break;
      speech.tick();
      ++ticks;
      const double f = resonatorFrequency(speech.target.resonators[1]);
      ASSERT_TRUE(std::isfinite(f)) << value;
      EXPECT_LE(f, last + 0.05) << value << " tick " << ticks;
      EXPECT_GE(f, 250.0 - 0.05) << value;
      last = f;
    }
    EXPECT_NEAR(last, 250.0, 0.05) << value;
    FormantSet own;
    speech.buildFormantSet(elementTable()[17], elementTable()[17], 0.0f, own);
    EXPECT_EQ(std::memcmp(&own, &speech.target, sizeof own), 0) << value;
    const int s = speech.ticksPerStep;
    // 16 ticks were left: one in the current step, then 5 whole steps at the new rate.
    EXPECT_EQ(ticks, 1 + 5 * s) << value;
  }
}

// The 25 values of two sets agree up to the rounding of a ramp.
void expectSameSet(const FormantSet& x, const FormantSet& y) {
  float a[25];
  float b[25];
  std::memcpy(a, &x, sizeof a);
  std::memcpy(b, &y, sizeof b);
  for (int j = 0; j < 25; ++j) EXPECT_NEAR(a[j], b[j], 1e-5f * (1.0f + std::fabs(b[j]))) << j;
}

TEST_F(SpeechEngine, RenderRampsCurrentToTarget) {
  start("ah");
  speech.tick();
  StereoSample buffer[kBlock] = {};
  speech.render(buffer, kBlock);
  expectSameSet(speech.current, speech.target);
  // Several ticks without a render: the next render goes straight to the latest target.
  for (int i = 0; i < 17; ++i) speech.tick();
  speech.render(buffer, 64);
  expectSameSet(speech.current, speech.target);
}

// The per-frame signal flow against a double-precision model of it, on a steady set.
TEST_F(SpeechEngine, RenderMatchesTheSignalFlow) {
  // Element 12 has four different source levels and a strong bypass.
  start("dh");
  speech.tick();
  ASSERT_EQ(speech.curElement, 12);
  speech.current = speech.target;  // no ramp: every frame uses the same set
  const FormantSet set = speech.target;
  StereoSample buffer[kBlock];
  for (int i = 0; i < kBlock; ++i)
    buffer[i] = {(i == 3 ? 1.0f : 0.0f) + 0.3f * std::sin(0.1f * i), 0.0f};
  StereoSample input[kBlock];
  std::memcpy(input, buffer, sizeof input);
  speech.render(buffer, kBlock);

  struct Model {
    double a, b, c, y1 = 0.0, y2 = 0.0;
    double run(double x) {
      const double y = a * x + b * y1 + c * y2;
      y2 = y1;
      y1 = y;
      return y;
    }
  };
  Model r[kSpeechResonators];
  for (int k = 0; k < kSpeechResonators; ++k) {
    r[k] = {set.resonators[k].a, set.resonators[k].b, set.resonators[k].c};
  }
  const ExpectedCoeffs o = expectedResonator(12000, 4000, 2);
  Model output{o.a, o.b, o.c};
  uint32_t seed = 0;
  double noise = 0.0;
  auto nextNoise = [&] {
    seed = seed * 196314165u + 907633515u;
    noise = (2.0 + (seed >> 9) / 4194304.0 - 3.0) + 0.75 * noise;
    return 0.25 * noise;
  };
  double prevSource = 0.0, hp1 = 0.0, hp2 = 0.0;
  for (int i = 0; i < kBlock; ++i) {
    const double source = nextNoise() * set.aspirationGain + set.voicingGain * input[i].left;
    const double r0 = r[0].run(source), r1 = r[1].run(source);
    const double upper = nextNoise() * set.fricationGain + source - prevSource;
    prevSource = source;
    const double v = r0 + r1 - r[2].run(upper) + r[3].run(upper) - r[4].run(upper) +
                     r[5].run(upper) - r[6].run(upper) + set.bypassGain * upper;
    const double d1 = v - hp1;
    hp1 += 0.012 * d1;
    const double d2 = d1 - hp2;
    hp2 += 0.012 * d2;
    const double out = output.run(d2) - d2;
    ASSERT_NEAR(buffer[i].left, out, 1e-5 + 1e-4 * std::fabs(out)) << "frame " << i;
  }
}

TEST_F(SpeechEngine, RenderIgnoresTheRightSideAndWritesBothSides) {
  start("ah");
  speech.tick();
  SpeechSynth twin = speech;
  StereoSample a[kBlock];
  StereoSample b[kBlock];
  for (int i = 0; i < kBlock; ++i) {
    a[i] = {std::sin(0.05f * i), 0.0f};
    b[i] = {std::sin(0.05f * i), 123.0f * i};
  }
  speech.render(a, kBlock);
  twin.render(b, kBlock);
  for (int i = 0; i < kBlock; ++i) {
    EXPECT_EQ(a[i].left, b[i].left) << i;
    EXPECT_EQ(a[i].left, a[i].right) << i;
    EXPECT_EQ(b[i].left, b[i].right) << i;
  }
}

TEST_F(SpeechEngine, RenderOfNoFramesChangesNothing) {
  start("ah");
  speech.tick();
  const SpeechSynth before = speech;
  StereoSample frame = {0.25f, 0.5f};
  speech.render(&frame, 0);
  EXPECT_EQ(frame.left, 0.25f);
  EXPECT_EQ(frame.right, 0.5f);
  EXPECT_EQ(std::memcmp(&before.current, &speech.current, sizeof(FormantSet)), 0);
  EXPECT_EQ(before.noiseSeed, speech.noiseSeed);
}

// Random texts, notes and controller values: the output stays finite and bounded.
TEST_F(SpeechEngine, StaysFiniteUnderAnyInput) {
  std::mt19937 random(12345);
  const char alphabet[] = "aeiouhszdtgbkpnmlrwyjvfq0123456789!_ xSHNG\x80\xff";
  std::vector<std::string> texts(8);
  for (auto& t : texts) {
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) t += alphabet[random() % (sizeof alphabet - 1)];
  }
  start(texts[0].c_str(), {texts[1].c_str(), texts[2].c_str(), texts[3].c_str(), texts[4].c_str(),
                           texts[5].c_str(), texts[6].c_str(), texts[7].c_str()});
  StereoSample buffer[kBlock];
  double phase = 0.0;
  for (int block = 0; block < 4000; ++block) {
    switch (random() % 16) {
      case 0:
        speech.noteOn();
        break;
      case 1:
        speech.noteOff();
        break;
      case 2:
        speech.control(4, static_cast<int>(random() % 256));
        break;
      case 3:
        speech.control(5, static_cast<int>(random() % 256));
        break;
      default:
        break;
    }
    speech.tick();
    for (auto& f : buffer) {
      phase += 130.0 / kSampleRate;
      f.left = static_cast<float>(phase - std::floor(phase)) * 2.0f - 1.0f;
      f.right = 0.0f;
    }
    speech.render(buffer, kBlock);
    for (const auto& f : buffer) {
      ASSERT_TRUE(std::isfinite(f.left)) << "block " << block;
      ASSERT_LT(std::fabs(f.left), 100.0f) << "block " << block;
    }
  }
}

}  // namespace
}  // namespace q7::test
