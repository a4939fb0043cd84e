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
#include <optional>
#include <string>
#include <vector>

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

bool checkPlayOptions(const PlayOptions& options) {
  if (options.startMs < 0 || options.startMs > kMaxStartMs) {
    std::fprintf(stderr, "%s: --start %s: the start must be at most %s\n", options.command.c_str(),
                 clockTime(static_cast<double>(options.startMs) / 1000.0).c_str(),
                 clockTime(kMaxStartMs / 1000.0).c_str());
    return false;
  }
  if (!std::isfinite(options.volume) || options.volume < 0.0f || options.volume > kMaxPlayVolume) {
    std::fprintf(stderr, "%s: --volume %g: the volume must be 0 to %g\n", options.command.c_str(),
                 static_cast<double>(options.volume), static_cast<double>(kMaxPlayVolume));
    return false;
  }
  if (auto problem = applySeed(options.seed)) {
    std::fprintf(stderr, "%s: %s\n", options.command.c_str(), problem->c_str());
    return false;
  }
  return true;
}

// The player, its device and what the sound thread reports.
struct PlayStage {
  Player player;
  AlsaDevice device;
  Playback playback;
  std::unique_ptr<RateConverter> converter;
};

bool openPlayer(PlayStage& stage, const uint8_t* module, size_t size, const std::string& name,
                const RatePlan& plan, const PlayOptions& options) {
  const ChannelSet& muted = options.muted;
  stage.player.isOpen = 0;
  stage.player.timeUnitsPerSecond = kTimeUnitsPerSecond;
  for (size_t c = 0; c < muted.size(); ++c) stage.player.synth.channelMuted[c] = muted[c];
  if (!stage.player.Open(module, size, plan.synthRate)) {
    std::fprintf(stderr, "%s: %s: the player cannot open the module\n", options.command.c_str(),
                 name.c_str());
    return false;
  }
  stage.converter.reset();
  if (plan.converted()) {
    stage.converter =
        std::make_unique<RateConverter>(plan.synthRate, kRate, renderPlayer, &stage.player);
  }
  stage.playback.converter = stage.converter.get();
  return true;
}

// Closes the player again when no device opens.
bool startOutput(PlayStage& stage, const PlayOptions& options) {
  stage.device.setName(options.device.empty() ? std::getenv("AUDIODEV")
                                              : options.device.c_str());
  stage.playback.player = &stage.player;
  stage.playback.renderedFrames = 0;
  stage.playback.renderNanoseconds = 0;
  if (!SoundOutput::Start(playbackCallback, &stage.playback, nullptr, stage.device)) {
    std::fprintf(stderr, "%s: no sound device could be opened (ALSA device \"%s\")\n",
                 options.command.c_str(), stage.device.name());
    stage.player.Close();
    return false;
  }
  SoundOutput::SetGain(options.volume);
  return true;
}

// The current run of the song, from where the status line counts.
struct Segment {
  uint64_t startFrame = 0;  // rendered frame at which it began
  int64_t startMs = 0;
};

Segment playFrom(PlayStage& stage, int32_t startMs) {
  Segment segment;
  segment.startMs = startMs;
  SoundOutput::Lock();
  stage.player.Play(startMs);
  segment.startFrame = stage.playback.renderedFrames.load();
  SoundOutput::Unlock();
  return segment;
}

// The song is over once it has ended and its tails have faded below a 16-bit step (or have
// rung for too long). Counted in rendered frames.
struct TailWatch {
  bool ended = false;
  bool quiet = false;
  uint64_t endedAtFrame = 0;
  uint64_t quietSinceFrame = 0;  // rendered frame from which the ended song stayed quiet

  // Feeds one status pass; once the song is over, returns the rendered frame it was over at.
  std::optional<uint64_t> overAt(bool playing, bool silent, uint64_t rendered) {
    if (!playing && !ended) {
      ended = true;
      endedAtFrame = rendered;
    }
    if (ended && silent && !quiet) {
      quiet = true;
      quietSinceFrame = rendered;
    }
    if (!silent) quiet = false;
    const bool tailOver = ended && (quiet || rendered - endedAtFrame > kLongestTailSeconds * kRate);
    if (!tailOver) return std::nullopt;
    return quiet ? quietSinceFrame : rendered;
  }

  void restart() {
    ended = false;
    quiet = false;
  }
};

// The render load: the sound thread's rendering time as a share of the wall time, over the
// last kLoadWindow status refreshes.
class LoadMeter {
 public:
  LoadMeter() {
    const uint64_t firstWall = monotonicNanoseconds();
    for (uint64_t& w : wall_) w = firstWall;
  }

