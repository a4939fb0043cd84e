// Formant speech engine: element timing and blending per block, resonator bank per frame,
// and the channel interface that notes and controllers of channel 16 drive.
#include "speech/speech_synth.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "speech/phonemes.h"
#include "speech/speech_text.h"
#include "synth/dsp/lanes.h"
#include "synth/dsp/math.h"

namespace q7 {

namespace {

// Level of unity gain, and the octaves per level unit (6 units double the gain).
constexpr float kUnityLevel = 70.0f;
constexpr float kOctavesPerLevel = 0.16666667f;

// Fixed resonator settings (Hz).
constexpr float kNasalBandwidth = 100.0f;
constexpr float kFixed4Frequency = 3200.0f;
constexpr float kFixed4Bandwidth = 200.0f;
constexpr float kFixed5Frequency = 4000.0f;
constexpr float kFixed5Bandwidth = 500.0f;
constexpr float kFixed6Frequency = 6000.0f;
constexpr float kFixed6Bandwidth = 800.0f;

// Output-shaping resonator: a broad lift of the top octave.
constexpr float kOutputFrequency = 12000.0f;
constexpr float kOutputBandwidth = 4000.0f;
constexpr float kOutputGain = 2.0f;

// Elements whose blend weights differ by more than this do not blend: the target jumps.
constexpr float kMaxBlendWeightGap = 8.0f;

// One-pole high-pass coefficient of the two output stages (about 84 Hz at 44100 Hz).
constexpr float kHighpassCoef = 0.012f;

// Noise: the seed's top 23 bits under the exponent of 2.0 give [2, 4).
constexpr uint32_t kNoiseExponentBits = 0x40000000u;
constexpr float kNoiseOffset = 3.0f;
constexpr float kNoisePole = 0.75f;
constexpr float kNoiseGain = 0.25f;

// Defaults and controller mapping.
constexpr float kDefaultFormantScale = 1.0f;
constexpr int32_t kDefaultTicksPerStep = 3;
constexpr int32_t kTextController = 4;
constexpr int32_t kFormantController = 5;
constexpr int32_t kFirstTicksValue = 63;  // controller 4 from here on sets the ticks per step
constexpr int32_t kMaxControllerValue = 127;
constexpr int32_t kMinTicksPerStep = 1;
constexpr int32_t kMaxTicksPerStep = kMaxControllerValue - kFirstTicksValue;
constexpr int32_t kCentreValue = 64;
constexpr float kOctavesPerValue = 0.0078125f;

const char kEmptyText[] = "";

float blend(float a, float b, float t) {
  return a + (b - a) * t;
}

// The seven formant resonators side by side: resonator k in lane k % 4 of vector k / 4, each
// lane doing exactly that resonator's steps (the eighth lane runs on zeros).
constexpr int kResonatorVectors = 2;
static_assert(kSpeechResonators <= kResonatorVectors * kLaneWidth, "a lane for each");
typedef NarrowLanes::Mask ResonatorMask;
// The coefficients of a formant set's resonators in lanes.
struct CoefficientLanes {
  LaneVector a[kResonatorVectors], b[kResonatorVectors], c[kResonatorVectors];
};

void toLanes(const FormantSet& set, CoefficientLanes& r) {
  for (int j = 0; j < kResonatorVectors; ++j) r.a[j] = r.b[j] = r.c[j] = LaneVector{};
  for (int k = 0; k < kSpeechResonators; ++k) {
    const int j = k / kLaneWidth, l = k % kLaneWidth;
    r.a[j][l] = set.resonators[k].a;
    r.b[j][l] = set.resonators[k].b;
    r.c[j][l] = set.resonators[k].c;
  }
}

void fromLanes(const CoefficientLanes& r, FormantSet& set) {
  for (int k = 0; k < kSpeechResonators; ++k) {
    const int j = k / kLaneWidth, l = k % kLaneWidth;
    set.resonators[k].a = r.a[j][l];
    set.resonators[k].b = r.b[j][l];
    set.resonators[k].c = r.c[j][l];
  }
}

void formantIncrement(const FormantSet& from, const FormantSet& to, float scale,
                      FormantSet& increment) {
  for (int k = 0; k < kSpeechResonators; ++k) {
    increment.resonators[k].a = (to.resonators[k].a - from.resonators[k].a) * scale;
    increment.resonators[k].b = (to.resonators[k].b - from.resonators[k].b) * scale;
    increment.resonators[k].c = (to.resonators[k].c - from.resonators[k].c) * scale;
  }
  increment.voicingGain = (to.voicingGain - from.voicingGain) * scale;
  increment.aspirationGain = (to.aspirationGain - from.aspirationGain) * scale;
  increment.fricationGain = (to.fricationGain - from.fricationGain) * scale;
  increment.bypassGain = (to.bypassGain - from.bypassGain) * scale;
}

}  // namespace

float levelToGain(float levelA, float levelB, float t) {
  const float level = blend(levelA, levelB, t);
  return pow2((level - kUnityLevel) * kOctavesPerLevel);
}

void SpeechSynth::setSampleRate(int32_t sampleRate) {
  angles = resonatorAnglesFor(sampleRate);
}

void SpeechSynth::init() {
  // The defaults come before the reset so that the pause set is built unscaled.
  formantScale = kDefaultFormantScale;
  ticksPerStep = kDefaultTicksPerStep;
  resetFormants();
  selectText(texts[0]);
  prevSource = 0.0f;
  setResonator(outputCoefficients, kOutputFrequency, kOutputBandwidth, kOutputGain, angles);
}

void SpeechSynth::setTexts(const char* const* table) {
  for (int i = 0; i < kTextSlots; ++i) texts[i] = table != nullptr ? table[i] : nullptr;
  // A null first text stays null: the speech is idle until controller 4 selects one.
  textStart = texts[0];
  textPos = texts[0];
}

void SpeechSynth::retarget(const char* const* table) {
  int slotInUse = -1;
  for (int i = 0; i < kTextSlots && textStart != nullptr; ++i) {
    if (texts[i] == textStart) {
      slotInUse = i;
      break;
    }
  }
  const size_t offset = textStart != nullptr ? static_cast<size_t>(textPos - textStart) : 0;
  for (int i = 0; i < kTextSlots; ++i) texts[i] = table != nullptr ? table[i] : nullptr;
  if (slotInUse < 0) {
    // Idle, or on the built-in empty text: nothing points into the old table.
    if (textStart != nullptr) selectText(nullptr);
    return;
  }
  selectText(texts[slotInUse]);
  textPos = textStart + std::min(offset, std::strlen(textStart));
}

void SpeechSynth::noteOn() {
  waitNoteOn = 0;
}

void SpeechSynth::noteOff() {
  waitNoteOff = 0;
}

void SpeechSynth::control(int32_t number, int32_t value) {
  value = std::clamp(value, 0, kMaxControllerValue);
  if (number == kTextController) {
    if (value < kFirstTicksValue) {
      resetFormants();
      selectText(texts[value]);
    } else {
      setTicksPerStep(value - kFirstTicksValue);
    }
  } else if (number == kFormantController) {
    formantScale = pow2(static_cast<float>(value - kCentreValue) * kOctavesPerValue);
  }
}

void SpeechSynth::selectText(const char* text) {
  textStart = text != nullptr ? text : kEmptyText;
  textPos = textStart;
}

void SpeechSynth::setTicksPerStep(int32_t ticks) {
  // Zero ticks per step would make the element blend divide by zero.
  ticks = std::clamp(ticks, kMinTicksPerStep, kMaxTicksPerStep);
  if (ticks == ticksPerStep) return;
  // Spread what is left of the blend over the ticks left under the new rate, so the blend
  // neither jumps nor runs past the previous element.
  const int32_t oldTicksLeft = stepsLeft * ticksPerStep + ticksLeft;
  const int32_t newTicksLeft = stepsLeft * ticks + ticksLeft;
  if (newTicksLeft > 0 && oldTicksLeft > 0) {
    blendStep = static_cast<float>(oldTicksLeft) * blendStep / static_cast<float>(newTicksLeft);
  }
  ticksPerStep = ticks;
}

void SpeechSynth::resetFormants() {
  for (int k = 0; k < kSpeechResonators; ++k) resonators[k].coeffs = &current.resonators[k];
  outputResonator.coeffs = &outputCoefficients;
  const SpeechElement& pause = elementTable()[kPauseElement];
  buildFormantSet(pause, pause, 0.0f, current);
  buildFormantSet(pause, pause, 0.0f, target);
  prevElement = kPauseElement;
  curElement = kPauseElement;
  slot = kPhonemeSlots;
}

void SpeechSynth::clearSignal() {
  for (Resonator& r : resonators) r.y1 = r.y2 = 0.0f;
  outputResonator.y1 = outputResonator.y2 = 0.0f;
  prevSource = 0.0f;
  highpass1 = highpass2 = 0.0f;
}

void SpeechSynth::buildFormantSet(const SpeechElement& a, const SpeechElement& b, float t,
                                  FormantSet& out) const {
  const float s = formantScale;
  ResonatorCoeffs* r = out.resonators;
  setResonator(r[0], blend(a.fNasal, b.fNasal, t) * s, kNasalBandwidth,
               levelToGain(a.ampNasal, b.ampNasal, t), angles);
  setResonator(r[1], blend(a.f1, b.f1, t) * s, blend(a.bw1, b.bw1, t),
               levelToGain(a.amp1, b.amp1, t), angles);
  setResonator(r[2], blend(a.f2, b.f2, t) * s, blend(a.bw2, b.bw2, t),
               levelToGain(a.amp2, b.amp2, t), angles);
  setResonator(r[3], blend(a.f3, b.f3, t) * s, blend(a.bw3, b.bw3, t),
               levelToGain(a.amp3, b.amp3, t), angles);
  setResonator(r[4], kFixed4Frequency * s, kFixed4Bandwidth, levelToGain(a.amp4, b.amp4, t),
               angles);
  setResonator(r[5], kFixed5Frequency * s, kFixed5Bandwidth, levelToGain(a.ampHigh, b.ampHigh, t),
               angles);
  setResonator(r[6], kFixed6Frequency * s, kFixed6Bandwidth, levelToGain(a.ampHigh, b.ampHigh, t),
               angles);
  out.voicingGain = levelToGain(a.voicing, b.voicing, t);
  out.aspirationGain = levelToGain(a.aspiration, b.aspiration, t);
  out.fricationGain = levelToGain(a.frication, b.frication, t);
  out.bypassGain = levelToGain(a.bypass, b.bypass, t);
}

namespace {

// The noise source's step: the generator, then its one-pole colouring.
inline float noiseStep(uint32_t& seed, float& state) {
  seed = randomStep(seed);
  const float w = std::bit_cast<float>((seed >> 9) | kNoiseExponentBits) - kNoiseOffset;
  state = w + kNoisePole * state;
  return kNoiseGain * state;
}

}  // namespace

float SpeechSynth::nextNoise() { return noiseStep(noiseSeed, noiseState); }

void SpeechSynth::tick() {
  if (waitNoteOn != 0 || waitNoteOff != 0 || textPos == nullptr) return;
  const int32_t ticksPer = std::max(ticksPerStep, kMinTicksPerStep);

  if (ticksLeft <= 0) {
    ticksLeft = ticksPer;
    if (stepsLeft > 0) {
      --stepsLeft;
    } else {
      const int32_t element = nextElement(*this);
      if (element == kHaltOutcome) {
        stepsLeft = 0;
        ticksLeft = 0;
        return;
      }
      prevElement = curElement;
      curElement = element;
      int32_t steps = toInt(static_cast<float>(multiplier) * elementTable()[element].duration);
      if (steps <= 0) steps = 1;
      blendStep = 1.0f / static_cast<float>(steps * ticksPer);
      stepsLeft = steps - 1;
    }
  }
  --ticksLeft;

  // Runs down to exactly 0 on the element's last tick; held to at most 1 so the blend
  // never extrapolates past the previous element.
  const float remaining =
      std::min(static_cast<float>(stepsLeft * ticksPer + ticksLeft) * blendStep, 1.0f);
  const SpeechElement& cur = elementTable()[curElement];
  const SpeechElement& prev = elementTable()[prevElement];
  const float t = remaining > 0.0f ? power(remaining, prev.blendWeight / cur.blendWeight) : 0.0f;
  const bool jump = std::fabs(cur.blendWeight - prev.blendWeight) > kMaxBlendWeightGap;
  buildFormantSet(cur, jump ? cur : prev, t, target);
}

namespace {

// The block render's frame loop: its ramps and states, a frame at a time. A local record
// whose every call is inlined, so the state lives in registers: as members of the synth it
// would be reloaded after every store into the buffer (both are floats), and each recursion
// would go through memory.
struct SpeechLoop {
  FormantSet increment;
  CoefficientLanes r, step;
  LaneVector y1[kResonatorVectors] = {}, y2[kResonatorVectors] = {};
  float voicing, aspiration, frication, bypass;
  uint32_t seed;
  float noise, previous, high1, high2;
  Resonator shaping;

