// Stereo delay line with a triangle-modulated read position: channel chorus and global delay.
#include "synth/fx/mod_delay.h"

#include <cmath>
#include <cstring>

#include "synth/dsp/lanes.h"
#include "synth/dsp/math.h"
#include "synth/dsp/rate.h"

namespace q7 {

namespace {

// Frames kept back from the ring for the modulation swing (depth tops out at 1023).
constexpr int32_t kModulationRoom = 1023;
// Phase increment at the top rate (20.2678 Hz at 44100 Hz); the rate scales it down by up to
// ten octaves.
constexpr float kPhaseIncrementBase = 1973915.5f;
constexpr float kTwoTo31 = 2147483648.0f;
// Runs this wide fetch their taps through permutes of a window (AVX2 and AVX-512 permute
// across the whole vector; SSE2 does not).
constexpr int kWindowFromWidth = 8;

// A triangle over one phase cycle: 0 up to 2^32 - 2 and back down to 1.
inline uint32_t triangle(uint32_t t) {
  const uint32_t doubled = t << 1;
  return (t & 0x80000000u) ? ~doubled : doubled;
}

// One tap read at base delay `delay` plus the modulation of phase `t`; `extra` is 1 for the
// right tap, which reads one slot further back than the left.
inline float readTap(const float* ring, uint32_t mask, uint32_t writePosition, uint32_t t,
                     uint32_t depth, int32_t delay, uint32_t extra) {
  const uint64_t m = static_cast<uint64_t>(triangle(t)) * depth;
  const uint32_t d = static_cast<uint32_t>(m >> 32) + static_cast<uint32_t>(delay);
  const float f = phaseToUnit(static_cast<uint32_t>(m));
  const uint32_t r = (writePosition - d - extra) & mask;
  const float older = ring[r];
  const float newer = ring[(r + 1) & mask];
  return older + (newer - older) * (1.0f - f);
}

// The lanes of the 2W-float window low:high at `index` (each below 2W).
template <typename V, typename P>
[[gnu::always_inline]] inline void fromWindow(const V& low, const V& high, const P& index,
                                              V& out) {
#if defined(__clang__)
  // clang has no shuffle by a variable index (its builds are for fuzzing): lane by lane.
  constexpr uint32_t kWidth = sizeof(V) / sizeof(float);
  for (uint32_t l = 0; l < kWidth; ++l) {
    out[l] = index[l] < kWidth ? low[index[l]] : high[index[l] - kWidth];
  }
#else
  out = __builtin_shuffle(low, high, index);
#endif
}

// Taps of several frames side by side, with exactly readTap's steps per lane.
template <class F>
[[gnu::always_inline]] inline void readTaps(const float* ring, uint32_t mask,
                                            const typename F::P& writePositions,
                                            const typename F::P& t, uint32_t depth, int32_t delay,
                                            uint32_t extra, typename F::V& out) {
  typedef typename F::P P;
  typedef typename F::M M;
  constexpr int kWidth = F::kWidth;
  const P doubled = t << 1;
  const P triangle = doubled ^ reinterpret_cast<P>(reinterpret_cast<M>(t) >> 31);
  const typename F::Wide m =
      __builtin_convertvector(triangle, typename F::Wide) * static_cast<uint64_t>(depth);
  const P d = __builtin_convertvector(m >> 32, P) + static_cast<uint32_t>(delay);
  const P low = __builtin_convertvector(m, P);
  const typename F::V f =
      __builtin_convertvector(reinterpret_cast<M>(low >> 9), typename F::V) * (1.0f / 8388608.0f);
  const P r = (writePositions - d - extra) & mask;
  typename F::V older, newer;
  if constexpr (kWidth >= kWindowFromWidth) {
    // Neighbouring frames' taps lie a slot or two apart, so they usually all fall in one
    // stretch of 2W slots from the first lane's: two loads and two permutes then fetch
    // every lane's pair, the same floats as one read each.
    const uint32_t base = r[0];
    const P offsets = r - base;
    uint32_t spread = 0;
    for (int l = 0; l < kWidth; ++l) spread = offsets[l] > spread ? offsets[l] : spread;
    if (spread <= 2 * kWidth - 2 && base <= mask + 1 - 2 * kWidth) {
      typename F::V low, high;
      std::memcpy(&low, ring + base, sizeof low);
      std::memcpy(&high, ring + base + kWidth, sizeof high);
      fromWindow(low, high, offsets, older);
      fromWindow(low, high, offsets + 1u, newer);
      out = older + (newer - older) * (1.0f - f);
      return;
    }
  }
  for (int l = 0; l < kWidth; ++l) {
    older[l] = ring[r[l]];
    newer[l] = ring[(r[l] + 1) & mask];
  }
  out = older + (newer - older) * (1.0f - f);
}

// Both taps for `frames` frames from write position wp and phase `phase`, W at a time.
template <class F>
[[gnu::always_inline]] inline void tapRun(const ModDelayState& m, DelayRings rings, uint32_t wp,
                                          uint32_t phase, int frames, float* tapL, float* tapR) {
  typedef typename F::P P;
  constexpr int kWidth = F::kWidth;
  const uint32_t depth = static_cast<uint32_t>(m.depth);
  P positions, phases;
  for (int l = 0; l < kWidth; ++l) {
    positions[l] = wp + static_cast<uint32_t>(l);
    phases[l] = phase + static_cast<uint32_t>(l) * m.phaseIncrement;
  }
  const uint32_t step = kWidth * m.phaseIncrement;
  int i = 0;
  for (; i + kWidth <= frames; i += kWidth) {
    typename F::V right, left;
    readTaps<F>(rings.right, rings.mask, positions, phases + m.phaseOffset, depth, m.rightDelay, 1u,
                right);
    readTaps<F>(rings.left, rings.mask, positions, phases, depth, m.leftDelay, 0u, left);
    std::memcpy(tapR + i, &right, sizeof right);
    std::memcpy(tapL + i, &left, sizeof left);
    positions += static_cast<uint32_t>(kWidth);
    phases += step;
  }
  const uint32_t mask = rings.mask;
  for (; i < frames; ++i) {
    const uint32_t t = phase + static_cast<uint32_t>(i) * m.phaseIncrement;
    const uint32_t at = (wp + static_cast<uint32_t>(i)) & mask;
    tapR[i] = readTap(rings.right, mask, at, t + m.phaseOffset, depth, m.rightDelay, 1u);
    tapL[i] = readTap(rings.left, mask, at, t, depth, m.leftDelay, 0u);
  }
}

void tapRunNarrow(const ModDelayState& m, DelayRings rings, uint32_t wp, uint32_t phase, int frames,
                  float* tapL, float* tapR) {
  tapRun<NarrowFrames>(m, rings, wp, phase, frames, tapL, tapR);
}

[[gnu::target("avx2")]] void tapRunWide(const ModDelayState& m, DelayRings rings, uint32_t wp,
                                        uint32_t phase, int frames, float* tapL, float* tapR) {
  tapRun<WideFrames>(m, rings, wp, phase, frames, tapL, tapR);
}

[[Q7_WIDEST_LANES]] void tapRunWidest(const ModDelayState& m, DelayRings rings, uint32_t wp,
                                      uint32_t phase, int frames, float* tapL, float* tapR) {
  tapRun<WidestFrames>(m, rings, wp, phase, frames, tapL, tapR);
}

using TapRun = void (*)(const ModDelayState& m, DelayRings rings, uint32_t wp, uint32_t phase,
                        int frames, float* tapL, float* tapR);
constexpr TapRun kTapRuns[kLaneTiers] = {tapRunNarrow, tapRunWide, tapRunWidest};

// Frames that may all read their taps before any of them writes: no tap reaches a slot that
// an earlier frame of the run writes, nor (through an oversized delay) wraps round the ring
// onto one. Zero when the delays are too short to gain from it.
int tapsAhead(const ModDelayState& m, uint32_t mask) {
  constexpr int kMinRun = 8;
  const int64_t ringFrames = static_cast<int64_t>(mask) + 1;
  const int64_t depth = static_cast<uint32_t>(m.depth);
  const int64_t right = m.rightDelay, left = m.leftDelay;
  if (right < 0 || left < 0 || right + depth + 1 > ringFrames || left + depth > ringFrames)
    return 0;
  // The nearest slot a tap reads lies delay + extra - 1 frames back.
  const int64_t nearest = right < left - 1 ? right : left - 1;
  return nearest >= kMinRun
             ? static_cast<int>(nearest < kMaxBlockFrames ? nearest : kMaxBlockFrames)
             : 0;
}

// The per-frame core shared by both roles; the dry gain is passed in because the send
// delay runs without one.
template <typename Input, typename Emit>
inline void runCore(ModDelayState& m, DelayRings rings, float dry, int frames, Input input,
                    Emit emit) {
  float* const left = rings.left;
  float* const right = rings.right;
  const uint32_t mask = rings.mask;
  const uint32_t depth = static_cast<uint32_t>(m.depth);
  const int32_t leftDelay = m.leftDelay;
  const int32_t rightDelay = m.rightDelay;
  const uint32_t increment = m.phaseIncrement;
  const uint32_t offset = m.phaseOffset;
  const float feedback = m.feedback;
  const float wet = m.wet;
  uint32_t wp = m.writePosition & mask;
  uint32_t phase = m.phase;
  const int ahead = tapsAhead(m, mask);
  float tapsL[kMaxBlockFrames], tapsR[kMaxBlockFrames];
  for (int i = 0; i < frames;) {
    if (ahead == 0) {
      float inL, inR;
      input(i, inL, inR);
      const float tapR = readTap(right, mask, wp, phase + offset, depth, rightDelay, 1u);
      right[wp] = inR + feedback * tapR;
      const float outR = wet * tapR + dry * inR;
      const float tapL = readTap(left, mask, wp, phase, depth, leftDelay, 0u);
      left[wp] = inL + feedback * tapL;
      const float outL = wet * tapL + dry * inL;
      emit(i, outL, outR);
      phase += increment;
      wp = (wp + 1) & mask;
      ++i;
      continue;
    }
    const int run = frames - i < ahead ? frames - i : ahead;
    kTapRuns[static_cast<int>(laneTier)](m, rings, wp, phase, run, tapsL, tapsR);
    phase += static_cast<uint32_t>(run) * increment;
    // Stretches in which the write position does not wrap, so the frames go side by side.
    for (int k = 0; k < run;) {
      const uint32_t room = mask + 1 - wp;
      const int stretch = run - k < static_cast<int>(room) ? run - k : static_cast<int>(room);
      float* __restrict toRight = right + wp;
      float* __restrict toLeft = left + wp;
      const float* __restrict fromRight = tapsR + k;
      const float* __restrict fromLeft = tapsL + k;
      for (int j = 0; j < stretch; ++j) {
        float inL, inR;
        input(i + j, inL, inR);
        toRight[j] = inR + feedback * fromRight[j];
        const float outR = wet * fromRight[j] + dry * inR;
        toLeft[j] = inL + feedback * fromLeft[j];
        const float outL = wet * fromLeft[j] + dry * inL;
        emit(i + j, outL, outR);
      }
      k += stretch;
      i += stretch;
      wp = (wp + static_cast<uint32_t>(stretch)) & mask;
    }
  }
  m.phase = phase;
  m.writePosition = wp;
}

}  // namespace

void ModDelayState::set(const float* p, const RateConstants& rate, uint32_t ringMask) {
  wet = (p[0] - 64.0f) / 64.0f;
  dry = 1.0f - std::fabs(wet);
  feedback = (p[1] - 64.0f) / 64.0f;

  const float span = static_cast<float>(static_cast<int32_t>(ringMask) - kModulationRoom) / 128.0f;
  leftDelay = toInt(p[2] * span);
  rightDelay = toInt(p[3] * span);

  phaseIncrement =
      toUint(rateMemo.tenOctaves(p[4] / 128.0f) * kPhaseIncrementBase * rate.rateRatio);
  depth = toInt(p[5] / 128.0f * static_cast<float>(kModulationRoom));
  // Twice a rounded half-range value: the offset covers -1/2..+1/2 of a cycle.
  phaseOffset = 2u * toUint((p[6] - 64.0f) / 128.0f * kTwoTo31);
}

void ModDelayState::renderChorus(DelayRings rings, StereoSample* buffer, int frames) {
  // Bypass: everything, rings and phase included, stays put.
  if (wet == 0.0f) return;
  runCore(
      *this, rings, dry, frames,
      [buffer](int i, float& inL, float& inR) {
        inL = buffer[i].left + kDenormalGuard;
        inR = buffer[i].right + kDenormalGuard;
      },
      [buffer](int i, float outL, float outR) {
        buffer[i].left = outL;
        buffer[i].right = outR;
      });
}

void ModDelayState::renderDelay(DelayRings rings, const float* sendBus, StereoSample* mix,
                                int frames) {
  if (wet == 0.0f) return;
  runCore(
      *this, rings, 0.0f, frames,
      [sendBus](int i, float& inL, float& inR) { inL = inR = sendBus[i] + kDenormalGuard; },
      [mix](int i, float outL, float outR) {
        mix[i].left += outL;
        mix[i].right += outR;
      });
}

}  // namespace q7
