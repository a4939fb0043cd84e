// Transposes between one buffer per lane and interleaved lane rows, four by four; the
// running tier; sums of rows and scaled buffers at its width.
#include "synth/dsp/lanes.h"

#include <immintrin.h>
#include <xmmintrin.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "synth/dsp/math.h"
#include "synth/dsp/types.h"

namespace q7 {

namespace {

// Four columns by four frames per SSE transpose, one narrow vector wide, as the assert below
// requires.
constexpr int kTile = 4;
static_assert(kLaneWidth == kTile, "tiles are one vector wide");

// Whole vectors of W floats first, then one float at a time. Each element takes the same single
// product and sum as the tail loop, so the vector and scalar paths give identical bits. With count
// 10 and W 4, the vectors cover 0..7 and the tail covers 8 and 9.
template <typename L>
[[gnu::always_inline]] inline void addScaledLanes(const float* x, float g, float* out,
                                                  int count) {
  using V = typename L::Vector;
  constexpr int W = sizeof(V) / sizeof(float);
  int i = 0;
  for (; i + W <= count; i += W) {
    V a, b;
    std::memcpy(&a, x + i, sizeof a);
    std::memcpy(&b, out + i, sizeof b);
    b = b + a * g;
    std::memcpy(out + i, &b, sizeof b);
  }
  for (; i < count; ++i) out[i] = out[i] + x[i] * g;
}

// The even and the odd floats of two vectors, as one vector each.
template <typename V, size_t... I>
[[gnu::always_inline]] inline void splitEvenOdd(const V& a, const V& b, V& even, V& odd,
                                                std::index_sequence<I...>) {
  // The shuffle indexes a and b as one array of 2W floats. For W 4, even takes 0, 2, 4 and 6,
  // which are a[0], a[2], b[0] and b[2]: the left sides of four stereo frames. odd takes the right
  // sides.
  even = __builtin_shufflevector(a, b, (2 * I)...);
  odd = __builtin_shufflevector(a, b, (2 * I + 1)...);
}

// Each output vector reads 2W floats of x, which is W stereo frames. The sides are summed before
// the product, the same order as the scalar tail.
template <typename L>
[[gnu::always_inline]] inline void addSidesScaledLanes(const float* x, float g, float* out,
                                                       int count) {
  using V = typename L::Vector;
  constexpr int W = sizeof(V) / sizeof(float);
  int i = 0;
  for (; i + W <= count; i += W) {
    V a, b, left, right, o;
    std::memcpy(&a, x + 2 * i, sizeof a);
    std::memcpy(&b, x + 2 * i + W, sizeof b);
    splitEvenOdd(a, b, left, right, std::make_index_sequence<W>{});
    std::memcpy(&o, out + i, sizeof o);
    o = o + (left + right) * g;
    std::memcpy(out + i, &o, sizeof o);
  }
  for (; i < count; ++i) out[i] = out[i] + (x[2 * i] + x[2 * i + 1]) * g;
}

// Four vectors of the output stay in registers while the rows go by.
template <typename L>
[[gnu::always_inline]] inline void addRowsLanes(const float* const* rows, int rowCount,
                                                float* out, int count) {
  using V = typename L::Vector;
  constexpr int W = sizeof(V) / sizeof(float);
  // Sixteen, thirty-two or sixty-four floats per chunk, then single vectors, then single floats.
  // With count 40 and W 4, chunks start at 0 and 16, vectors at 32 and 36, and no scalar tail is
  // left.
  constexpr int kChunk = 4 * W;
  int e = 0;
  for (; e + kChunk <= count; e += kChunk) {
    // Four named vectors, not an array: GCC keeps an array's vectors in memory across the rows.
    V a, b, c, d;
    std::memcpy(&a, out + e, sizeof a);
    std::memcpy(&b, out + e + W, sizeof b);
    std::memcpy(&c, out + e + 2 * W, sizeof c);
    std::memcpy(&d, out + e + 3 * W, sizeof d);
    // Rows are added in index order for every element, the same order as the single-vector and
    // scalar loops, so which loop handles an element does not change its sum. With rowCount 0, out
    // is left as it was.
    for (int k = 0; k < rowCount; ++k) {
      const float* r = rows[k] + e;
      V x;
      std::memcpy(&x, r, sizeof x);
      a += x;
      std::memcpy(&x, r + W, sizeof x);
      b += x;
      std::memcpy(&x, r + 2 * W, sizeof x);
      c += x;
      std::memcpy(&x, r + 3 * W, sizeof x);
      d += x;
    }
    std::memcpy(out + e, &a, sizeof a);
    std::memcpy(out + e + W, &b, sizeof b);
    std::memcpy(out + e + 2 * W, &c, sizeof c);
    std::memcpy(out + e + 3 * W, &d, sizeof d);
  }
  for (; e + W <= count; e += W) {
    V a;
    std::memcpy(&a, out + e, sizeof a);
    for (int k = 0; k < rowCount; ++k) {
      V r;
      std::memcpy(&r, rows[k] + e, sizeof r);
      a += r;
    }
    std::memcpy(out + e, &a, sizeof a);
  }
  for (; e < count; ++e) {
    float s = out[e];
    for (int k = 0; k < rowCount; ++k) s += rows[k][e];
    out[e] = s;
  }
}

// Only the exponent bits: one step more carries an all-ones exponent (infinity or NaN) into
// the sign bit and no other. Adds and ORs, no comparison, so every width vectorises it.
constexpr uint32_t kExponentBits = 0x7F800000u;
// The largest finite exponent gives 0x7F000000 + 0x00800000 = 0x7F800000, with the sign bit still
// clear. Only the all-ones exponent reaches 0x80000000.
constexpr uint32_t kExponentStep = 0x00800000u;
constexpr uint32_t kCarry = 0x80000000u;

template <typename L>
[[gnu::always_inline]] inline bool allFiniteLanes(const float* x, int count) {
  typedef typename L::Bits U;
  constexpr int W = sizeof(U) / sizeof(uint32_t);
  // ORing values whose bit 31 is clear never sets bit 31. The carry bit in the result therefore
  // comes only from a non-finite element, wherever it sat.
  U bad{};
  int i = 0;
  for (; i + W <= count; i += W) {
    U bits;
    std::memcpy(&bits, x + i, sizeof bits);
    bad |= (bits & kExponentBits) + kExponentStep;
  }
  uint32_t any = 0;
  // Folds the vector's lanes into one word. If no whole vector ran, bad is still zero and adds
  // nothing.
  for (int l = 0; l < W; ++l) any |= bad[l];
  for (; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, x + i, sizeof bits);
    any |= (bits & kExponentBits) + kExponentStep;
  }
  // With count 0, any stays zero and the result is true.
  return (any & kCarry) == 0;
}

bool allFiniteNarrow(const float* x, int count) { return allFiniteLanes<NarrowLanes>(x, count); }
[[gnu::target("avx2")]] bool allFiniteWide(const float* x, int count) {
  return allFiniteLanes<WideLanes>(x, count);
}
[[Q7_WIDEST_LANES]] bool allFiniteWidest(const float* x, int count) {
  return allFiniteLanes<WidestLanes>(x, count);
}
using AllFinite = bool (*)(const float* x, int count);
// Indexed by LaneTier's value, so the entries must stay in the enum's order: narrow, wide, widest.
constexpr AllFinite kAllFinite[kLaneTiers] = {allFiniteNarrow, allFiniteWide, allFiniteWidest};

// The last partial vector goes through a copy padded with zeros.
template <typename L>
[[gnu::always_inline]] inline void sineLanesOf(const float* x, float* out, int count) {
  using V = typename L::Vector;
  constexpr int W = sizeof(V) / sizeof(float);
  for (int i = 0; i < count; i += W) {
    // m is W except on the last pass, where it is the count left over. With count 6 and W 4, the
    // passes take 4 floats and then 2.
    const int m = count - i < W ? count - i : W;
    // a starts at zero, so the padding lanes compute the sine of zero. Only m floats are copied
    // back, so out is never written past count.
    V a{}, y;
    std::memcpy(&a, x + i, sizeof(float) * static_cast<size_t>(m));
    sineOf(a, y);
    std::memcpy(out + i, &y, sizeof(float) * static_cast<size_t>(m));
  }
}

void sineLanesNarrow(const float* x, float* out, int count) {
  sineLanesOf<NarrowLanes>(x, out, count);
}
[[gnu::target("avx2")]] void sineLanesWide(const float* x, float* out, int count) {
  sineLanesOf<WideLanes>(x, out, count);
}
[[Q7_WIDEST_LANES]] void sineLanesWidest(const float* x, float* out, int count) {
  sineLanesOf<WidestLanes>(x, out, count);
}
using SineLanes = void (*)(const float* x, float* out, int count);
constexpr SineLanes kSineLanes[kLaneTiers] = {sineLanesNarrow, sineLanesWide, sineLanesWidest};

void addScaledNarrow(const float* x, float g, float* out, int count) {
  addScaledLanes<NarrowLanes>(x, g, out, count);
}
[[gnu::target("avx2")]] void addScaledWide(const float* x, float g, float* out, int count) {
  addScaledLanes<WideLanes>(x, g, out, count);
}
[[Q7_WIDEST_LANES]] void addScaledWidest(const float* x, float g, float* out, int count) {
  addScaledLanes<WidestLanes>(x, g, out, count);
}
void addSidesScaledNarrow(const float* x, float g, float* out, int count) {
  addSidesScaledLanes<NarrowLanes>(x, g, out, count);
}
[[gnu::target("avx2")]] void addSidesScaledWide(const float* x, float g, float* out, int count) {
  addSidesScaledLanes<WideLanes>(x, g, out, count);
}
[[Q7_WIDEST_LANES]] void addSidesScaledWidest(const float* x, float g, float* out, int count) {
  addSidesScaledLanes<WidestLanes>(x, g, out, count);
}
void addRowsNarrow(const float* const* rows, int rowCount, float* out, int count) {
  addRowsLanes<NarrowLanes>(rows, rowCount, out, count);
}
[[gnu::target("avx2")]] void addRowsWide(const float* const* rows, int rowCount, float* out,
                                         int count) {
  addRowsLanes<WideLanes>(rows, rowCount, out, count);
}
[[Q7_WIDEST_LANES]] void addRowsWidest(const float* const* rows, int rowCount, float* out,
                                       int count) {
  addRowsLanes<WidestLanes>(rows, rowCount, out, count);
}

using AddScaled = void (*)(const float* x, float g, float* out, int count);
// Same tier order as kAllFinite, here for both scaled sums.
constexpr AddScaled kAddScaled[kLaneTiers] = {addScaledNarrow, addScaledWide, addScaledWidest};
constexpr AddScaled kAddSidesScaled[kLaneTiers] = {addSidesScaledNarrow, addSidesScaledWide,
                                                   addSidesScaledWidest};
using AddRows = void (*)(const float* const* rows, int rowCount, float* out, int count);
constexpr AddRows kAddRows[kLaneTiers] = {addRowsNarrow, addRowsWide, addRowsWidest};

// Eight rows of eight floats transposed in registers (AVX).
[[gnu::target("avx2"), gnu::always_inline]] inline void transpose8(__m256* r) {
  // The unpacks and shuffles transpose the 4x4 block in each 128-bit half separately. The permutes
  // then join the halves: 0x20 takes both low halves, giving rows 0 to 3, and 0x31 takes both high
  // halves, giving rows 4 to 7. Afterwards r[k] holds element k of each of the eight input rows.
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]);
  const __m256 t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]);
  const __m256 t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]);
  const __m256 t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]);
  const __m256 t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44);
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44);
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44);
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44);
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Eight columns by eight frames, one AVX vector wide.
constexpr int kWideTile = 8;

