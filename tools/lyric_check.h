// What channel 16 sings, note by note, and what in a song would trip it up: unknown phoneme
// spellings, notes that lift no "!", syllables and notes that do not add up, notes that never
// end, notes that take a held note's voice. One walk over a module image, by the player's own
// song cursor with the speech engine itself advancing between the batches, so the syllables
// are those a render from the start sings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace q7 {

struct LyricNote {
  uint32_t tick = 0;
  double seconds = 0.0;
  // "bar:beat" from 1: "12:3", or "12:3.5" half a beat later. Bars follow the module's time
  // signatures (4/4 until the first); a change of signature starts a new bar.
  std::string bar;
  int note = 0;
  int text = 0;      // the text selected when the note comes
  int position = 0;  // of the "!" it lifts in that text, from 1; 0 when it lifts none
  std::string syllable;  // as written from that "!" to the next (trailing spaces left out)
  std::string why;       // when it lifts none: why not
};

struct LyricReport {
  std::vector<LyricNote> notes;  // channel 16's note-ons in song order
  std::vector<std::string> warnings;
};

// The module must be one that validateModule accepts at sampleRate (the rate the synth runs
// at: speech timing and times follow its blocks).
LyricReport checkLyric(const uint8_t* module, size_t size, int32_t sampleRate);

}  // namespace q7
