// Shared set-up for the speech tests: an initialised engine on a given text, and helpers
// that tick it and compute resonator coefficients independently of the engine.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "speech/speech_synth.h"
#include "synth/dsp/fp_mode.h"
#include "synth/dsp/rate.h"

namespace q7::test {

constexpr int kSampleRate = 44100;
constexpr int kBlock = 128;
// Marks a halt in a list of element runs.
constexpr int kHalt = -1;

// One element (or halt) in the order the ticks produced it, and how many ticks it lasted.
struct ElementRun {
  int element;
  int ticks;
  bool operator==(const ElementRun&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const ElementRun& r) {
  return os << "{" << r.element << ", " << r.ticks << "}";
}

struct ExpectedCoeffs {
  double a;
  double b;
  double c;
};

// The two-pole resonator's coefficients, computed in double precision from first principles.
inline ExpectedCoeffs expectedResonator(double frequency, double bandwidth, double gain) {
  const double pi = 3.14159265358979323846;
  const double r = std::exp(-pi * bandwidth / kSampleRate);
  const double c = -r * r;
  const double b = 2.0 * r * std::cos(2.0 * pi * frequency / kSampleRate);
  return {(1.0 - b - c) * gain, b, c};
}

inline double levelGain(double level) {
  return std::pow(2.0, (level - 70.0) / 6.0);
}

// The resonance frequency that coefficients b and c encode.
inline double resonatorFrequency(const ResonatorCoeffs& k) {
  const double pi = 3.14159265358979323846;
  const double r = std::sqrt(-static_cast<double>(k.c));
  return std::acos(k.b / (2.0 * r)) * kSampleRate / (2.0 * pi);
}

// The gain at 0 Hz that coefficient a encodes.
inline double resonatorGain(const ResonatorCoeffs& k) {
  return static_cast<double>(k.a) / (1.0 - static_cast<double>(k.b) - static_cast<double>(k.c));
}

class SpeechTest : public ::testing::Test {
 protected:

  // A cleared engine, initialised, with text in slot 0 (and the other slots as given).
  void start(const char* text, std::vector<const char*> others = {}) {
    speech = SpeechSynth{};
    speech.setSampleRate(kSampleRate);
    speech.init();
    std::memset(table, 0, sizeof table);
    table[0] = text;
    for (size_t i = 0; i < others.size(); ++i) table[i + 1] = others[i];
    speech.setTexts(table);
  }

  // Ticks n times and groups the ticks into element runs; a tick that hits "!" or "_" adds
  // a kHalt run, and ticks while halted or idle add nothing.
  std::vector<ElementRun> runTicks(int n) {
    std::vector<ElementRun> runs;
    for (int i = 0; i < n; ++i) {
      const bool waiting =
          speech.waitNoteOn != 0 || speech.waitNoteOff != 0 || speech.textPos == nullptr;
      const bool boundary = !waiting && speech.ticksLeft == 0 && speech.stepsLeft == 0;
      speech.tick();
      if (waiting) continue;
      if (speech.waitNoteOn != 0 || speech.waitNoteOff != 0) {
        runs.push_back({kHalt, 0});
        continue;
      }
      if (boundary || runs.empty()) runs.push_back({speech.curElement, 0});
      ++runs.back().ticks;
    }
    return runs;
  }

  FpModeGuard guard;
  SpeechSynth speech;
  const char* table[256] = {};
};

}  // namespace q7::test
