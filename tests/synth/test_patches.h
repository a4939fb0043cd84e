// Small patch maps for synth tests: every patch byte neutral unless a test sets it.
#pragma once

#include <cstdint>
#include <vector>

#include "synth/params.h"

namespace q7::testing {

// A patch that sounds: a saw on oscillator 1, filters off, instant full envelope, centred
// pan, channel volume 100, effects off, compressors off.
inline std::vector<uint8_t> basicPatch(uint8_t polyphony = 8) {
  std::vector<uint8_t> p(kPatchHeaderSize, 0);
  p[patch::kPan] = 64;
  p[patch::kTranspose] = 64;
  for (int o : {patch::kOsc1, patch::kOsc2, patch::kOsc3}) {
    p[o + 2] = 64;  // transpose
    p[o + 3] = 64;  // detune
    p[o + 4] = 64;  // colour
  }
  p[patch::kOsc1] = 1;       // triangle/saw
  p[patch::kOsc1 + 5] = 64;  // volume
  p[patch::kFilterBalance] = 64;
  p[patch::kDistortion + 1] = 32;
  p[patch::kDistortion + 2] = 64;
  p[patch::kDistortion + 3] = 64;
  const int env1 = patch::kEnv1;
  p[env1 + 0] = 0;    // attack
  p[env1 + 1] = 64;   // decay
  p[env1 + 2] = 127;  // sustain level
  p[env1 + 3] = 64;   // sustain time: hold
  p[env1 + 4] = 40;   // release
  p[env1 + 5] = 127;  // amplify
  const int ch = patch::kChannelFirst;
  p[ch + chan::kVolume] = 100;
  p[ch + chan::kChorus] = 64;  // chorus amount 64: bypassed
  p[ch + chan::kChorus + 1] = 64;
  p[ch + chan::kCompressor] = 0;  // compressor off
  p[ch + chan::kDistortion + 1] = 32;
  p[kPatchPolyphony] = polyphony;
  p[kPatchRouteCount] = 0;
  return p;
}

inline void addRoute(std::vector<uint8_t>& p, uint8_t source, uint8_t amount, uint8_t dest) {
  p.push_back(source);
  p.push_back(amount);
  p.push_back(dest);
  ++p[kPatchRouteCount];
}

// Offset table followed by the patches back to back.
inline std::vector<uint8_t> patchMap(const std::vector<std::vector<uint8_t>>& patches) {
  std::vector<uint8_t> map(4 * patches.size());
  for (size_t i = 0; i < patches.size(); ++i) {
    const uint32_t offset = static_cast<uint32_t>(map.size());
    for (int b = 0; b < 4; ++b) map[4 * i + b] = static_cast<uint8_t>(offset >> (8 * b));
    map.insert(map.end(), patches[i].begin(), patches[i].end());
  }
  return map;
}

// Global bytes with the master chain open: low cut 0, high cut 127, compressor off.
inline std::vector<uint8_t> openGlobals() {
  std::vector<uint8_t> g(23, 0);
  g[0] = 64;   // reverb time
  g[1] = 64;   // reverb high cut
  g[3] = 0;    // reverb volume
  g[4] = 64;   // delay amount 64: bypassed
  g[5] = 64;
  g[11] = 0;
  g[12] = 127;
  g[13] = 0;  // master compressor off
  return g;
}

}  // namespace q7::testing
