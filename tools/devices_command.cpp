// `q7 devices`: lists ALSA's playback PCMs by its own device hints.
#include "tools/devices_command.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace q7 {

namespace {

// ALSA hands out each hint field as a malloc'ed string, or null when the field is absent.
std::string hintField(const void* hint, const char* field) {
  std::unique_ptr<char, decltype(&std::free)> value(snd_device_name_get_hint(hint, field),
                                                    &std::free);
  return value ? std::string(value.get()) : std::string();
}

bool isOutput(const DeviceHint& hint) {
  return hint.ioid.empty() || hint.ioid == "Output";
}

// Hardware descriptions come as "card, device\nwhat it is"; one line reads better in a list.
std::string oneLine(const std::string& description) {
  std::string joined;
  size_t start = 0;
  while (start <= description.size()) {
    size_t end = description.find('\n', start);
    if (end == std::string::npos) end = description.size();
    if (end > start)
      joined += (joined.empty() ? "" : " - ") + description.substr(start, end - start);
    start = end + 1;
  }
  return joined;
}

// Fails (returns false) only when ALSA cannot read its configuration; `error` then says why.
bool readHints(std::vector<DeviceHint>& hints, std::string& error) {
  void** list = nullptr;
  const int result = snd_device_name_hint(-1, "pcm", &list);
  if (result < 0) {
    error = snd_strerror(result);
    return false;
  }
  for (void** entry = list; *entry != nullptr; ++entry) {
    hints.push_back(
        {hintField(*entry, "NAME"), hintField(*entry, "DESC"), hintField(*entry, "IOID")});
  }
  snd_device_name_free_hint(list);
  return true;
}

}  // namespace

int listOutputDevices(const std::vector<DeviceHint>& hints, const char* audiodev,
                      std::ostream& out) {
  // As the sound output chooses: an empty AUDIODEV counts as unset.
  const bool fromEnv = audiodev != nullptr && audiodev[0] != '\0';
  const std::string defaultDevice = fromEnv ? audiodev : "default";
  size_t width = 0;
  for (const DeviceHint& hint : hints) {
    if (isOutput(hint)) width = std::max(width, hint.name.size());
  }
  int count = 0;
  bool defaultListed = false;
  for (const DeviceHint& hint : hints) {
    if (!isOutput(hint) || hint.name.empty()) continue;
    const bool isDefault = hint.name == defaultDevice;
    defaultListed = defaultListed || isDefault;
    const std::string description = oneLine(hint.description);
    out << (isDefault ? "* " : "  ") << hint.name;
    if (!description.empty()) out << std::string(width - hint.name.size() + 2, ' ') << description;
    out << "\n";
    ++count;
  }
  if (count == 0) return 0;
  const char* source = fromEnv ? "from AUDIODEV" : "AUDIODEV is not set";
  if (defaultListed) {
    out << "* marks the device q7 play uses without --device (" << source << ")\n";
  } else {
    out << "q7 play uses \"" << defaultDevice << "\" without --device (" << source
        << "); ALSA's hints do not list it\n";
  }
  return count;
}

int runDevices(std::ostream& out, std::ostream& err) {
  std::vector<DeviceHint> hints;
  std::string error;
  if (!readHints(hints, error)) {
    err << "q7 devices: ALSA could not list its devices: " << error << "\n";
    return 1;
  }
  if (listOutputDevices(hints, std::getenv("AUDIODEV"), out) == 0) {
    if (hints.empty()) {
      err << "q7 devices: ALSA lists no sound devices (its configuration gives no device hints)\n";
    } else {
      err << "q7 devices: ALSA lists no sound output devices (none of its " << hints.size()
          << " device hints is for playback)\n";
    }
    return 1;
  }
  return 0;
}

}  // namespace q7
