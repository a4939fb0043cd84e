// Sample frame, aux bus bits, block size limits and the denormal guard shared by every module.
#pragma once

#include <cstdint>

namespace q7 {

struct StereoSample {
  float left;
  float right;
};

// The two aux buses, as bits of a set: which a strip or a voice reads or writes.
constexpr uint32_t kAuxBusA = 1u;
constexpr uint32_t kAuxBusB = 2u;

// Every per-block buffer holds this many frames; blockLength never exceeds it.
constexpr int kMaxBlockFrames = 280;

// Added to signals entering recursive filters and delay lines to keep them out of
// the denormal range (2^-18).
constexpr float kDenormalGuard = 3.814697265625e-06f;

}  // namespace q7
