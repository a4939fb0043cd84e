// Whole-song render throughput through the player, in the sound thread's piece size.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "data/song_module.h"
#include "player/player.h"
#include "synth/dsp/lfo.h"

namespace q7 {
namespace {

constexpr uint32_t kPiece = 928;  // about 21 ms at 44,100 Hz, a multiple of 8
constexpr double kSampleRate = 44100.0;

// Renders the embedded song from its start; every iteration covers the next `range(0)`
// seconds, restarting at the top when the song has ended.
void BM_EmbeddedSong(benchmark::State& state) {
  useFixedLfoSeed(1);
  auto player = std::make_unique<Player>();
  if (!player->Open(kSongModule, kSongModuleSize, static_cast<int32_t>(kSampleRate))) {
    state.SkipWithError("embedded module does not open");
    return;
  }
  player->Play(0);
  std::vector<StereoSample> buffer(kPiece);
  const uint64_t framesPerIteration = static_cast<uint64_t>(state.range(0) * kSampleRate);
  uint64_t frames = 0;
  for (auto _ : state) {
    for (uint64_t done = 0; done < framesPerIteration; done += kPiece) {
      player->Render(buffer.data(), kPiece, 0);
    }
    benchmark::DoNotOptimize(buffer.data());
    frames += framesPerIteration;
    if (player->playState == Player::Ended) player->Play(0);
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["realtime_factor"] =
      benchmark::Counter(static_cast<double>(frames) / kSampleRate, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmbeddedSong)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace q7
