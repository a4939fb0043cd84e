// Note watch: voice stamps compared after every event batch.
#include "tools/note_watch.h"

#include <algorithm>
#include <cstdio>

#include "tools/time_text.h"

namespace q7 {

// Takes the voices' stamps and states as they stand. Voices already sounding are marked as begun
// before the start, so the first scan does not take them for new notes.
void NoteWatch::begin(const Player& player, int32_t sampleRate, int64_t startMs) {
  rate_ = sampleRate;
  startSeconds_ = static_cast<double>(startMs) / 1000.0;
  frame_ = 0;
  for (int v = 0; v < kVoices; ++v) {
    stamp_[v] = player.synth.bank.voiceStamp[v];
    active_[v] = player.synth.bank.voiceChannel[v] >= 0;
    beforeStart_[v] = active_[v];
    tick_[v] = 0;
    startFrame_[v] = 0;
  }
}

void NoteWatch::render(Player& player, StereoSample* out, uint32_t frames) {
  while (frames > 0) {
    uint32_t n = frames;
    uint64_t batchFrame = frame_;
    // When the player is not playing, one call covers all the frames. Example: frame_ 1000,
    // samplesToNext 256 and frames 512 render 256 frames and scan with batchFrame 1256, then go
    // round again for the rest.
    if (player.playState == Player::Playing) {
      // A batch due now is handled before the first frame; one due later ends the call.
      if (player.samplesToNext == 0) {
        n = 1;
      } else if (player.samplesToNext <= frames) {
        n = player.samplesToNext;
        batchFrame = frame_ + n;
      }
    }
    player.Render(out, n, 0);
    scan(player, batchFrame);
    frame_ += n;
    out += n;
    frames -= n;
  }
}

void NoteWatch::scan(const Player& player, uint64_t batchFrame) {
  for (int v = 0; v < kVoices; ++v) {
    const bool active = player.synth.bank.voiceChannel[v] >= 0;
    const uint32_t stamp = player.synth.bank.voiceStamp[v];
    // A voice starts a new note when it turns active, or when its stamp changes while it stays
    // active, which is a reuse of the voice. Idle voices keep stale tick and frame values, but
    // sounding skips them.
    if (active && (!active_[v] || stamp != stamp_[v])) {
      beforeStart_[v] = false;
      tick_[v] = player.song.currentTick;
      startFrame_[v] = batchFrame;
    }
    active_[v] = active;
    stamp_[v] = stamp;
  }
}

std::vector<SoundingNote> NoteWatch::sounding(const Player& player) const {
  std::vector<std::pair<uint64_t, SoundingNote>> found;
  for (int v = 0; v < kVoices; ++v) {
    const int channel = player.synth.bank.voiceChannel[v];
    if (channel < 0) continue;
    SoundingNote n;
    n.channel = channel;
    n.note = player.synth.bank.voices[v].note;
    n.keyHeld = player.synth.bank.voices[v].gate != 0;
    n.beforeStart = beforeStart_[v];
    n.tick = tick_[v];
    // Example: startMs 2000 and startFrame 44100 at 44100 Hz give 3.0 seconds.
    n.seconds = startSeconds_ + static_cast<double>(startFrame_[v]) / rate_;
    // Notes from before the start get key 0, and the others get startFrame + 1, so the earlier
    // notes sort first even against a note at frame 0. The stable sort keeps voice order when keys
    // are equal.
    found.emplace_back(beforeStart_[v] ? 0 : startFrame_[v] + 1, n);
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SoundingNote> notes;
  for (const auto& f : found) notes.push_back(f.second);
  return notes;
}

std::string describeSoundingNote(const SoundingNote& n) {
  // The channel is printed counted from 1.
  std::string text = "channel " + std::to_string(n.channel + 1) + " " + noteName(n.note) +
                     " (note " + std::to_string(n.note) + ")";
  text += n.keyHeld ? ", key held" : ", released";
  if (n.beforeStart) return text + ", since before the start position";
  return text + ", from tick " + std::to_string(n.tick) + " (" + clockTime(n.seconds) + ")";
}

}  // namespace q7
