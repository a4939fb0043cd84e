// Lyric check: the player's event walk, with the speech engine ticking between the batches as
// in a render and a tally of the notes each channel holds.
#include "tools/lyric_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "player/module_format.h"
#include "player/song_cursor.h"
#include "speech/phonemes.h"
#include "speech/speech_synth.h"
#include "speech/speech_text.h"
#include "synth/dsp/fp_mode.h"
#include "synth/dsp/rate.h"
#include "synth/params.h"
#include "synth/synth.h"
#include "tools/note_name.h"
#include "tools/song_clock.h"
#include "tools/time_text.h"

namespace q7 {

namespace {

// Controller 4 on channel 16 selects a text below this value (and sets the speed from it on).
constexpr int kTextController = 4;
// Controller 4 values from 0 up to one below this start a new TextRun in apply.
constexpr int kFirstSpeedValue = 63;
// Only the low seven bits of a program byte name the program.
constexpr uint8_t kProgramMask = 0x7F;
// e.g. five places print as "a, b, c and 2 more".
constexpr size_t kShownPlaces = 3;

std::string str(uint64_t v) { return std::to_string(v); }

// Takes both word forms, for phrases such as "note sings"/"notes sing" that a plain "s" cannot
// make.
std::string counted(size_t n, const std::string& one, const std::string& many) {
  return str(n) + " " + (n == 1 ? one : many);
}

// The places in a list, the first few of them and how many more.
std::string places(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size() && i < kShownPlaces; ++i) {
    out += (i == 0 ? "" : ", ") + list[i];
  }
  if (list.size() > kShownPlaces) out += " and " + str(list.size() - kShownPlaces) + " more";
  return out;
}

// One event as record hears it during takeBatch: only the first two value bytes are kept, and
// apply runs on it once the batch is taken.
struct Record {
  int channel, kind;
  uint8_t a, b;
};

// The stamp rises with each held note, so the smallest stamp over all channels is the oldest note.
struct HeldNote {
  int note;
  uint64_t stamp;
};

// Added at each note-on and removed at a matching note-off; any left when the song ends are warned
// about as held to its end.
struct OpenNote {
  int note;
  uint32_t tick;
  double seconds;
};

// The run of notes that sing one selected text.
struct TextRun {
  int text;
  std::string from;  // where it was selected
  int syllables;     // its "!"s
  size_t notes = 0;
};

// Steals on one channel, or across the synth when channel is -1.
struct Steals {
  std::vector<std::string> at;
  size_t most = 0;  // notes that wanted to sound at once
};

int countLifts(const char* text) {
  int n = 0;
  for (const char* p = text; *p != '\0'; ++p) n += *p == '!' ? 1 : 0;
  return n;
}

// From the "!" at `lift` (its text position after it) to the next "!" or the end, as written.
std::string syllableAt(const char* from) {
  std::string s;
  for (const char* p = from; *p != '\0' && *p != '!'; ++p) s += *p;
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Punctuation is a pause on purpose; a letter or a byte beyond ASCII is a misspelling.
bool unknownSpelling(unsigned char c) {
  // Setting bit 0x20 folds ASCII capitals onto lower case, e.g. 'Q' (0x51) to 'q' (0x71), so one
  // range test covers both cases.
  const unsigned char lower = c | 0x20;
  return (lower >= 'a' && lower <= 'z') || c >= 0x80;
}

// A byte of a text as the messages show it.
std::string shown(unsigned char c) {
  // A double quote is shown in hex so that it cannot end the quoted place in a message.
  if (c >= 0x20 && c < 0x7F && c != '"') return std::string(1, static_cast<char>(c));
  char hex[8];
  std::snprintf(hex, sizeof hex, "\\x%02X", c);
  return hex;
}

std::string shown(const std::string& text) {
  std::string out;
  for (char c : text) out += shown(static_cast<unsigned char>(c));
  return out;
}

// Letters (and other bytes) that begin no phoneme name are read as pauses.
void checkSpellings(const char* const* texts, std::vector<std::string>& warnings) {
  // Empty slots are skipped.
  for (uint32_t t = 0; t < kMaxSpeechTexts; ++t) {
    const char* text = texts[t];
    if (text == nullptr) continue;
    std::vector<std::string> found;
    const char* pos = text;
    while (*pos != '\0') {
      SpeechToken token;
      const char* next = readToken(pos, &token);
      // A token that consumes nothing ends the scan, so the loop cannot spin on one spot.
      if (next == pos) break;
      // The last byte the token consumed is the one that turned into a pause.
      const auto c = static_cast<unsigned char>(next[-1]);
      if (token.kind == SpeechToken::kPhoneme && token.phoneme == kPauseEntry &&
          unknownSpelling(c)) {
        // The syllable around it, from its "!" to the next.
        const char* begin = next - 1;
        while (begin > text && begin[-1] != '!') --begin;
        // begin has stopped just after the previous "!" or at the text's start; stepping back once
        // more brings that "!" into the shown syllable.
        if (begin > text) --begin;
        std::string place = "\"";
        place += shown(c);
        // next - text is the offset past the byte, which is the byte's 1-based position.
        place += "\" at position " + str(next - text) + " (in \"";
        place += shown(std::string(begin, next) + syllableAt(next));
        place += "\")";
        found.push_back(std::move(place));
      }
      pos = next;
    }
    if (found.empty()) continue;
    warnings.push_back("speech text " + str(t) + ": " + places(found) +
                       (found.size() == 1 ? " begins" : " begin") +
                       " no phoneme name and is spoken as a pause (q7 patch-names lists the "
                       "phonemes)");
  }
}

// takeBatch calls record for each event, through the privately inherited RecordListener.
class Walk : RecordListener {
 public:
  Walk(const uint8_t* module, size_t size, int32_t rate) : rate_(rate) {
    LayoutFault fault;
    // Any failure here leaves valid_ false and run returns an empty report.
    valid_ = readModuleLayout(module, size, layout_, fault) && song_.load(layout_) && rate > 0;
    if (!valid_) return;
    readSpeechTexts(layout_, texts_);
    song_.rewind(rate);
    // The speech ticks once per block of this length, as the synth ticks it.
    blockLength_ = rateConstantsFor(rate).blockLength;
    clock_ = std::make_unique<SongClock>(layout_);
    // As the synth sets its speech up, then the player its texts.
    speech_ = std::make_unique<SpeechSynth>();
    speech_->setSampleRate(rate);
    speech_->init();
    speech_->setTexts(texts_);
  }

  LyricReport run() {
    LyricReport report;
    if (!valid_) return report;
    FpModeGuard guard;
    checkSpellings(texts_, report.warnings);
    // Notes before any controller 4 sing text 0.
    runs_.push_back(TextRun{0, "the song's start", countLifts(textOf(0))});
    uint8_t buffer[kMessageBufferSize];
    while (!song_.ended()) {
      BatchWriter w{buffer, buffer + kMessageBufferSize - 1};
      // Records are gathered for a whole batch and applied after takeBatch, all at the frame of
      // that batch.
      records_.clear();
      song_.takeBatch(w, this);
      for (const Record& r : records_) apply(r, report);
      // After the last batch no frames follow, so the speech is not advanced past the end.
      if (song_.ended()) break;
      advance(static_cast<uint32_t>(song_.framesToNext()));
    }
    warn(report.warnings);
    return report;
  }

 private:
  void record(int channel, int kind, uint32_t, const uint8_t* values, uint32_t) override {
    records_.push_back(Record{channel, kind, values[0], values[1]});
  }

  const char* textOf(int slot) const {
    const char* t = texts_[slot];
    return t != nullptr ? t : "";
  }

  double seconds() const { return static_cast<double>(frame_) / rate_; }
  std::string when() const {
    return clockTime(seconds()) + " (bar " + clock_->at(song_.currentTick) + ")";
  }

  // The frames up to the next batch: the speech ticks at each block start, as in render.
  void advance(uint32_t frames) {
    // frame_ takes the whole gap at once; the loop only steps the block clock and ticks the
    // speech.
    frame_ += frames;
    while (frames > 0) {
      // A halted speech ticks without change: only the block clock moves, however long the gap.
      if (halted() && frames > static_cast<uint32_t>(blockLeft_)) {
        const uint32_t whole = (frames - static_cast<uint32_t>(blockLeft_)) /
                               static_cast<uint32_t>(blockLength_) *
                               static_cast<uint32_t>(blockLength_);
        frames -= whole;
        if (whole > 0) continue;
      }
      // blockLeft_ 0 means the next frame begins a block, so the speech ticks before it; it starts
      // at 0, so the first frames tick first.
      if (blockLeft_ == 0) {
        speech_->tick();
        blockLeft_ = blockLength_;
      }
      const uint32_t n = std::min(frames, static_cast<uint32_t>(blockLeft_));
      frames -= n;
      blockLeft_ -= static_cast<int32_t>(n);
    }
  }

  bool halted() const {
    // Waiting for a note-on or note-off, or with no text, the speech does not move on its own.
    return speech_->waitNoteOn != 0 || speech_->waitNoteOff != 0 || speech_->textPos == nullptr;
  }

  void apply(const Record& r, LyricReport& report) {
    const int c = r.channel;
    if (r.kind == kProgram) {
      const uint8_t program = r.a & kProgramMask;
      // A new program frees the channel's voices, held notes and all.
      if (program != program_[c]) held_[c].clear();
      program_[c] = program;
    } else if (r.kind >= kController1) {
      if (c != kSpeechChannel) return;
      // Kinds from kController1 upward map to controller numbers from 1.
      const int number = r.kind - kController1 + 1;
      speech_->control(number, r.a);
      if (number == kTextController && r.a < kFirstSpeedValue) {
        runs_.push_back(TextRun{r.a, when(), countLifts(textOf(r.a))});
      }
    } else if (r.kind == kNotes) {
      // A note-on with velocity 0 is taken as a note-off.
      if (r.b != 0) {
        noteOn(c, r.a, report);
      } else {
        noteOff(c, r.a);
      }
    }
  }

  void noteOn(int c, int note, LyricReport& report) {
    // Every note-on is tracked as open, even one whose program has no patch.
    open_[c].push_back(OpenNote{note, song_.currentTick, seconds()});
    if (c == kSpeechChannel) sing(note, report);
    const uint8_t* patch = patchForProgram(layout_.patchMap, layout_.patchMapSize, program_[c]);
    if (patch == nullptr) return;  // a program without a patch takes no voice
    // A polyphony of 0 counts as 1.
    const size_t polyphony = std::max<size_t>(patch[kPatchPolyphony], 1);
    size_t total = 0;
    for (const auto& h : held_) total += h.size();
    // The channel's polyphony is checked first; the synth-wide voice count only matters when the
    // channel still has room.
    if (held_[c].size() >= polyphony) {
      // wanted counts the new note on top of those held.
      steal(channelSteals_[c], held_[c].size() + 1, c);
    } else if (total >= static_cast<size_t>(kVoices)) {
      steal(synthSteals_, total + 1, -1);
    }
    // The new note is held whether or not a steal was needed.
    held_[c].push_back(HeldNote{note, stamp_++});
  }

  // The oldest held note of the channel (or of all, for -1) loses its voice.
  void steal(Steals& steals, size_t wanted, int c) {
    // Steals at the same place are listed once.
    if (steals.at.empty() || steals.at.back() != when()) steals.at.push_back(when());
    steals.most = std::max(steals.most, wanted);
    std::vector<HeldNote>* oldest = nullptr;
    // For a channel only that channel's notes compete; for -1 every channel's oldest note does.
    for (int k = 0; k < kChannels; ++k) {
      if ((c >= 0 && k != c) || held_[k].empty()) continue;
      if (oldest == nullptr || held_[k].front().stamp < oldest->front().stamp) oldest = &held_[k];
    }
    if (oldest != nullptr) oldest->erase(oldest->begin());
  }

  // A note-off ends the first open and the first held note of that pitch; on channel 16 every
  // note-off also reaches the speech, matched or not.
  void noteOff(int c, int note) {
    if (c == kSpeechChannel) speech_->noteOff();
    auto ends = [note](const auto& n) { return n.note == note; };
    auto o = std::find_if(open_[c].begin(), open_[c].end(), ends);
    if (o != open_[c].end()) open_[c].erase(o);
    auto h = std::find_if(held_[c].begin(), held_[c].end(), ends);
    if (h != held_[c].end()) held_[c].erase(h);
  }

  // Whether the text, read on from where the speech is, meets a "!" before a "_".
  bool nextMarkLifts() const {
    // A null start or position reads as an empty text, so the answer is then false.
    const char* start = speech_->textStart != nullptr ? speech_->textStart : "";
    const char* pos = speech_->textPos != nullptr ? speech_->textPos : start;
    // The search goes from the current position to the end, then once more from the text's start.
    for (const char* from : {pos, start}) {
      for (const char* p = from; *p != '\0'; ++p) {
        if (*p == '!' || *p == '_') return *p == '!';
      }
    }
    return false;
  }

  void sing(int note, LyricReport& report) {
    TextRun& run = runs_.back();
    ++run.notes;
    LyricNote n;
    n.tick = song_.currentTick;
    n.seconds = seconds();
    n.bar = clock_->at(song_.currentTick);
    n.note = note;
    n.text = run.text;
    const char* pos = speech_->textPos;
    // The speech waits just past a "!", so this note lifts it and sings the syllable that follows.
    const bool atLift = speech_->waitNoteOn != 0 && pos > speech_->textStart && pos[-1] == '!';
    if (atLift) {
      // The position is the offset just past the "!".
      n.position = static_cast<int>(pos - speech_->textStart);
      n.syllable = syllableAt(pos);
    } else if (speech_->waitNoteOn != 0 && !nextMarkLifts()) {
      // A text selected while the speech waited: the note lifts that wait and the new text
      // runs from its start.
      n.position = static_cast<int>(pos - speech_->textStart) + 1;
      n.syllable = syllableAt(pos);
    } else if (speech_->waitNoteOn != 0) {
      n.why = "it lifts the wait the speech was in when its text was selected, and the "
              "text's first \"!\" waits for the next note";
      selected_.push_back(when());
    } else if (run.syllables == 0) {
      n.why = "its text has no \"!\"";
    } else if (!nextMarkLifts()) {
      n.why = "the text runs on to a \"_\" first";
    } else if (frame_ == 0) {
      n.why = "it comes before the speech has read the text's first \"!\"";
      startNotes_.push_back(noteName(note) + " at tick " + str(n.tick));
    } else if (speech_->waitNoteOff != 0) {
      n.why = "the note before still holds its \"_\" (the notes overlap)";
      overlapping_.push_back(when());
    } else {
      n.why = "the text is still speaking the syllable before";
      behind_.push_back(when());
    }
    // The speech hears every note-on, after its state was read for the report.
    speech_->noteOn();
    report.notes.push_back(std::move(n));
  }

  void warn(std::vector<std::string>& warnings) const {
    const std::string ch16 = "channel 16: ";
    if (!startNotes_.empty()) {
      warnings.push_back(
          ch16 + places(startNotes_) +
          " comes with the song's first events, before the speech has read its first \"!\", so "
          "it lifts none and the whole lyric sings one note late; start channel 16's first "
          "note after tick 0");
    }
    if (!selected_.empty()) {
      warnings.push_back(
          ch16 + counted(selected_.size(), "note", "notes") +
          " after controller 4 selected a text lift only the wait at a \"!\" the speech was "
          "in then, so the new text's first \"!\" waits for the note after: at " +
          places(selected_) + "; leave out the \"!\" that begins a text selected mid-song");
    }
    if (!overlapping_.empty()) {
      warnings.push_back(ch16 + counted(overlapping_.size(), "note comes", "notes come") +
                         " while the note before still holds its \"_\", so they lift no \"!\" "
                         "and the lyric falls a note behind: at " + places(overlapping_) +
                         "; end each note before the next begins");
    }
    if (!behind_.empty()) {
      warnings.push_back(ch16 + counted(behind_.size(), "note comes", "notes come") +
                         " while the text is still speaking the syllable before, so they lift "
                         "no \"!\" and the lyric falls a note behind: at " + places(behind_) +
                         "; give the syllable before more time or fewer closing sounds");
    }
    // Runs with no "!" or no notes give no count warning.
    for (const TextRun& run : runs_) {
      if (run.syllables == 0 || run.notes == 0) continue;
      const size_t syllables = static_cast<size_t>(run.syllables);
      const std::string head = ch16 + "speech text " + str(run.text) + " (from " + run.from +
                               ") has " + counted(syllables, "syllable", "syllables") + " but " +
                               counted(run.notes, "note sings", "notes sing") + " it: ";
      // e.g. 5 syllables: 3 notes leave 2 syllables waiting, 12 notes are 2 more than whole
      // rounds, and 10 notes pass.
      if (run.notes < syllables) {
        warnings.push_back(head + counted(syllables - run.notes, "syllable waits", "syllables wait") +
                           " for notes that never come");
      } else if (run.notes % syllables != 0) {
        // Whole repeats are a way to sing a text twice; a part of one is not.
        warnings.push_back(head + counted(run.notes % syllables, "note", "notes") +
                           " more than whole rounds of it, so the text starts over and breaks "
                           "off in its first syllables");
      }
    }
    // Notes still open when the walk ends never got a note-off.
    for (int c = 0; c < kChannels; ++c) {
      if (open_[c].empty()) continue;
      std::vector<std::string> list;
      for (const OpenNote& n : open_[c]) {
        list.push_back(noteName(n.note) + " from tick " + str(n.tick) + " (" +
                       clockTime(n.seconds) + ")");
      }
      warnings.push_back("channel " + str(c + 1) + ": " +
                         counted(list.size(), "note has", "notes have") +
                         " no note-off, so the key stays held to the song's end: " +
                         places(list));
    }
    for (int c = 0; c < kChannels; ++c) {
      const Steals& s = channelSteals_[c];
      if (s.at.empty()) continue;
      warnings.push_back("channel " + str(c + 1) + ": up to " + str(s.most) +
                         " notes would sound at once, more than its patch's polyphony, so a "
                         "new note cuts off the oldest held one at " +
                         counted(s.at.size(), "place", "places") + ": " + places(s.at) +
                         "; raise the polyphony or shorten the notes");
    }
    if (!synthSteals_.at.empty()) {
      warnings.push_back("up to " + str(synthSteals_.most) + " notes would sound at once, more "
                         "than the synth's " + str(kVoices) + " voices, so a new note cuts off "
                         "the oldest held one at " +
                         counted(synthSteals_.at.size(), "place", "places") + ": " +
                         places(synthSteals_.at));
    }
  }

  int32_t rate_;
  bool valid_ = false;
  ModuleLayout layout_;
  SongCursor song_;
  const char* texts_[kMaxSpeechTexts] = {};
  std::unique_ptr<SpeechSynth> speech_;
  std::unique_ptr<SongClock> clock_;
  int32_t blockLength_ = 0;
  // Frames left in the current block.
  int32_t blockLeft_ = 0;
  uint64_t frame_ = 0;
  std::vector<Record> records_;
  // Every channel starts on program 0.
  uint8_t program_[kChannels] = {};
  std::vector<HeldNote> held_[kChannels];
  std::vector<OpenNote> open_[kChannels];
  uint64_t stamp_ = 0;
  Steals channelSteals_[kChannels];
  Steals synthSteals_;
  std::vector<TextRun> runs_;
  std::vector<std::string> startNotes_, selected_, overlapping_, behind_;
};

}  // namespace

// A module that fails to load, or a rate of 0 or below, gives an empty report with no notes or
// warnings.
LyricReport checkLyric(const uint8_t* module, size_t size, int32_t sampleRate) {
  return Walk(module, size, sampleRate).run();
}

}  // namespace q7
