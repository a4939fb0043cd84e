// q7play: prints the banner, plays the embedded song in real time and quits on Escape.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "audio/console_keys.h"
#include "audio/sound_output.h"
#include "data/song_module.h"
#include "player/player.h"
#include "synth/dsp/lfo.h"

namespace {

constexpr int32_t kSampleRate = 44100;
constexpr int32_t kTimeUnitsPerSecond = 1000;  // Play and Stop take milliseconds
constexpr long kPollNanoseconds = 10 * 1000 * 1000;
constexpr const char* kSeedVariable = "Q7_SEED";

int consoleHandle = STDOUT_FILENO;

// Several megabytes with the synth inside: never on a stack.
q7::Player player;

// One write per text; neither the result nor the count is looked at.
void ConsolePrint(const char* text) {
  const ssize_t written = write(consoleHandle, text, std::strlen(text));
  static_cast<void>(written);
}

void ErrorLine(const char* text) {
  const ssize_t written = write(STDERR_FILENO, text, std::strlen(text));
  static_cast<void>(written);
}

void PlayerRenderCallback(void* context, q7::StereoSample* buffer, uint32_t frames) {
  static_cast<q7::Player*>(context)->Render(buffer, frames, 0);
}

// Q7_SEED=N makes every run render the same samples (as `q7 render --seed N` does);
// unset or "random", each LFO seeds from the cycle counter.
void ApplySeedVariable() {
  const char* text = std::getenv(kSeedVariable);
  if (text == nullptr || std::strcmp(text, "random") == 0) return;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || value > UINT32_MAX) {
    ErrorLine("q7play: Q7_SEED must be a number from 0 to 4294967295 or \"random\"\n");
    return;
  }
  q7::useFixedLfoSeed(static_cast<uint32_t>(value));
}

void SleepPollInterval() {
  timespec interval{0, kPollNanoseconds};
  nanosleep(&interval, nullptr);
}

}  // namespace

int main() {
  // Console writes that fail are ignored, a closed pipe included.
  std::signal(SIGPIPE, SIG_IGN);
  // The terminal goes quiet first, so keys pressed during start-up are not echoed into the
  // banner and an Escape pressed early is still there for the first poll.
  q7::ConsoleKeys keys;
  keys.begin();

  consoleHandle = STDOUT_FILENO;
  ConsolePrint("\nnx-Q7 Tiny Synth Player v0.5\n");
  ConsolePrint("\n----------------------------\n");
  ConsolePrint("\nSong: Seven Wires\n");
  ConsolePrint("\nMusic, lyric and sounds by the nx-Q7 makers\n");
  ConsolePrint("\nCompiled as 14kb exe music\n");

  player.isOpen = 0;
  player.timeUnitsPerSecond = kTimeUnitsPerSecond;
  ApplySeedVariable();
  player.Open(q7::kSongModule, q7::kSongModuleSize, kSampleRate);

  // No window on a console: the device belongs to the process.
  const q7::WindowHandle window = nullptr;
  if (!q7::SoundOutput::Start(PlayerRenderCallback, &player, window)) {
    ErrorLine("q7play: no sound device could be opened; playing silently\n");
  }
  // The sound thread may already be rendering: keep it out while the player rewinds.
  q7::SoundOutput::Lock();
  player.Play(0);
  q7::SoundOutput::Unlock();

  ConsolePrint("\n\npush ESC to quit\n");

  // The sound output reopens a device that went away by itself; the listener hears of it
  // once per loss.
  uint32_t awayReported = 0;
  while (!keys.poll()) {
    const uint32_t away = q7::SoundOutput::AwayCount();
    if (away != awayReported) {
      awayReported = away;
      ErrorLine("q7play: the sound device went away; playing on once it is back\n");
    }
    SleepPollInterval();
  }
  keys.end();

  q7::SoundOutput::Stop();
  player.Close();
  return 0;
}
