// Speech text reader: turns phoneme texts into the next element to play, or a halt.
#pragma once

#include <cstdint>

#include "speech/phonemes.h"
#include "speech/speech_synth.h"

namespace q7 {

// Multipliers saturate here, so multiplier x duration x ticksPerStep stays far inside 32 bits
// (and exact in a float).
constexpr int32_t kMaxMultiplier = 9999;

// nextElement's outcome when a wait flag was set.
constexpr int32_t kHaltOutcome = -1;

struct SpeechToken {
  enum Kind { kPhoneme, kWaitNoteOn, kWaitNoteOff, kEnd };
  Kind kind = kEnd;
  int32_t phoneme = kPauseEntry;
  int32_t multiplier = 1;
};

// Reads a run of digits at pos as a duration multiplier: none or 0 give 1, large values
// saturate at kMaxMultiplier. Returns the position after the digits.
const char* readMultiplier(const char* pos, int32_t* multiplier);

// Reads one token at pos and returns the position after it: "!" and "_" marks, a phoneme
// with its multiplier (one pause for a byte that begins no name), or kEnd at the NUL.
// Digits directly before the NUL are read as the end of the text. Never moves past the NUL.
const char* readToken(const char* pos, SpeechToken* token);

// Called when the element now playing has used up its steps: the next element number,
// or kHaltOutcome when the text reached "!" or "_". textPos must not be null.
int32_t nextElement(SpeechSynth& speech);

}  // namespace q7
