// Whole voices through the synth: a heavy patch on all 64 voices.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "synth/params.h"
#include "synth/synth.h"

namespace q7 {
namespace {

constexpr double kSampleRate = 44100.0;

// Three pulse/saw oscillators, two ladder low-passes in series, overdrive, long sustain.
std::vector<uint8_t> heavyPatch() {
  // Every header byte starts at 64, so any byte not set below keeps that value.
  std::vector<uint8_t> p(kPatchHeaderSize, 64);
  const int osc[3] = {patch::kOsc1, patch::kOsc2, patch::kOsc3};
  const uint8_t modes[3] = {1, 2, 1};
  // Each oscillator gets modes 1, 2, 1; detune 60, 64, 68; colour 20, 50, 80.
  for (int i = 0; i < 3; ++i) {
    p[osc[i]] = modes[i];
    p[osc[i] + 1] = 0;                           // no ring modulation
    p[osc[i] + 3] = static_cast<uint8_t>(60 + 4 * i);  // detune
    p[osc[i] + 4] = static_cast<uint8_t>(20 + 30 * i); // colour
    p[osc[i] + 5] = 40;
  }
  p[patch::kFilter1] = 6;
  p[patch::kFilter1 + 1] = 90;
  p[patch::kFilter1 + 2] = 60;
  p[patch::kFilter2] = 6;
  p[patch::kFilter2 + 1] = 100;
  p[patch::kFilter2 + 2] = 30;
  p[patch::kFilterRouting] = 1;
  p[patch::kDistortion] = 1;  // overdrive
  p[patch::kDistortion + 1] = 48;
  const uint8_t env[6] = {0, 64, 100, 64, 64, 127};
  // Both envelopes get the same six values.
  for (int i = 0; i < 6; ++i) p[patch::kEnv1 + i] = p[patch::kEnv2 + i] = env[i];
  // Both LFOs get the same settings; their other bytes stay at 64.
  for (int l : {patch::kLfo1, patch::kLfo2}) {
    p[l] = 3;
    p[l + 1] = 0;
    p[l + 2] = 0;
    p[l + 5] = 0;
    p[l + 6] = 0;
  }
  p[patch::kResetMode] = 0;
  const int ch = patch::kChannelFirst;
  // k starts at 1, so the channel's first byte keeps 64. Every other channel byte is cleared
  // before volume and the two chorus bytes are set.
  for (int k = 1; k < kChannelParams; ++k) p[ch + k] = 0;
  p[ch + chan::kVolume] = 20;
  p[ch + chan::kChorus] = 64;
  p[ch + chan::kChorus + 1] = 64;
  // 64, the most voices any run of BM_HeavyVoices asks for.
  p[kPatchPolyphony] = 64;
  p[kPatchRouteCount] = 0;
  return p;
}

void BM_HeavyVoices(benchmark::State& state) {
  const int voices = static_cast<int>(state.range(0));
  // The four bytes 4, 0, 0, 0 followed by the patch, passed whole to init together with its
  // length.
  std::vector<uint8_t> map = {4, 0, 0, 0};
  const std::vector<uint8_t> patch = heavyPatch();
  map.insert(map.end(), patch.begin(), patch.end());
  std::vector<uint8_t> globals(23, 0);
  globals[4] = 64;
  globals[12] = 127;
  auto synth = std::make_unique<Synth>();
  synth->init(map.data(), static_cast<uint32_t>(map.size()), static_cast<int32_t>(kSampleRate));
  synth->setGlobalParams(globals.data());
  // One MIDI note-on status byte, then a (note, velocity 100) pair for each voice. For 64 voices
  // that is notes 30 to 93, ending with kEndOfStream.
  std::vector<uint8_t> notes = {0x90};
  for (int v = 0; v < voices; ++v) {
    notes.push_back(static_cast<uint8_t>(30 + v));
    notes.push_back(100);
  }
  notes.push_back(kEndOfStream);
  synth->handleMidi(notes.data(), notes.size());

  constexpr uint32_t kFrames = 4096;
  std::vector<float> out(2 * kFrames);
  uint64_t frames = 0;
  for (auto _ : state) {
    // out holds 2 × kFrames floats, one interleaved stereo block of 4096 frames per iteration.
    synth->render(out.data(), kFrames, nullptr, 0);
    benchmark::DoNotOptimize(out.data());
    frames += kFrames;
  }
  // Seconds of audio per second of run time: 441,000 frames in 0.5 s are 10 s of audio, a factor
  // of 20.
  state.counters["realtime_factor"] =
      benchmark::Counter(static_cast<double>(frames) / kSampleRate, benchmark::Counter::kIsRate);
  // frames × voices, inverted: the time to produce one frame of one voice.
  state.counters["ns_per_voice_sample"] = benchmark::Counter(
      static_cast<double>(frames) * voices, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// One voice, and all 64.
BENCHMARK(BM_HeavyVoices)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace q7
