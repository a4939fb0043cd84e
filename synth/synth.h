// The synthesizer instance: 64 voices on 16 channels, channel strips, master chain,
// speech on channel 16, MIDI handling and the block render loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "speech/speech_synth.h"
#include "synth/channel.h"
#include "synth/master_chain.h"
#include "synth/channel_source.h"
#include "synth/dsp/dc_filter.h"
#include "synth/dsp/types.h"
#include "synth/fx/compressor.h"
#include "synth/fx/mod_delay.h"
#include "synth/params.h"
#include "synth/voice.h"
#include "synth/voice_bank.h"

namespace q7 {

constexpr int kSpeechChannel = 15;
constexpr uint8_t kEndOfStream = 0xFD;
constexpr int kFaultLog = 16;
constexpr int kMasterStage = -1;

// A stage whose output turned non-finite and was reset: a channel, or the master chain.
struct StageFault {
  int32_t stage;   // channel index, or kMasterStage
  uint64_t block;  // index of the block it happened in, counted from init
};

// Each channel's share of the main mix, before the master chain: what its strip adds to the
// main mix (its sends to the reverb, the delay and the aux buses are not in it). Owned by a
// host that writes the channels apart (q7 render --stems); the synth only writes into it.
struct ChannelTap {
  StereoSample block[kChannels][kMaxBlockFrames];  // the current block; silence when idle or muted
  StereoSample* out[kChannels] = {};  // render copies each channel's frames here; null: none
  uint32_t capacity = 0;              // frames each `out` holds
  uint32_t written = 0;               // frames copied so far; the host resets it
};

// One block's buses before the master chain, for a host that runs the chain on a thread of its
// own (q7 render).
struct MasterBlock {
  StereoSample* mix;  // blockLength frames each, in the host's buffers
  float* reverb;
  float* delay;
  int32_t frames;
  uint64_t block;  // its index, as in StageFault
  bool faulted;    // the host's: the chain's output went non-finite
};

// Where such a host takes the blocks: a ring it owns and keeps from overflowing. With one,
// the synth leaves `master` (and the master meters) to the host, and render leaves the
// caller's buffer as it was: the host reads the frames from its ring after the chain.
struct MasterHandOff {
  MasterBlock* blocks = nullptr;
  uint32_t capacity = 0;
  uint64_t taken = 0;  // blocks written so far; the next goes to blocks[taken % capacity]
};

// Strips run level by level; each level reads the aux buses, then sends to them in channel
// order, so every bus still takes its sends in channel order and a channel reads an aux bus as
// the lower channels left it. A channel that reads a bus goes a level after the lower channels
// that send to it; one that sends to a bus goes no earlier than a lower channel that reads or
// sends it. Channels go as late as that allows, so the voices that read aux buses render side
// by side with the rest. Sets level[c] of each used channel and returns the number of levels.
int stripLevels(const bool* used, const uint32_t* reads, const uint32_t* sends, int* level);

struct Synth {
  const uint8_t* patchMap = nullptr;
  uint32_t patchMapSize = 0;
  const uint8_t* programPatches[kPrograms] = {};  // null: the program has no patch
  int32_t runningStatus = 0;
  int32_t sampleRate = 0;
  RateConstants rate;  // derived from sampleRate at init
  int32_t blockFramesLeft = 0;
  uint8_t channelMidi[kChannels][8] = {};  // program, then controllers 1..7
  VoiceBank bank;  // the voices, their parameters and lanes, the allocator
  float channelParams[kChannels][kChannelParams] = {};
  bool channelParamsSet[kChannels] = {};  // channels[c] has been set from channelParams[c]
  Channel channels[kChannels];
  float globalParams[23] = {};
  MasterChain master;
  // Each channel's block, from its voices through its strip.
  StereoSample channelBuffers[kChannels][kMaxBlockFrames] = {};
  float reverbBus[kMaxBlockFrames] = {};
  float delayBus[kMaxBlockFrames] = {};
  StereoSample mainMix[kMaxBlockFrames] = {};
  StereoSample auxBusA[kMaxBlockFrames] = {};
  StereoSample auxBusB[kMaxBlockFrames] = {};
  // Where a muted channel's strip writes; cleared every block.
  struct {
    StereoSample mainMix[kMaxBlockFrames];
    float reverb[kMaxBlockFrames];
    float delay[kMaxBlockFrames];
    StereoSample auxA[kMaxBlockFrames];
    StereoSample auxB[kMaxBlockFrames];
  } discard = {};
  SpeechSynth speech;
  ChannelSource sources[kChannels];  // channel 16's is the speech engine
  uint64_t blocksRendered = 0;
  uint32_t faultCount = 0;         // every fault since init; the log keeps the latest
  StageFault faults[kFaultLog] = {};
  int32_t meterMode = 0;
  // Hosts that never read the channel meters switch them off to save their cost; init
  // keeps the setting.
  bool channelMetering = true;
  bool masterMetering = true;  // the same for the master meters
  // Host settings too, kept by init: a muted channel plays on as ever, but its strip's outputs
  // (main mix, sends, aux buses) go nowhere, so the other channels sound exactly as without it.
  bool channelMuted[kChannels] = {};
  // Null (the usual case: no cost) or the host's tap; init keeps it.
  ChannelTap* channelTap = nullptr;
  // Null (the usual case: the chain runs here) or the host's ring; init keeps it.
  MasterHandOff* masterHandOff = nullptr;

