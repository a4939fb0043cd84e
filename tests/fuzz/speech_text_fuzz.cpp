// Fuzz harness: arbitrary speech texts through the text reader, the listing the toolbox
// prints and the speech engine stepping and singing them.
//
// Input: byte 0 is the formant controller's value, byte 1 the text/speed controller's, and
// the rest are texts separated by NUL bytes.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "speech/describe.h"
#include "speech/phonemes.h"
#include "speech/speech_synth.h"
#include "speech/speech_text.h"
#include "synth/dsp/fp_mode.h"
#include "synth/dsp/rate.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

constexpr int32_t kSampleRate = 44100;
constexpr int kMaxTexts = 8;
constexpr int kTextController = 4;
constexpr int kFormantController = 5;
constexpr int kTicks = 192;
constexpr int kFramesPerTick = 4;  // few: the resonators only do arithmetic, the stepping is what varies
constexpr int kNotePeriod = 8;  // ticks from one note-on to the next
constexpr int kNoteLength = 4;  // ticks from a note-on to its note-off
constexpr int kTextPeriod = 64;  // ticks before controller 4 selects the next text
constexpr float kSawStep = 0.01f;

q7::SpeechSynth speech;
q7::StereoSample buffer[kFramesPerTick];

// Reads text token by token: every token moves on, none passes the NUL, and the end comes
// exactly at the NUL. Returns the number of tokens before the end.
size_t readAll(const char* text, size_t length) {
  const char* const nul = text + length;
  const char* pos = text;
  size_t tokens = 0;
  for (;;) {
    q7::SpeechToken token;
    const char* next = q7::readToken(pos, &token);
    q7::fuzz::check(next >= pos && next <= nul, "readToken stays inside the text");
    if (token.kind == q7::SpeechToken::kEnd) {
      q7::fuzz::check(*next == '\0', "readToken ends only at the NUL");
      return tokens;
    }
    q7::fuzz::check(next > pos, "readToken moves on before the end");
    if (token.kind == q7::SpeechToken::kPhoneme) {
      q7::fuzz::check(token.phoneme >= 0 && token.phoneme < q7::kPhonemeCount,
                      "readToken gives a phoneme of the table");
      q7::fuzz::check(token.multiplier >= 1 && token.multiplier <= q7::kMaxMultiplier,
                      "readToken gives a multiplier of 1 to kMaxMultiplier");
    }
    pos = next;
    ++tokens;
  }
}

size_t words(const std::string& line) {
  if (line.empty()) return 0;
  return static_cast<size_t>(std::count(line.begin(), line.end(), ' ')) + 1;
}

void checkListing(const char* text, size_t length, size_t tokens) {
  const std::string whole = q7::describeSpeechText(text, length + 1);
  q7::fuzz::check(words(whole) == tokens, "the listing has one word per token");
  if (length == 0) return;
  // Cut short: the listing must say so, and still read nothing past the limit.
  const std::string cut = q7::describeSpeechText(text, length / 2 + 1);
  const bool marked = cut.size() >= 3 && cut.compare(cut.size() - 3, 3, "...") == 0;
  q7::fuzz::check(marked, "a cut listing ends with ...");
}

void sing(const char* const* table, int texts, uint8_t formant, uint8_t speed) {
  q7::FpModeGuard guard;
  speech = q7::SpeechSynth{};
  speech.setSampleRate(kSampleRate);
  speech.init();
  speech.setTexts(table);
  speech.control(kFormantController, formant);
  speech.control(kTextController, speed);
  float saw = 0.0f;
  for (int t = 0; t < kTicks; ++t) {
    if (t % kTextPeriod == 0 && t > 0) speech.control(kTextController, (t / kTextPeriod) % texts);
    if (t % kNotePeriod == 0) speech.noteOn();
    if (t % kNotePeriod == kNoteLength) speech.noteOff();
    speech.tick();
    for (q7::StereoSample& s : buffer) {
      saw = saw >= 1.0f ? -1.0f : saw + kSawStep;
      s = {saw, saw};
    }
    speech.render(buffer, kFramesPerTick);
    for (const q7::StereoSample& s : buffer) {
      if (!std::isfinite(s.left) || !std::isfinite(s.right)) {
        q7::fuzz::fail("speech renders a non-finite sample at tick %d: %g %g", t, s.left,
                       s.right);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t formant = data[0];
  const uint8_t speed = data[1];

  // Each text in a buffer of its own length plus the NUL, so a read past it is caught.
  std::vector<std::unique_ptr<char[]>> texts;
  const char* pos = reinterpret_cast<const char*>(data + 2);
  const char* const end = reinterpret_cast<const char*>(data + size);
  while (pos < end && static_cast<int>(texts.size()) < kMaxTexts) {
    const char* nul = std::find(pos, end, '\0');
    const size_t length = static_cast<size_t>(nul - pos);
    auto text = std::make_unique<char[]>(length + 1);
    std::memcpy(text.get(), pos, length);
    text[length] = '\0';
    checkListing(text.get(), length, readAll(text.get(), length));
    texts.push_back(std::move(text));
    pos = nul == end ? end : nul + 1;
  }
  if (texts.empty()) return 0;

  const char* table[q7::SpeechSynth::kTextSlots] = {};
  for (size_t i = 0; i < texts.size(); ++i) table[i] = texts[i].get();
  sing(table, static_cast<int>(texts.size()), formant, speed);
  return 0;
}
