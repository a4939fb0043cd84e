// `q7 play`: drives the player from the sound output's thread, takes the keys, shows where
// it is, and swaps in a rebuilt song when its files are saved.
#include "tools/play_command.h"

#include <sys/ioctl.h>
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
#include "tools/file_watch.h"
#include "tools/rate_converter.h"
#include "tools/rate_plan.h"
#include "tools/render_command.h"
#include "tools/song_clock.h"
#include "tools/song_input.h"
#include "tools/status_line.h"
#include "tools/time_text.h"

namespace q7 {

const char* const kPlayKeys =
    "Space pauses and resumes, Left/Right seek 5 s, Shift+Left/Right or [ ] seek a bar,\n"
    "Up/Down or + - change the volume by 1.5 dB, m mutes, Escape or q quits.";

namespace {

// The device's rate: the sound output asks for it, and the ALSA device takes exactly it or
// fails. Frames below are counted at it.
constexpr int32_t kRate = kOutputRate;
constexpr int32_t kTimeUnitsPerSecond = 1000;
constexpr long kPollNanoseconds = 10 * 1000 * 1000;
constexpr int kPollsPerStatus = 10;            // about ten refreshes a second
constexpr int kPollsPerWatch = 25;             // a look at the watched files four times a second
constexpr int kLoadWindow = 10;                // status refreshes the render load is averaged over
constexpr float kQuietLevel = 1.5848932e-05f;  // -96 dBFS: below half a 16-bit step
constexpr double kLongestTailSeconds = 30.0;   // a tail that never dies away still ends
constexpr float kClipLevel = (static_cast<float>(kPcmLimit) + 0.5f) / kPcmScale;
constexpr float kPeakHoldDecay = 0.7f;  // per status refresh, so a peak stays readable
constexpr double kSeekSeconds = 5.0;
constexpr double kVolumeStepDb = 1.5;
constexpr int kDefaultColumns = 80;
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
  std::atomic<bool> paused{false};
  std::atomic<float> gain{1.0f};  // the sound output's, for the meters and the clip count
  // Peaks after the gain since the status last took them; written by the sound thread only.
  std::atomic<float> peakLeft{0.0f};
  std::atomic<float> peakRight{0.0f};
  std::atomic<uint32_t> clips{0};

