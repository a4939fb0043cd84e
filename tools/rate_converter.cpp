// Rate converter: libsoxr driven through its input function, in steps of a fixed size.
#include "tools/rate_converter.h"

#include <soxr.h>

#include <algorithm>
#include <numeric>

namespace q7 {

namespace {

// Output frames per conversion step. A fixed step keeps libsoxr's buffer use periodic, so the
// warm-up below finds their largest sizes.
constexpr uint32_t kStepFrames = 256;
// Source frames handed over per request at most.
constexpr uint32_t kInputFrames = 1024;
// Output frames the warm-up runs for at least; libsoxr's buffers settle within about 13,000
// at every rate pair the rate rule uses.
constexpr uint64_t kWarmUpFrames = 32768;
constexpr unsigned kStereo = 2;

}  // namespace

RateConverter::RateConverter(int32_t sourceRate, int32_t outputRate, FrameSource source,
                             void* context)
    : source_(source), context_(context), input_(kInputFrames), chunk_(kStepFrames) {
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_ = soxr_create(sourceRate, outputRate, kStereo, &error, &io, &quality, &runtime);
  if (soxr_ != nullptr && error == nullptr)
    error = soxr_set_input_fn(soxr_, supply, this, kInputFrames);
  if (soxr_ == nullptr || error != nullptr) {
    problem_ = std::string("cannot convert ") + std::to_string(sourceRate) + " Hz to " +
               std::to_string(outputRate) + " Hz: " + soxr_strerror(error);
    if (soxr_ != nullptr) soxr_delete(soxr_);
    soxr_ = nullptr;
    return;
  }

  // Whole periods of the rate ratio, so that the silence ends exactly on an output frame.
  const uint64_t common = std::gcd(sourceRate, outputRate);
  const uint64_t sourcePeriod = static_cast<uint64_t>(sourceRate) / common;
  const uint64_t outputPeriod = static_cast<uint64_t>(outputRate) / common;
  const uint64_t periods = (kWarmUpFrames + outputPeriod - 1) / outputPeriod;
  silenceLeft_ = sourcePeriod * periods;
  StereoSample discard[kStepFrames];
  for (uint64_t skip = outputPeriod * periods; skip > 0;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(skip, kStepFrames));
    read(discard, n);
    skip -= n;
  }
}

RateConverter::~RateConverter() {
  if (soxr_ != nullptr) soxr_delete(soxr_);
}

size_t RateConverter::supply(void* self, const void** data, size_t requested) {
  auto* c = static_cast<RateConverter*>(self);
  const size_t frames = std::min<size_t>(requested, kInputFrames);
  const size_t silent = static_cast<size_t>(std::min<uint64_t>(frames, c->silenceLeft_));
  std::fill_n(c->input_.data(), silent, StereoSample{});
  if (frames > silent) {
    c->source_(c->context_, c->input_.data() + silent, static_cast<uint32_t>(frames - silent));
  }
  c->silenceLeft_ -= silent;
  *data = c->input_.data();
  return frames;
}

void RateConverter::read(StereoSample* out, uint32_t frames) {
  while (frames > 0) {
    if (chunkStart_ == chunkEnd_) {
      chunkStart_ = 0;
      chunkEnd_ = soxr_ != nullptr
                      ? static_cast<uint32_t>(soxr_output(soxr_, chunk_.data(), kStepFrames))
                      : 0;
      if (chunkEnd_ == 0) {  // nothing more will come: silence rather than a stall
        std::fill_n(out, frames, StereoSample{});
        return;
      }
    }
    const uint32_t n = std::min(frames, chunkEnd_ - chunkStart_);
    std::copy_n(chunk_.data() + chunkStart_, n, out);
    chunkStart_ += n;
    out += n;
    frames -= n;
  }
}

}  // namespace q7
