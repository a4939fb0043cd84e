// `q7 info`: validates a song module file and describes its contents.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "tools/render_command.h"

namespace q7 {

struct InfoOptions {
  std::string module;
  int64_t sampleRate = kDefaultSampleRate;  // for the length in seconds and the gap check
  bool lyric = false;  // list channel 16's notes and their syllables instead of the summary
};

// Runs the command; returns the exit code (0 valid, 1 invalid or unreadable, 2 usage error).
// Warnings about the lyric and the notes go to err and leave the exit code 0.
int runInfo(const InfoOptions& options, std::ostream& out, std::ostream& err);

}  // namespace q7
