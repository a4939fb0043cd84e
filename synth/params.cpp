// Patch lookup and the modulation route rule.
#include "synth/params.h"

namespace q7 {

const uint8_t* patchForProgram(const uint8_t* patchMap, uint32_t mapSize, uint32_t program) {
  // The 64-bit sum keeps a large program number from wrapping past the check; each entry is four
  // bytes.
  if (patchMap == nullptr || 4 * uint64_t(program) + 4 > mapSize) return nullptr;
  const uint8_t* entry = patchMap + 4 * program;
  // The entry holds the patch's offset in the map, little-endian.
  const uint32_t offset = uint32_t(entry[0]) | uint32_t(entry[1]) << 8 |
                          uint32_t(entry[2]) << 16 | uint32_t(entry[3]) << 24;
  if (uint64_t(offset) + kPatchHeaderSize > mapSize) return nullptr;
  const uint8_t* patch = patchMap + offset;
  // The route count is read only once the header is known to lie inside the map; each route takes
  // 3 bytes, so two routes need offset + 96 bytes.
  if (uint64_t(offset) + kPatchHeaderSize + 3 * uint64_t(patch[kPatchRouteCount]) > mapSize) {
    return nullptr;
  }
  return patch;
}

static float sourceValue(const ModSources& s, int source) {
  if (source == source::kVelocity) return s.velocity;
  // Sources 1..7 index the controllers by their own number.
  if (source <= source::kLastController) return static_cast<float>(s.controllers[source]);
  switch (source) {
    case source::kEnv1: return s.env1;
    case source::kEnv2: return s.env2;
    case source::kLfo1: return s.lfo1;
    case source::kLfo2: return s.lfo2;
    // Sources 12 and up follow the key: note 60 gives 2 * 12 = 24.
    default: return static_cast<float>(2 * (s.note - 48));
  }
}

void applyRoutes(const uint8_t* patch, int first, int count, const ModSources& sources,
                 float* values) {
  for (int i = 0; i < count; ++i) values[i] = static_cast<float>(patch[first + i]);
  const int routes = patch[kPatchRouteCount];
  const uint8_t* route = patch + kPatchRoutes;
  for (int r = 0; r < routes; ++r, route += 3) {
    const int dest = route[2] - first;
    if (dest < 0 || dest >= count) continue;
    // Amount 64 gives no change, 0 gives -1 and 127 gives 63/64.
    const float scale = (static_cast<float>(route[1]) - 64.0f) / 64.0f;
    float v = values[dest] + sourceValue(sources, route[0]) * scale;
    // Clamping after each route means a later route starts from the clamped value.
    if (v < 0.0f) v = 0.0f;
    if (v > 128.0f) v = 128.0f;
    values[dest] = v;
  }
}

}  // namespace q7
