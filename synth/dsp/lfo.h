// Control-rate LFO: saw, triangle, square, sine, sample and hold.
#pragma once

#include <cstdint>

#include "synth/dsp/math.h"
#include "synth/modes.h"

namespace q7 {

// Where each LFO's sample-and-hold seed comes from at init. The default reads the
// processor's cycle counter; a host may install a fixed source to make renders repeat.
using SeedSource = uint32_t (*)();
uint32_t cycleCounterSeed();
void setLfoSeedSource(SeedSource source);  // nullptr restores the cycle counter
SeedSource lfoSeedSource();
// Installs a reproducible source: the first init gets n, each later one randomStep of the
// previous value. Used by hosts that must render the same output on every run.
void useFixedLfoSeed(uint32_t n);

struct Lfo {
  static constexpr int32_t kShapeBits = 7;  // shapes 5..7 play as the saw

  float output = 0.0f;
  int32_t mode = 0;
  int32_t keySync = 0;
  int32_t oneShot = 0;
  uint32_t increment = 0;
  uint32_t phase = 0;
  uint32_t startPhase = 0;
  float shapeScale = 0.0f;
  float shapeOffset = 0.0f;
  uint32_t seed = 0;
  uint32_t lastPhase = 0;
  Pow2Memo rateMemo;

  void init();
  // P: shape, key sync, one-shot, rate, phase, polarity, amplify (0..128).
  void set(const float* p);
  void keyOn();
  // The sine shape reads sine(sineArgument()); the control tick works those out for all
  // LFOs at once and hands each its own.
  bool wantsSine() const { return (mode & kShapeBits) == kLfoSine; }
  float sineArgument() const { return phaseToUnit(phase) * kTwoPi; }
  void tick(float sineOfPhase);
  void tick() { tick(wantsSine() ? sine(sineArgument()) : 0.0f); }
};

}  // namespace q7