  // Percent; `renderNs` is the sound thread's running total.
  double update(uint64_t now, uint64_t renderNs) {
    const int oldest = (index_ + 1) % kLoadWindow;
    const double wallSpan = static_cast<double>(now - wall_[oldest]);
    const double load =
        wallSpan > 0 ? 100.0 * static_cast<double>(renderNs - render_[oldest]) / wallSpan : 0;
    index_ = oldest;
    wall_[index_] = now;
    render_[index_] = renderNs;
    return load;
  }

 private:
  uint64_t wall_[kLoadWindow] = {};
  uint64_t render_[kLoadWindow] = {};
  int index_ = 0;
};

// What one status pass reads under the sound output's lock.
struct PlayerReading {
  float left = 0.0f;
  float right = 0.0f;
  std::vector<std::string> faultLines;
  bool playing = false;
  uint64_t rendered = 0;
};

// The status passes, about ten a second: they report faults and a lost device, end or
// restart the song once it is over, and redraw the status line.
class StatusPasses {
 public:
  StatusPasses(PlayStage& stage, const PlayOptions& options, int32_t synthRate, Segment segment,
               const char* total)
      : stage_(stage),
        options_(options),
        synthRate_(synthRate),
        segment_(segment),
        total_(total),
        statusLine_(!options.quiet && isatty(STDOUT_FILENO) != 0),
        faults_(std::make_unique<FaultWatch>(synthRate, options.startMs / 1000.0)) {}

  bool hasStatusLine() const { return statusLine_; }

  // False once the song is over and does not loop.
  bool pass() {
    takeUpdate();
    const bool away = noteDeviceAway();
    const std::optional<PlayerReading> reading = readPlayer();
    if (!reading) return true;
    heard_.update(SoundOutput::GetPlayPosition());
    printFaults(reading->faultLines);
    if (songHeardToTheEnd(*reading)) {
      if (!options_.loop) return false;
      if (!restart()) return true;
    }
    if (statusLine_) drawStatus(*reading, away);
    return true;
  }

 private:
  // The sound output opens a device that went away again by itself; without a status
  // line the listener hears of it once per loss.
  bool noteDeviceAway() {
    const bool away = SoundOutput::DeviceAway();
    const uint32_t awayCount = SoundOutput::AwayCount();
    if (awayCount != awayReported_ && !statusLine_) {
      std::fprintf(stderr, "%s: the sound device \"%s\" went away; playing on once it is back\n",
                   options_.command.c_str(), stage_.device.name());
    }
    awayReported_ = awayCount;
    return away;
  }

  // Nothing when the lock stays busy: the pass is skipped.
  std::optional<PlayerReading> readPlayer() {
    PlayerReading reading;
    if (!SoundOutput::TryLock(kStatusLockWait)) return std::nullopt;
    stage_.player.synth.masterMeter(&reading.left, &reading.right);
    reading.faultLines = faults_->collect(stage_.player.synth);
    reading.playing = stage_.player.playState == Player::Playing;
    reading.rendered = stage_.playback.renderedFrames.load();
    SoundOutput::Unlock();
    return reading;
  }

  void printFaults(const std::vector<std::string>& lines) const {
    for (const std::string& f : lines) printLine("warning: " + f);
  }

  // Above the status line when there is one.
  void printLine(const std::string& line) const {
    if (statusLine_) {
      const std::string text = "\r\x1b[K" + options_.command + ": " + line + "\n";
      writeText(STDOUT_FILENO, text.data(), text.size());
    } else {
      std::fprintf(stderr, "%s: %s\n", options_.command.c_str(), line.c_str());
    }
  }

  // A module from options.update takes over at once; the one before stays alive until then.
  void takeUpdate() {
    if (!options_.update) return;
    PlayUpdate update = options_.update();
    for (const std::string& line : update.lines) printLine(line);
    if (!update.module) return;
    SoundOutput::Lock();
    const bool swapped = stage_.player.Swap(update.module->data(), update.module->size());
    SoundOutput::Unlock();
    if (swapped) {
      module_ = std::move(update.module);
    } else {
      printLine("the player cannot read the rebuilt module; the one before plays on");
    }
  }

  // The end must have been heard, not only rendered.
  bool songHeardToTheEnd(const PlayerReading& reading) {
    const bool silent = reading.left < kQuietLevel && reading.right < kQuietLevel;
    const std::optional<uint64_t> overAt = tail_.overAt(reading.playing, silent, reading.rendered);
    return overAt && heard_.frames() >= static_cast<int64_t>(*overAt);
  }

