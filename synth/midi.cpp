// MIDI stream reader and message handlers.
#include "synth/dsp/fp_mode.h"
#include "synth/synth.h"

namespace q7 {

namespace {
constexpr int kControllerAllSoundOff = 120;
constexpr int kControllerAllNotesOff = 123;  // and every number above
constexpr int kProgramMask = 0x7F;
constexpr uint8_t kSystemReset = 0xFF;
}  // namespace

void Synth::handleMidi(const uint8_t* stream, size_t size) {
  FpModeGuard guard;
  const uint8_t* p = stream;
  const uint8_t* const end = stream + size;
  while (p < end) {
    if (*p == kEndOfStream) return;
    if (*p & 0x80) runningStatus = *p++;
    if (runningStatus < 0x80) return;
    const int c = runningStatus & 0x0F;
    const size_t left = static_cast<size_t>(end - p);
    switch (runningStatus >> 4) {
      case 0x8:
        if (left < 2) return;
        noteOff(c, p[0]);
        p += 2;
        break;
      case 0x9:
        if (left < 2) return;
        noteOn(c, p[0], p[1]);
        p += 2;
        break;
      case 0xB:
        if (left < 2) return;
        controlChange(c, p[0], p[1]);
        p += 2;
        break;
      case 0xC:
        if (left < 1) return;
        programChange(c, p[0]);
        p += 1;
        break;
      case 0xA:  // polyphonic pressure
      case 0xE:  // pitch bend
        if (left < 2) return;
        p += 2;
        break;
      case 0xD:  // channel pressure
        if (left < 1) return;
        p += 1;
        break;
      default:
        if (runningStatus == kSystemReset) {
          // Clears runningStatus too, so stray data bytes after it end the stream.
          init(patchMap, patchMapSize, sampleRate);
        } else {
          // Other system messages carry no data; skip data bytes that follow them under
          // running status so the reader always moves on.
          while (p < end && *p < 0x80) ++p;
        }
        break;
    }
  }
}

void Synth::noteOff(int c, int note) {
  if (sources[c]) sources[c].noteOff(sources[c].state);
  for (int v = 0; v < kVoices; ++v) {
    if (bank.voiceChannel[v] == c && bank.voices[v].note == note && bank.voices[v].gate) {
      bank.voices[v].noteOff();
      return;
    }
  }
}

void Synth::noteOn(int c, int note, int velocity) {
  if (velocity == 0) {
    noteOff(c, note);
    return;
  }
  if (sources[c]) sources[c].noteOn(sources[c].state);
  // A program without a patch keeps its channel silent and takes no voice from others.
  if (!channelHasPatch(c)) return;
  int polyphony = channelPatch(c)[kPatchPolyphony];
  if (polyphony == 0) polyphony = 1;  // a patch must be able to sound at least one voice
  const int v = bank.allocate(c, polyphony);
  bank.claim(v, c);
  updateVoice(v);
  bank.voices[v].noteOn(note, velocity, rate);
  bank.settledPatch[v] = nullptr;
}

void Synth::controlChange(int c, int controller, int value) {
  if (controller >= 1 && controller <= 7) {
    channelMidi[c][controller] = static_cast<uint8_t>(value);
    if (sources[c]) sources[c].control(sources[c].state, controller, value);
  } else if (controller == kControllerAllSoundOff) {
    for (int v = 0; v < kVoices; ++v) {
      if (bank.voiceChannel[v] != c) continue;
      bank.voices[v].init();
      bank.voiceChannel[v] = -1;
    }
  } else if (controller >= kControllerAllNotesOff) {
    if (sources[c]) sources[c].noteOff(sources[c].state);
    for (int v = 0; v < kVoices; ++v) {
      if (bank.voiceChannel[v] == c) bank.voices[v].noteOff();
    }
  }
}

void Synth::programChange(int c, int program) {
  program &= kProgramMask;
  if (program != channelMidi[c][0]) {
    channelMidi[c][0] = static_cast<uint8_t>(program);
    for (int v = 0; v < kVoices; ++v) {
      if (bank.voiceChannel[v] == c) bank.voiceChannel[v] = -1;
    }
  }
  for (int k = 1; k <= 6; ++k) channelMidi[c][k] = 0;
}

}  // namespace q7
