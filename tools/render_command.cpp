// `q7 render`: drives Player::Render in sound-thread-sized pieces, through the rate converter
// when the synth cannot run at the output rate, and writes a WAV, FLAC or Ogg Vorbis file (and
// with --stems one per channel).
#include "tools/render_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "data/song_module.h"
#include "player/player.h"
#include "synth/dsp/lfo.h"
#include "tools/fault_report.h"
#include "tools/loudness.h"
#include "tools/master_thread.h"
#include "tools/module_file.h"
#include "tools/song_input.h"
#include "tools/note_watch.h"
#include "tools/output_file.h"
#include "tools/rate_converter.h"
#include "tools/rate_plan.h"
#include "tools/stems.h"
#include "tools/time_text.h"
#include "tools/wav_writer.h"

namespace q7 {

namespace {

constexpr double kPieceSeconds = 0.021;
constexpr uint32_t kPieceAlign = 8;
constexpr double kMaxSeconds = 60 * 60;  // longest --seconds
constexpr double kQuietSeconds = 2.0;
constexpr float kQuietLevel = 1.5848932e-05f;  // -96 dBFS
constexpr double kProgressInterval = 0.1;       // seconds of wall time between updates
constexpr int kProgressWidth = 30;
constexpr int kUsageError = 2;
constexpr int kFailure = 1;
// How many pieces the synth renders ahead of the output while its master chain runs on a thread
// of its own: enough that the output never waits for the chain.
constexpr size_t kPiecesAhead = 24;

std::string messagePrefix(const RenderOptions& options) {
  return options.command + ": ";
}

// The player with its note watch, as the frame source of a render.
struct SongSource {
  Player* player;
  NoteWatch* watch;
  Stems* stems;  // null without --stems
};

void renderSong(void* context, StereoSample* buffer, uint32_t frames) {
  auto* source = static_cast<SongSource*>(context);
  if (source->stems == nullptr) {
    source->watch->render(*source->player, buffer, frames);
    return;
  }
  // The tap holds only so many frames per call; the output is the same in any pieces.
  while (frames > 0) {
    const uint32_t n = std::min(frames, source->stems->maxFrames());
    source->watch->render(*source->player, buffer, n);
    source->stems->collect(n);
    buffer += n;
    frames -= n;
  }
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
void warnAtTheCap(const std::string& me, const std::string& output, double limitSeconds,
                  bool songStillPlaying, const std::vector<SoundingNote>& sounding,
                  std::ostream& err) {
  err << me << "warning: " << output << " stops at the automatic length's limit of "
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
  err << me << "choose the length with --seconds.\n";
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

namespace {

constexpr const char* kFormatChoice =
    "the extension chooses the format: .wav, .flac or .ogg (Ogg Vorbis)";

// The output's format from its name and the sample options, or the usage problem.
std::optional<std::string> chooseFormat(const RenderOptions& options, AudioFormat& format) {
  const std::string& output = options.output;
  std::optional<Container> container = containerForName(output);
  struct stat st {};
  if (!container && ::stat(output.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    container = Container::Wav;  // opening it says what is wrong
  }
  if (isStreamOutput(output)) {
    if (container && *container != Container::Wav) {
      return output + ": a device, FIFO or standard output gets WAV only; " +
             containerName(*container) + " is written to files";
    }
    container = Container::Wav;
  } else if (!container) {
    const std::string ext = extensionOf(output);
    return output + ": " + (ext.empty() ? "no extension" : "unknown extension \"" + ext + "\"") +
           "; " + kFormatChoice;
  }
  format.container = *container;
  if (options.bits && *options.bits != 16 && *options.bits != 24) {
    return "--bits " + std::to_string(*options.bits) + ": the PCM depth must be 16 or 24";
  }
  if (options.bits && options.floatSamples) {
    return "--bits and --float exclude each other: --float writes 32-bit float samples";
  }
  if (options.floatSamples && *container != Container::Wav) {
    return std::string("--float: float samples go only into WAV, not ") +
           containerName(*container) + (*container == Container::Flac ? "; try --bits 24" : "");
  }
  if (options.bits && *container == Container::Ogg) {
    return "--bits: Ogg Vorbis is lossy and has no PCM depth";
  }
  format.samples = options.floatSamples        ? SampleType::Float
                   : options.bits.value_or(16) == 24 ? SampleType::Pcm24
                                                     : SampleType::Pcm16;
  return std::nullopt;
}

// The usage checks, each with its message. False when one failed.
bool checkRenderOptions(const RenderOptions& options, AudioFormat& format, std::ostream& err) {
  const std::string me = messagePrefix(options);
  if (auto problem = checkSampleRate(options.sampleRate)) {
    err << me << *problem << "\n";
    return false;
  }
  if (options.startMs < 0 || options.startMs > kMaxStartMs) {
    err << me << "--start " << clockTime(static_cast<double>(options.startMs) / 1000.0)
        << ": the start must be at most " << clockTime(kMaxStartMs / 1000.0) << "\n";
    return false;
  }
  if (options.seconds && !(std::isfinite(*options.seconds) && *options.seconds > 0 &&
                           *options.seconds <= kMaxSeconds)) {
    err << me << "--seconds " << *options.seconds << ": the length must be above 0 and at most "
        << kMaxSeconds << " seconds\n";
    return false;
  }
  if (options.output.empty()) {
    err << me << "no output file given (-o OUT.wav)\n";
    return false;
  }
  if (auto problem = applySeed(options.seed)) {
    err << me << *problem << "\n";
    return false;
  }
  if (auto problem = outputIsInput(options.output, {options.module})) {
    err << me << *problem << "\n";
    return false;
  }
  if (auto problem = chooseFormat(options, format)) {
    err << me << *problem << "\n";
    return false;
  }
  if (!options.stems.empty()) {
    std::vector<std::string> stems = {masterStemPath(options.stems, format.container)};
    for (int c = 0; c < kChannels; ++c) stems.push_back(stemPath(options.stems, c, format.container));
    for (const std::string& stem : stems) {
      if (auto problem = outputIsInput(stem, {options.module})) {
        err << me << *problem << "\n";
        return false;
      }
    }
  }
  return true;
}

// What the song was doing when the render stopped, for the warning at the cap.
struct SongAtEnd {
  std::vector<SoundingNote> sounding;
  bool stillPlaying = false;
};

// The module, the player and its note watch. The player reads the module's bytes for as
// long as it is open, so this stays where it was built.
struct RenderSong {
  SongInput file;
  std::unique_ptr<Stems> stems;  // with --stems: the channels that play notes, unmuted
  std::unique_ptr<Player> player;  // after the stems: its synth points into them
  std::unique_ptr<NoteWatch> watch;
  SongSource source{};
  double seconds = 0;  // to the last event, for the progress estimate

  bool usageError = false;  // open refused an output that is one of the song's files

  bool open(const RenderOptions& options, int32_t synthRate, std::ostream& err) {
    const std::string me = messagePrefix(options);
    const uint8_t* module = kSongModule;
    size_t moduleSize = kSongModuleSize;
    if (options.moduleBytes != nullptr) {
      // Built in memory: checked at the synth's rate, as a module file would be.
      ModuleCheck check =
          checkModule(options.moduleBytes->data(), options.moduleBytes->size(), synthRate);
      if (check.problem) {
        err << me << options.module << ": the built module would not play at " << synthRate
            << " Hz: " << *check.problem << "\n";
        return false;
      }
      if (auto problem = outputIsInput(options.output, options.moduleSources)) {
        err << me << *problem << "\n";
        usageError = true;
        return false;
      }
      file.summary = std::move(check.summary);
      module = options.moduleBytes->data();
      moduleSize = options.moduleBytes->size();
    } else if (!options.module.empty()) {
      std::string error;
      const bool loaded = loadSongInput(options.module, synthRate, file, error);
      for (const std::string& w : file.warnings) err << me << "warning: " << w << "\n";
      if (!loaded) {
        err << me << error << "\n";
        return false;
      }
      // A song file's MIDI file is an input too.
      if (auto problem = outputIsInput(options.output, file.sources)) {
        err << me << *problem << "\n";
        usageError = true;
        return false;
      }
      module = file.bytes.data();
      moduleSize = file.bytes.size();
    } else {
      // The embedded module is trusted; the walk only estimates the length for the progress bar.
      file.summary = checkModule(kSongModule, kSongModuleSize, synthRate).summary;
    }
    seconds = static_cast<double>(file.summary.lastEventFrame) / synthRate;
    if (!options.stems.empty()) {
      bool playing[kChannels] = {};
      for (int c = 0; c < kChannels; ++c) {
        playing[c] = file.summary.noteOns[c] > 0 && !options.muted[static_cast<size_t>(c)];
      }
      stems = std::make_unique<Stems>(playing, renderPieceFrames(synthRate));
    }
    return start(module, moduleSize, options, synthRate, err);
  }

  bool start(const uint8_t* module, size_t moduleSize, const RenderOptions& options,
             int32_t synthRate, std::ostream& err) {
    const std::string me = messagePrefix(options);
    player = std::make_unique<Player>();
    player->synth.channelMetering = false;  // nothing here reads them
    player->synth.masterMetering = false;
    player->synth.channelTap = stems ? stems->tap() : nullptr;
    for (size_t c = 0; c < options.muted.size(); ++c) {
      player->synth.channelMuted[c] = options.muted[c];
    }
    if (!player->Open(module, moduleSize, synthRate)) {
      err << me << (options.module.empty() ? "embedded song" : options.module)
          << ": the player cannot open the module\n";
      return false;
    }
    player->Play(static_cast<int32_t>(options.startMs));
    watch = std::make_unique<NoteWatch>();
    watch->begin(*player, synthRate, options.startMs);
    source = {player.get(), watch.get(), stems.get()};
    return true;
  }

  SongAtEnd close() {
    SongAtEnd end{watch->sounding(*player), player->playState == Player::Playing};
    player->Close();
    return end;
  }
};

// The render's length in frames at the output rate.
struct RenderLength {
  int32_t rate;
  uint32_t piece;                 // frames per render call
  std::optional<uint64_t> fixed;  // --seconds: known up front, so the WAV header has it
  uint64_t limit;                 // --seconds, else the automatic length's cap
  uint64_t quietNeeded;           // automatic length: quiet frames after the song that end it
  double startSeconds;
  double estimateSeconds;  // for the progress bar

  bool automatic() const { return !fixed; }
};

RenderLength planLength(const RenderOptions& options, int32_t rate, double songSeconds) {
  RenderLength length{};
  length.rate = rate;
  length.piece = renderPieceFrames(rate);
  const uint64_t cap = static_cast<uint64_t>(std::llround(options.automaticLimitSeconds * rate));
  if (options.seconds) {
    length.fixed = std::max<uint64_t>(1, std::llround(*options.seconds * rate));
  }
  length.limit = options.seconds ? *length.fixed : cap;
  length.quietNeeded = static_cast<uint64_t>(kQuietSeconds * rate);
  length.startSeconds = static_cast<double>(options.startMs) / 1000.0;
  length.estimateSeconds = options.seconds
                               ? *options.seconds
                               : std::max(0.0, songSeconds - length.startSeconds) + kQuietSeconds;
  return length;
}

// Null when the synth runs at the output rate.
bool openConverter(const std::string& me, const RatePlan& plan, SongSource& song,
                   std::unique_ptr<RateConverter>& converter, std::ostream& err) {
  if (!plan.converted()) return true;
  converter = std::make_unique<RateConverter>(plan.synthRate, plan.outputRate, renderSong, &song);
  if (converter->problem()) {
    err << me << *converter->problem() << "\n";
    return false;
  }
  return true;
}

// Where the loop's pieces come from and where they go.
struct RenderPath {
  RenderSong& song;
  RateConverter* converter;  // null when the synth runs at the output rate
  AudioWriter& writer;
  Stems* stems;  // null without --stems
  LoudnessMeter* meter;  // null with --quiet: nothing reports its figures
  Progress& progress;
  std::string me;  // starts each message
};

// What the loop leaves for the report.
struct RenderTally {
  uint64_t rendered = 0;
  bool fellQuiet = false;
  std::vector<FaultLine> faults;  // in the order they came; reportWarnings puts them in block order
  std::chrono::duration<double> meterTime{0};  // left out of the speed figure
};

void renderPiece(RenderPath& path, std::vector<StereoSample>& buffer) {
  const uint32_t frames = static_cast<uint32_t>(buffer.size());
  if (path.converter) {
    path.converter->read(buffer.data(), frames);
  } else {
    renderSong(&path.song.source, buffer.data(), frames);
  }
}

bool writePiece(RenderPath& path, const StereoSample* frames, uint64_t count, RenderTally& tally,
                std::ostream& err) {
  std::string error;
  if (!path.writer.write(frames, count, error) ||
      (path.stems != nullptr &&
       !path.stems->write(frames, static_cast<uint32_t>(count), error))) {
    path.progress.finish();
    path.writer.abandon();
    if (path.stems != nullptr) path.stems->abandon();
    err << path.me << error << "\n";
    return false;
  }
  if (path.meter != nullptr) {
    const auto meterStart = std::chrono::steady_clock::now();
    path.meter->add(frames, count);
    tally.meterTime += std::chrono::steady_clock::now() - meterStart;
  }
  tally.rendered += count;
  return true;
}

// The loop's output side: what to keep of each finished piece, the writing and the progress.
struct PieceOutput {
  RenderPath& path;
  const RenderLength& length;
  RenderTally& tally;
  uint64_t quietRun = 0;

  bool finished() const { return tally.fellQuiet || tally.rendered >= length.limit; }

  // Keeps what the length allows of the piece's frames; false when writing failed (reported,
  // the file abandoned).
  bool take(const StereoSample* frames, bool songStopped, std::ostream& err) {
    uint64_t keep = std::min<uint64_t>(length.piece, length.limit - tally.rendered);
    if (length.automatic()) {
      if (auto end = quietEnd(frames, keep, length.quietNeeded, songStopped, quietRun)) {
        keep = *end;
        tally.fellQuiet = true;
      }
    }
    if (!writePiece(path, frames, keep, tally, err)) return false;
    path.progress.update(static_cast<double>(tally.rendered) / length.rate);
    return true;
  }
};

void noteFaults(FaultWatch& watch, const Synth& synth, RenderTally& tally) {
  for (FaultLine& line : watch.collectLines(synth)) tally.faults.push_back(std::move(line));
}

bool songStopped(const RenderPath& path) {
  return path.song.player->playState != Player::Playing;
}

// Renders piece after piece until the length is reached or, for the automatic length, the
// sound has died away. False when writing failed.
bool renderPieces(RenderPath& path, const RenderLength& length, int32_t synthRate,
                  RenderTally& tally, std::ostream& err) {
  std::vector<StereoSample> buffer(length.piece);
  FaultWatch faults(synthRate, length.startSeconds);
  PieceOutput output{path, length, tally};
  while (!output.finished()) {
    renderPiece(path, buffer);
    noteFaults(faults, path.song.player->synth, tally);
    if (!output.take(buffer.data(), songStopped(path), err)) return false;
  }
  return true;
}

// The same with the master chain on its own thread: the synth renders kPiecesAhead pieces
// ahead of the output, the thread runs the chain over the blocks between, and the output side
// reads the finished pieces from it.
bool renderPiecesAhead(RenderPath& path, MasterThread& master, const RenderLength& length,
                       int32_t synthRate, RenderTally& tally, std::ostream& err) {
  std::vector<StereoSample> ahead(length.piece), buffer(length.piece);
  FaultWatch faults(synthRate, length.startSeconds);
  const Synth& synth = path.song.player->synth;
  PieceOutput output{path, length, tally};
  std::deque<bool> stopped;  // whether the song had stopped, for each piece not yet read
  std::vector<StageFault> masterFaults;
  uint64_t rendered = 0;
  while (!output.finished()) {
    if (rendered < length.limit) {
      renderPiece(path, ahead);
      noteFaults(faults, synth, tally);
      stopped.push_back(songStopped(path));
      rendered += length.piece;
      master.handOver();
      if (stopped.size() <= kPiecesAhead && rendered < length.limit) continue;
    }
    // A piece the player gave without the synth (it never does while the song plays on) would
    // put the ring out of step with the pieces.
    if (master.framesRendered() != rendered ||
        !master.read(buffer.data(), length.piece, masterFaults)) {
      path.progress.finish();
      path.writer.abandon();
      err << path.me << "internal error: the master chain's thread fell out of step\n";
      return false;
    }
    for (const StageFault& f : masterFaults) {
      tally.faults.push_back({f.block, true, faults.describe(f, synth.blockLength())});
    }
    masterFaults.clear();
    const bool stoppedThen = stopped.front();
    stopped.pop_front();
    if (!output.take(buffer.data(), stoppedThen, err)) return false;
  }
  return true;
}

// The stems first: should one fail, the main output is not replaced either.
bool commitFiles(const std::string& me, AudioWriter& writer, Stems* stems, Progress& progress,
                 double renderedSeconds, std::ostream& err) {
  std::string error;
  if ((stems != nullptr && !stems->commit(error)) || !writer.commit(error)) {
    progress.finish();
    writer.abandon();
    if (stems != nullptr) stems->abandon();
    err << me << error << "\n";
    return false;
  }
  progress.update(renderedSeconds, true);
  progress.finish();
  return true;
}

void reportWarnings(const RenderOptions& options, const RenderTally& tally, const SongAtEnd& end,
                    std::ostream& err) {
  const std::string me = messagePrefix(options);
  // The master chain's faults come a few pieces late from its thread; in block order, the lines
  // stand as a render without the thread gives them.
  std::vector<FaultLine> faults = tally.faults;
  std::stable_sort(faults.begin(), faults.end(), [](const FaultLine& a, const FaultLine& b) {
    return a.block != b.block ? a.block < b.block : !a.master && b.master;
  });
  for (const FaultLine& line : faults) err << me << "warning: " << line.text << "\n";
  if (!options.seconds && !tally.fellQuiet) {
    warnAtTheCap(me, options.output, options.automaticLimitSeconds, end.stillPlaying, end.sounding,
                 err);
  }
}

void reportFigures(std::ostream& report, const std::string& output, const RatePlan& plan,
                   const RenderTally& tally, LoudnessMeter& meter,
                   std::chrono::steady_clock::time_point wallStart) {
  // The wall time covers rendering and writing; the loudness measurement is left out.
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart - tally.meterTime)
          .count();
  const int32_t rate = plan.outputRate;
  const double audio = static_cast<double>(tally.rendered) / rate;
  char figures[160];
  std::snprintf(figures, sizeof figures, "rendered %.3f s at %d Hz in %.3f s (%.1fx real time)",
                audio, rate, wall, wall > 0 ? audio / wall : 0.0);
  report << output << ": " << figures;
  if (plan.converted()) report << ", converted from the synth's " << plan.synthRate << " Hz";
  report << "\n" << describeLoudness(meter.figures()) << "\n";
}

void reportStems(std::ostream& report, const std::string& dir, const Stems& stems) {
  report << "stems in " << dir << ":";
  for (const std::string& name : stems.names()) report << " " << name;
  report << "\n";
}

}  // namespace

// Automatic length: the render ends once the song has stopped and the output has stayed
// quiet long enough.
std::optional<uint64_t> quietEnd(const StereoSample* frames, uint64_t count, uint64_t needed,
                                 bool songStopped, uint64_t& quietRun) {
  if (!songStopped) {
    // Only the quiet frames at the piece's end carry on: back to the last loud one, which
    // while the song plays is mostly the very last frame.
    uint64_t loudEnd = count;
    while (loudEnd > 0 && quiet(frames[loudEnd - 1])) --loudEnd;
    quietRun = loudEnd > 0 ? count - loudEnd : quietRun + count;
    return std::nullopt;
  }
  for (uint64_t i = 0; i < count; ++i) {
    quietRun = quiet(frames[i]) ? quietRun + 1 : 0;
    if (quietRun >= needed) return i + 1;
  }
  return std::nullopt;
}

int runRender(const RenderOptions& options, std::ostream& out, std::ostream& err) {
  const std::string me = messagePrefix(options);
  AudioFormat format;
  if (!checkRenderOptions(options, format, err)) return kUsageError;
  const RatePlan plan = planRate(static_cast<int32_t>(options.sampleRate));
  RenderSong song;
  if (!song.open(options, plan.synthRate, err)) return song.usageError ? kUsageError : kFailure;
  const RenderLength length = planLength(options, plan.outputRate, song.seconds);

  AudioWriter writer;
  std::string error;
  if (!writer.open(options.output, options.command, plan.outputRate, format, length.fixed, error) ||
      (song.stems && !song.stems->open(options.stems, options.command, plan.outputRate, format,
                                       length.fixed, error))) {
    err << me << error << "\n";
    return kFailure;
  }
  // The figures must not land in the WAV stream.
  std::ostream& report = writer.isStandardOutput() ? err : out;

  const auto wallStart = std::chrono::steady_clock::now();
  std::unique_ptr<RateConverter> converter;
  if (!openConverter(me, plan, song.source, converter, err)) return kFailure;
  if (converter && song.stems && !song.stems->convert(plan.synthRate, plan.outputRate, error)) {
    err << me << error << "\n";
    return kFailure;
  }
  std::unique_ptr<LoudnessMeter> meter;
  if (!options.quiet) meter = std::make_unique<LoudnessMeter>(plan.outputRate, options.truePeak);
  Progress progress(!options.quiet && isatty(STDERR_FILENO) != 0, length.estimateSeconds);

  RenderPath path{song, converter.get(), writer, song.stems.get(), meter.get(), progress, me};
  RenderTally tally;
  // The stems and the rate converter take the synth's output as it comes, so with them the
  // chain stays on this thread.
  std::unique_ptr<MasterThread> master;
  if (options.masterThread && !converter && !song.stems) {
    master = std::make_unique<MasterThread>(song.player->synth, (kPiecesAhead + 1) * length.piece);
    if (!master->running()) master.reset();
  }
  const bool rendered =
      master ? renderPiecesAhead(path, *master, length, plan.synthRate, tally, err)
             : renderPieces(path, length, plan.synthRate, tally, err);
  master.reset();  // the chain back in the synth before the song closes
  if (!rendered) return kFailure;
  const SongAtEnd end = song.close();

  if (!commitFiles(me, writer, song.stems.get(), progress,
                   static_cast<double>(tally.rendered) / plan.outputRate, err)) {
    return kFailure;
  }
  reportWarnings(options, tally, end, err);
  if (!options.quiet) {
    reportFigures(report, options.output, plan, tally, *meter, wallStart);
    if (song.stems) reportStems(report, options.stems, *song.stems);
  }
  return 0;
}

}  // namespace q7
