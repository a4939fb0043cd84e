// `q7 devices`: the ALSA sound outputs that `q7 play --device` can use, from ALSA's hints.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace q7 {

// One PCM as ALSA's device hints describe it; a field ALSA leaves out is empty.
struct DeviceHint {
  std::string name;
  std::string description;  // may hold several lines
  std::string ioid;         // "Input", "Output", or empty for both ways
};

// Writes the outputs among `hints`, one a line: a mark ("* " for the device q7 play opens
// without --device, `audiodev` when set and not empty, else "default"; two spaces for the
// others), the name, and the description with its lines joined by " - ". A last line says
// which device that is. Returns how many devices it wrote; with none it writes nothing.
int listOutputDevices(const std::vector<DeviceHint>& hints, const char* audiodev,
                      std::ostream& out);

// Runs the command; returns the exit code (0 listed, 1 ALSA failed or listed no output).
int runDevices(std::ostream& out, std::ostream& err);

}  // namespace q7
