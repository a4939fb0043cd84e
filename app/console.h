// The console under q7play: the standard handles, the window for the sound device, the quit
// poll and its sleep. One source per platform; main.cpp is the same on all of them.
#pragma once

#include <cstdint>

#include "audio/sound_device.h"

namespace q7::console {

constexpr uint32_t kPollMilliseconds = 10;

// Windows' key state for a virtual key: the most significant bit says the key is down now,
// the least significant one that it went down since an earlier question, which may be
// another program's.
constexpr int kEscapeVirtualKey = 27;
constexpr uint16_t kKeyDownNow = 0x8000;

// The quit poll's question: only a key held down at the moment of the poll counts; a press
// that began and ended between two polls is not seen.
constexpr bool heldDownAtPoll(int16_t keyState) {
  return (static_cast<uint16_t>(keyState) & kKeyDownNow) != 0;
}

// Takes the standard output handle for print, and readies the keyboard before the banner,
// so an early Escape is still seen at the first poll.
void begin();
// One write of the NUL-terminated text to standard output; the result is not looked at.
void print(const char* text);
// The same to standard error.
void printError(const char* text);
// What the sound device ties its cooperative level to: the foreground window, or null.
WindowHandle foregroundWindow();
// One poll of the quit key: true once a quit was asked for.
bool quitAsked();
// The pause between two polls.
void sleepPollInterval();
// Puts the keyboard back as it was.
void end();

}  // namespace q7::console
