// Control-rate LFO with key sync, one-shot mode, polarity and a sample-and-hold shape.
#include "synth/dsp/lfo.h"

#include <x86intrin.h>

#include "synth/dsp/math.h"
#include "synth/modes.h"

namespace q7 {

namespace {

// Half of 2^32. In set, rate 128 gives tenOctaves(1) = 1, so the increment is 2^31 * 0.5 = 2^30, a
// quarter cycle per tick.
constexpr float kHalfCycle = 2147483648.0f;  // 2^31
constexpr float kHalf = 0.5f;
constexpr uint32_t kHalfPhase = 0x80000000u;
constexpr uint32_t kEndPhase = 0xFFFFFFFFu;

// Plain process-wide state: only one synth renders at a time.
SeedSource installedSource = nullptr;
uint32_t nextFixedSeed = 0;

// Hands out the current value and then advances it, so the first init after useFixedLfoSeed(n)
// gets n itself.
uint32_t fixedSeed() {
  const uint32_t s = nextFixedSeed;
  nextFixedSeed = randomStep(nextFixedSeed);
  return s;
}

}  // namespace

uint32_t cycleCounterSeed() {
  return static_cast<uint32_t>(__rdtsc());
}

void setLfoSeedSource(SeedSource source) {
  installedSource = source;
}

SeedSource lfoSeedSource() {
  return installedSource != nullptr ? installedSource : &cycleCounterSeed;
}

void useFixedLfoSeed(uint32_t n) {
  nextFixedSeed = n;
  installedSource = &fixedSeed;
}

void Lfo::init() {
  phase = 0;
  lastPhase = 0;
  seed = lfoSeedSource()();
}

void Lfo::set(const float* p) {
  mode = toInt(p[0]);
  keySync = toInt(p[1]);
  oneShot = toInt(p[2]);
  increment = toUint(rateMemo.tenOctaves(p[3] * kParamScale) * kHalfCycle * kHalf);
  // Phase byte 64 gives 2 * 2^30 = 2^31, half a cycle. Byte 128 converts to 0x80000000, and
  // doubling that wraps to 0.
  startPhase = 2u * toUint(p[4] * kParamScale * kHalfCycle);
  const float a = p[6];
  const int32_t polarity = toInt(p[5]);
  // Maps the unit shape [0, 1) to [0, a), to (-a, 0] when negative, or to [-a/2, a/2) when
  // centred.
  shapeScale = polarity == kLfoNegative ? -a : a;
  shapeOffset = polarity == kLfoCentred ? -a * kHalf : 0.0f;
}

void Lfo::keyOn() {
  if (keySync != 0) {
    phase = startPhase;
    lastPhase = kEndPhase;  // forces a new sample-and-hold value at the next tick
  }
}

void Lfo::tick(float sineOfPhase) {
  float s;
  switch (mode & kShapeBits) {
    case kLfoTriangle: {
      // Doubling the phase and inverting the upper half makes the shape rise over the first
      // half-cycle and fall over the second.
      uint32_t q = phase << 1;
      if (phase >= kHalfPhase) q = ~q;
      s = phaseToUnit(q);
      break;
    }
    case kLfoSquare:
      s = phase < kHalfPhase ? 0.0f : phaseToUnit(kEndPhase);
      break;
    case kLfoSine:
      s = sineOfPhase * kHalf + kHalf;
      break;
    case kLfoSampleHold:
      // A new random value is drawn only when the phase has wrapped below its last value.
      if (phase < lastPhase) seed = randomStep(seed);
      lastPhase = phase;
      s = phaseToUnit(seed);
      break;
    default:  // saw, also for the unused shapes 5..7
      s = phaseToUnit(phase);
      break;
  }
  output = s * shapeScale + shapeOffset;
  const uint32_t next = phase + increment;
  // In one-shot mode a wrap parks the phase at kEndPhase, and every later step wraps again and
  // stays there.
  phase = (next < phase && oneShot != 0) ? kEndPhase : next;
}

}  // namespace q7
