// Patch probe: low, middle and high notes at full velocity with every controller up, held and
// released, through the patch's own channel strip and no master effects.
#include "tools/patch_probe.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "synth/dsp/lfo.h"
#include "synth/synth.h"

namespace q7 {

namespace {

constexpr int32_t kProbeRate = 44100;
constexpr int kProbeBlocks = 690;   // about two seconds
constexpr int kReleaseBlock = 345;  // the notes are let go after about one
constexpr uint8_t kProbeNotes[] = {24, 48, 72, 96};
constexpr uint8_t kFullVelocity = 127;
constexpr uint8_t kFullController = 127;
constexpr uint8_t kAllNotesOff = 123;
constexpr float kRunawayPeak = 16.0f;  // 24 dB above full scale
constexpr uint32_t kProbeSeed = 1;
constexpr const char* kAdvice = "; lower its feedback, resonance, drive or gains";

void writeLe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string patchName(const SongPatch& patch) {
  std::string name = "patch " + std::to_string(patch.program);
  if (!patch.name.empty()) name += " (\"" + patch.name + "\")";
  return name;
}

std::string format(const char* pattern, double value) {
  char text[32];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// Plays the probe through a synth whose program 0 is the patch.
std::optional<std::string> listen(const SongPatch& patch) {
  std::vector<uint8_t> map;
  writeLe32(map, 4);
  map.insert(map.end(), patch.bytes.begin(), patch.bytes.end());
  // Master effects off: reverb, delay and compressor must neither hide nor cause a runaway.
  std::vector<uint8_t> globals(kGlobalParams, 0);
  globals[global::kDelay] = 64;  // a wet level of 64 bypasses the delay
  globals[global::kHighCut] = 127;

  auto synth = std::make_unique<Synth>();
  synth->init(map.data(), static_cast<uint32_t>(map.size()), kProbeRate);
  synth->setGlobalParams(globals.data());
  std::vector<uint8_t> start = {0xB0};
  for (uint8_t k = 1; k <= 7; ++k) start.insert(start.end(), {k, kFullController});
  start.push_back(0x90);
  for (uint8_t note : kProbeNotes) start.insert(start.end(), {note, kFullVelocity});
  start.push_back(kEndOfStream);
  synth->handleMidi(start.data(), start.size());

  const int block = synth->blockLength();
  std::vector<float> out(2 * static_cast<size_t>(block));
  float peak = 0.0f;
  for (int b = 0; b < kProbeBlocks; ++b) {
    if (b == kReleaseBlock) {
      const uint8_t release[] = {0xB0, kAllNotesOff, 0, kEndOfStream};
      synth->handleMidi(release, sizeof release);
    }
    synth->render(out.data(), static_cast<uint32_t>(block), nullptr, 0);
    if (synth->faultCount > 0) {
      const double seconds = static_cast<double>(synth->faults[0].block) * block / kProbeRate;
      return patchName(patch) + " runs away: played loud, its channel's output turns " +
             "non-finite after " + format("%.2f", seconds) +
             " s, and the synth silences the channel until its next note" + kAdvice;
    }
    float left = 0.0f, right = 0.0f;
    synth->channelMeter(0, &left, &right);
    peak = std::fmax(peak, std::fmax(left, right));
  }
  if (peak > kRunawayPeak) {
    return patchName(patch) + " runs away: played loud, its channel's output peaks " +
           format("%.0f", 20.0 * std::log10(static_cast<double>(peak))) + " dB above full scale" +
           kAdvice;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> probePatch(const SongPatch& patch) {
  // The probe must repeat exactly, and must not disturb the host's own seeding.
  const SeedSource saved = lfoSeedSource();
  useFixedLfoSeed(kProbeSeed);
  std::optional<std::string> problem = listen(patch);
  setLfoSeedSource(saved);
  return problem;
}

std::vector<std::string> runawayPatchWarnings(const SongFile& song) {
  std::vector<std::string> warnings;
  for (const SongPatch& patch : song.patches) {
    if (auto w = probePatch(patch)) warnings.push_back(*w);
  }
  return warnings;
}

}  // namespace q7
