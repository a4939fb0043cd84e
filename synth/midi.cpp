// MIDI stream reader, message handlers and the voice allocator.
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
    if (voiceChannel[v] == c && voices[v].note == note && voices[v].gate) {
      voices[v].noteOff();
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
  const int v = allocateVoice(c);
  voiceChannel[v] = c;
  channelLastVoice[c] = v;
  voiceStamp[v] = noteCounter++;
  updateVoice(v);
  voices[v].noteOn(note, velocity, rate);
}

// The oldest voice among those `wanted` accepts: smallest stamp below noteCounter, lowest
// index on a tie; -1 when none qualifies.
template <typename Wanted>
static int oldestVoice(const Synth& s, Wanted wanted) {
  int best = -1;
  uint32_t bound = s.noteCounter;
  for (int v = 0; v < kVoices; ++v) {
    if (wanted(v) && s.voiceStamp[v] < bound) {
      bound = s.voiceStamp[v];
      best = v;
    }
  }
  if (best >= 0) return best;
  // Only reachable once the counter has wrapped: fall back to the lowest candidate.
  for (int v = 0; v < kVoices; ++v) {
    if (wanted(v)) return v;
  }
  return -1;
}

int Synth::allocateVoice(int c) {
  int limit = channelPatch(c)[kPatchPolyphony];
  if (limit == 0) limit = 1;  // a patch must be able to sound at least one voice
  int held = 0;
  for (int v = 0; v < kVoices; ++v) held += voiceChannel[v] == c;

  if (held < limit) {
    for (int v = 0; v < kVoices; ++v) {
      if (voiceChannel[v] == -1) return v;
    }
    const int released = oldestVoice(*this, [&](int v) { return voices[v].gate == 0; });
    if (released >= 0) return released;
    return oldestVoice(*this, [](int) { return true; });
  }
  const int released =
      oldestVoice(*this, [&](int v) { return voiceChannel[v] == c && voices[v].gate == 0; });
  if (released >= 0) return released;
  return oldestVoice(*this, [&](int v) { return voiceChannel[v] == c; });
}

void Synth::controlChange(int c, int controller, int value) {
  if (controller >= 1 && controller <= 7) {
    channelMidi[c][controller] = static_cast<uint8_t>(value);
    if (sources[c]) sources[c].control(sources[c].state, controller, value);
  } else if (controller == kControllerAllSoundOff) {
    for (int v = 0; v < kVoices; ++v) {
      if (voiceChannel[v] != c) continue;
      voices[v].init();
      voiceChannel[v] = -1;
    }
  } else if (controller >= kControllerAllNotesOff) {
    if (sources[c]) sources[c].noteOff(sources[c].state);
    for (int v = 0; v < kVoices; ++v) {
      if (voiceChannel[v] == c) voices[v].noteOff();
    }
  }
}

void Synth::programChange(int c, int program) {
  program &= kProgramMask;
  if (program != channelMidi[c][0]) {
    channelMidi[c][0] = static_cast<uint8_t>(program);
    for (int v = 0; v < kVoices; ++v) {
      if (voiceChannel[v] == c) voiceChannel[v] = -1;
    }
  }
  for (int k = 1; k <= 6; ++k) channelMidi[c][k] = 0;
}

}  // namespace q7
