// `q7 play`: drives the player from the sound output's thread and shows where it is.
#include "tools/play_command.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "audio/alsa_device.h"
#include "audio/console_keys.h"
#include "audio/sound_output.h"
#include "player/module_validator.h"
#include "player/player.h"
#include "tools/fault_report.h"
#include "tools/rate_converter.h"
#include "tools/rate_plan.h"
#include "tools/render_command.h"

namespace q7 {

namespace {

// The device's rate: the sound output asks for it, and the ALSA device takes exactly it or
// fails. Frames below are counted at it.
constexpr int32_t kRate = kOutputRate;
constexpr int32_t kTimeUnitsPerSecond = 1000;
constexpr int64_t kMaxStartMs = 12LL * 60 * 60 * 1000;
constexpr long kPollNanoseconds = 10 * 1000 * 1000;
constexpr int kPollsPerStatus = 10;            // about ten refreshes a second
constexpr int kLoadWindow = 10;                // status refreshes the render load is averaged over
constexpr float kQuietLevel = 1.5848932e-05f;  // -96 dBFS: below half a 16-bit step
constexpr double kLongestTailSeconds = 30.0;   // a tail that never dies away still ends
constexpr float kMeterFloorDb = -60.0f;
constexpr int kMeterWidth = 12;
constexpr int kUsageError = 2;
constexpr int kFailure = 1;
constexpr const char* kQuitKeys = "qQ";
// A pass normally holds the sound output's lock for a few milliseconds; one that hangs in a
// device call must not keep the keys from being read.
constexpr auto kStatusLockWait = std::chrono::milliseconds(50);

uint64_t monotonicNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}

// What the streaming thread reports to the main thread, besides the player itself.
struct Playback {
  Player* player = nullptr;
  RateConverter* converter = nullptr;  // when the synth cannot run at the device's rate
  std::atomic<uint64_t> renderedFrames{0};
  std::atomic<uint64_t> renderNanoseconds{0};
};

void playbackCallback(void* context, StereoSample* buffer, uint32_t frames) {
  auto* playback = static_cast<Playback*>(context);
  const uint64_t begin = monotonicNanoseconds();
  if (playback->converter != nullptr) {
    playback->converter->read(buffer, frames);
  } else {
    playback->player->Render(buffer, frames, 0);
  }
  playback->renderNanoseconds.fetch_add(monotonicNanoseconds() - begin, std::memory_order_relaxed);
  playback->renderedFrames.fetch_add(frames, std::memory_order_relaxed);
}

// The play position as a 64-bit count, so hours of looping never wrap it.
struct HeardPosition {
  int32_t last = -static_cast<int32_t>(kRingBytes);
  int64_t bytes = -static_cast<int64_t>(kRingBytes);
  int64_t frames() const { return bytes / static_cast<int64_t>(kBytesPerFrame); }
  void update(int32_t now) {
    bytes += static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(last));
    last = now;
  }
};

void renderPlayer(void* context, StereoSample* buffer, uint32_t frames) {
  static_cast<Player*>(context)->Render(buffer, frames, 0);
}

void formatTime(char* out, size_t size, double seconds) {
  if (seconds < 0) seconds = 0;
  const auto tenths = static_cast<long long>(seconds * 10.0);
  std::snprintf(out, size, "%lld:%02lld.%lld", tenths / 600, (tenths / 10) % 60, tenths % 10);
}

void formatMeter(char* out, float level) {
  float db = level > 0.0f ? 20.0f * std::log10(level) : kMeterFloorDb;
  db = std::clamp(db, kMeterFloorDb, 0.0f);
  const int filled = static_cast<int>(
      std::lround((db - kMeterFloorDb) / -kMeterFloorDb * static_cast<float>(kMeterWidth)));
  for (int i = 0; i < kMeterWidth; ++i) out[i] = i < filled ? '#' : '-';
  out[kMeterWidth] = '\0';
}

void writeText(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n <= 0) return;
    text += n;
    length -= static_cast<size_t>(n);
  }
}

void sleepPoll() {
  timespec interval{0, kPollNanoseconds};
  nanosleep(&interval, nullptr);
}

}  // namespace