  // False when the lock stayed busy; the next pass tries again.
  bool restart() {
    if (!SoundOutput::TryLock(kStatusLockWait)) return false;
    stage_.player.Play(0);
    segment_.startFrame = stage_.playback.renderedFrames.load();
    faults_ = std::make_unique<FaultWatch>(synthRate_, 0.0);  // Play cleared the log
    SoundOutput::Unlock();
    segment_.startMs = 0;
    tail_.restart();
    return true;
  }

  void drawStatus(const PlayerReading& reading, bool away) {
    const uint64_t now = monotonicNanoseconds();
    const uint64_t renderNs = stage_.playback.renderNanoseconds.load(std::memory_order_relaxed);
    const double load = load_.update(now, renderNs);

    const int64_t intoSegment = heard_.frames() - static_cast<int64_t>(segment_.startFrame);
    const double elapsed = static_cast<double>(segment_.startMs) / kTimeUnitsPerSecond +
                           static_cast<double>(std::max<int64_t>(intoSegment, 0)) / kRate;
    char elapsedText[32];
    char leftMeter[kMeterWidth + 1];
    char rightMeter[kMeterWidth + 1];
    formatTime(elapsedText, sizeof elapsedText, elapsed);
    formatMeter(leftMeter, reading.left);
    formatMeter(rightMeter, reading.right);
    char line[160];
    const int n =
        away ? std::snprintf(line, sizeof line,
                             "\r%9s / %s  sound device away; playing on once it is back\x1b[K",
                             elapsedText, total_)
             : std::snprintf(line, sizeof line,
                             "\r%9s / %s  L %s R %s  cpu %5.1f%%  underruns %u\x1b[K", elapsedText,
                             total_, leftMeter, rightMeter, load, SoundOutput::LostCount());
    if (n > 0)
      writeText(STDOUT_FILENO, line, std::min<size_t>(static_cast<size_t>(n), sizeof line - 1));
  }

  PlayStage& stage_;
  const PlayOptions& options_;
  int32_t synthRate_;
  Segment segment_;
  const char* total_;  // the song's length as shown
  bool statusLine_;
  HeardPosition heard_;
  TailWatch tail_;
  uint32_t awayReported_ = 0;
  std::unique_ptr<FaultWatch> faults_;
  LoadMeter load_;
  std::shared_ptr<const std::vector<uint8_t>> module_;  // the last update taken
};

void finishPlayback(PlayStage& stage, bool quiet) {
  SoundOutput::Stop();
  stage.player.Close();
  const uint32_t underruns = SoundOutput::LostCount();
  if (!quiet) std::printf("%u underrun%s\n", underruns, underruns == 1 ? "" : "s");
}

}  // namespace

int runPlayCommand(const uint8_t* module, size_t size, const std::string& name,
                   const PlayOptions& options) {
  // Output that can no longer be written (a closed pipe) is dropped; playing goes on.
  std::signal(SIGPIPE, SIG_IGN);
  if (!checkPlayOptions(options)) return kUsageError;
  const RatePlan plan = planRate(kRate);
  const uint64_t songFrames =
      checkModule(module, size, plan.synthRate).summary.lastEventFrame * kRate / plan.synthRate;

  // The player holds the whole synth: static storage, opened once per run.
  static PlayStage stage;
  if (!openPlayer(stage, module, size, name, plan, options) || !startOutput(stage, options)) {
    return kFailure;
  }

  ConsoleKeys keys;
  keys.begin();
  const Segment segment = playFrom(stage, static_cast<int32_t>(options.startMs));
  char total[32];
  formatTime(total, sizeof total, static_cast<double>(songFrames) / kRate);
  if (!options.quiet) {
    std::printf("Playing %s (%s) on \"%s\"; Escape or q quits\n", name.c_str(), total,
                stage.device.name());
    std::fflush(stdout);
  }

  StatusPasses status(stage, options, plan.synthRate, segment, total);
  for (int poll = 1;; ++poll) {
    if (keys.poll(kQuitKeys)) break;
    sleepPoll();
    if (poll % kPollsPerStatus == 0 && !status.pass()) break;
  }
  keys.end();
  if (status.hasStatusLine()) writeText(STDOUT_FILENO, "\n", 1);
  finishPlayback(stage, options.quiet);
  return 0;
}

}  // namespace q7
