// Note names.
#include "tools/note_name.h"

namespace q7 {

namespace {
constexpr int kNotesPerOctave = 12;
constexpr int kOctaveOfNoteZero = -1;  // note 60 is C4
const char* const kPitchNames[kNotesPerOctave] = {"C",  "C#", "D",  "D#", "E",  "F",
                                                  "F#", "G",  "G#", "A",  "A#", "B"};
}  // namespace

std::string noteName(int note) {
  const int pitch = ((note % kNotesPerOctave) + kNotesPerOctave) % kNotesPerOctave;
  const int octave = (note - pitch) / kNotesPerOctave + kOctaveOfNoteZero;
  return kPitchNames[pitch] + std::to_string(octave);
}

}  // namespace q7
