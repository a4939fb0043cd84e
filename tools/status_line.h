// The player's status line: what it shows, fitted to the terminal's width so it never wraps.
#pragma once

#include <cstdint>
#include <string>

namespace q7 {

struct StatusFields {
  double elapsed = 0;  // seconds
  double total = 0;
  std::string bar;     // bar:beat, or empty
  bool paused = false;
  bool away = false;   // the sound device went away
  float left = 0;      // peak levels after the volume, 1 = full scale
  float right = 0;
  uint32_t clips = 0;  // samples clamped at the output so far
  double volumeDb = 0;
  bool muted = false;
  double load = 0;     // percent of a core
  uint32_t underruns = 0;
  std::string note;    // a message that stays, such as a song file's error
};

// One line of at most `columns - 1` characters (the last column would wrap on some
// terminals). The time always shows; the rest is left out, least useful first, when the
// line would not fit, and the note is cut short.
std::string formatStatusLine(const StatusFields& f, int columns);

// m:ss.t
std::string statusTime(double seconds);

}  // namespace q7
