// One MIDI channel's effect strip: aux returns, DC filters, compressor, bass boost,
// distortion, chorus, and the sends into the synth's buses and main mix.
#pragma once

#include <cstdint>

#include "synth/dsp/dc_filter.h"
#include "synth/dsp/distortion.h"
#include "synth/dsp/types.h"
#include "synth/fx/bass_boost.h"
#include "synth/fx/compressor.h"
#include "synth/fx/mod_delay.h"

namespace q7 {

// The block buses a channel strip reads and writes: aux buses come back in through the
// returns and go out through the sends, as do the reverb and delay sends and the main mix.
struct ChannelBuses {
  StereoSample* mainMix;
  float* reverb;
  float* delay;
  StereoSample* auxA;
  StereoSample* auxB;
  // Null, or where the strip also writes what it adds to the main mix (the channel's stem).
  StereoSample* share;
};

struct Channel {
  float volume = 0.0f;
  float reverbSend = 0.0f;
  float delaySend = 0.0f;
  float auxSendA = 0.0f, auxSendB = 0.0f;
  float auxReturnA = 0.0f, auxReturnB = 0.0f;
  int32_t fxOrder = 0;
  StereoDcFilter dcFilter1;
  BassBoost boost;
  Distortion distortion;
  StereoDcFilter dcFilter2;
  ModDelay<kChorusRingFrames> chorus;
  Compressor compressor;

  void init();
  // Q: the 29 channel parameter values.
  void set(const float* q, const RateConstants& rate);
  // The strip runs on the channel's block b in place, in these stages: addReturns,
  // dcFilter1, compressor, boost, beforeDistortion, distortion, dcFilter2, afterDcFilters,
  // sendToAuxBuses, sendToMix. The synth runs a stage for several strips before the next, so
  // their DC filters go side by side and their compressors, boosts and filtering distortions
  // two at a time.
  void addReturns(StereoSample* b, int n, const ChannelBuses& buses) const;
  uint32_t auxBusesReturned() const;  // kAuxBusA, kAuxBusB: those addReturns reads
  uint32_t auxBusesSent() const;      // those send writes
  void beforeDistortion(StereoSample* b, int n);  // the chorus, in effect orders other than 0
  void afterDcFilters(StereoSample* b, int n);   // the chorus, in effect order 0
  // Sends the block on into the aux buses. False when it came out non-finite: nothing is
  // sent then, and the synth silences and resets the strip.
  bool sendToAuxBuses(const StereoSample* b, int n, const ChannelBuses& buses) const;
  // The reverb and delay sends and the main mix (and the stem), once every strip of the block
  // has sent to the aux buses: these go in channel order whatever order the strips ran in.
  void sendToMix(const StereoSample* b, int n, const ChannelBuses& buses) const;
};

}  // namespace q7
