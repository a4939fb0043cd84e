// q7play: prints the banner, plays the embedded song in real time and quits on Escape.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/console.h"
#include "audio/sound_output.h"
#include "data/song_module.h"
#include "player/player.h"
#include "synth/dsp/lfo.h"

namespace {

constexpr int32_t kSampleRate = 44100;
constexpr int32_t kTimeUnitsPerSecond = 1000;  // Play and Stop take milliseconds
constexpr const char* kSeedVariable = "Q7_SEED";

// Several megabytes with the synth inside: never on a stack.
q7::Player player;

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
    q7::console::printError(
        "q7play: Q7_SEED must be a number from 0 to 4294967295 or \"random\"\n");
    return;
  }
  q7::useFixedLfoSeed(static_cast<uint32_t>(value));
}

}  // namespace

int main(int argc, char** argv) {
  namespace console = q7::console;
  console::begin();
  // The player takes no arguments but the one every program answers.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    console::print("q7play " Q7_VERSION " (nx-Q7 Tiny Synth Player)\n");
    console::end();
    return 0;
  }
  console::print("\nnx-Q7 Tiny Synth Player v0.5\n");
  console::print("\n----------------------------\n");
  console::print("\nSong: ");
  console::print(q7::kSongTitle);
  console::print("\n\n");
  console::print(q7::kSongCredits);
  console::print("\n");
  console::print("\nCompiled as 14kb exe music\n");

  player.isOpen = 0;
  player.timeUnitsPerSecond = kTimeUnitsPerSecond;
  player.synth.channelMetering = false;  // nothing here reads them
  player.synth.masterMetering = false;
  ApplySeedVariable();
  player.Open(q7::kSongModule, q7::kSongModuleSize, kSampleRate);

  if (!q7::SoundOutput::Start(PlayerRenderCallback, &player, console::foregroundWindow())) {
    console::printError("q7play: no sound device could be opened; playing silently\n");
  }
  // The sound thread may already be rendering: keep it out while the player rewinds.
  q7::SoundOutput::Lock();
  player.Play(0);
  q7::SoundOutput::Unlock();

  console::print("\n\npush ESC to quit\n");

  // The sound output reopens a device that went away by itself; the listener hears of it
  // once per loss. The first poll comes at once.
  uint32_t awayReported = 0;
  while (!console::quitAsked()) {
    const uint32_t away = q7::SoundOutput::AwayCount();
    if (away != awayReported) {
      awayReported = away;
      console::printError("q7play: the sound device went away; playing on once it is back\n");
    }
    console::sleepPollInterval();
  }
  console::end();

  q7::SoundOutput::Stop();
  player.Close();
  return 0;
}
