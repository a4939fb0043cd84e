// Float samples to 16-bit PCM, as the sound output and the file writers store them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace q7 {

// Full scale of 16-bit samples, and the clamp of every 16-bit conversion (the sound output's,
// below +-32767).
constexpr float kPcmScale = 32768.0f;
constexpr int32_t kPcmLimit = 32600;

// out[i] = x[i] * scale rounded to an integer by the current rounding mode (ties to even under
// FpModeGuard), then clamped to +-limit (limit below 32767); a product at or beyond +-2^31 or
// NaN gives -limit, as the float-to-int rule's 0x80000000 would.
void floatToPcm16(const float* x, size_t count, float scale, int16_t limit, int16_t* out);

}  // namespace q7
