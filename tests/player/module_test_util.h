// Helpers shared by the module writer and validator tests: small patches and sources.
#pragma once

#include <cstdint>
#include <vector>

#include "player/module_writer.h"

namespace q7::testing {

inline uint32_t le32(const std::vector<uint8_t>& m, size_t at) {
  return uint32_t(m[at]) | uint32_t(m[at + 1]) << 8 | uint32_t(m[at + 2]) << 16 |
         uint32_t(m[at + 3]) << 24;
}

inline void setLe32(std::vector<uint8_t>& m, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) m[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A plain patch: one oscillator through a low-pass, quick envelope, `routes` routes of no
// effect (amount 64).
inline std::vector<uint8_t> simplePatch(uint8_t polyphony = 8, uint8_t routes = 0) {
  std::vector<uint8_t> p(90, 64);
  p[2] = 1;    // oscillator 1: triangle/saw
  p[8] = 0;    // oscillators 2 and 3 off
  p[14] = 0;
  p[20] = 1;   // filter 1: low-pass
  p[23] = 0;   // filter 2 off
  p[26] = 0;   // filter 1 only
  p[28] = 0;   // no voice distortion
  p[32] = 0;   // attack 0
  p[68] = 0;   // no channel distortion
  p[67] = 0;   // no bass boost
  p[79] = 0;   // no compressor
  p[88] = polyphony;
  p[89] = routes;
  for (int r = 0; r < routes; ++r) {
    p.push_back(0);
    p.push_back(64);
    p.push_back(200);
  }
  return p;
}

inline std::vector<uint8_t> globalBytes() {
  return {42, 112, 32, 64, 84, 80, 62, 66, 0, 0, 64, 0, 121, 0, 0, 1, 2, 90, 32, 20, 64, 64, 0};
}

// Channel 1 plays one note on program 1 for 96 ticks (half a second at 120 bpm); two 90-byte
// patches; two texts.
inline ModuleSource oneNoteSource() {
  ModuleSource s;
  s.ticksPerQuarter = 96;
  s.tempos = {{0, 500000}};
  s.channels[0].notes = {{0, {60, 100}}, {96, {60, 0}}};
  s.channels[0].programs = {{0, {1}}};
  s.globalParams = globalBytes();
  s.patches = {simplePatch(), simplePatch()};
  s.speechTexts = {"!ah_ ", "x"};
  return s;
}

}  // namespace q7::testing
