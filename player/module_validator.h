// Checks song modules that come from outside the program before the player opens them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "player/module_format.h"

namespace q7 {

struct TempoRecord {
  uint32_t tick;
  uint32_t tempo;  // microseconds per quarter note
  uint8_t numerator, denominator, third;
};

struct PatchInfo {
  uint32_t program;
  uint32_t offset;   // from the first byte of the patch map
  uint32_t size;     // 90 + 3 R, or 0 when the patch does not fit the map
  int polyphony;
  int routes;
  bool fits;         // the whole patch lies inside the map
};

// What the checker learnt about a module while walking it. Filled as far as the walk got.
struct ModuleSummary {
  size_t moduleSize = 0;
  uint32_t ticksPerQuarter = 0;
  uint32_t songLength = 0;        // the header field
  uint32_t lastEventTick = 0;     // tick of the last batch
  uint64_t lastEventFrame = 0;    // frame position of the last batch at the checked rate
  uint32_t batches = 0;
  uint32_t largestBatch = 0;      // bytes, end marker included
  std::vector<TempoRecord> tempos;
  bool channelUsed[16] = {};
  uint32_t trackCounts[16][10] = {};  // records: note, program, pitch bend, controllers 1..7
  uint32_t noteOns[16] = {};          // note records with a velocity, as far as the walk got
  std::vector<uint8_t> globalParams;
  uint32_t patchMapSize = 0;
  std::vector<PatchInfo> patches;  // the offset table up to the first patch
  bool hasSpeechBlock = false;
  uint32_t speechBlockSize = 0;
  std::vector<std::string> speechTexts;
};

struct ModuleCheck {
  std::optional<std::string> problem;  // the first problem found, or none
  ModuleSummary summary;
};

// Walks the module's layout and its events exactly as the player would at `sampleRate`,
// without a synth, and names the first problem: anything running past the end, block
// limits, patches and texts outside their blocks, TPQ, batch sizes, gaps between batches,
// programs without a patch, played patches with polyphony 0, too many texts.
// Cost is linear in the number of records (times the log of the number of tracks).
ModuleCheck checkModule(const uint8_t* data, size_t size, int32_t sampleRate);

// The first problem of the module, or none when the player may open it.
std::optional<std::string> validateModule(const uint8_t* data, size_t size, int32_t sampleRate);

}  // namespace q7