  float channelMeters[kChannels][2] = {};
  float masterMeters[2] = {};

  // Clears the instance and prepares it for `sampleRate` (blockLength at most 280 frames).
  // Nothing outside the `patchMapSize` bytes of the patch map is read.
  void init(const uint8_t* patchMapBytes, uint32_t patchMapSize, int32_t sampleRate);
  // Takes another patch map (a rebuilt song's) while playing: sounding voices and channels
  // follow their program's new patch from the next block.
  void setPatchMap(const uint8_t* patchMapBytes, uint32_t patchMapSize);
  // Applies the first 22 global parameter bytes.
  void setGlobalParams(const uint8_t* bytes);
  // Applies a stream of channel messages with running status, ended by 0xFD or by the end
  // of its `size` bytes; a message cut off by the end is dropped.
  void handleMidi(const uint8_t* stream, size_t size);
  // Writes (or, with add, adds) `frames` frames: interleaved into buffer, or left into
  // buffer and right into second when second is not null.
  void render(float* buffer, uint32_t frames, float* second, int32_t add);
  // Moves the block clock on by `frames` as render would, without sound: only the channel
  // sources tick at each block start, so a seek leaves the speech where a render would have.
  // Voices and effects stand still.
  void skipFrames(uint64_t frames);

  void setMeterMode(int32_t mode) { meterMode = mode; }
  void channelMeter(int channel, float* left, float* right) const;
  void masterMeter(float* left, float* right) const;
  void voiceCounts(int32_t counts[kChannels + 1]) const;
  void channelPrograms(int32_t programs[kChannels]) const;
  static size_t stateSize() { return sizeof(Synth); }
  int32_t blockLength() const;
  SpeechSynth& speechState() { return speech; }

  // The patch the channel's program selects; a silent one when the program has none.
  const uint8_t* channelPatch(int channel) const;
  bool channelHasPatch(int channel) const { return programPatches[channelMidi[channel][0]]; }

  // Rebuild a voice's or a channel's parameters from its patch and routes, then `set` them.
  void updateVoice(int v);
  void updateChannel(int c);

  // Stages of the block render, open for hosts and tests that drive them directly.
  void controlTick();
  void renderBlock(int n);
  // The strips of one level's `count` channels, in channel order: voices side by side,
  // returns, effects (the DC filters side by side), aux sends; sent[c] is false for a strip
  // that came out non-finite.
  void renderStrips(const int* members, int count, int n, bool* sent);
  // Channel c's reverb, delay and main-mix sends in channel order after every level, or the
  // reset of a strip that did not send.
  void finishStrip(int c, bool sent, int n);
  ChannelBuses busesFor(int c);
  // The last line against runaway state: a stage whose block came out non-finite is reset,
  // its block silenced and the fault logged for hosts to report.
  void resetChannel(int c);
  void logFault(int32_t stage);
  void updateMeters(const StereoSample* b, int n, float* meters) const;
  VoiceIo voiceIo(int c);  // the buffers a voice of channel c rendered on its own uses
  // Leaves the block's buses, before the master chain, in the host's ring.
  void handOverBlock(int n);
  // Hands the tap's host the channels' frames [offset, offset + frames) of the current block.
  void copyTap(int offset, uint32_t frames);

 private:
  // MIDI handlers.
  void noteOff(int c, int note);
  void noteOn(int c, int note, int velocity);
  void controlChange(int c, int controller, int value);
  void programChange(int c, int program);
};

}  // namespace q7
