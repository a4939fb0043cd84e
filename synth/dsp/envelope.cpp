// Five-state envelope: linear attack, exponential decay, sustain and release, per block.
#include "synth/dsp/envelope.h"

#include "synth/dsp/math.h"

namespace q7 {

namespace {

constexpr float kFullLevel = 128.0f;
constexpr float kParamScale = 1.0f / 128.0f;
constexpr float kAttackSlope = -0.09375f;  // 128 per block at 0 down to about 0.033 at 127
constexpr float kAttackTop = 7.0f;
constexpr float kSustainSlope = 0.0019375f;
constexpr float kSustainCentre = 64.0f;
// Below this the level counts as silent and the envelope turns off.
constexpr float kSilence = 0.0001220703125f;  // 2^-13

}  // namespace

void Envelope::init() {
  state = Off;
}

void Envelope::set(const float* p) {
  attackStep = pow2(p[0] * kAttackSlope + kAttackTop);
  decayFactor = 1.0f - elevenOctaves(1.0f - p[1] * kParamScale);
  sustainLevel = p[2];
  sustainFactor = pow2((p[3] - kSustainCentre) * kSustainSlope);
  releaseFactor = 1.0f - elevenOctaves(1.0f - p[4] * kParamScale);
  amplify = p[5] * kParamScale;
}

void Envelope::tick(int32_t gate) {
  const bool held = gate != 0;
  // A handler that changes state hands over to the new state's handler in the same
  // tick; every hand-over goes towards a state that settles, so the loop ends.
  for (bool next = true; next;) {
    next = false;
    switch (state) {
      case Off:
        if (held) {
          state = Attack;
          next = true;
        } else {
          level = 0.0f;
        }
        break;
      case Attack:
        if (!held) {
          state = Release;
          next = true;
        } else {
          level += attackStep;
          if (level >= kFullLevel) {
            level = kFullLevel;
            state = Decay;
          }
        }
        break;
      case Decay:
        if (!held) {
          state = Release;
          next = true;
        } else {
          level *= decayFactor;
          if (level <= sustainLevel) {
            level = sustainLevel;
            state = Sustain;
          } else if (level <= kSilence) {
            level = 0.0f;
            state = Off;
          }
        }
        break;
      case Sustain:
        if (!held) {
          state = Release;
          next = true;
        } else {
          level *= sustainFactor;
          if (level <= kSilence) {
            level = 0.0f;
            state = Off;
          } else if (level >= kFullLevel) {
            level = kFullLevel;
          }
        }
        break;
      case Release:
        if (held) {
          state = Attack;
          next = true;
        } else {
          level *= releaseFactor;
          if (level <= kSilence) {
            level = 0.0f;
            state = Off;
          }
        }
        break;
      default:  // a state written from outside that the machine does not know: hold
        break;
    }
  }
  output = level * amplify;
}

}  // namespace q7
