// A sound source besides the voices that plays on one channel, such as the speech engine.
#pragma once

#include <cstdint>

#include "synth/dsp/types.h"

namespace q7 {

// It hears the channel's notes and controllers, ticks with the control rate and renders into
// the channel's buffer ahead of the strip. Plain function pointers rather than virtual
// functions: the synth clears its state in place, which a vtable pointer would not survive.
struct ChannelSource {
  void* state = nullptr;
  void (*noteOn)(void* state) = nullptr;
  void (*noteOff)(void* state) = nullptr;
  void (*control)(void* state, int32_t number, int32_t value) = nullptr;
  void (*tick)(void* state) = nullptr;
  void (*render)(void* state, StereoSample* buffer, int frames) = nullptr;
  void (*clearSignal)(void* state) = nullptr;

  explicit operator bool() const { return state != nullptr; }
};

// Wraps any record with noteOn, noteOff, control, tick, render and clearSignal members.
template <typename Source>
ChannelSource channelSourceOf(Source& source) {
  ChannelSource s;
  s.state = &source;
  s.noteOn = [](void* p) { static_cast<Source*>(p)->noteOn(); };
  s.noteOff = [](void* p) { static_cast<Source*>(p)->noteOff(); };
  s.control = [](void* p, int32_t number, int32_t value) {
    static_cast<Source*>(p)->control(number, value);
  };
  s.tick = [](void* p) { static_cast<Source*>(p)->tick(); };
  s.render = [](void* p, StereoSample* buffer, int frames) {
    static_cast<Source*>(p)->render(buffer, frames);
  };
  s.clearSignal = [](void* p) { static_cast<Source*>(p)->clearSignal(); };
  return s;
}

}  // namespace q7
