// MIDI note numbers as musicians read them.
#pragma once

#include <string>

namespace q7 {

// "C4" for note 60, "F#-1" for note 6.
std::string noteName(int note);

}  // namespace q7
