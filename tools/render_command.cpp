// `q7 render`: drives Player::Render in sound-thread-sized pieces, through the rate converter
// when the synth cannot run at the output rate, and writes a WAV file.
#include "tools/render_command.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "data/song_module.h"
#include "player/player.h"
#include "synth/dsp/lfo.h"
#include "tools/fault_report.h"
#include "tools/loudness.h"
#include "tools/module_file.h"
#include "tools/note_watch.h"
#include "tools/output_file.h"
#include "tools/rate_converter.h"
#include "tools/rate_plan.h"
#include "tools/wav_writer.h"

namespace q7 {

namespace {

constexpr double kPieceSeconds = 0.021;
constexpr uint32_t kPieceAlign = 8;
constexpr double kMaxSeconds = 60 * 60;  // longest --seconds
constexpr int64_t kMaxStartMs = 12LL * 60 * 60 * 1000;
constexpr double kQuietSeconds = 2.0;
constexpr float kQuietLevel = 1.5848932e-05f;  // -96 dBFS
constexpr double kProgressInterval = 0.1;       // seconds of wall time between updates
constexpr int kProgressWidth = 30;
constexpr int kUsageError = 2;
constexpr int kFailure = 1;

// The player with its note watch, as the frame source of a render.
struct SongSource {
  Player* player;
  NoteWatch* watch;
};

void renderSong(void* context, StereoSample* buffer, uint32_t frames) {
  auto* source = static_cast<SongSource*>(context);
  source->watch->render(*source->player, buffer, frames);
}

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

// The automatic length ran into its cap: say why, and which notes kept the sound going.
void warnAtTheCap(const std::string& output, double limitSeconds, bool songStillPlaying,
                  const std::vector<SoundingNote>& sounding, std::ostream& err) {
  err << "q7 render: warning: " << output << " stops at the automatic length's limit of "
      << limitSeconds / 60 << " minutes: ";
  if (songStillPlaying) {
    err << "the song itself is longer.\n";
  } else if (sounding.empty()) {
    err << "the sound never died away, though no note is sounding: effect feedback (reverb, "
           "delay or chorus) keeps it above -96 dBFS.\n";
  } else {
    err << "the sound never died away. Notes still sounding:\n";
    for (const SoundingNote& n : sounding) err << "  " << describeSoundingNote(n) << "\n";
  }
  err << "q7 render: choose the length with --seconds.\n";
}

}  // namespace

std::optional<std::string> checkSampleRate(int64_t rate) {
  if (rate < kMinOutputRate || rate > kMaxOutputRate) {
    return "--rate " + std::to_string(rate) + ": the sample rate must be " +
           std::to_string(kMinOutputRate) + " to " + std::to_string(kMaxOutputRate) + " Hz";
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
  const RatePlan plan = planRate(static_cast<int32_t>(options.sampleRate));
  const int32_t rate = plan.outputRate;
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
  if (auto problem = outputIsInput(options.output, {options.module})) {
    err << "q7 render: " << *problem << "\n";
    return kUsageError;
  }

  // The module stays in memory for as long as the player is open.
  ModuleFile file;
  const uint8_t* module = kSongModule;
  size_t moduleSize = kSongModuleSize;
  if (!options.module.empty()) {
    std::string error;
    if (!loadModuleFile(options.module, plan.synthRate, file, error)) {
      err << "q7 render: " << error << "\n";
      return kFailure;
    }
    module = file.bytes.data();
    moduleSize = file.bytes.size();
  } else {
    // The embedded module is trusted; the walk only estimates the length for the progress bar.
    file.summary = checkModule(kSongModule, kSongModuleSize, plan.synthRate).summary;
  }
  const double songSeconds = static_cast<double>(file.summary.lastEventFrame) / plan.synthRate;

  auto player = std::make_unique<Player>();
  player->synth.channelMetering = false;  // nothing here reads them
  if (!player->Open(module, moduleSize, plan.synthRate)) {
    err << "q7 render: " << (options.module.empty() ? "embedded song" : options.module)
        << ": the player cannot open the module\n";
    return kFailure;
  }
  player->Play(static_cast<int32_t>(options.startMs));
  auto watch = std::make_unique<NoteWatch>();
  watch->begin(*player, plan.synthRate, options.startMs);
  SongSource song{player.get(), watch.get()};

  const uint32_t piece = renderPieceFrames(rate);
  const uint64_t cap = static_cast<uint64_t>(std::llround(options.automaticLimitSeconds * rate));
  const uint64_t fixedFrames =
      options.seconds ? std::max<uint64_t>(1, std::llround(*options.seconds * rate)) : 0;
  const uint64_t limit = options.seconds ? fixedFrames : cap;

  WavWriter writer;
  std::string error;
  if (!writer.open(options.output, "q7 render", rate, options.floatSamples,
                   options.seconds ? std::optional<uint64_t>(fixedFrames) : std::nullopt, error)) {
    err << "q7 render: " << error << "\n";
    return kFailure;
  }
  // The figures must not land in the WAV stream.
  std::ostream& report = writer.isStandardOutput() ? err : out;

  const auto wallStart = std::chrono::steady_clock::now();
  std::unique_ptr<RateConverter> converter;
  if (plan.converted()) {
    converter = std::make_unique<RateConverter>(plan.synthRate, rate, renderSong, &song);
    if (converter->problem()) {
      err << "q7 render: " << *converter->problem() << "\n";
      return kFailure;
    }
  }

  const uint64_t quietNeeded = static_cast<uint64_t>(kQuietSeconds * rate);
  const double startSeconds = static_cast<double>(options.startMs) / 1000.0;
  const double estimate = options.seconds ? *options.seconds
                                          : std::max(0.0, songSeconds - startSeconds) + kQuietSeconds;

  LoudnessMeter meter(rate);
  std::chrono::duration<double> meterTime{0};
  Progress progress(isatty(STDERR_FILENO) != 0, estimate);
  std::vector<StereoSample> buffer(piece);
  FaultWatch faults(plan.synthRate, startSeconds);
  std::vector<std::string> faultLines;
  uint64_t rendered = 0;
  uint64_t quietRun = 0;
  bool fellQuiet = false;

  while (rendered < limit) {
    if (converter) {
      converter->read(buffer.data(), piece);
    } else {
      renderSong(&song, buffer.data(), piece);
    }
    for (std::string& line : faults.collect(player->synth)) faultLines.push_back(std::move(line));
    uint64_t keep = std::min<uint64_t>(piece, limit - rendered);
    bool done = rendered + keep >= limit;
    if (!options.seconds) {
      // Stop once the song has ended and the output has been quiet long enough.
      for (uint64_t i = 0; i < keep; ++i) {
        quietRun = quiet(buffer[i]) ? quietRun + 1 : 0;
        if (quietRun >= quietNeeded && player->playState != Player::Playing) {
          keep = i + 1;
          done = fellQuiet = true;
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
  const std::vector<SoundingNote> sounding = watch->sounding(*player);
  const bool songStillPlaying = player->playState == Player::Playing;
  player->Close();

  if (!writer.commit(error)) {
    progress.finish();
    err << "q7 render: " << error << "\n";
    return kFailure;
  }
  progress.update(static_cast<double>(rendered) / rate, true);
  progress.finish();
  for (const std::string& line : faultLines) err << "q7 render: warning: " << line << "\n";
  if (!options.seconds && !fellQuiet) {
    warnAtTheCap(options.output, options.automaticLimitSeconds, songStillPlaying, sounding, err);
  }

  // The wall time covers rendering and writing; the loudness measurement is left out.
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart - meterTime)
          .count();
  const double audio = static_cast<double>(rendered) / rate;
  char figures[160];
  std::snprintf(figures, sizeof figures, "rendered %.3f s at %d Hz in %.3f s (%.1fx real time)",
                audio, rate, wall, wall > 0 ? audio / wall : 0.0);
  report << options.output << ": " << figures;
  if (plan.converted()) report << ", converted from the synth's " << plan.synthRate << " Hz";
  report << "\n" << describeLoudness(meter.figures()) << "\n";
  return 0;
}

}  // namespace q7
