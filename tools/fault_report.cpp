// Stage fault reports for the toolbox.
#include "tools/fault_report.h"

#include <cmath>
#include <cstdio>

namespace q7 {

std::vector<std::string> FaultWatch::collect(const Synth& synth) {
  std::vector<std::string> lines;
  for (FaultLine& line : collectLines(synth)) lines.push_back(std::move(line.text));
  return lines;
}

// The synth keeps its last kFaultLog faults in a ring indexed by count modulo kFaultLog; seen_ is
// how many have been reported. Unsigned subtraction keeps the differences right after faultCount
// wraps.
std::vector<FaultLine> FaultWatch::collectLines(const Synth& synth) {
  std::vector<FaultLine> lines;
  const uint32_t total = synth.faultCount;
  if (total == seen_) return lines;
  uint32_t first = seen_;
  // The older faults have been overwritten, so their number is reported instead, at the block of
  // the oldest one still kept. With seen_ 10 and total 13 + kFaultLog, lost is 3.
  if (total - first > static_cast<uint32_t>(kFaultLog)) {
    const uint32_t lost = total - first - kFaultLog;
    first = total - kFaultLog;
    lines.push_back({synth.faults[first % kFaultLog].block, false,
                     std::to_string(lost) + " earlier stage faults went by unreported"});
  }
  for (uint32_t k = first; k < total; ++k) {
    const StageFault& f = synth.faults[k % kFaultLog];
    lines.push_back({f.block, f.stage == kMasterStage, describe(f, synth.blockLength())});
  }
  seen_ = total;
  return lines;
}

std::string FaultWatch::describe(const StageFault& fault, int32_t blockLength) const {
  const double at =
      start_ + static_cast<double>(fault.block) * blockLength / static_cast<double>(rate_);
  const std::string stage = fault.stage == kMasterStage
                                ? std::string("the master chain")
                                : "channel " + std::to_string(fault.stage + 1);
  return stage + " went non-finite at " + clockTime(at) +
         (fault.stage == kMasterStage ? " and was reset" : " and was silenced until its next note");
}

}  // namespace q7