// interleaveLanes for whole tiles of eight columns and eight frames; returns the columns done
// (the frames past the last whole eight go one by one).
[[gnu::target("avx2")]] int interleaveWide(const float* const* columns, int count, int padded,
                                           float* x, int stride, int n, const float* zeros) {
  // c advances only in whole eights up to padded, so the return value is a multiple of 8 and at
  // most padded. Columns from count onward read zeros, which must hold at least n floats.
  int c = 0;
  for (; c + kWideTile <= padded; c += kWideTile) {
    const float* in[kWideTile];
    for (int k = 0; k < kWideTile; ++k) in[k] = c + k < count ? columns[c + k] : zeros;
    int i = 0;
    for (; i + kWideTile <= n; i += kWideTile) {
      __m256 r[kWideTile];
      for (int k = 0; k < kWideTile; ++k) r[k] = _mm256_loadu_ps(in[k] + i);
      transpose8(r);
      // row is frame i at column c; store k writes frame i + k.
      float* row = x + i * stride + c;
      for (int k = 0; k < kWideTile; ++k) _mm256_storeu_ps(row + k * stride, r[k]);
    }
    // Frames past the last whole eight, copied one float at a time for the same eight columns.
    for (; i < n; ++i) {
      for (int k = 0; k < kWideTile; ++k) x[i * stride + c + k] = in[k][i];
    }
  }
  return c;
}

