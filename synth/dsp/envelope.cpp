// Five-state envelope: linear attack, exponential decay, sustain and release, per block.
#include "synth/dsp/envelope.h"

#include "synth/dsp/math.h"

namespace q7 {

namespace {

constexpr float kFullLevel = 128.0f;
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
  attackStep = attackMemo.pow2(p[0] * kAttackSlope + kAttackTop);
  decayFactor = 1.0f - decayMemo.elevenOctaves(1.0f - p[1] * kParamScale);
  sustainLevel = p[2];
  sustainFactor = sustainMemo.pow2((p[3] - kSustainCentre) * kSustainSlope);
  releaseFactor = 1.0f - releaseMemo.elevenOctaves(1.0f - p[4] * kParamScale);
  amplify = p[5] * kParamScale;
}

namespace {

// One state's work for a tick. True when it hands over to another state, whose handler then
// runs in the same tick; every hand-over goes towards a state that settles.
bool off(Envelope& e, bool held) {
  if (held) {
    e.state = Envelope::Attack;
    return true;
  }
  e.level = 0.0f;
  return false;
}

bool attack(Envelope& e, bool held) {
  if (!held) {
    e.state = Envelope::Release;
    return true;
  }
  e.level += e.attackStep;
  if (e.level >= kFullLevel) {
    e.level = kFullLevel;
    e.state = Envelope::Decay;
  }
  return false;
}

bool decay(Envelope& e, bool held) {
  if (!held) {
    e.state = Envelope::Release;
    return true;
  }
  e.level *= e.decayFactor;
  if (e.level <= e.sustainLevel) {
    e.level = e.sustainLevel;
    e.state = Envelope::Sustain;
  } else if (e.level <= kSilence) {
    e.level = 0.0f;
    e.state = Envelope::Off;
  }
  return false;
}

bool sustain(Envelope& e, bool held) {
  if (!held) {
    e.state = Envelope::Release;
    return true;
  }
  e.level *= e.sustainFactor;
  if (e.level <= kSilence) {
    e.level = 0.0f;
    e.state = Envelope::Off;
  } else if (e.level >= kFullLevel) {
    e.level = kFullLevel;
  }
  return false;
}

bool release(Envelope& e, bool held) {
  if (held) {
    e.state = Envelope::Attack;
    return true;
  }
  e.level *= e.releaseFactor;
  if (e.level <= kSilence) {
    e.level = 0.0f;
    e.state = Envelope::Off;
  }
  return false;
}

using StateHandler = bool (*)(Envelope&, bool);
constexpr StateHandler kStates[] = {off, attack, decay, sustain, release};
constexpr int32_t kStateCount = sizeof kStates / sizeof kStates[0];

}  // namespace

void Envelope::tick(int32_t gate) {
  const bool held = gate != 0;
  // A state written from outside that the machine does not know holds.
  while (state >= 0 && state < kStateCount && kStates[state](*this, held)) {
  }
  output = level * amplify;
}

}  // namespace q7
