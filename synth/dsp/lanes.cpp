// Transposes between one buffer per lane and interleaved lane rows, four by four.
#include "synth/dsp/lanes.h"

#include <xmmintrin.h>

#include "synth/dsp/types.h"

namespace q7 {

namespace {

constexpr int kTile = 4;
static_assert(kLaneWidth == kTile, "tiles are one vector wide");

}  // namespace

LaneTier fastestLaneTier() {
  // The cpu model may not be filled in yet when static initialisers run.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")) {
    return LaneTier::kWidest;
  }
  if (__builtin_cpu_supports("avx2")) return LaneTier::kWide;
  return LaneTier::kNarrow;
}

LaneTier laneTier = fastestLaneTier();

void interleaveLanes(const float* const* columns, int count, int padded, float* x, int stride,
                     int n) {
  // Whole tiles of four columns, a missing column reading as zeros, so the last columns and
  // the padding go four at a time too.
  static const float kZeros[kMaxBlockFrames] = {};
  int c = 0;
  for (; c + kTile <= padded; c += kTile) {
    const float* a = c < count ? columns[c] : kZeros;
    const float* b = c + 1 < count ? columns[c + 1] : kZeros;
    const float* d = c + 2 < count ? columns[c + 2] : kZeros;
    const float* e = c + 3 < count ? columns[c + 3] : kZeros;
    int i = 0;
    for (; i + kTile <= n; i += kTile) {
      __m128 r0 = _mm_loadu_ps(a + i);
      __m128 r1 = _mm_loadu_ps(b + i);
      __m128 r2 = _mm_loadu_ps(d + i);
      __m128 r3 = _mm_loadu_ps(e + i);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      float* row = x + i * stride + c;
      _mm_storeu_ps(row, r0);
      _mm_storeu_ps(row + stride, r1);
      _mm_storeu_ps(row + 2 * stride, r2);
      _mm_storeu_ps(row + 3 * stride, r3);
    }
    for (; i < n; ++i) {
      float* row = x + i * stride + c;
      row[0] = a[i];
      row[1] = b[i];
      row[2] = d[i];
      row[3] = e[i];
    }
  }
  for (; c < count; ++c) {
    for (int i = 0; i < n; ++i) x[i * stride + c] = columns[c][i];
  }
  for (; c < padded; ++c) {
    for (int i = 0; i < n; ++i) x[i * stride + c] = 0.0f;
  }
}

void deinterleaveLanes(const float* x, int stride, float* const* columns, int count, int n) {
  int c = 0;
  for (; c + kTile <= count; c += kTile) {
    float* a = columns[c];
    float* b = columns[c + 1];
    float* d = columns[c + 2];
    float* e = columns[c + 3];
    int i = 0;
    for (; i + kTile <= n; i += kTile) {
      const float* row = x + i * stride + c;
      __m128 r0 = _mm_loadu_ps(row);
      __m128 r1 = _mm_loadu_ps(row + stride);
      __m128 r2 = _mm_loadu_ps(row + 2 * stride);
      __m128 r3 = _mm_loadu_ps(row + 3 * stride);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_storeu_ps(a + i, r0);
      _mm_storeu_ps(b + i, r1);
      _mm_storeu_ps(d + i, r2);
      _mm_storeu_ps(e + i, r3);
    }
    for (; i < n; ++i) {
      const float* row = x + i * stride + c;
      a[i] = row[0];
      b[i] = row[1];
      d[i] = row[2];
      e[i] = row[3];
    }
  }
  for (; c < count; ++c) {
    for (int i = 0; i < n; ++i) columns[c][i] = x[i * stride + c];
  }
}

}  // namespace q7
