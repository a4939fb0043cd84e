// Synth instance: initialisation, global parameters, block render loop, meters.
#include "synth/synth.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "synth/dsp/fp_mode.h"
#include "synth/dsp/math.h"
#include "synth/dsp/rate.h"

namespace q7 {

namespace {

constexpr float kPeakMeterDecay = 0.9999f;

// Writes (or adds) n frames: interleaved into buffer, or left and right apart.
void handOut(const StereoSample* src, uint32_t n, float* buffer, float* second, int32_t add) {
  if (second != nullptr) {
    if (add) {
      for (uint32_t i = 0; i < n; ++i) {
        buffer[i] += src[i].left;
        second[i] += src[i].right;
      }
    } else {
      for (uint32_t i = 0; i < n; ++i) {
        buffer[i] = src[i].left;
        second[i] = src[i].right;
      }
    }
  } else if (add) {
    for (uint32_t i = 0; i < n; ++i) {
      buffer[2 * i] += src[i].left;
      buffer[2 * i + 1] += src[i].right;
    }
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      buffer[2 * i] = src[i].left;
      buffer[2 * i + 1] = src[i].right;
    }
  }
}

}  // namespace

void Synth::init(const uint8_t* patchMapBytes, uint32_t mapSize, int32_t rateHz) {
  // The instance is several megabytes of plain data: clear it in place.
  const bool metering = channelMetering;
  const bool masterMetered = masterMetering;
  bool muted[kChannels];
  std::memcpy(muted, channelMuted, sizeof muted);
  ChannelTap* tap = channelTap;
  MasterHandOff* handOff = masterHandOff;
  std::memset(static_cast<void*>(this), 0, sizeof(Synth));
  channelMetering = metering;
  masterMetering = masterMetered;
  std::memcpy(channelMuted, muted, sizeof muted);
  channelTap = tap;
  masterHandOff = handOff;
  sampleRate = rateHz;
  rate = rateConstantsFor(rateHz);
  speech.setSampleRate(rateHz);
  setPatchMap(patchMapBytes, mapSize);
  bank.init();
  for (int c = 0; c < kChannels; ++c) {
    channelMidi[c][7] = 127;
    channels[c].init();
  }
  master.init();
  speech.init();
  sources[kSpeechChannel] = channelSourceOf(speech);
}

void Synth::setPatchMap(const uint8_t* patchMapBytes, uint32_t mapSize) {
  patchMap = patchMapBytes;
  patchMapSize = mapSize;
  // The new map may lie where the old one did.
  for (const uint8_t*& settled : bank.settledPatch) settled = nullptr;
  for (int p = 0; p < kPrograms; ++p) programPatches[p] = patchForProgram(patchMap, mapSize, p);
}

void Synth::setGlobalParams(const uint8_t* bytes) {
  for (int i = 0; i < kGlobalParams; ++i) globalParams[i] = static_cast<float>(bytes[i]);
  master.set(globalParams, rate);
}

void Synth::render(float* buffer, uint32_t frames, float* second, int32_t add) {
  FpModeGuard guard;
  while (frames > 0) {
    if (blockFramesLeft == 0) {
      controlTick();
      blockFramesLeft = rate.blockLength;
      renderBlock(rate.blockLength);
    }
    const uint32_t left = static_cast<uint32_t>(blockFramesLeft);
    const uint32_t n = frames < left ? frames : left;
    const StereoSample* src = mainMix + (rate.blockLength - blockFramesLeft);
    if (channelTap != nullptr) copyTap(rate.blockLength - blockFramesLeft, n);
    // A host with a master hand-off reads the frames from its ring, after the chain.
    if (masterHandOff == nullptr) handOut(src, n, buffer, second, add);
    if (second != nullptr) {
      buffer += n;
      second += n;
    } else {
      buffer += 2 * n;
    }
    frames -= n;
    blockFramesLeft -= static_cast<int32_t>(n);
  }
}

void Synth::skipFrames(uint64_t frames) {
  FpModeGuard guard;
  while (frames > 0) {
    if (blockFramesLeft == 0) {
      for (ChannelSource& s : sources) {
        if (s) s.tick(s.state);
      }
      blockFramesLeft = rate.blockLength;
    }
    const uint64_t left = static_cast<uint64_t>(blockFramesLeft);
    const uint64_t n = frames < left ? frames : left;
    frames -= n;
    blockFramesLeft -= static_cast<int32_t>(n);
  }
}

