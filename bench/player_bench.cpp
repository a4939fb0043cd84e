// Whole-song render throughput through the player, in the sound thread's piece size.
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <vector>

#include "data/song_module.h"
#include "player/player.h"
#include "synth/dsp/lfo.h"
#include "tools/render_command.h"

namespace q7 {
namespace {

constexpr uint32_t kPiece = 928;  // about 21 ms at 44,100 Hz, a multiple of 8
constexpr double kSampleRate = 44100.0;

// Renders the embedded song from its start; every iteration covers the next `range(0)`
// seconds, restarting at the top when the song has ended. With `voiceByVoice` the voices
// render one at a time instead of in lockstep lanes: the same samples, the scalar path.
void renderSong(benchmark::State& state, bool voiceByVoice) {
  useFixedLfoSeed(1);
  auto player = std::make_unique<Player>();
  player->synth.channelMetering = false;
  player->synth.masterMetering = false;
  if (!player->Open(kSongModule, kSongModuleSize, static_cast<int32_t>(kSampleRate))) {
    state.SkipWithError("embedded module does not open");
    return;
  }
  player->Play(0);
  player->synth.bank.voiceByVoice = voiceByVoice;
  std::vector<StereoSample> buffer(kPiece);
  const uint64_t framesPerIteration = static_cast<uint64_t>(state.range(0) * kSampleRate);
  uint64_t frames = 0;
  for (auto _ : state) {
    for (uint64_t done = 0; done < framesPerIteration; done += kPiece) {
      player->Render(buffer.data(), kPiece, 0);
    }
    benchmark::DoNotOptimize(buffer.data());
    frames += framesPerIteration;
    if (player->playState == Player::Ended) {
      player->Play(0);
      player->synth.bank.voiceByVoice = voiceByVoice;
    }
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["realtime_factor"] =
      benchmark::Counter(static_cast<double>(frames) / kSampleRate, benchmark::Counter::kIsRate);
}
void BM_EmbeddedSong(benchmark::State& state) { renderSong(state, false); }
BENCHMARK(BM_EmbeddedSong)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_EmbeddedSongVoiceByVoice(benchmark::State& state) { renderSong(state, true); }
BENCHMARK(BM_EmbeddedSongVoiceByVoice)->Arg(10)->Unit(benchmark::kMillisecond);

// The whole q7 render path on the embedded song: the render, the WAV writer (into /dev/null)
// and the loudness figures. One iteration renders the whole song.
void BM_RenderCommand(benchmark::State& state) {
  RenderOptions options;
  options.output = "/dev/null";
  double songSeconds = 0;
  for (auto _ : state) {
    std::ostringstream out, err;
    if (runRender(options, out, err) != 0) {
      state.SkipWithError(err.str().c_str());
      return;
    }
    // "rendered S s at R Hz in ...": the song's length, for the real-time factor.
    std::istringstream line(out.str().substr(out.str().find("rendered ") + 9));
    line >> songSeconds;
  }
  state.counters["realtime_factor"] = benchmark::Counter(
      songSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace q7
