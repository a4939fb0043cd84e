// Readable listing of what a speech text parses into, for the toolbox.
#pragma once

#include <cstddef>
#include <string>

namespace q7 {

// One line of space-separated tokens: phoneme names in lower case, "!" and "_" for the halts,
// "-" for a pause, "*N" after a token whose duration is multiplied by N (e.g. "! b r ah*4 _").
// Reads at most maxBytes bytes and never past the NUL; a text cut off by maxBytes ends with
// " ...". A null text gives "".
std::string describeSpeechText(const char* text, size_t maxBytes);

}  // namespace q7