[[gnu::target("avx2")]] int deinterleaveWide(const float* x, int stride, float* const* columns,
                                             int count, int n) {
  // Bounded by count, not by padding, because only columns below count have a buffer to write.
  int c = 0;
  for (; c + kWideTile <= count; c += kWideTile) {
    int i = 0;
    for (; i + kWideTile <= n; i += kWideTile) {
      __m256 r[kWideTile];
      const float* row = x + i * stride + c;
      for (int k = 0; k < kWideTile; ++k) r[k] = _mm256_loadu_ps(row + k * stride);
      transpose8(r);
      for (int k = 0; k < kWideTile; ++k) _mm256_storeu_ps(columns[c + k] + i, r[k]);
    }
    for (; i < n; ++i) {
      for (int k = 0; k < kWideTile; ++k) columns[c + k][i] = x[i * stride + c + k];
    }
  }
  return c;
}

}  // namespace

bool allFinite(const float* x, int count) {
  // Each call reads laneTier anew, so a test that lowers the tier switches every kernel on the
  // next call.
  return kAllFinite[static_cast<int>(laneTier)](x, count);
}

void sineLanes(const float* x, float* out, int count) {
  kSineLanes[static_cast<int>(laneTier)](x, out, count);
}

void addScaled(const float* x, float g, float* out, int count) {
  kAddScaled[static_cast<int>(laneTier)](x, g, out, count);
}

