// Names, ranges, defaults and meanings of every patch and global parameter byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q7 {

// One named value of a selector parameter.
struct ParamChoice {
  std::string name;
  uint8_t value;
  std::string meaning;
};

struct ParamInfo {
  std::string name;  // dotted name used in song files, e.g. "osc1.mode"
  int index;         // byte position in the patch or global block
  uint8_t min, max;  // accepted integer range
  uint8_t defaultValue;
  std::string meaning;
  std::vector<ParamChoice> choices;  // empty: a plain number
  bool routable;                     // may be a modulation route's destination

  bool isSwitch() const;  // choices are exactly "off" and "on"
  const ParamChoice* choice(std::string_view choiceName) const;
  std::string choiceList() const;  // "off, saw, triangle, ..."
};

// A default that a selector's name implies for a neighbour parameter of the same group:
// "saw" for osc1.mode makes osc1.colour 0 unless the song file sets it.
struct ImpliedDefault {
  std::string selector;  // last name part of the selector, e.g. "mode"
  std::string choice;    // the choice name that implies the default
  std::string target;    // last name part of the parameter that gets the default
  uint8_t value;
};

struct RouteSource {
  std::string name;
  uint8_t value;
  std::string meaning;
};

constexpr uint8_t kPatchPolyphonyMin = 1;
constexpr uint8_t kPatchPolyphonyMax = 64;  // the synth has 64 voices
constexpr int kGlobalBlockSize = 23;        // the synth reads 22; the last byte is unused

// Patch bytes 0..88 (88 is the polyphony), in byte order, one entry per byte.
const std::vector<ParamInfo>& patchParams();
// Global bytes 0..21, in byte order.
const std::vector<ParamInfo>& globalParams();
const std::vector<ImpliedDefault>& impliedDefaults();
const std::vector<RouteSource>& routeSources();

const ParamInfo* findPatchParam(std::string_view name);
const ParamInfo* findGlobalParam(std::string_view name);
const RouteSource* findRouteSource(std::string_view name);

// The known name closest to an unknown one, if it is close enough to be a likely typo.
std::optional<std::string> closestName(std::string_view unknown,
                                       const std::vector<std::string>& known);

}  // namespace q7
