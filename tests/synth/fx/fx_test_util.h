// Shared helpers for the effect tests: sample rate, block loop and deterministic noise.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "synth/dsp/types.h"

namespace q7::fxtest {

constexpr int kSampleRate = 44100;
constexpr int kBlock = 128;

// Calls render(first, count) for consecutive blocks of at most kBlock frames.
template <typename Render>
void inBlocks(int frames, Render render) {
  for (int first = 0; first < frames; first += kBlock) {
    render(first, std::min(kBlock, frames - first));
  }
}

// Repeatable noise in [-amplitude, amplitude), independent on both sides.
inline std::vector<StereoSample> noise(int frames, float amplitude, uint32_t seed) {
  std::vector<StereoSample> out(static_cast<size_t>(frames));
  uint32_t s = seed;
  auto next = [&s, amplitude] {
    s = s * 1664525u + 1013904223u;
    return (static_cast<float>(s >> 8) / 8388608.0f - 1.0f) * amplitude;
  };
  for (StereoSample& f : out) {
    f.left = next();
    f.right = next();
  }
  return out;
}

}  // namespace q7::fxtest
