// `q7 render`: drives Player::Render in sound-thread-sized pieces and writes a WAV file.
#include "tools/render_command.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "data/song_module.h"
#include "player/player.h"
#include "synth/dsp/lfo.h"
#include "synth/dsp/rate.h"
#include "tools/loudness.h"
#include "tools/module_file.h"
#include "tools/wav_writer.h"

namespace q7 {

namespace {

constexpr double kPieceSeconds = 0.021;
constexpr uint32_t kPieceAlign = 8;
constexpr double kMaxDefaultSeconds = 20 * 60;  // cap of the automatic length
constexpr double kMaxSeconds = 60 * 60;         // longest --seconds
constexpr int64_t kMaxStartMs = 12LL * 60 * 60 * 1000;
constexpr double kQuietSeconds = 2.0;
constexpr float kQuietLevel = 1.5848932e-05f;  // -96 dBFS
constexpr double kProgressInterval = 0.1;       // seconds of wall time between updates
constexpr int kProgressWidth = 30;
constexpr int kUsageError = 2;
constexpr int kFailure = 1;

volatile std::sig_atomic_t interrupted = 0;

extern "C" void onInterrupt(int) { interrupted = 1; }

// Restores the previous handlers when the render ends.
struct InterruptScope {
  void (*previousInt)(int);
  void (*previousTerm)(int);
  InterruptScope() {
    interrupted = 0;
    previousInt = std::signal(SIGINT, onInterrupt);
    previousTerm = std::signal(SIGTERM, onInterrupt);
  }
  ~InterruptScope() {
    std::signal(SIGINT, previousInt);
    std::signal(SIGTERM, previousTerm);
  }
};

bool quiet(const StereoSample& s) {
  return std::fabs(s.left) < kQuietLevel && std::fabs(s.right) < kQuietLevel;
}

std::optional<uint32_t> parseSeed(const std::string& text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(ch - '0');
  }
  if (v > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(v);
}

class Progress {
 public:
  Progress(bool enabled, double estimateSeconds)
      : enabled_(enabled), estimate_(estimateSeconds), last_(std::chrono::steady_clock::now()) {}

  void update(double renderedSeconds, bool force = false) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (!force && std::chrono::duration<double>(now - last_).count() < kProgressInterval) return;
    last_ = now;
    double fraction = estimate_ > 0 ? renderedSeconds / estimate_ : 0.0;
    if (!force && fraction > 0.99) fraction = 0.99;  // the automatic length is only estimated
    if (fraction > 1.0) fraction = 1.0;
    const int filled = static_cast<int>(fraction * kProgressWidth);
    std::string bar(filled, '#');
    bar.append(kProgressWidth - filled, '-');
    std::fprintf(stderr, "\r[%s] %3d%%  %.1f s", bar.c_str(), static_cast<int>(fraction * 100),
                 renderedSeconds);
    std::fflush(stderr);
  }

  void finish() {
    if (!enabled_) return;
    std::fprintf(stderr, "\r%*s\r", kProgressWidth + 24, "");
    std::fflush(stderr);
  }