  [[gnu::always_inline]] SpeechLoop(SpeechSynth& s, int count)
      : voicing(s.current.voicingGain),
        aspiration(s.current.aspirationGain),
        frication(s.current.fricationGain),
        bypass(s.current.bypassGain),
        seed(s.noiseSeed),
        noise(s.noiseState),
        previous(s.prevSource),
        high1(s.highpass1),
        high2(s.highpass2),
        shaping(s.outputResonator) {
    formantIncrement(s.current, s.target, 1.0f / static_cast<float>(count), increment);
    toLanes(s.current, r);
    toLanes(increment, step);
    for (int k = 0; k < kSpeechResonators; ++k) {
      y1[k / kLaneWidth][k % kLaneWidth] = s.resonators[k].y1;
      y2[k / kLaneWidth][k % kLaneWidth] = s.resonators[k].y2;
    }
  }

  // The output for the glottal source x.
  [[gnu::always_inline]] float frame(float x) {
    for (int j = 0; j < kResonatorVectors; ++j) {
      r.a[j] += step.a[j];
      r.b[j] += step.b[j];
      r.c[j] += step.c[j];
    }
    voicing += increment.voicingGain;
    aspiration += increment.aspirationGain;
    frication += increment.fricationGain;
    bypass += increment.bypassGain;
    const float source = noiseStep(seed, noise) * aspiration + voicing * x;
    // The upper branch is the first difference of the source plus frication noise.
    const float upper = noiseStep(seed, noise) * frication + source - previous;
    previous = source;
    // Resonators 0 and 1 take the source, the others the upper branch.
    const ResonatorMask takesSource = {-1, -1, 0, 0};
    LaneVector in[kResonatorVectors] = {LaneVector{} + upper, LaneVector{} + upper};
    in[0] = reinterpret_cast<LaneVector>(
        (reinterpret_cast<ResonatorMask>(LaneVector{} + source) & takesSource) |
        (reinterpret_cast<ResonatorMask>(in[0]) & ~takesSource));
    LaneVector y[kResonatorVectors];
    for (int j = 0; j < kResonatorVectors; ++j) {
      resonatorStep(r.a[j], r.b[j], r.c[j], in[j], y1[j], y2[j], y[j]);
    }
    // The branches add with alternating signs: R0 + R1 - R2 + R3 - R4 + R5 - R6.
    float m = y[0][0] + y[0][1];
    m = y[0][2] - m;
    m = y[0][3] - m;
    m = y[1][0] - m;
    m = y[1][1] - m;
    m = y[1][2] - m;
    const float v = bypass * upper - m;
    const float d1 = v - high1;
    high1 += kHighpassCoef * d1;
    const float d2 = d1 - high2;
    high2 += kHighpassCoef * d2;
    return runResonator(shaping, d2) - d2;
  }

