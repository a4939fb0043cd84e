// Stereo delay line with a triangle-modulated read position: channel chorus and global delay.
// Each delay owns its rings; their length is a power of two, fixed by the template.
#pragma once

#include <cstdint>
#include <cstring>

#include "synth/dsp/math.h"
#include "synth/dsp/rate.h"
#include "synth/dsp/types.h"

namespace q7 {

constexpr int kChorusRingFrames = 2048;
constexpr int kDelayRingFrames = 32768;

// A pair of rings, as the render code sees them.
struct DelayRings {
  float* left;
  float* right;
  uint32_t mask;  // ring length - 1
};

// Position, modulation and gains: everything but the rings.
struct ModDelayState {
  uint32_t writePosition = 0;
  int32_t leftDelay = 0;
  int32_t rightDelay = 0;
  uint32_t phase = 0;
  uint32_t phaseIncrement = 0;
  uint32_t phaseOffset = 0;
  int32_t depth = 0;
  float feedback = 0.0f;
  float dry = 0.0f;
  float wet = 0.0f;  // exactly 0 = bypass
  Pow2Memo rateMemo;

  // P: amount, feedback, left delay, right delay, modulation rate, depth, phase (0..128).
  void set(const float* p, const RateConstants& rate, uint32_t ringMask);
  void renderChorus(DelayRings rings, StereoSample* buffer, int frames);
  void renderDelay(DelayRings rings, const float* sendBus, StereoSample* mix, int frames);
};

template <int kRingFrames>
struct ModDelay : ModDelayState {
  static_assert(kRingFrames > 0 && (kRingFrames & (kRingFrames - 1)) == 0,
                "the read and write positions wrap by masking");
  static constexpr uint32_t kMask = kRingFrames - 1;
  float leftRing[kRingFrames] = {};
  float rightRing[kRingFrames] = {};

  void reset() {
    writePosition = 0;
    phase = 0;
    // All-zero bytes are 0.0f; memset stays one call in sanitized builds, where the loop
    // would check every store.
    std::memset(leftRing, 0, sizeof leftRing);
    std::memset(rightRing, 0, sizeof rightRing);
  }
  void set(const float* p, const RateConstants& rate) { ModDelayState::set(p, rate, kMask); }
  void renderChorus(StereoSample* buffer, int frames) {
    ModDelayState::renderChorus(rings(), buffer, frames);
  }
  void renderDelay(const float* sendBus, StereoSample* mix, int frames) {
    ModDelayState::renderDelay(rings(), sendBus, mix, frames);
  }

 private:
  DelayRings rings() { return {leftRing, rightRing, kMask}; }
};

}  // namespace q7
