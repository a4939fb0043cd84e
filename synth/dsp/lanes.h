// Lockstep lanes: independent recursions of the same kind run side by side, one per vector lane.
#pragma once

#include <xmmintrin.h>

#include <cstdint>
#include <cstring>

namespace q7 {

// Each lane performs exactly the single-precision operations of the scalar code, in the
// same order, so a lane's results are bit-identical to that code's; the lanes only hide
// one another's latency. SSE2 is the baseline (four lanes per vector); where the processor
// has AVX2 the kernels run eight lanes per vector, and sixteen where it has AVX-512.
// Contraction is off, so no multiply and add are ever fused into one rounding. Bits are the
// lanes as unsigned integers, for bit arithmetic that wraps.
struct NarrowLanes {
  typedef float Vector __attribute__((vector_size(16)));
  typedef int32_t Mask __attribute__((vector_size(16)));
  typedef uint32_t Bits __attribute__((vector_size(16)));
};
struct WideLanes {
  typedef float Vector __attribute__((vector_size(32)));
  typedef int32_t Mask __attribute__((vector_size(32)));
  typedef uint32_t Bits __attribute__((vector_size(32)));
};
struct WidestLanes {
  typedef float Vector __attribute__((vector_size(64)));
  typedef int32_t Mask __attribute__((vector_size(64)));
  typedef uint32_t Bits __attribute__((vector_size(64)));
};

// W consecutive frames of one signal side by side (phases, taps): floats, 32-bit phases, the
// masks their comparisons give, and 64-bit products. Pass them by reference only, so no
// function boundary depends on AVX being enabled.
template <int W>
struct FrameVectors {
  static constexpr int kWidth = W;
  typedef float V __attribute__((vector_size(4 * W)));
  typedef uint32_t P __attribute__((vector_size(4 * W)));
  typedef int32_t M __attribute__((vector_size(4 * W)));
  typedef uint64_t Wide __attribute__((vector_size(8 * W)));
};
typedef FrameVectors<4> NarrowFrames;
typedef FrameVectors<8> WideFrames;
typedef FrameVectors<16> WidestFrames;

constexpr int kLaneWidth = 4;  // NarrowLanes, and the vectors outside the kernels
typedef NarrowLanes::Vector LaneVector;

// Vectors per kernel pass: enough independent chains to keep the multipliers busy without
// running out of registers.
constexpr int kKernelVectors = 4;

// The widths the kernels run at: four lanes (SSE2), eight (AVX2), sixteen (AVX-512).
enum class LaneTier { kNarrow, kWide, kWidest };
constexpr int kLaneTiers = 3;
constexpr int kLanesAt[kLaneTiers] = {4, 8, 16};

// The widest tier the processor runs.
LaneTier fastestLaneTier();

// The instruction sets a sixteen-lane kernel is compiled for; fastestLaneTier asks for all.
#define Q7_WIDEST_LANES gnu::target("avx512f,avx512dq,avx512bw,avx512vl")

// The tier the kernels run at: the fastest, set at start-up; tests lower it to run the others.
extern LaneTier laneTier;

// Interleaved lane columns come in whole vectors of the tier that runs; kLaneBlock, the
// widest vector, bounds the padding.
constexpr int kLaneBlock = 16;
inline int roundUpToLanes(int count) {
  const int width = kLanesAt[static_cast<int>(laneTier)];
  return (count + width - 1) / width * width;
}

// Unaligned: the owner of the buffers may not align them.
inline LaneVector loadLanes(const float* p) {
  LaneVector v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void storeLanes(float* p, LaneVector v) {
  std::memcpy(p, &v, sizeof v);
}

// A stereo frame's two floats as lanes 0 and 1, the others zero: one 8-byte load (building the
// vector through memory would stall on a store forward), and its store. The 8 bytes move as a
// double through memcpy rather than through the loadl/storel intrinsics: those count as
// touching any memory, so a loop that used them kept its recursions' state on the stack and
// reloaded it every frame.
typedef double PairBits __attribute__((vector_size(16)));

inline LaneVector loadPair(const float* p) {
  double d;
  std::memcpy(&d, p, sizeof d);
  return reinterpret_cast<LaneVector>(PairBits{d, 0.0});
}

inline void storePair(float* p, LaneVector v) {
  const double d = reinterpret_cast<PairBits>(v)[0];
  std::memcpy(p, &d, sizeof d);
}

// The same for lanes 2 and 3: v with its upper two lanes loaded from p, and their store.
inline LaneVector withHighPair(LaneVector v, const float* p) {
  double d;
  std::memcpy(&d, p, sizeof d);
  PairBits bits = reinterpret_cast<PairBits>(v);
  bits[1] = d;
  return reinterpret_cast<LaneVector>(bits);
}

inline void storeHighPair(float* p, LaneVector v) {
  const double d = reinterpret_cast<PairBits>(v)[1];
  std::memcpy(p, &d, sizeof d);
}

// True when no value of x[0..count-1] is infinite or NaN, as many at a time as the running tier
// holds.
bool allFinite(const float* x, int count);

// out[i] += x[i] * g for i < count (x and out apart), as many floats at a time as the running
// tier holds: every element's product and sum in their order. For sends and returns.
void addScaled(const float* x, float g, float* out, int count);

// out[i] += (x[2i] + x[2i + 1]) * g for i < count: a stereo block's sides summed and scaled
// into a mono bus, every element's sum, product and addition in that order.
void addSidesScaled(const float* x, float g, float* out, int count);

// out[i] += rows[0][i] + ... in that order for i < count, rows added one after another: every
// element takes its addends in row order.
void addRows(const float* const* rows, int rowCount, float* out, int count);

// out[i] = sine(x[i]) bit for bit for i < count, as many at a time as the running tier holds:
// one at a time, each sine is a long chain of dependent steps.
void sineLanes(const float* x, float* out, int count);

// x[i * stride + c] = columns[c][i] for c < count; columns count..padded-1 become 0.
// n <= kMaxBlockFrames.
void interleaveLanes(const float* const* columns, int count, int padded, float* x, int stride,
                     int n);

// columns[c][i] = x[i * stride + c] for c < count.
void deinterleaveLanes(const float* x, int stride, float* const* columns, int count, int n);

// Calls fn(j, l, lane) for lanes 0..count-1 of vectors W lanes wide: lane l of vector j.
template <int W, typename Fn>
[[gnu::always_inline]] inline void eachLane(int count, Fn fn) {
  for (int lane = 0; lane < count; ++lane) fn(lane / W, lane % W, lane);
}

// Items 0..count-1 that `take` accepts, two at a time in order through pair(first, second);
// one left over goes through alone. For recursions whose pairs share a pass.
template <typename Take, typename Pair, typename Alone>
void inPairs(int count, Take take, Pair pair, Alone alone) {
  int waiting = -1;
  for (int k = 0; k < count; ++k) {
    if (!take(k)) continue;
    if (waiting < 0) {
      waiting = k;
      continue;
    }
    pair(waiting, k);
    waiting = -1;
  }
  if (waiting >= 0) alone(waiting);
}

// Runs kernels[k - 1], which takes k vectors of `width` lanes, over `count` lanes of an
// interleaved block in passes of at most kKernelVectors vectors; `extra` goes to every pass.
template <typename Kernel, typename Item, typename... Extra>
void runLanePasses(const Kernel* kernels, int width, Item* const* items, int count, float* x,
                   int stride, int n, Extra... extra) {
  const int perPass = width * kKernelVectors;
  for (int first = 0; first < count; first += perPass) {
    const int lanes = count - first < perPass ? count - first : perPass;
    kernels[(lanes + width - 1) / width - 1](items + first, lanes, x + first, stride, n, extra...);
  }
}

}  // namespace q7
