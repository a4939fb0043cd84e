// Voice allocation and the order in which voices render.
#include "synth/voice_bank.h"

namespace q7 {

namespace {

// The oldest voice among those `wanted` accepts: smallest stamp below noteCounter, lowest
// index on a tie; -1 when none qualifies.
template <typename Wanted>
int oldestVoice(const VoiceBank& b, Wanted wanted) {
  int best = -1;
  uint32_t bound = b.noteCounter;
  for (int v = 0; v < kVoices; ++v) {
    if (wanted(v) && b.voiceStamp[v] < bound) {
      bound = b.voiceStamp[v];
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

}  // namespace

void VoiceBank::init() {
  for (int v = 0; v < kVoices; ++v) {
    voiceChannel[v] = -1;
    voices[v].init();
  }
}

int VoiceBank::allocate(int c, int polyphony) const {
  int held = 0;
  for (int v = 0; v < kVoices; ++v) held += voiceChannel[v] == c;

  if (held < polyphony) {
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

void VoiceBank::claim(int v, int c) {
  voiceChannel[v] = c;
  channelLastVoice[c] = v;
  voiceStamp[v] = noteCounter++;
}

void VoiceBank::renderLanes(const int* channels, int count, int n, float dcPole,
                            const StereoSample* auxA, const StereoSample* auxB) {
  // Voices of different channels meet only in their channels' buffers, so all of them render
  // side by side here.
  bool wanted[kChannels] = {};
  for (int k = 0; k < count; ++k) wanted[channels[k]] = true;
  int members[kVoiceLanes];
  int voices = 0;
  for (int v = 0; v < kVoices; ++v) {
    lanes.lane[v] = -1;
    const int c = voiceChannel[v];
    if (c >= 0 && c < kChannels && wanted[c]) members[voices++] = v;
  }
  if (voices > 0) {
    renderVoiceGroup(this->voices, lanes, members, voices, n, dcPole, auxA, auxB);
  }
}

void VoiceBank::listChannels() {
  for (int c = 0; c < kChannels; ++c) channelVoiceCount[c] = 0;
  for (int v = 0; v < kVoices; ++v) {
    const int c = voiceChannel[v];
    if (c >= 0 && c < kChannels) channelVoices[c][channelVoiceCount[c]++] = v;
  }
}

void VoiceBank::renderChannel(int c, int n, const VoiceIo& io) {
  const int32_t* listed = channelVoices[c];
  const int count = channelVoiceCount[c];
  if (voiceByVoice) {
    for (int k = 0; k < count; ++k) voices[listed[k]].render(io, n);
    return;
  }
  addVoiceLanes(lanes, listed, count, io.out, n);
}

void VoiceBank::counts(int32_t perChannel[kChannels + 1]) const {
  for (int c = 0; c <= kChannels; ++c) perChannel[c] = 0;
  for (int v = 0; v < kVoices; ++v) {
    if (voiceChannel[v] < 0) continue;
    ++perChannel[voiceChannel[v]];
    ++perChannel[kChannels];
  }
}

}  // namespace q7