void addSidesScaled(const float* x, float g, float* out, int count) {
  kAddSidesScaled[static_cast<int>(laneTier)](x, g, out, count);
}

void addRows(const float* const* rows, int rowCount, float* out, int count) {
  kAddRows[static_cast<int>(laneTier)](rows, rowCount, out, count);
}

LaneTier fastestLaneTier() {
  // The cpu model may not be filled in yet when static initialisers run.
  __builtin_cpu_init();
  // The same four instruction sets that Q7_WIDEST_LANES compiles the sixteen-lane kernels for. A
  // processor lacking any one of them falls back to AVX2 or SSE2.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")) {
    return LaneTier::kWidest;
  }
  if (__builtin_cpu_supports("avx2")) return LaneTier::kWide;
  return LaneTier::kNarrow;
}

// Set during static initialisation, before main runs.
LaneTier laneTier = fastestLaneTier();

void interleaveLanes(const float* const* columns, int count, int padded, float* x, int stride,
                     int n) {
  // Whole tiles of four columns, a missing column reading as zeros, so the last columns and
  // the padding go four at a time too.
  static const float kZeros[kMaxBlockFrames] = {};
  int c = 0;
  if (laneTier != LaneTier::kNarrow) {
    // If the wide pass covered every padded column, there is nothing left for the narrow tiles.
    c = interleaveWide(columns, count, padded, x, stride, n, kZeros);
    if (c == padded) return;
    // The rest as if the first c columns were not there.
    columns += c;
    // When count is at most c, all the remaining columns are padding and read as zeros.
    count = count > c ? count - c : 0;
    padded -= c;
    x += c;
    c = 0;
  }
  // Columns past count read kZeros, so padding takes the same transposed path as real columns.
  for (; c + kTile <= padded; c += kTile) {
    const float* a = c < count ? columns[c] : kZeros;
    const float* b = c + 1 < count ? columns[c + 1] : kZeros;
    const float* d = c + 2 < count ? columns[c + 2] : kZeros;
    const float* e = c + 3 < count ? columns[c + 3] : kZeros;
    int i = 0;
    // Whole four-frame tiles first, then the leftover frames one by one for the same four columns.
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
  // Only reached when fewer than four columns remain, which happens when padded is not a multiple
  // of four. Real columns are copied first, then any padding is zeroed.
  for (; c < count; ++c) {
    for (int i = 0; i < n; ++i) x[i * stride + c] = columns[c][i];
  }
  for (; c < padded; ++c) {
    for (int i = 0; i < n; ++i) x[i * stride + c] = 0.0f;
  }
}

void deinterleaveLanes(const float* x, int stride, float* const* columns, int count, int n) {
  int c = 0;
  // The wide pass returns how many columns it finished, and the narrow tiles continue from there.
  if (laneTier != LaneTier::kNarrow) c = deinterleaveWide(x, stride, columns, count, n);
  // Tiles stop at count, since padding columns have no buffer to deinterleave into.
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
  // The last one to three columns, copied frame by frame.
  for (; c < count; ++c) {
    for (int i = 0; i < n; ++i) columns[c][i] = x[i * stride + c];
  }
}

}  // namespace q7