void Synth::controlTick() {
  // Each voice's parameters come from its own state alone, so all of them are rebuilt first and
  // the envelopes and LFOs then advance in one run, the short steps of one voice overlapping
  // the next voice's. The sine LFOs' sines, long dependent chains one at a time, are worked
  // out side by side before.
  for (int v = 0; v < kVoices; ++v) {
    if (bank.voiceChannel[v] != -1) updateVoice(v);
  }
  float arguments[kVoices * kVoiceLfos], sines[kVoices * kVoiceLfos];
  int count = 0;
  for (int v = 0; v < kVoices; ++v) {
    if (bank.voiceChannel[v] == -1) continue;
    for (const Lfo& l : bank.voices[v].lfos) {
      if (l.wantsSine()) arguments[count++] = l.sineArgument();
    }
  }
  sineLanes(arguments, sines, count);
  count = 0;
  for (int v = 0; v < kVoices; ++v) {
    if (bank.voiceChannel[v] == -1) continue;
    Voice& voice = bank.voices[v];
    float own[kVoiceLfos] = {};
    for (int k = 0; k < kVoiceLfos; ++k) {
      if (voice.lfos[k].wantsSine()) own[k] = sines[count++];
    }
    voice.tick(rate, own);
    if (voice.envelopes[0].state == Envelope::Off) bank.voiceChannel[v] = -1;
  }
  for (int c = 0; c < kChannels; ++c) updateChannel(c);
  for (ChannelSource& s : sources) {
    if (s) s.tick(s.state);
  }
}

void Synth::renderBlock(int n) {
  const size_t monoBytes = sizeof(float) * static_cast<size_t>(n);
  const size_t stereoBytes = sizeof(StereoSample) * static_cast<size_t>(n);
  std::memset(mainMix, 0, stereoBytes);
  std::memset(reverbBus, 0, monoBytes);
  std::memset(delayBus, 0, monoBytes);
  std::memset(auxBusA, 0, stereoBytes);
  std::memset(auxBusB, 0, stereoBytes);

  bool used[kChannels] = {};
  uint32_t reads[kChannels] = {};  // the aux buses each channel's voices and returns read
  uint32_t sends[kChannels] = {};
  bank.listChannels();
  for (int c = 0; c < kChannels; ++c) {
    used[c] = bank.channelVoiceCount[c] > 0;
    if (!used[c]) continue;
    for (int k = 0; k < bank.channelVoiceCount[c]; ++k) {
      reads[c] |= bank.voices[bank.channelVoices[c][k]].auxBusesRead();
    }
    reads[c] |= channels[c].auxBusesReturned();
    sends[c] = channels[c].auxBusesSent();
  }
  int level[kChannels] = {};
  const int levels = stripLevels(used, reads, sends, level);
  bool sent[kChannels] = {};
  for (int l = 0; l < levels; ++l) {
    int members[kChannels];
    int count = 0;
    for (int c = 0; c < kChannels; ++c) {
      if (used[c] && level[c] == l) members[count++] = c;
    }
    renderStrips(members, count, n, sent);
  }
  for (int c = 0; c < kChannels; ++c) {
    if (used[c]) {
      finishStrip(c, sent[c], n);
      continue;
    }
    if (channelTap != nullptr) std::memset(channelTap->block[c], 0, stereoBytes);
    channelMeters[c][0] = channelMeters[c][1] = 0.0f;
  }

  if (masterHandOff != nullptr) {
    handOverBlock(n);
  } else {
    if (!master.render(reverbBus, delayBus, mainMix, n, rate.dcPole)) logFault(kMasterStage);
    if (masterMetering) updateMeters(mainMix, n, masterMeters);
  }
  ++blocksRendered;
}

int stripLevels(const bool* used, const uint32_t* reads, const uint32_t* sends, int* level) {
  // How many levels must follow each channel's, from the highest channel down.
  int after[kChannels] = {};
  int last = 0;
  for (int a = kChannels - 1; a >= 0; --a) {
    if (!used[a]) continue;
    for (int b = a + 1; b < kChannels; ++b) {
      if (!used[b]) continue;
      if ((reads[b] & sends[a]) != 0) {
        after[a] = std::max(after[a], after[b] + 1);
      } else if (((reads[a] | sends[a]) & sends[b]) != 0) {
        after[a] = std::max(after[a], after[b]);
      }
    }
    last = std::max(last, after[a]);
  }
  for (int c = 0; c < kChannels; ++c) level[c] = used[c] ? last - after[c] : 0;
  return last + 1;
}

