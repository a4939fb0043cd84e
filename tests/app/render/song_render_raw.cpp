// Renders the embedded song as q7play plays it, with a fixed LFO seed, into a raw file of
// 16-bit stereo frames, so that the Windows build can be compared sample for sample with
// this one. Usage: song_render_raw SEED SECONDS RATE OUT.raw
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "audio/sound_output.h"
#include "data/song_module.h"
#include "player/player.h"
#include "synth/dsp/lfo.h"

namespace {

constexpr uint32_t kTimeUnitsPerSecond = 1000;
constexpr uint32_t kPieceFrames = 1024;

q7::Player player;
q7::StereoSample piece[kPieceFrames];
int16_t pcm[2 * kPieceFrames];

bool readNumber(const char* text, unsigned long max, unsigned long* value) {
  char* end = nullptr;
  *value = std::strtoul(text, &end, 10);
  return text[0] >= '0' && text[0] <= '9' && *end == '\0' && *value <= max;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr unsigned long kMaxSeconds = 3600;
  constexpr unsigned long kMaxRate = 192000;
  unsigned long seed = 0;
  unsigned long seconds = 0;
  unsigned long rate = 0;
  if (argc != 5 || !readNumber(argv[1], UINT32_MAX, &seed) ||
      !readNumber(argv[2], kMaxSeconds, &seconds) || !readNumber(argv[3], kMaxRate, &rate)) {
    std::fprintf(stderr, "usage: song_render_raw SEED SECONDS(0-3600) RATE OUT.raw\n");
    return 2;
  }
  const int32_t sampleRate = static_cast<int32_t>(rate);
  std::FILE* out = std::fopen(argv[4], "wb");
  if (out == nullptr) {
    std::fprintf(stderr, "song_render_raw: cannot write %s\n", argv[4]);
    return 1;
  }
  q7::useFixedLfoSeed(static_cast<uint32_t>(seed));
  player.timeUnitsPerSecond = kTimeUnitsPerSecond;
  player.synth.channelMetering = false;
  if (!player.Open(q7::kSongModule, q7::kSongModuleSize, sampleRate)) {
    std::fclose(out);
    std::fprintf(stderr, "song_render_raw: the embedded song does not open at %ld Hz\n",
                 static_cast<long>(rate));
    return 1;
  }
  player.Play(0);
  q7::SoundOutput::SetGain(1.0f);  // full scale, as a started output has
  bool written = true;
  for (uint64_t left = uint64_t{seconds} * rate; left > 0 && written;) {
    const uint32_t frames = left < kPieceFrames ? static_cast<uint32_t>(left) : kPieceFrames;
    player.Render(piece, frames, 0);
    q7::ConvertToPcm16(&piece[0].left, 2 * frames, pcm);
    written = std::fwrite(pcm, sizeof pcm[0], 2 * frames, out) == 2 * frames;
    left -= frames;
  }
  if (std::fclose(out) != 0 || !written) {
    std::fprintf(stderr, "song_render_raw: writing %s failed\n", argv[4]);
    return 1;
  }
  return 0;
}