int runPlayCommand(const uint8_t* module, size_t size, const std::string& name,
                   const PlayOptions& options) {
  // Output that can no longer be written (a closed pipe) is dropped; playing goes on.
  std::signal(SIGPIPE, SIG_IGN);
  if (options.startMs < 0 || options.startMs > kMaxStartMs) {
    std::fprintf(stderr, "q7 play: --start %d: the start must be 0 to %lld milliseconds\n",
                 options.startMs, static_cast<long long>(kMaxStartMs));
    return kUsageError;
  }
  if (!std::isfinite(options.volume) || options.volume < 0.0f || options.volume > kMaxPlayVolume) {
    std::fprintf(stderr, "q7 play: --volume %g: the volume must be 0 to %g\n",
                 static_cast<double>(options.volume), static_cast<double>(kMaxPlayVolume));
    return kUsageError;
  }
  if (auto problem = applySeed(options.seed)) {
    std::fprintf(stderr, "q7 play: %s\n", problem->c_str());
    return kUsageError;
  }
  const RatePlan plan = planRate(kRate);
  const uint64_t songFrames =
      checkModule(module, size, plan.synthRate).summary.lastEventFrame * kRate / plan.synthRate;

  // The player holds the whole synth: static storage, opened once per run.
  static Player player;
  static AlsaDevice device;
  static Playback playback;
  static std::unique_ptr<RateConverter> converter;
  player.isOpen = 0;
  player.timeUnitsPerSecond = kTimeUnitsPerSecond;
  if (!player.Open(module, size, plan.synthRate)) {
    std::fprintf(stderr, "q7 play: %s: the player cannot open the module\n", name.c_str());
    return kFailure;
  }
  converter.reset();
  if (plan.converted()) {
    converter = std::make_unique<RateConverter>(plan.synthRate, kRate, renderPlayer, &player);
  }
  playback.converter = converter.get();
  device.setName(options.device.empty() ? std::getenv("AUDIODEV") : options.device.c_str());
  playback.player = &player;
  playback.renderedFrames = 0;
  playback.renderNanoseconds = 0;
  if (!SoundOutput::Start(playbackCallback, &playback, nullptr, device)) {
    std::fprintf(stderr, "q7 play: no sound device could be opened (ALSA device \"%s\")\n",
                 device.name());
    player.Close();
    return kFailure;
  }
  SoundOutput::SetGain(options.volume);

  ConsoleKeys keys;
  keys.begin();
  uint64_t segmentStartFrame = 0;  // rendered frame at which the current run of the song began
  int64_t segmentStartMs = options.startMs;
  SoundOutput::Lock();
  player.Play(options.startMs);
  segmentStartFrame = playback.renderedFrames.load();
  SoundOutput::Unlock();

  char total[32];
  formatTime(total, sizeof total, static_cast<double>(songFrames) / kRate);
  std::printf("Playing %s (%s) on \"%s\"; Escape or q quits\n", name.c_str(), total, device.name());
  std::fflush(stdout);

  const bool statusLine = isatty(STDOUT_FILENO) != 0;
  HeardPosition heard;
  uint64_t quietSinceFrame = 0;  // rendered frame from which the ended song stayed quiet
  uint64_t endedAtFrame = 0;
  bool quiet = false;
  bool ended = false;
  uint32_t awayReported = 0;
  auto faults = std::make_unique<FaultWatch>(plan.synthRate, options.startMs / 1000.0);
  uint64_t loadWall[kLoadWindow] = {};
  uint64_t loadRender[kLoadWindow] = {};
  int loadIndex = 0;
  const uint64_t firstWall = monotonicNanoseconds();
  for (uint64_t& w : loadWall) w = firstWall;

  for (int poll = 1;; ++poll) {
    if (keys.poll(kQuitKeys)) break;
    sleepPoll();
    if (poll % kPollsPerStatus != 0) continue;

    // The sound output opens a device that went away again by itself; without a status
    // line the listener hears of it once per loss.
    const bool away = SoundOutput::DeviceAway();
    const uint32_t awayCount = SoundOutput::AwayCount();
    if (awayCount != awayReported && !statusLine) {
      std::fprintf(stderr,
                   "q7 play: the sound device \"%s\" went away; playing on once it is back\n",
                   device.name());
    }
    awayReported = awayCount;

    float left = 0.0f;
    float right = 0.0f;
    if (!SoundOutput::TryLock(kStatusLockWait)) continue;
    player.synth.masterMeter(&left, &right);
    const std::vector<std::string> faultLines = faults->collect(player.synth);
    const bool playing = player.playState == Player::Playing;
    const uint64_t rendered = playback.renderedFrames.load();
    SoundOutput::Unlock();
    heard.update(SoundOutput::GetPlayPosition());
    for (const std::string& f : faultLines) {
      if (statusLine) {
        const std::string text = "\r\x1b[Kq7 play: warning: " + f + "\n";
        writeText(STDOUT_FILENO, text.data(), text.size());
      } else {
        std::fprintf(stderr, "q7 play: warning: %s\n", f.c_str());
      }
    }

    // The song is over once it has ended and its tails have faded below a 16-bit step,
    // and that moment has been heard.
    if (!playing && !ended) {
      ended = true;
      endedAtFrame = rendered;
    }
    const bool silent = left < kQuietLevel && right < kQuietLevel;
    if (ended && silent && !quiet) {
      quiet = true;
      quietSinceFrame = rendered;
    }
    if (!silent) quiet = false;
    const bool tailOver = ended && (quiet || rendered - endedAtFrame > kLongestTailSeconds * kRate);
    const uint64_t overAt = quiet ? quietSinceFrame : rendered;
    if (tailOver && heard.frames() >= static_cast<int64_t>(overAt)) {
      if (!options.loop) break;
      if (!SoundOutput::TryLock(kStatusLockWait)) continue;
      player.Play(0);
      segmentStartFrame = playback.renderedFrames.load();
      faults = std::make_unique<FaultWatch>(plan.synthRate, 0.0);  // Play cleared the log
      SoundOutput::Unlock();
      segmentStartMs = 0;
      ended = false;
      quiet = false;
    }

    if (!statusLine) continue;
    const uint64_t now = monotonicNanoseconds();
    const uint64_t renderNs = playback.renderNanoseconds.load(std::memory_order_relaxed);
    const int oldest = (loadIndex + 1) % kLoadWindow;
    const double wallSpan = static_cast<double>(now - loadWall[oldest]);
    const double load =
        wallSpan > 0 ? 100.0 * static_cast<double>(renderNs - loadRender[oldest]) / wallSpan : 0;
    loadIndex = oldest;
    loadWall[loadIndex] = now;
    loadRender[loadIndex] = renderNs;

    const int64_t intoSegment = heard.frames() - static_cast<int64_t>(segmentStartFrame);
    const double elapsed = static_cast<double>(segmentStartMs) / kTimeUnitsPerSecond +
                           static_cast<double>(std::max<int64_t>(intoSegment, 0)) / kRate;
    char elapsedText[32];
    char leftMeter[kMeterWidth + 1];
    char rightMeter[kMeterWidth + 1];
    formatTime(elapsedText, sizeof elapsedText, elapsed);
    formatMeter(leftMeter, left);
    formatMeter(rightMeter, right);
    char line[160];
    const int n =
        away ? std::snprintf(line, sizeof line,
                             "\r%9s / %s  sound device away; playing on once it is back\x1b[K",
                             elapsedText, total)
             : std::snprintf(line, sizeof line,
                             "\r%9s / %s  L %s R %s  cpu %5.1f%%  underruns %u\x1b[K", elapsedText,
                             total, leftMeter, rightMeter, load, SoundOutput::LostCount());
    if (n > 0)
      writeText(STDOUT_FILENO, line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
  }
  keys.end();
  if (statusLine) writeText(STDOUT_FILENO, "\n", 1);

  SoundOutput::Stop();
  player.Close();
  const uint32_t underruns = SoundOutput::LostCount();
  std::printf("%u underrun%s\n", underruns, underruns == 1 ? "" : "s");
  return 0;
}

}  // namespace q7