ChannelBuses Synth::busesFor(int c) {
  if (channelMuted[c]) {
    return {discard.mainMix, discard.reverb, discard.delay, discard.auxA, discard.auxB, nullptr};
  }
  StereoSample* share = channelTap != nullptr ? channelTap->block[c] : nullptr;
  return {mainMix, reverbBus, delayBus, auxBusA, auxBusB, share};
}

void Synth::renderStrips(const int* members, int count, int n, bool* sent) {
  if (count == 0) return;
  if (!bank.voiceByVoice) bank.renderLanes(members, count, n, rate.dcPole, auxBusA, auxBusB);
  const size_t stereoBytes = sizeof(StereoSample) * static_cast<size_t>(n);
  StereoSample* blocks[kChannels] = {};
  StereoDcFilter* filters[kChannels] = {};
  for (int k = 0; k < count; ++k) {
    const int c = members[k];
    blocks[k] = channelBuffers[c];
    std::memset(blocks[k], 0, stereoBytes);
    bank.renderChannel(c, n, voiceIo(c));
    if (sources[c]) sources[c].render(sources[c].state, blocks[k], n);
    // A muted strip reads its returns from cleared buses, as if no channel had sent.
    if (channelMuted[c]) std::memset(static_cast<void*>(&discard), 0, sizeof discard);
    channels[c].addReturns(blocks[k], n, busesFor(c));
  }
  for (int k = 0; k < count; ++k) filters[k] = &channels[members[k]].dcFilter1;
  renderStereoDcLanes(filters, blocks, count, n, rate.dcPole);
  // The compressors go two at a time, so their recursions overlap.
  Compressor* compressors[kChannels];
  for (int k = 0; k < count; ++k) compressors[k] = &channels[members[k]].compressor;
  renderCompressors(compressors, blocks, count, n);
  BassBoost* boosts[kChannels];
  for (int k = 0; k < count; ++k) boosts[k] = &channels[members[k]].boost;
  renderBassBoosts(boosts, blocks, count, n);
  for (int k = 0; k < count; ++k) channels[members[k]].beforeDistortion(blocks[k], n);
  Distortion* distortions[kChannels];
  for (int k = 0; k < count; ++k) distortions[k] = &channels[members[k]].distortion;
  // The second DC filters run in the distortions' last filter loop, where there is one.
  for (int k = 0; k < count; ++k) filters[k] = &channels[members[k]].dcFilter2;
  const StereoDcJob dc2{filters, blocks, count, rate.dcPole};
  renderStereoDistortions(distortions, blocks, count, n, &dc2);
  for (int k = 0; k < count; ++k) {
    const int c = members[k];
    channels[c].afterDcFilters(blocks[k], n);
    sent[c] = channels[c].sendToAuxBuses(blocks[k], n, busesFor(c));
  }
}

void Synth::finishStrip(int c, bool sent, int n) {
  const size_t stereoBytes = sizeof(StereoSample) * static_cast<size_t>(n);
  StereoSample* b = channelBuffers[c];
  if (channelMuted[c] && channelTap != nullptr) std::memset(channelTap->block[c], 0, stereoBytes);
  const ChannelBuses buses = busesFor(c);
  if (sent) {
    channels[c].sendToMix(b, n, buses);
  } else {
    std::memset(b, 0, stereoBytes);
    if (buses.share != nullptr) std::memset(buses.share, 0, stereoBytes);
    resetChannel(c);
    logFault(c);
  }
  if (channelMetering) updateMeters(b, n, channelMeters[c]);
}

void Synth::handOverBlock(int n) {
  MasterHandOff& h = *masterHandOff;
  MasterBlock& b = h.blocks[h.taken % h.capacity];
  const size_t frames = static_cast<size_t>(n);
  std::memcpy(b.mix, mainMix, sizeof(StereoSample) * frames);
  std::memcpy(b.reverb, reverbBus, sizeof(float) * frames);
  std::memcpy(b.delay, delayBus, sizeof(float) * frames);
  b.frames = n;
  b.block = blocksRendered;
  b.faulted = false;
  ++h.taken;
}

void Synth::copyTap(int offset, uint32_t frames) {
  ChannelTap& tap = *channelTap;
  if (tap.written + frames > tap.capacity) return;  // the host's buffers are too small
  for (int c = 0; c < kChannels; ++c) {
    if (tap.out[c] == nullptr) continue;
    std::memcpy(tap.out[c] + tap.written, tap.block[c] + offset, sizeof(StereoSample) * frames);
  }
  tap.written += frames;
}

