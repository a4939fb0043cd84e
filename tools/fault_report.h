// Reports of the synth's stage faults: a channel strip or the master chain whose output went
// non-finite, which the synth silenced and reset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "synth/synth.h"
#include "tools/time_text.h"

namespace q7 {

// A report line with the block it is about, for putting reports from two threads in order.
struct FaultLine {
  uint64_t block;
  bool master;  // about the master chain, which runs after the channels of its block
  std::string text;
};

// Follows a synth's fault log between renders. The synth keeps the latest kFaultLog faults;
// any older ones that a long gap between calls let slip are counted, not lost silently.
class FaultWatch {
 public:
  // `startSeconds`: where in the song the synth's first block lies.
  FaultWatch(int32_t synthRate, double startSeconds) : rate_(synthRate), start_(startSeconds) {}

  // New faults since the last call, one line each, e.g.
  // "channel 3 went non-finite at 0:12.345 and was silenced until its next note".
  std::vector<std::string> collect(const Synth& synth);
  // The same with their blocks; a line on faults that went by unreported has the block of the
  // fault after them.
  std::vector<FaultLine> collectLines(const Synth& synth);
  // One fault's line.
  std::string describe(const StageFault& fault, int32_t blockLength) const;

 private:
  int32_t rate_;
  double start_;
  uint32_t seen_ = 0;
};

}  // namespace q7
