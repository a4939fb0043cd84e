// Readable listing of a speech text.
#include "speech/describe.h"

#include <cstring>

#include "speech/phonemes.h"
#include "speech/speech_text.h"

namespace q7 {

std::string describeSpeechText(const char* text, size_t maxBytes) {
  if (text == nullptr) return {};
  const size_t length = strnlen(text, maxBytes);
  // A terminated copy lets the reader run unchanged without reaching past maxBytes.
  const std::string bounded(text, length);

  std::string out;
  const char* pos = bounded.c_str();
  for (;;) {
    SpeechToken token;
    pos = readToken(pos, &token);
    if (token.kind == SpeechToken::kEnd) break;
    if (!out.empty()) out += ' ';
    switch (token.kind) {
      case SpeechToken::kWaitNoteOn:
        out += '!';
        break;
      case SpeechToken::kWaitNoteOff:
        out += '_';
        break;
      default:
        out += token.phoneme == kPauseEntry ? "-" : phonemeTable[token.phoneme].name;
        if (token.multiplier > 1) out += '*' + std::to_string(token.multiplier);
        break;
    }
  }
  if (length == maxBytes) out += out.empty() ? "..." : " ...";
  return out;
}

}  // namespace q7
