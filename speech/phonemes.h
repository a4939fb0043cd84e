// Phoneme table of the speech texts: names and the elements each phoneme plays.
#pragma once

#include <cstdint>

namespace q7 {

constexpr int kPhonemeCount = 52;
// Entries 0..50 take part in the name lookup; the last one is the pause.
constexpr int kNamedPhonemes = 51;
constexpr int kPauseEntry = 51;
constexpr int kPhonemeSlots = 4;
constexpr uint8_t kNoElement = 0xff;

struct PhonemeEntry {
  char name[4];                     // up to three lower-case letters, NUL padded
  uint8_t elements[kPhonemeSlots];  // played in order; kNoElement marks an empty slot
};

// Longer names come before the one-letter names they start with: the first match wins.
extern const PhonemeEntry phonemeTable[kPhonemeCount];

// Length of name if text begins with it (ASCII letters compared without case), else 0.
// Never reads text past its NUL.
int32_t matchName(const char* name, const char* text);

// The first entry 0..50 whose name begins text, with *length its name's length; when none
// matches, kPauseEntry with *length 1 (the one byte it consumes), or 0 at the text's NUL.
int32_t lookupPhoneme(const char* text, int32_t* length);

}  // namespace q7
