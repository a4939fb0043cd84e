// Speech engine cost: render per frame and the per-block tick.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "speech/speech_synth.h"
#include "synth/dsp/fp_mode.h"
#include "synth/dsp/rate.h"

namespace {

constexpr int kSampleRate = 44100;
constexpr int kBlock = 128;

void startSpeech(q7::SpeechSynth& speech, const char* text) {
  speech = q7::SpeechSynth{};
  speech.setSampleRate(kSampleRate);
  speech.init();
  const char* table[q7::SpeechSynth::kTextSlots] = {text};
  speech.setTexts(table);
}

// A voice-like excitation; every block starts from it again so the level stays put.
void fillExcitation(q7::StereoSample* block) {
  for (int i = 0; i < kBlock; ++i) {
    const float phase = static_cast<float>(i % 340) / 340.0f;
    block[i] = {2.0f * phase - 1.0f, 0.0f};
  }
}

void BM_SpeechRender(benchmark::State& state) {
  q7::FpModeGuard guard;
  static q7::SpeechSynth speech;
  startSpeech(speech, "aaiyeh");
  q7::StereoSample excitation[kBlock];
  q7::StereoSample block[kBlock];
  fillExcitation(excitation);
  speech.tick();
  // The ramp costs the same whether or not the target moved, so one tick is enough.
  for (auto _ : state) {
    std::memcpy(block, excitation, sizeof block);
    speech.render(block, kBlock);
    benchmark::DoNotOptimize(block);
  }
  state.SetItemsProcessed(state.iterations() * kBlock);
  state.counters["frame"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBlock),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SpeechRender);

// Vowels in a row keep every tick blending two elements, the dearest case.
void BM_SpeechTick(benchmark::State& state) {
  q7::FpModeGuard guard;
  static q7::SpeechSynth speech;
  startSpeech(speech, "aaiyehuwae");
  for (auto _ : state) {
    speech.tick();
    benchmark::DoNotOptimize(speech.target);
  }
}
BENCHMARK(BM_SpeechTick);

}  // namespace
