// Speech element table: formant targets, source levels, duration and blend weight of each element.
#pragma once

namespace q7 {

constexpr int kElementCount = 69;
constexpr int kElementFields = 19;
// The element of the pause entry: every source and formant level near silence.
constexpr int kPauseElement = 18;

// Frequencies and bandwidths in Hz; levels on the scale where 70 is unity gain and every
// 6 more doubles it; duration in speech steps.
struct SpeechElement {
  float f1;
  float bw1;
  float f2;
  float bw2;
  float f3;
  float bw3;
  float fNasal;
  float voicing;
  float aspiration;
  float frication;
  float bypass;
  float amp1;
  float amp2;
  float amp3;
  float amp4;
  float ampNasal;
  float ampHigh;
  float duration;
  float blendWeight;
};

// The fields in stored order.
inline constexpr float SpeechElement::*kElementFieldMembers[kElementFields] = {
    &SpeechElement::f1,         &SpeechElement::bw1,     &SpeechElement::f2,
    &SpeechElement::bw2,        &SpeechElement::f3,      &SpeechElement::bw3,
    &SpeechElement::fNasal,     &SpeechElement::voicing, &SpeechElement::aspiration,
    &SpeechElement::frication,  &SpeechElement::bypass,  &SpeechElement::amp1,
    &SpeechElement::amp2,       &SpeechElement::amp3,    &SpeechElement::amp4,
    &SpeechElement::ampNasal,   &SpeechElement::ampHigh, &SpeechElement::duration,
    &SpeechElement::blendWeight};

// Expands the stored form of the table into `out` (kElementCount entries).
void expandElements(SpeechElement* out);

// The expanded table, built once and shared, read-only, by every speech instance.
const SpeechElement* elementTable();

}  // namespace q7
