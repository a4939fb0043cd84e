// Channel strip: parameter update, effects in their order, sends and the main-mix add.
#include "synth/channel.h"

#include "synth/dsp/math.h"
#include "synth/synth.h"

namespace q7 {

namespace {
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

void updateChannel(Synth& synth, int index) {
  // Sources other than the controllers come from the channel's most recent voice.
  const Voice& v = synth.voices[synth.channelLastVoice[index]];
  const ModSources sources{v.velocity,         synth.channelMidi[index], v.envelopes[0].output,
                           v.envelopes[1].output, v.lfos[0].output,      v.lfos[1].output,
                           v.note};
  float* q = synth.channelParams[index];
  applyRoutes(synth.channelPatch(index), patch::kChannelFirst, kChannelParams, sources, q);
  synth.channels[index].set(q, synth.rate);
}

void Channel::set(const float* q, const RateConstants& rate) {
  auxReturnA = q[chan::kAuxReturnA] / 128.0f;
  auxReturnB = q[chan::kAuxReturnB] / 128.0f;
  auxSendA = q[chan::kAuxSendA] / 128.0f * kSendScale;
  auxSendB = q[chan::kAuxSendB] / 128.0f * kSendScale;
  volume = q[chan::kVolume] / 128.0f * kSendScale;
  reverbSend = q[chan::kReverbSend] / 128.0f * kSendScale * volume;
  delaySend = q[chan::kDelaySend] / 128.0f * kSendScale * volume;
  fxOrder = toInt(q[chan::kFxOrder]);
  distortion.set(q + chan::kDistortion, rate);
  chorus.set(q + chan::kChorus, rate);
  compressor.set(q + chan::kCompressor);
  boost.set(q[chan::kBassBoost], rate);
}

bool Channel::render(Synth& synth, int n) {
  StereoSample* b = synth.channelBuffer;
  if (auxReturnA != 0.0f) {
    for (int i = 0; i < n; ++i) {
      b[i].left += synth.auxBusA[i].left * auxReturnA;
      b[i].right += synth.auxBusA[i].right * auxReturnA;
    }
  }
  if (auxReturnB != 0.0f) {
    for (int i = 0; i < n; ++i) {
      b[i].left += synth.auxBusB[i].left * auxReturnB;
      b[i].right += synth.auxBusB[i].right * auxReturnB;
    }
  }
  const float pole = synth.rate.dcPole;
  dcFilter1.render(b, b, n, pole);
  compressor.render(b, n, reinterpret_cast<StereoSample*>(synth.voiceBuffer));
  boost.render(b, n);
  if (fxOrder == 0) {
    distortion.renderStereo(b, n);
    dcFilter2.render(b, b, n, pole);
    chorus.renderChorus(b, n);
  } else {
    chorus.renderChorus(b, n);
    distortion.renderStereo(b, n);
    dcFilter2.render(b, b, n, pole);
  }
  // A strip that ran away sends nothing on; the synth resets it.
  if (!allFinite(&b[0].left, 2 * n)) {
    for (int i = 0; i < n; ++i) b[i] = StereoSample{0.0f, 0.0f};
    return false;
  }
  if (reverbSend != 0.0f) {
    for (int i = 0; i < n; ++i) synth.reverbBus[i] += (b[i].left + b[i].right) * reverbSend;
  }
  if (delaySend != 0.0f) {
    for (int i = 0; i < n; ++i) synth.delayBus[i] += (b[i].left + b[i].right) * delaySend;
  }
  if (auxSendA != 0.0f) {
    for (int i = 0; i < n; ++i) {
      synth.auxBusA[i].left += b[i].left * auxSendA;
      synth.auxBusA[i].right += b[i].right * auxSendA;
    }
  }
  if (auxSendB != 0.0f) {
    for (int i = 0; i < n; ++i) {
      synth.auxBusB[i].left += b[i].left * auxSendB;
      synth.auxBusB[i].right += b[i].right * auxSendB;
    }
  }
  for (int i = 0; i < n; ++i) {
    synth.mainMix[i].left += b[i].left * volume;
    synth.mainMix[i].right += b[i].right * volume;
  }
  return true;
}

}  // namespace q7
