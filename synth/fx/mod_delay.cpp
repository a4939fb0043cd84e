// Stereo delay line with a triangle-modulated read position: channel chorus and global delay.
#include "synth/fx/mod_delay.h"

#include <cmath>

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
  for (int i = 0; i < frames; ++i) {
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

  phaseIncrement = toUint(rateMemo.tenOctaves(p[4] / 128.0f) * kPhaseIncrementBase * rate.rateRatio);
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
