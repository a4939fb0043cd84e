// Remembers when each voice's note began, so that a render whose sound never dies away can
// name the notes that keep sounding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "player/player.h"
#include "tools/note_name.h"

namespace q7 {

struct SoundingNote {
  int channel = 0;           // 0..15
  int note = 0;              // MIDI note number
  bool keyHeld = false;      // its note-off never came
  bool beforeStart = false;  // began before the render's start position: tick and time unknown
  uint32_t tick = 0;
  double seconds = 0.0;  // song time, the start position included
};

class NoteWatch {
 public:
  // Call right after Player::Play(startMs); the voices sounding then began before the start.
  void begin(const Player& player, int32_t sampleRate, int64_t startMs);
  // Player::Render, in calls that end where the player handles an event batch, so each new
  // note is seen with the tick and frame of its batch. The output is the same as one call's.
  void render(Player& player, StereoSample* out, uint32_t frames);
  // The notes still sounding, the oldest first.
  std::vector<SoundingNote> sounding(const Player& player) const;

 private:
  void scan(const Player& player, uint64_t batchFrame);

  uint32_t stamp_[kVoices] = {};
  bool active_[kVoices] = {};
  bool beforeStart_[kVoices] = {};
  uint32_t tick_[kVoices] = {};
  uint64_t startFrame_[kVoices] = {};
  uint64_t frame_ = 0;
  int32_t rate_ = 1;
  double startSeconds_ = 0.0;
};

// "channel 2 C4 (note 60), key held, from tick 480 (0:01.000)", one note per entry.
std::string describeSoundingNote(const SoundingNote& n);

}  // namespace q7
