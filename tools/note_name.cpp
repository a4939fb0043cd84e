// Note names.
#include "tools/note_name.h"

namespace q7 {

namespace {
// Notes below 0 wrap to pitch 0..11 first, so the octave division is always exact. Note -1 gives
// pitch (-1 % 12 + 12) % 12 = 11 and octave (-1 - 11) / 12 - 1 = -2, which reads "B-2".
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

std::optional<int> parseNote(std::string_view text) {
  constexpr int kMaxNote = 127;
  constexpr size_t kMaxDigits = 3;
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto number = [&](std::string_view digits) -> std::optional<int> {
    if (digits.empty() || digits.size() > kMaxDigits) return std::nullopt;
    int value = 0;
    for (char c : digits) {
      if (!isDigit(c)) return std::nullopt;
      value = value * 10 + (c - '0');
    }
    return value;
  };
  std::optional<int> note;
  if (!text.empty() && isDigit(text[0])) {
    note = number(text);
  } else if (!text.empty()) {
    // Semitones above C of the letters A to G.
    constexpr int kLetterPitch[7] = {9, 11, 0, 2, 4, 5, 7};
    // OR with 0x20 lowers an ASCII capital, so 'C' becomes 'c'. Other characters it changes still
    // fail the a..g test below.
    const char letter = static_cast<char>(text[0] | 0x20);
    if (letter < 'a' || letter > 'g') return std::nullopt;
    int pitch = kLetterPitch[letter - 'a'];
    text.remove_prefix(1);
    // Only a lowercase 'b' after the letter means flat. It can cross the octave line: "Cb4" gives
    // pitch -1 and note (4 + 1) * 12 - 1 = 59.
    if (!text.empty() && (text[0] == '#' || text[0] == 'b')) {
      pitch += text[0] == '#' ? 1 : -1;
      text.remove_prefix(1);
    }
    const bool below = !text.empty() && text[0] == '-';
    if (below) text.remove_prefix(1);
    const std::optional<int> octave = number(text);
    if (!octave) return std::nullopt;
    // "F#3" gives (3 + 1) * 12 + 6 = 54. "c-1" gives 0, and "cb-1" gives -1, which the range check
    // rejects.
    note = ((below ? -*octave : *octave) - kOctaveOfNoteZero) * kNotesPerOctave + pitch;
  }
  // Both paths end here. Three digits allow up to 999, so the 0..127 check still matters for plain
  // numbers.
  if (!note || *note < 0 || *note > kMaxNote) return std::nullopt;
  return note;
}

}  // namespace q7
