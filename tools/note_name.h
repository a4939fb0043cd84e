// MIDI note numbers as musicians read them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace q7 {

// "C4" for note 60, "F#-1" for note 6.
std::string noteName(int note);

// The note a name (C4, F#3, Bb2, c-1; one sharp or flat) or a MIDI number (0..127) stands
// for; none when the text is neither or the note lies outside 0..127.
std::optional<int> parseNote(std::string_view text);

}  // namespace q7
