// The engine on its own, fed a sustained band-limited pulse train like a voice on channel 16:
// the spectrum of the sung vowel peaks at the vowel's formants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "speech_fixture.h"

namespace q7::test {
namespace {

// A period of exactly 340 samples (about 129.7 Hz) puts every harmonic on a DFT bin.
constexpr int kPeriod = 340;
constexpr double kFundamental = static_cast<double>(kSampleRate) / kPeriod;
constexpr int kHarmonics = 150;  // up to about 19.5 kHz
constexpr int kBlocks = 200;
constexpr int kAnalysedPeriods = 40;

class VowelSpectrum : public SpeechTest {
 protected:
  // Amplitude of each harmonic (index 0 unused) of the speech output for a text of the form
  // "!vowel_", after a note-on, with controller 5 at formantValue.
  std::vector<double> sing(const char* text, int formantValue = 64) {
    const double pi = 3.14159265358979323846;
    std::vector<float> period(kPeriod);
    for (int n = 0; n < kPeriod; ++n) {
      double x = 0.0;
      for (int k = 1; k <= kHarmonics; ++k) x += std::cos(2.0 * pi * k * n / kPeriod);
      period[n] = static_cast<float>(x / kHarmonics);
    }

    start(text);
    speech.control(5, formantValue);
    speech.tick();  // halts at the leading "!"
    speech.noteOn();
    std::vector<float> out;
    StereoSample block[kBlock];
    int n = 0;
    for (int b = 0; b < kBlocks; ++b) {
      speech.tick();
      for (auto& f : block) f = {period[n++ % kPeriod], 0.0f};
      speech.render(block, kBlock);
      for (const auto& f : block) out.push_back(f.left);
    }
    EXPECT_EQ(speech.waitNoteOff, 1) << "the vowel is held at the \"_\"";

    // Whole periods at the end, phase-aligned with the excitation.
    const int length = kAnalysedPeriods * kPeriod;
    const int first = static_cast<int>(out.size()) - length;
    std::vector<double> amplitude(kHarmonics + 1, 0.0);
    for (int k = 1; k <= kHarmonics; ++k) {
      std::complex<double> sum = 0.0;
      for (int i = 0; i < length; ++i) {
        sum += static_cast<double>(out[first + i]) *
               std::polar(1.0, -2.0 * pi * k * (first + i) / kPeriod);
      }
      amplitude[k] = 2.0 * std::abs(sum) / length;
    }
    return amplitude;
  }
};

int harmonicNear(double frequency) {
  return std::max(1, static_cast<int>(std::lround(frequency / kFundamental)));
}

// The harmonic with the largest amplitude between two frequencies.
int strongestBetween(const std::vector<double>& a, double low, double high) {
  int best = harmonicNear(low);
  for (int k = harmonicNear(low); k <= harmonicNear(high); ++k) {
    if (a[k] > a[best]) best = k;
  }
  return best;
}

// The amplitude of the weakest harmonic between two frequencies.
double weakestBetween(const std::vector<double>& a, double low, double high) {
  double least = a[harmonicNear(low)];
  for (int k = harmonicNear(low); k <= harmonicNear(high); ++k) least = std::min(least, a[k]);
  return least;
}

struct Vowel {
  const char* text;
  double f1;
  double f2;
};

void expectFormantPeaks(const std::vector<double>& a, const Vowel& v) {
  const int k1 = strongestBetween(a, 0.6 * v.f1, 1.5 * v.f1);
  const int k2 = strongestBetween(a, 0.8 * v.f2, 1.25 * v.f2);
  EXPECT_NEAR(k1 * kFundamental, v.f1, kFundamental) << v.text << " F1";
  EXPECT_NEAR(k2 * kFundamental, v.f2, kFundamental) << v.text << " F2";
  // Well clear of the dip between the two formants.
  const double gap = v.f2 - v.f1;
  const double dip = weakestBetween(a, v.f1 + 0.2 * gap, v.f2 - 0.2 * gap);
  EXPECT_GT(a[k1], 4.0 * dip) << v.text;
  EXPECT_GT(a[k2], 3.0 * dip) << v.text;
}

TEST_F(VowelSpectrum, PeaksAtTheFormants) {
  const Vowel vowels[] = {
      {"!iy_", 250, 2320}, {"!ih_", 400, 2080}, {"!eh_", 640, 2020}, {"!ae_", 790, 1780}};
  for (const Vowel& v : vowels) expectFormantPeaks(sing(v.text), v);
}

// Controller 5 at 127 raises every formant by a factor of about 1.4066.
TEST_F(VowelSpectrum, FormantScaleMovesThePeaks) {
  const double scale = std::pow(2.0, 63.0 / 128.0);
  const Vowel shifted = {"!ae_", 790 * scale, 1780 * scale};
  expectFormantPeaks(sing(shifted.text, 127), shifted);
}

}  // namespace
}  // namespace q7::test
