// Stage fault reports for the toolbox.
#include "tools/fault_report.h"

#include <cmath>
#include <cstdio>

namespace q7 {

std::vector<std::string> FaultWatch::collect(const Synth& synth) {
  std::vector<std::string> lines;
  const uint32_t total = synth.faultCount;
  if (total == seen_) return lines;
  uint32_t first = seen_;
  if (total - first > static_cast<uint32_t>(kFaultLog)) {
    const uint32_t lost = total - first - kFaultLog;
    lines.push_back(std::to_string(lost) + " earlier stage faults went by unreported");
    first = total - kFaultLog;
  }
  for (uint32_t k = first; k < total; ++k) {
    const StageFault& f = synth.faults[k % kFaultLog];
    const double at =
        start_ + static_cast<double>(f.block) * synth.blockLength() / static_cast<double>(rate_);
    const std::string stage = f.stage == kMasterStage
                                  ? std::string("the master chain")
                                  : "channel " + std::to_string(f.stage + 1);
    lines.push_back(stage + " went non-finite at " + clockTime(at) +
                    (f.stage == kMasterStage ? " and was reset"
                                             : " and was silenced until its next note"));
  }
  seen_ = total;
  return lines;
}

}  // namespace q7
