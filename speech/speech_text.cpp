// Speech text reader.
#include "speech/speech_text.h"

#include "speech/elements.h"
#include "speech/phonemes.h"

namespace q7 {

namespace {
constexpr char kWaitNoteOnMark = '!';
constexpr char kWaitNoteOffMark = '_';
constexpr int32_t kDecimalBase = 10;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
}  // namespace

const char* readMultiplier(const char* pos, int32_t* multiplier) {
  int32_t m = 0;
  for (; isDigit(*pos); ++pos) {
    // Saturating keeps the product in range however many digits follow.
    if (m < kMaxMultiplier) m = m * kDecimalBase + (*pos - '0');
    if (m > kMaxMultiplier) m = kMaxMultiplier;
  }
  *multiplier = m == 0 ? 1 : m;
  return pos;
}

const char* readToken(const char* pos, SpeechToken* token) {
  token->phoneme = kPauseEntry;
  token->multiplier = 1;
  switch (*pos) {
    case '\0':
      token->kind = SpeechToken::kEnd;
      return pos;
    case kWaitNoteOnMark:
      token->kind = SpeechToken::kWaitNoteOn;
      return pos + 1;
    case kWaitNoteOffMark:
      token->kind = SpeechToken::kWaitNoteOff;
      return pos + 1;
    default:
      break;
  }
  int32_t multiplier = 1;
  pos = readMultiplier(pos, &multiplier);
  if (*pos == '\0') {
    // Digits with nothing after them: stepping past an unmatched byte here would leave the text.
    token->kind = SpeechToken::kEnd;
    return pos;
  }
  int32_t length = 0;
  token->kind = SpeechToken::kPhoneme;
  token->phoneme = lookupPhoneme(pos, &length);
  token->multiplier = multiplier;
  return pos + length;
}

int32_t nextElement(SpeechSynth& speech) {
  speech.slot += 1;
  if (speech.slot < kPhonemeSlots && speech.phoneme >= 0 && speech.phoneme < kPhonemeCount) {
    const uint8_t element = phonemeTable[speech.phoneme].elements[speech.slot];
    if (element != kNoElement) return element;
  }

  SpeechToken token;
  const char* next = readToken(speech.textPos, &token);
  switch (token.kind) {
    case SpeechToken::kWaitNoteOn:
      speech.waitNoteOn = 1;
      speech.textPos = next;
      return kHaltOutcome;
    case SpeechToken::kWaitNoteOff:
      speech.waitNoteOff = 1;
      speech.textPos = next;
      return kHaltOutcome;
    case SpeechToken::kEnd:
      // Back to the start; this repetition is one tick short of whole steps.
      speech.multiplier = 1;
      speech.ticksLeft = 1;
      speech.phoneme = kPauseEntry;
      speech.slot = 0;
      speech.textPos = speech.textStart;
      next = readToken(speech.textPos, &token);
      // A mark, or a text with nothing to speak, is met by the next call after one pause.
      if (token.kind != SpeechToken::kPhoneme) return kPauseElement;
      break;
    case SpeechToken::kPhoneme:
      break;
  }
  speech.textPos = next;
  speech.multiplier = token.multiplier;
  speech.phoneme = token.phoneme;
  speech.slot = 0;
  return phonemeTable[token.phoneme].elements[0];
}

}  // namespace q7