  // Levels as the device gets them, and the samples its conversion clamps.
  void measure(const StereoSample* buffer, uint32_t frames) {
    const float g = gain.load(std::memory_order_relaxed);
    float left = peakLeft.load(std::memory_order_relaxed);
    float right = peakRight.load(std::memory_order_relaxed);
    uint32_t clipped = 0;
    for (uint32_t i = 0; i < frames; ++i) {
      const float l = std::fabs(buffer[i].left) * g;
      const float r = std::fabs(buffer[i].right) * g;
      left = l > left ? l : left;
      right = r > right ? r : right;
      clipped += (l >= kClipLevel) + (r >= kClipLevel);
    }
    peakLeft.store(left, std::memory_order_relaxed);
    peakRight.store(right, std::memory_order_relaxed);
    if (clipped != 0) clips.fetch_add(clipped, std::memory_order_relaxed);
  }
};

void playbackCallback(void* context, StereoSample* buffer, uint32_t frames) {
  auto* playback = static_cast<Playback*>(context);
  const uint64_t begin = monotonicNanoseconds();
  if (playback->paused.load(std::memory_order_relaxed)) {
    for (uint32_t i = 0; i < frames; ++i) buffer[i] = StereoSample{0.0f, 0.0f};
  } else if (playback->converter != nullptr) {
    playback->converter->read(buffer, frames);
  } else {
    playback->player->Render(buffer, frames, 0);
  }
  playback->measure(buffer, frames);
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

void writeText(int fd, const std::string& text) {
  const char* p = text.data();
  size_t length = text.size();
  while (length > 0) {
    const ssize_t n = write(fd, p, length);
    if (n <= 0) return;
    p += n;
    length -= static_cast<size_t>(n);
  }
}

int terminalColumns() {
  winsize size{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kDefaultColumns;
  return size.ws_col;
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

// The song's musical time and length, read from the module that plays.
struct SongTiming {
  std::unique_ptr<SongClock> clock;
  double seconds = 0;  // the song's length: its header field

  bool read(const uint8_t* module, size_t size) {
    ModuleLayout layout;
    LayoutFault fault;
    if (!readModuleLayout(module, size, layout, fault)) return false;
    clock = std::make_unique<SongClock>(layout);
    seconds = clock->secondsAt(layout.songLength);
    return true;
  }
};

// The player, its device and what the sound thread reports.
struct PlayStage {
  Player player;
  AlsaDevice device;
  Playback playback;
  std::unique_ptr<RateConverter> converter;
  SongTiming timing;
  int32_t synthRate = kRate;
  bool loop = false;

  // The loop point in the synth's frames; 0 (no loop) for a song of no length.
  void setLoop() {
    const double frames = std::floor(timing.seconds * synthRate);
    player.loopFrame = loop && frames >= 1 && frames < 4e9 ? static_cast<uint32_t>(frames) : 0;
  }
};

bool openPlayer(PlayStage& stage, const uint8_t* module, size_t size, const std::string& name,
                const RatePlan& plan, const PlayOptions& options) {
  stage.player.isOpen = 0;
  stage.player.timeUnitsPerSecond = kTimeUnitsPerSecond;
  for (size_t c = 0; c < options.muted.size(); ++c) {
    stage.player.synth.channelMuted[c] = options.muted[c];
  }
  if (!stage.timing.read(module, size) || !stage.player.Open(module, size, plan.synthRate)) {
    std::fprintf(stderr, "%s: %s: the player cannot open the module\n", options.command.c_str(),
                 name.c_str());
    return false;
  }
  stage.synthRate = plan.synthRate;
  stage.loop = options.loop;
  stage.setLoop();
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
  stage.playback.gain = options.volume;
  if (!SoundOutput::Start(playbackCallback, &stage.playback, nullptr, stage.device)) {
    std::fprintf(stderr, "%s: no sound device could be opened (ALSA device \"%s\")\n",
                 options.command.c_str(), stage.device.name());
    stage.player.Close();
    return false;
  }
  SoundOutput::SetGain(options.volume);
  return true;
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
    if (playing) {
      // A seek or a rebuilt song can bring the end back.
      ended = false;
      quiet = false;
      return std::nullopt;
    }
    if (!ended) {
      ended = true;
      endedAtFrame = rendered;
    }
    if (silent && !quiet) {
      quiet = true;
      quietSinceFrame = rendered;
    }
    if (!silent) quiet = false;
    const bool tailOver = quiet || rendered - endedAtFrame > kLongestTailSeconds * kRate;
    if (!tailOver) return std::nullopt;
    return quiet ? quietSinceFrame : rendered;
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
  std::vector<std::string> faultLines;
  bool playing = false;
  bool silent = false;
  uint64_t rendered = 0;
  uint32_t position = 0;  // the player's, in the synth's frames
};

// Prints "COMMAND: text" above the status line, which the next refresh draws again.
void printMessage(bool statusLine, const std::string& command, const std::string& text) {
  if (statusLine) {
    writeText(STDOUT_FILENO, "\r\x1b[K" + command + ": " + text + "\n");
  } else {
    std::fprintf(stderr, "%s: %s\n", command.c_str(), text.c_str());
  }
}

// The listener's controls: pause, seek, volume, mute.
struct Controls {
  bool paused = false;
  bool muted = false;
  double volumeDb = 0;
  float volume = 1.0f;  // --volume, then the keys

  float gain() const { return muted ? 0.0f : volume; }
};

// The status passes, about ten a second: they report faults and a lost device, end the song
// once it is over, take the keys and redraw the status line.
class PlaySession {
 public:
  PlaySession(PlayStage& stage, const PlayOptions& options)
      : stage_(stage),
        options_(options),
        statusLine_(!options.quiet && isatty(STDOUT_FILENO) != 0),
        faults_(std::make_unique<FaultWatch>(stage.synthRate, options.startMs / 1000.0)) {
    controls_.volume = options.volume;
    controls_.volumeDb = options.volume > 0 ? 20.0 * std::log10(options.volume) : -120.0;
    shownFloor_ = static_cast<double>(options.startMs) / kTimeUnitsPerSecond;
  }

  bool hasStatusLine() const { return statusLine_; }

  void key(int k) {
    switch (k) {
      case ' ':
        pause(!controls_.paused);
        break;
      case kKeyLeft:
        seekTo(elapsed_ - kSeekSeconds);
        break;
      case kKeyRight:
        seekTo(elapsed_ + kSeekSeconds);
        break;
      case kKeyShiftLeft:
      case '[':
        seekBars(-1);
        break;
      case kKeyShiftRight:
      case ']':
        seekBars(1);
        break;
      case kKeyUp:
      case '+':
      case '=':
        changeVolume(kVolumeStepDb);
        break;
      case kKeyDown:
      case '-':
        changeVolume(-kVolumeStepDb);
        break;
      case 'm':
      case 'M':
        controls_.muted = !controls_.muted;
        applyGain();
        break;
      default:
        break;
    }
  }

  void watchPass() { takeUpdate(); }

  // False once the song is over and does not loop.
  bool pass() {
    const bool away = noteDeviceAway();
    const std::optional<PlayerReading> reading = readPlayer();
    if (!reading) return true;
    heard_.update(SoundOutput::GetPlayPosition());
    for (const std::string& f : reading->faultLines) {
      printMessage(statusLine_, options_.command, "warning: " + f);
    }
    updateElapsed(*reading);
    if (!controls_.paused && songHeardToTheEnd(*reading)) return false;
    if (statusLine_) drawStatus(away);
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
    float left = 0, right = 0;
    stage_.player.synth.masterMeter(&left, &right);
    reading.silent = left < kQuietLevel && right < kQuietLevel;
    reading.faultLines = faults_->collect(stage_.player.synth);
    reading.playing = stage_.player.playState == Player::Playing;
    reading.rendered = stage_.playback.renderedFrames.load();
    reading.position = stage_.player.position;
    SoundOutput::Unlock();
    return reading;
  }

  // The song position heard now: the player's, less what waits in the ring for the device.
  void updateElapsed(const PlayerReading& reading) {
    if (controls_.paused) return;
    const double queued =
        static_cast<double>(std::max<int64_t>(0, static_cast<int64_t>(reading.rendered) -
                                                     heard_.frames())) / kRate;
    double at = static_cast<double>(reading.position) / stage_.synthRate - queued;
    const double length = stage_.timing.seconds;
    if (at < 0 && stage_.player.loopFrame != 0) at += length;  // just after the loop point
    // Right after a seek or a resume the ring still holds what came before.
    if (shownFloor_ >= 0) {
      if (at >= shownFloor_ || at < shownFloor_ - 1.0) shownFloor_ = -1;
      at = std::max(at, shownFloor_);
    }
    elapsed_ = std::clamp(at, 0.0, length > 0 ? length : 0.0);
  }

  // The end must have been heard, not only rendered.
  bool songHeardToTheEnd(const PlayerReading& reading) {
    const std::optional<uint64_t> overAt =
        tail_.overAt(reading.playing, reading.silent, reading.rendered);
    return overAt && heard_.frames() >= static_cast<int64_t>(*overAt);
  }

  // A module from options.update takes over at once; the one before stays alive until then.
  void takeUpdate() {
    if (!options_.update) return;
    PlayUpdate update = options_.update();
    for (const std::string& line : update.lines) printMessage(statusLine_, options_.command, line);
    if (update.problem) problem_ = *update.problem;
    if (!update.module) return;
    SongTiming timing;
    timing.read(update.module->data(), update.module->size());
    SoundOutput::Lock();
    const bool swapped = stage_.player.Swap(update.module->data(), update.module->size());
    if (swapped) {
      stage_.timing = std::move(timing);
      stage_.setLoop();
    }
    SoundOutput::Unlock();
    if (swapped) {
      updated_ = std::move(update.module);
      problem_.clear();
    } else {
      problem_ = "the player cannot read the rebuilt module; the one before plays on";
      printMessage(statusLine_, options_.command, problem_);
    }
  }

  void pause(bool paused) {
    controls_.paused = paused;
    stage_.playback.paused.store(paused);
    if (!paused) shownFloor_ = elapsed_;
  }

  void seekTo(double seconds) {
    const double length = stage_.timing.seconds;
    seconds = std::clamp(seconds, 0.0, std::max(0.0, length));
    const auto ms = static_cast<int32_t>(std::llround(seconds * kTimeUnitsPerSecond));
    SoundOutput::Lock();
    stage_.player.Play(ms);
    faults_ = std::make_unique<FaultWatch>(stage_.synthRate, seconds);  // Play cleared the log
    SoundOutput::Unlock();
    elapsed_ = seconds;
    shownFloor_ = seconds;
  }

  void seekBars(int bars) {
    const SongClock& clock = *stage_.timing.clock;
    // Within the first beat of a bar, back goes to the bar before.
    const uint64_t tick = clock.tickAt(elapsed_ + (bars < 0 ? -0.25 : 0.0));
    seekTo(clock.secondsAt(clock.barStartFrom(tick, bars < 0 ? bars + 1 : bars)));
  }

  void changeVolume(double db) {
    const double maxDb = 20.0 * std::log10(static_cast<double>(kMaxPlayVolume));
    controls_.volumeDb = std::min(maxDb, controls_.volumeDb + db);
    controls_.volume = static_cast<float>(std::pow(10.0, controls_.volumeDb / 20.0));
    controls_.muted = false;
    applyGain();
  }

  void applyGain() {
    SoundOutput::SetGain(controls_.gain());
    stage_.playback.gain.store(controls_.gain());
  }

  void drawStatus(bool away) {
    const uint64_t now = monotonicNanoseconds();
    const uint64_t renderNs = stage_.playback.renderNanoseconds.load(std::memory_order_relaxed);
    StatusFields f;
    f.load = load_.update(now, renderNs);
    f.elapsed = elapsed_;
    f.total = stage_.timing.seconds;
    f.bar = stage_.timing.clock->wholeBeatAt(stage_.timing.clock->tickAt(elapsed_ + 1e-6));
    f.paused = controls_.paused;
    f.away = away;
    // Peaks held a moment so that a short one can be seen.
    heldLeft_ = std::max(heldLeft_ * kPeakHoldDecay, stage_.playback.peakLeft.exchange(0.0f));
    heldRight_ = std::max(heldRight_ * kPeakHoldDecay, stage_.playback.peakRight.exchange(0.0f));
    f.left = heldLeft_;
    f.right = heldRight_;
    f.clips = stage_.playback.clips.load(std::memory_order_relaxed);
    f.volumeDb = controls_.volumeDb;
    f.muted = controls_.muted;
    f.underruns = SoundOutput::LostCount();
    f.note = problem_;
    std::string line = "\r";
    line += formatStatusLine(f, terminalColumns());
    line += "\x1b[K";
    writeText(STDOUT_FILENO, line);
  }

  PlayStage& stage_;
  const PlayOptions& options_;
  bool statusLine_;
  HeardPosition heard_;
  TailWatch tail_;
  uint32_t awayReported_ = 0;
  std::unique_ptr<FaultWatch> faults_;
  std::shared_ptr<const std::vector<uint8_t>> updated_;  // the last module options.update gave
  std::string problem_;  // why the files last failed to build, until a module comes
  LoadMeter load_;
  Controls controls_;
  double elapsed_ = 0;
  double shownFloor_ = -1;  // shown at least, until the heard position passes it
  float heldLeft_ = 0.0f;
  float heldRight_ = 0.0f;
};

void finishPlayback(PlayStage& stage, bool quiet) {
  SoundOutput::Stop();
  stage.player.Close();
  const uint32_t underruns = SoundOutput::LostCount();
  if (!quiet) std::printf("%u underrun%s\n", underruns, underruns == 1 ? "" : "s");
}

}  // namespace

SongWatch::SongWatch(std::string path, const std::vector<std::string>& sources)
    : path_(std::move(path)) {
  files_.watch(sources);
}

PlayUpdate SongWatch::poll() {
  PlayUpdate update;
  if (!files_.poll()) return update;
  SongInput song;
  std::string error;
  const bool built = loadSongInput(path_, kRate, song, error);
  // A new MIDI file name in the song file is watched from now on, the old one as well.
  std::vector<std::string> watched = song.sources;
  for (const std::string& p : files_.paths()) {
    if (std::find(watched.begin(), watched.end(), p) == watched.end()) watched.push_back(p);
  }
  files_.watch(watched);
  for (const std::string& w : song.warnings) update.lines.push_back("warning: " + w);
  if (!built) {
    update.problem = error;
    update.lines.push_back(error + "; still playing the last version that built");
    return update;
  }
  update.lines.push_back(path_ + " rebuilt; playing on with it");
  update.module = std::make_shared<const std::vector<uint8_t>>(std::move(song.bytes));
  return update;
}

int runPlayCommand(const uint8_t* module, size_t size, const std::string& name,
                   const PlayOptions& options) {
  // Output that can no longer be written (a closed pipe) is dropped; playing goes on.
  std::signal(SIGPIPE, SIG_IGN);
  if (!checkPlayOptions(options)) return kUsageError;
  const RatePlan plan = planRate(kRate);

  // The player holds the whole synth: static storage, opened once per run.
  static PlayStage stage;
  if (!openPlayer(stage, module, size, name, plan, options) || !startOutput(stage, options)) {
    return kFailure;
  }

  ConsoleKeys keys;
  keys.begin();
  SoundOutput::Lock();
  stage.player.Play(static_cast<int32_t>(options.startMs));
  SoundOutput::Unlock();
  if (!options.quiet) {
    std::printf("Playing %s (%s) on \"%s\"; Escape or q quits, Space pauses, arrows seek%s\n",
                name.c_str(), statusTime(stage.timing.seconds).c_str(), stage.device.name(),
                options.update ? "; rebuilt on every save" : "");
    std::fflush(stdout);
  }

  PlaySession session(stage, options);
  for (int poll = 1;; ++poll) {
    if (keys.poll(kQuitKeys)) break;
    for (int k = keys.nextKey(); k != kNoKey; k = keys.nextKey()) session.key(k);
    sleepPoll();
    if (poll % kPollsPerWatch == 0) session.watchPass();
    if (poll % kPollsPerStatus == 0 && !session.pass()) break;
  }
  keys.end();
  if (session.hasStatusLine()) writeText(STDOUT_FILENO, "\n");
  finishPlayback(stage, options.quiet);
  return 0;
}

}  // namespace q7
