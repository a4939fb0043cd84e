// Channel strip: parameter update, effects in their order, sends and the main-mix add.
#include "synth/channel.h"

#include "synth/dsp/lanes.h"
#include "synth/dsp/math.h"
#include "synth/params.h"

namespace q7 {

namespace {
// Sends and volume are both scaled by 0.6, and the reverb and delay sends are scaled by volume as
// well, so they carry it twice. For example, with volume and reverb send both at 128, volume is
// 0.6 and reverbSend is 0.6 × 0.6 = 0.36.
constexpr float kSendScale = 0.6f;
}  // namespace

void Channel::init() {
  distortion.init();
  chorus.reset();
  compressor.init();
  boost.init();
  dcFilter1.init();
  dcFilter2.init();
}

// Each parameter is on a 0..128 scale, and dividing by 128 brings it to 0..1. Volume is computed
// before the reverb and delay sends, which read it.
void Channel::set(const float* q, const RateConstants& rate) {
  auxReturnA = q[chan::kAuxReturnA] / 128.0f;
  auxReturnB = q[chan::kAuxReturnB] / 128.0f;
  auxSendA = q[chan::kAuxSendA] / 128.0f * kSendScale;
  auxSendB = q[chan::kAuxSendB] / 128.0f * kSendScale;
  volume = q[chan::kVolume] / 128.0f * kSendScale;
  reverbSend = q[chan::kReverbSend] / 128.0f * kSendScale * volume;
  delaySend = q[chan::kDelaySend] / 128.0f * kSendScale * volume;
  // An fxOrder of 0 runs the chorus after the DC filters (afterDcFilters). Any other value runs it
  // before the distortion (beforeDistortion).
  fxOrder = toInt(q[chan::kFxOrder]);
  distortion.set(q + chan::kDistortion, rate);
  chorus.set(q + chan::kChorus, rate);
  compressor.set(q + chan::kCompressor);
  boost.set(q[chan::kBassBoost], rate);
}

void Channel::addReturns(StereoSample* b, int n, const ChannelBuses& buses) const {
  // Frames are two interleaved floats, so a block of n frames is added as 2n floats starting at
  // the left side. A return of zero skips the bus entirely.
  if (auxReturnA != 0.0f) addScaled(&buses.auxA[0].left, auxReturnA, &b[0].left, 2 * n);
  if (auxReturnB != 0.0f) addScaled(&buses.auxB[0].left, auxReturnB, &b[0].left, 2 * n);
}

uint32_t Channel::auxBusesReturned() const {
  // One bit is set for each return that is nonzero, and these are the buses addReturns will read.
  return (auxReturnA != 0.0f ? kAuxBusA : 0u) | (auxReturnB != 0.0f ? kAuxBusB : 0u);
}

uint32_t Channel::auxBusesSent() const {
  return (auxSendA != 0.0f ? kAuxBusA : 0u) | (auxSendB != 0.0f ? kAuxBusB : 0u);
}

void Channel::beforeDistortion(StereoSample* b, int n) {
  if (fxOrder != 0) chorus.renderChorus(b, n);
}

void Channel::afterDcFilters(StereoSample* b, int n) {
  if (fxOrder == 0) chorus.renderChorus(b, n);
}

bool Channel::sendToAuxBuses(const StereoSample* b, int n, const ChannelBuses& buses) const {
  // A strip that ran away sends nothing on; the synth resets it.
  if (!allFinite(&b[0].left, 2 * n)) return false;
  // Each bus receives the block scaled by that send, added to whatever the bus already holds.
  if (auxSendA != 0.0f) addScaled(&b[0].left, auxSendA, &buses.auxA[0].left, 2 * n);
  if (auxSendB != 0.0f) addScaled(&b[0].left, auxSendB, &buses.auxB[0].left, 2 * n);
  return true;
}

void Channel::sendToMix(const StereoSample* b, int n, const ChannelBuses& buses) const {
  if (reverbSend != 0.0f) addSidesScaled(&b[0].left, reverbSend, buses.reverb, n);
  if (delaySend != 0.0f) addSidesScaled(&b[0].left, delaySend, buses.delay, n);
  addScaled(&b[0].left, volume, &buses.mainMix[0].left, 2 * n);
  // The stem is overwritten rather than added to. It gets the same volume-scaled frames that were
  // just added to the main mix.
  if (buses.share != nullptr) {
    for (int i = 0; i < n; ++i) buses.share[i] = {b[i].left * volume, b[i].right * volume};
  }
}

}  // namespace q7