  void store(SpeechSynth& s) const {
    s.current.voicingGain = voicing;
    s.current.aspirationGain = aspiration;
    s.current.fricationGain = frication;
    s.current.bypassGain = bypass;
    s.noiseSeed = seed;
    s.noiseState = noise;
    s.prevSource = previous;
    s.highpass1 = high1;
    s.highpass2 = high2;
    s.outputResonator = shaping;
    fromLanes(r, s.current);
    for (int k = 0; k < kSpeechResonators; ++k) {
      s.resonators[k].y1 = y1[k / kLaneWidth][k % kLaneWidth];
      s.resonators[k].y2 = y2[k / kLaneWidth][k % kLaneWidth];
    }
  }
};

// The block render's body, for the baseline and for a wider instruction set: with only the
// baseline's sixteen vector registers the loop's ramps and filter states spill to the stack,
// and their recursions go through memory every frame.
[[gnu::always_inline]] inline void renderSpeech(SpeechSynth& s, StereoSample* buffer,
                                                int count) {
  // Point into this record even if it was copied since the last reset.
  for (int k = 0; k < kSpeechResonators; ++k) s.resonators[k].coeffs = &s.current.resonators[k];
  s.outputResonator.coeffs = &s.outputCoefficients;
  SpeechLoop loop(s, count);
  for (int i = 0; i < count; ++i) {
    const float out = loop.frame(buffer[i].left);
    buffer[i].left = out;
    buffer[i].right = out;
  }
  loop.store(s);
}

void renderBaseline(SpeechSynth& s, StereoSample* buffer, int count) {
  renderSpeech(s, buffer, count);
}

[[Q7_WIDEST_LANES]] void renderWidest(SpeechSynth& s, StereoSample* buffer, int count) {
  renderSpeech(s, buffer, count);
}

}  // namespace

void SpeechSynth::render(StereoSample* buffer, int count) {
  if (buffer == nullptr || count <= 0) return;
  if (laneTier == LaneTier::kWidest) {
    renderWidest(*this, buffer, count);
  } else {
    renderBaseline(*this, buffer, count);
  }
}

}  // namespace q7
