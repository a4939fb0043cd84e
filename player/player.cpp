// Song player: module parse, track cursors, event batches and timed rendering.
#include "player/player.h"

#include "synth/dsp/rate.h"

namespace q7 {

namespace {

// Frames for n time units, as a signed 64-bit product and truncating division.
uint32_t unitsToFrames(int32_t units, int32_t sampleRate, int32_t unitsPerSecond) {
  const int64_t frames = int64_t(units) * sampleRate / unitsPerSecond;
  return static_cast<uint32_t>(frames);
}

}  // namespace

bool Player::Open(const uint8_t* module, size_t size, int32_t rate) {
  if (isOpen) Close();
  // A rate whose block outgrows the synth's buffers would write past them; 0 opens a
  // player that stays silent.
  if (rate != 0 && !isSupportedRate(rate)) return false;
  if (module == nullptr) return false;
  sampleRate = rate;
  if (!Parse(module, size)) return false;
  Reset();
  isOpen = 1;
  return true;
}

void Player::Close() {
  if (!isOpen) return;
  if (playState != Stopped) Stop(0);
  isOpen = 0;
}

bool Player::Parse(const uint8_t* module, size_t size) {
  ModuleLayout layout;
  LayoutFault fault;
  if (!readModuleLayout(module, size, layout, fault) || !song.load(layout)) return false;

  globalParamBytes = layout.globalBlock;
  if (layout.globalBlockSize < kGlobalParams) {
    // The synth reads a fixed number of global bytes: a shorter block reads as zeros.
    for (uint32_t i = 0; i < kGlobalParams; ++i) {
      shortGlobalBlock[i] = i < layout.globalBlockSize ? globalParamBytes[i] : 0;
    }
    globalParamBytes = shortGlobalBlock;
  }
  patchMap = layout.patchMap;
  patchMapSize = layout.patchMapSize;

  speechBlock = layout.speechBlock;
  readSpeechTexts(layout, speechTexts);
  return true;
}

void Player::Reset() {
  song.rewind(sampleRate);
  if (sampleRate != 0) {
    synth.init(patchMap, patchMapSize, sampleRate);
    synth.setGlobalParams(globalParamBytes);
    synth.speechState().setTexts(speechTexts);
  }
}

void Player::ProcessEvents() {
  if (playState != Playing) return;
  BatchWriter w{messageBuffer, messageBuffer + kMessageBufferSize - 1};
  song.takeBatch(w, nullptr);
  *w.out++ = kEndOfStream;
  synth.handleMidi(messageBuffer, static_cast<size_t>(w.out - messageBuffer));
  if (song.ended()) playState = Ended;
}

void Player::ProcessBatch() {
  ProcessEvents();
  if (playState == Playing) {
    samplesToNext = static_cast<uint32_t>(song.framesToNext());
  } else {
    samplesToNext = kNoTick;  // no further batch: render the rest without events
  }
}

void Player::Render(StereoSample* buffer, uint32_t frames, int32_t mix) {
  if (buffer == nullptr) return;
  if (isOpen && playState == Playing) {
    StereoSample* out = buffer;
    uint32_t remaining = frames;
    while (remaining > 0) {
      const uint32_t n = remaining < samplesToNext ? remaining : samplesToNext;
      if (n > 0) {
        synth.render(&out->left, n, nullptr, mix);
        out += n;
        remaining -= n;
        samplesToNext -= n;
      }
      if (samplesToNext == 0) ProcessBatch();
    }
  } else if (isOpen && playState != Stopped) {
    synth.render(&buffer->left, frames, nullptr, mix);
  } else if (!mix) {
    for (uint32_t i = 0; i < frames; ++i) buffer[i] = StereoSample{0.0f, 0.0f};
  }

  if (fadeStep != 0.0f) {
    for (uint32_t i = 0; i < frames; ++i) {
      buffer[i].left *= fadeGain;
      buffer[i].right *= fadeGain;
      fadeGain -= fadeStep;
      if (fadeGain < 0.0f) fadeGain = 0.0f;
    }
    if (fadeGain == 0.0f) Stop(0);
  }
}

void Player::Play(int32_t start) {
  if (!isOpen || sampleRate == 0) return;
  Stop(0);
  Reset();
  isOpen = 0;  // renders meanwhile produce zeros and leave the synth alone
  const uint32_t target = unitsToFrames(start, sampleRate, timeUnitsPerSecond);
  playState = Playing;
  samplesToNext = 0;
  uint32_t skipped = 0;
  if (target > 0) {
    do {
      if (playState != Playing) break;
      // The speech moves on between batches as in a render, so its text keeps pace.
      synth.skipFrames(samplesToNext);
      skipped += samplesToNext;
      ProcessBatch();
    } while (skipped + samplesToNext < target);
    synth.skipFrames(target - skipped);
  }
  fadeGain = 1.0f;
  fadeStep = 0.0f;
  samplesToNext = samplesToNext + skipped - target;
  isOpen = 1;
}

void Player::Stop(int32_t fade) {
  if (!isOpen) return;
  if (fade == 0) {
    playState = Stopped;
    return;
  }
  const uint32_t n = unitsToFrames(fade, sampleRate, timeUnitsPerSecond);
  fadeStep = fadeGain / static_cast<float>(n);
}

}  // namespace q7
