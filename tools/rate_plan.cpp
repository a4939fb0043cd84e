// The rate rule.
#include "tools/rate_plan.h"

#include "synth/dsp/rate.h"

namespace q7 {

bool isNativeRate(int32_t rate) {
  return rate >= kMinNativeRate && rate <= kMaxNativeRate && isSupportedRate(rate);
}

RatePlan planRate(int32_t outputRate) {
  // A native rate runs the synth at the output rate itself, so synthRate equals outputRate and
  // converted() is false.
  if (isNativeRate(outputRate)) return {outputRate, outputRate};
  // For example, 22,050 Hz runs the synth at 44,100. Both 192,000 Hz and any in-range rate that
  // isSupportedRate rejects run it at 96,000.
  const int32_t source = outputRate < kMinNativeRate ? kLowOutputSourceRate : kHighOutputSourceRate;
  return {source, outputRate};
}

}  // namespace q7