void Synth::resetChannel(int c) {
  for (int v = 0; v < kVoices; ++v) {
    if (bank.voiceChannel[v] != c) continue;
    bank.voices[v].init();
    bank.voiceChannel[v] = -1;
  }
  channels[c].init();
  if (sources[c]) sources[c].clearSignal(sources[c].state);
}

void Synth::logFault(int32_t stage) {
  faults[faultCount % kFaultLog] = StageFault{stage, blocksRendered};
  ++faultCount;
}

VoiceIo Synth::voiceIo(int c) {
  return VoiceIo{auxBusA,       auxBusB,       bank.voiceBuffer[0],
                 bank.voiceBuffer[1], channelBuffers[c], rate.dcPole};
}

void Synth::updateVoice(int index) {
  const int c = bank.voiceChannel[index];
  if (c < 0) return;
  // Voice::set derives its fields from the parameters, the note and the rate alone, and a
  // patch without routes gives the same parameters every block.
  const uint8_t* patch = channelPatch(c);
  if (bank.settledPatch[index] == patch) return;
  const Voice& v = bank.voices[index];
  const ModSources sources{v.velocity,         channelMidi[c],   v.envelopes[0].output,
                           v.envelopes[1].output, v.lfos[0].output, v.lfos[1].output,
                           v.note};
  float* p = bank.voiceParams[index];
  applyRoutes(patch, 0, kVoiceParams, sources, p);
  bank.voices[index].set(p, rate);
  bank.settledPatch[index] = patch[kPatchRouteCount] == 0 ? patch : nullptr;
}

void Synth::updateChannel(int c) {
  // Sources other than the controllers come from the channel's most recent voice.
  const Voice& v = bank.voices[bank.channelLastVoice[c]];
  const ModSources sources{v.velocity,         channelMidi[c],   v.envelopes[0].output,
                           v.envelopes[1].output, v.lfos[0].output, v.lfos[1].output,
                           v.note};
  float q[kChannelParams];
  applyRoutes(channelPatch(c), patch::kChannelFirst, kChannelParams, sources, q);
  // Channel::set derives its fields from q alone and leaves the rest as it found it (the
  // compressor resets only on a change of mode), so the same q bits need no second call.
  if (channelParamsSet[c] && std::memcmp(q, channelParams[c], sizeof q) == 0) return;
  std::memcpy(channelParams[c], q, sizeof q);
  channelParamsSet[c] = true;
  channels[c].set(channelParams[c], rate);
}

void Synth::updateMeters(const StereoSample* b, int n, float* meters) const {
  if (meterMode == 0) {
    float l = meters[0], r = meters[1];
    // A NaN sample never wins the comparison, so the level stays a number.
    for (int i = 0; i < n; ++i) {
      const float a = std::fabs(b[i].left), c = std::fabs(b[i].right);
      l = (a > l ? a : l) * kPeakMeterDecay;
      r = (c > r ? c : r) * kPeakMeterDecay;
    }
    meters[0] = l;
    meters[1] = r;
  } else {
    float l = 0.0f, r = 0.0f;
    for (int i = 0; i < n; ++i) {
      l += b[i].left * b[i].left;
      r += b[i].right * b[i].right;
    }
    meters[0] = l / static_cast<float>(n);
    meters[1] = r / static_cast<float>(n);
  }
}

void Synth::channelMeter(int channel, float* left, float* right) const {
  *left = channelMeters[channel][0];
  *right = channelMeters[channel][1];
}

void Synth::masterMeter(float* left, float* right) const {
  *left = masterMeters[0];
  *right = masterMeters[1];
}

void Synth::voiceCounts(int32_t counts[kChannels + 1]) const { bank.counts(counts); }

void Synth::channelPrograms(int32_t programs[kChannels]) const {
  for (int c = 0; c < kChannels; ++c) programs[c] = channelMidi[c][0];
}

int32_t Synth::blockLength() const { return rate.blockLength; }

const uint8_t* Synth::channelPatch(int channel) const {
  // All zeros: no level, no sends, no routes.
  static const uint8_t kSilentPatch[kPatchHeaderSize] = {};
  const uint8_t* patch = programPatches[channelMidi[channel][0]];
  return patch != nullptr ? patch : kSilentPatch;
}

}  // namespace q7
