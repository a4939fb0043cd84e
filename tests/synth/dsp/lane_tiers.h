// The lane widths a test runs its kernels at, and a guard that restores the start-up width.
#pragma once

#include <string>
#include <vector>

#include "synth/dsp/lanes.h"

namespace q7 {

// Every width up to the widest the processor runs, narrowest first.
inline std::vector<LaneTier> availableLaneTiers() {
  std::vector<LaneTier> tiers;
  for (int t = 0; t <= static_cast<int>(fastestLaneTier()); ++t) {
    tiers.push_back(static_cast<LaneTier>(t));
  }
  return tiers;
}

inline std::string laneTierName(LaneTier tier) {
  return std::to_string(kLanesAt[static_cast<int>(tier)]) + " lanes";
}

// Puts laneTier back as the scope found it.
struct LaneTierGuard {
  LaneTier saved = laneTier;
  ~LaneTierGuard() { laneTier = saved; }
};

}  // namespace q7
