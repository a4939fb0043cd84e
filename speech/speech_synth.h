// Formant speech synthesizer that shapes channel 16 into the phonemes of the song's texts.
#pragma once

#include <cstdint>

#include "synth/dsp/types.h"

namespace q7 {

struct SpeechSynth {
  static constexpr int kTextSlots = 64;

  const char* texts[kTextSlots] = {};

  void setSampleRate(int32_t sampleRate);
  void init();
  // Copies the first 64 text pointers of table and selects texts[0].
  void setTexts(const char* const* table);
  void noteOn();
  void noteOff();
  void control(int32_t number, int32_t value);
  void tick();
  // Replaces both sides of buffer with the speech output; the left side is the excitation.
  void render(StereoSample* buffer, int count);
};

}  // namespace q7
