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
  if (isOpen && playState != Stopped) {
    StereoSample* out = buffer;
    uint32_t remaining = frames;
    while (remaining > 0) {
      // A seek can land on the loop point or past it.
      if (loopFrame != 0 && position >= loopFrame) Rewind();
      uint32_t n = remaining;
      if (playState == Playing && samplesToNext < n) n = samplesToNext;
      if (loopFrame > position && loopFrame - position < n) n = loopFrame - position;
      if (n > 0) {
        synth.render(&out->left, n, nullptr, mix);
        position += n;
        out += n;
        remaining -= n;
        if (playState == Playing) samplesToNext -= n;
      }
      if (loopFrame != 0 && position >= loopFrame) {
        Rewind();
      } else if (playState == Playing && samplesToNext == 0) {
        ProcessBatch();
      }
    }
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
  position = target;
  isOpen = 1;
}

namespace {

constexpr int kNoteNumbers = 128;
constexpr uint8_t kDataMask = 0x7F;
constexpr int kControllers = 8;  // the program, then controllers 1..7
constexpr int kDefaultVolume = 127;

// What a song has set up on each channel by some point, told record by record by the cursor.
struct ChannelChase final : RecordListener {
  uint8_t midi[kChannels][kControllers] = {};
  bool held[kChannels][kNoteNumbers] = {};

  ChannelChase() {
    for (auto& m : midi) m[7] = kDefaultVolume;
  }

  void record(int c, int kind, uint32_t, const uint8_t* values, uint32_t) override {
    const uint8_t value = values[0] & kDataMask;
    if (kind == kNotes) {
      held[c][value] = values[1] != 0;
    } else if (kind == kProgram) {
      // A program change clears controllers 1..6, as the synth does.
      midi[c][0] = value;
      for (int k = 1; k <= 6; ++k) midi[c][k] = 0;
    } else if (kind >= kController1) {
      midi[c][kind - kController1 + 1] = value;
    }
  }
};

// Brings the synth to what the chase found: programs, controllers, and released notes.
void followChase(Player& player, const ChannelChase& chase) {
  Synth& synth = player.synth;
  uint8_t* buffer = player.messageBuffer;
  BatchWriter w{buffer, buffer + kMessageBufferSize - 1};
  for (int c = 0; c < kChannels; ++c) {
    const uint8_t* now = synth.channelMidi[c];
    const uint8_t* then = chase.midi[c];
    const bool newProgram = now[0] != then[0];
    if (newProgram) w.message(static_cast<uint8_t>(0xC0 | c), then[0]);
    for (int k = 1; k < kControllers; ++k) {
      // The program change above has cleared 1..6 by the time the synth reads these.
      const uint8_t current = newProgram && k <= 6 ? 0 : now[k];
      if (current != then[k]) w.message(static_cast<uint8_t>(0xB0 | c), k, then[k]);
    }
  }
  for (int v = 0; v < kVoices; ++v) {
    const int c = synth.bank.voiceChannel[v];
    const Voice& voice = synth.bank.voices[v];
    if (c < 0 || !voice.gate || chase.held[c][voice.note & kDataMask]) continue;
    w.message(static_cast<uint8_t>(0x80 | c), static_cast<uint8_t>(voice.note & kDataMask), 0);
  }
  *w.out++ = kEndOfStream;
  synth.handleMidi(buffer, static_cast<size_t>(w.out - buffer));
}

}  // namespace

void Player::Rewind() {
  song.rewind(sampleRate);
  synth.speechState().setTexts(speechTexts);
  followChase(*this, ChannelChase{});
  playState = Playing;
  samplesToNext = 0;
  position = 0;
}

bool Player::Swap(const uint8_t* module, size_t size) {
  if (!isOpen || module == nullptr) return false;
  {
    ModuleLayout layout;
    LayoutFault fault;
    SongCursor probe;
    if (!readModuleLayout(module, size, layout, fault) || !probe.load(layout)) return false;
  }
  const uint32_t target = position;
  const bool playing = playState != Stopped;
  Parse(module, size);
  song.rewind(sampleRate);
  if (sampleRate == 0) return true;

  // The speech goes first: nothing may select a text from the old table after this.
  synth.speechState().retarget(speechTexts);
  synth.setPatchMap(patchMap, patchMapSize);
  synth.setGlobalParams(globalParamBytes);
  ChannelChase chase;
  uint32_t skipped = 0;
  samplesToNext = 0;
  while (!song.ended() && skipped + samplesToNext < target) {
    skipped += samplesToNext;
    BatchWriter w{messageBuffer, messageBuffer + kMessageBufferSize - 1};
    song.takeBatch(w, &chase);  // the bytes are not needed: the chase takes the records
    samplesToNext = song.ended() ? kNoTick : static_cast<uint32_t>(song.framesToNext());
  }
  followChase(*this, chase);
  if (!playing) return true;
  if (song.ended()) {
    // The new song is over by now: its tails go on, as at the end of a play.
    playState = Ended;
    samplesToNext = kNoTick;
    return true;
  }
  playState = Playing;
  samplesToNext = samplesToNext + skipped - target;
  return true;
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
