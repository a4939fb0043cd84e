// Formant speech synthesizer that shapes channel 16 into the phonemes of the song's texts.
#pragma once

#include <cstdint>

#include "speech/elements.h"
#include "speech/resonator.h"
#include "synth/dsp/types.h"

namespace q7 {

// Resonators 0..6: nasal, first, second and third formant, fixed 3200, 4000 and 6000 Hz.
constexpr int kSpeechResonators = 7;

// Coefficients of the seven resonators and the four source gains. The render ramp moves
// all 25 values together.
struct FormantSet {
  ResonatorCoeffs resonators[kSpeechResonators];
  float voicingGain = 0.0f;
  float aspirationGain = 0.0f;
  float fricationGain = 0.0f;
  float bypassGain = 0.0f;
};
static_assert(sizeof(FormantSet) == 25 * sizeof(float));

// Gain of the level blended between levelA (t = 0) and levelB (t = 1): 70 is unity and every
// 6 more doubles it.
float levelToGain(float levelA, float levelB, float t);

// Lives inside the synth instance, so it starts cleared to zero; init sets the defaults.
struct SpeechSynth {
  static constexpr int kTextSlots = 64;

  FormantSet current;  // what the resonators use now
  FormantSet target;   // what the last tick computed
  Resonator resonators[kSpeechResonators];
  float prevSource = 0.0f;
  const char* texts[kTextSlots] = {};
  float formantScale = 0.0f;
  int32_t ticksPerStep = 0;
  uint32_t noiseSeed = 0;
  float noiseState = 0.0f;
  int32_t ticksLeft = 0;  // blocks left in the current step
  int32_t slot = 0;       // element slot of the current phoneme; 4 or more: none left
  int32_t stepsLeft = 0;  // steps of the current element after this one
  int32_t phoneme = 0;
  int32_t multiplier = 0;
  float blendStep = 0.0f;  // 1 / ticks of the current element
  const char* textStart = nullptr;
  const char* textPos = nullptr;
  int32_t prevElement = 0;
  int32_t curElement = 0;
  int32_t waitNoteOn = 0;   // halted at "!"
  int32_t waitNoteOff = 0;  // halted at "_"
  float highpass1 = 0.0f;
  float highpass2 = 0.0f;
  Resonator outputResonator;
  ResonatorCoeffs outputCoefficients;  // the output-shaping resonator's, set by init
  ResonatorAngles angles;              // of this instance's sample rate

  void setSampleRate(int32_t sampleRate);
  void init();
  // Copies the first 64 text pointers of table and selects texts[0].
  void setTexts(const char* const* table);
  // Takes another table of texts (a rebuilt song's) in the middle of one: the same slot's new
  // text goes on from the same place, or from its end when it is shorter.
  void retarget(const char* const* table);
  void noteOn();
  void noteOff();
  // Controller 4 selects a text (0..62) or the ticks per step (63..127); controller 5 the
  // formant scale. Values outside 0..127 are clamped.
  void control(int32_t number, int32_t value);
  // Once per block: advances the element timing and rebuilds target.
  void tick();
  // Replaces both sides of buffer with the speech output; the left side is the excitation.
  void render(StereoSample* buffer, int count);

  // current and target on the pause element; the next tick reads from the text.
  void resetFormants();
  // Clears the signal memories (resonators, high-pass, source), leaving text and timing.
  void clearSignal();
  // out from elements a (t = 0) and b (t = 1), frequencies times formantScale.
  void buildFormantSet(const SpeechElement& a, const SpeechElement& b, float t,
                       FormantSet& out) const;
  float nextNoise();

 private:
  void selectText(const char* text);
  void setTicksPerStep(int32_t ticks);
};

}  // namespace q7
