// Float samples to 16-bit PCM, eight at a time.
#include "audio/pcm16.h"

#include <emmintrin.h>

#include "synth/dsp/math.h"

namespace q7 {

void floatToPcm16(const float* x, size_t count, float scale, int16_t limit, int16_t* out) {
  // cvtps2dq rounds as cvtss2si does and gives 0x80000000 where it does; packssdw then
  // saturates to 16 bits, which the clamp below +-32767 makes no difference to.
  const __m128 s = _mm_set1_ps(scale);
  const __m128i high = _mm_set1_epi16(limit);
  const __m128i low = _mm_set1_epi16(static_cast<int16_t>(-limit));
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i a = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(x + i), s));
    const __m128i b = _mm_cvtps_epi32(_mm_mul_ps(_mm_loadu_ps(x + i + 4), s));
    const __m128i packed = _mm_packs_epi32(a, b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm_max_epi16(_mm_min_epi16(packed, high), low));
  }
  for (; i < count; ++i) {
    int32_t v = toInt(x[i] * scale);
    if (v < -limit) v = -limit;
    if (v > limit) v = limit;
    out[i] = static_cast<int16_t>(v);
  }
}

}  // namespace q7