 private:
  bool enabled_;
  double estimate_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace

std::optional<std::string> checkSampleRate(int64_t rate) {
  // The synth decides what it supports; kMaxSampleRate only names the limit in the message.
  if (rate < kMinSampleRate || rate > kMaxSampleRate ||
      !isSupportedRate(static_cast<int32_t>(rate))) {
    return "--rate " + std::to_string(rate) + ": the sample rate must be " +
           std::to_string(kMinSampleRate) + " to " + std::to_string(kMaxSampleRate) +
           " Hz (the synth's blocks hold at most 280 frames)";
  }
  return std::nullopt;
}

std::optional<std::string> applySeed(const std::optional<std::string>& option) {
  std::string text;
  std::string source;
  if (option) {
    text = *option;
    source = "--seed " + text;
  } else if (const char* env = std::getenv(kSeedVariable); env != nullptr) {
    text = env;
    source = std::string("environment variable ") + kSeedVariable + "=" + text;
  } else {
    useFixedLfoSeed(kDefaultSeed);
    return std::nullopt;
  }
  if (text == "random") {
    setLfoSeedSource(nullptr);
    return std::nullopt;
  }
  const std::optional<uint32_t> seed = parseSeed(text);
  if (!seed) return source + ": expected a number from 0 to 4294967295 or \"random\"";
  useFixedLfoSeed(*seed);
  return std::nullopt;
}

uint32_t renderPieceFrames(int32_t sampleRate) {
  const double frames = sampleRate * kPieceSeconds;
  uint32_t piece = static_cast<uint32_t>(std::lround(frames / kPieceAlign)) * kPieceAlign;
  return piece < kPieceAlign ? kPieceAlign : piece;
}

int runRender(const RenderOptions& options, std::ostream& out, std::ostream& err) {
  if (auto problem = checkSampleRate(options.sampleRate)) {
    err << "q7 render: " << *problem << "\n";
    return kUsageError;
  }
  const int32_t rate = static_cast<int32_t>(options.sampleRate);
  if (options.startMs < 0 || options.startMs > kMaxStartMs) {
    err << "q7 render: --start " << options.startMs << ": the start must be 0 to "
        << kMaxStartMs << " milliseconds\n";
    return kUsageError;
  }
  if (options.seconds && !(std::isfinite(*options.seconds) && *options.seconds > 0 &&
                           *options.seconds <= kMaxSeconds)) {
    err << "q7 render: --seconds " << *options.seconds << ": the length must be above 0 and at most "
        << kMaxSeconds << " seconds\n";
    return kUsageError;
  }
  if (options.output.empty()) {
    err << "q7 render: no output file given (-o OUT.wav)\n";
    return kUsageError;
  }
  if (auto problem = applySeed(options.seed)) {
    err << "q7 render: " << *problem << "\n";
    return kUsageError;
  }

  // The module stays in memory for as long as the player is open.
  ModuleFile file;
  const uint8_t* module = kSongModule;
  size_t moduleSize = kSongModuleSize;
  double songSeconds = 0;
  if (!options.module.empty()) {
    std::string error;
    if (!loadModuleFile(options.module, rate, file, error)) {
      err << "q7 render: " << error << "\n";
      return kFailure;
    }
    module = file.bytes.data();
    moduleSize = file.bytes.size();
  } else {
    // The embedded module is trusted; the walk only estimates the length for the progress bar.
    file.summary = checkModule(kSongModule, kSongModuleSize, rate).summary;
  }
  songSeconds = static_cast<double>(file.summary.lastEventFrame) / rate;

  auto player = std::make_unique<Player>();
  if (!player->Open(module, moduleSize, rate)) {
    err << "q7 render: " << (options.module.empty() ? "embedded song" : options.module)
        << ": the player cannot open the module\n";
    return kFailure;
  }
  player->Play(static_cast<int32_t>(options.startMs));

  WavWriter writer;
  std::string error;
  if (!writer.open(options.output, rate, options.floatSamples, error)) {
    err << "q7 render: " << error << "\n";
    return kFailure;
  }

  const uint32_t piece = renderPieceFrames(rate);
  const uint64_t cap = static_cast<uint64_t>(std::llround(kMaxDefaultSeconds * rate));
  const uint64_t fixedFrames =
      options.seconds ? std::max<uint64_t>(1, std::llround(*options.seconds * rate)) : 0;
  const uint64_t limit = options.seconds ? fixedFrames : cap;
  const uint64_t quietNeeded = static_cast<uint64_t>(kQuietSeconds * rate);
  const double startSeconds = static_cast<double>(options.startMs) / 1000.0;
  const double estimate = options.seconds ? *options.seconds
                                          : std::max(0.0, songSeconds - startSeconds) + kQuietSeconds;

  LoudnessMeter meter(rate);
  std::chrono::duration<double> meterTime{0};
  Progress progress(isatty(STDERR_FILENO) != 0, estimate);
  InterruptScope interruptScope;
  std::vector<StereoSample> buffer(piece);
  uint64_t rendered = 0;
  uint64_t quietRun = 0;
  const auto wallStart = std::chrono::steady_clock::now();

  while (rendered < limit) {
    if (interrupted) {
      progress.finish();
      writer.abandon();
      err << "q7 render: interrupted; " << options.output << " was not written\n";
      return kFailure;
    }
    player->Render(buffer.data(), piece, 0);
    uint64_t keep = std::min<uint64_t>(piece, limit - rendered);
    bool done = rendered + keep >= limit;
    if (!options.seconds) {
      // Stop once the song has ended and the output has been quiet long enough.
      for (uint64_t i = 0; i < keep; ++i) {
        quietRun = quiet(buffer[i]) ? quietRun + 1 : 0;
        if (quietRun >= quietNeeded && player->playState != Player::Playing) {
          keep = i + 1;
          done = true;
          break;
        }
      }
    }
    if (!writer.write(buffer.data(), keep, error)) {
      progress.finish();
      writer.abandon();
      err << "q7 render: " << error << "\n";
      return kFailure;
    }
    const auto meterStart = std::chrono::steady_clock::now();
    meter.add(buffer.data(), keep);
    meterTime += std::chrono::steady_clock::now() - meterStart;
    rendered += keep;
    progress.update(static_cast<double>(rendered) / rate);
    if (done) break;
  }
  player->Close();

  if (!writer.commit(error)) {
    progress.finish();
    err << "q7 render: " << error << "\n";
    return kFailure;
  }
  progress.update(static_cast<double>(rendered) / rate, true);
  progress.finish();

  // The wall time covers rendering and writing; the loudness measurement is left out.
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart - meterTime)
          .count();
  const double audio = static_cast<double>(rendered) / rate;
  char figures[128];
  std::snprintf(figures, sizeof figures, "rendered %.3f s at %d Hz in %.3f s (%.1fx real time)",
                audio, rate, wall, wall > 0 ? audio / wall : 0.0);
  out << options.output << ": " << figures << "\n";
  out << describeLoudness(meter.figures()) << "\n";
  return 0;
}

}  // namespace q7
