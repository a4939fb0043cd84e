// Song builder: MIDI events to module tracks, tempo map to the global track, patches by program.
#include "tools/song_builder.h"

#include <algorithm>

#include "synth/params.h"

namespace q7 {

namespace {

constexpr uint64_t kLastModuleTick = 0xFFFFFFFEu;  // the player keeps 0xFFFFFFFF for "none"
constexpr int kChannels = 16;
// MIDI channel 16, counted from zero; warnAboutDropped compares this channel's notes with the
// song's speech texts.
constexpr int kSpeechChannel = 15;
constexpr uint32_t kDefaultTempo = 500000;  // 120 quarter notes per minute
constexpr uint8_t kDefaultNumerator = 4;
constexpr uint8_t kDefaultDenominator = 4;
constexpr uint8_t kDefaultThird = 8;
constexpr uint8_t kMaxDenominatorPower = 7;  // 2^7 = 128 still fits a byte

// A module record with the place in the MIDI file it came from.
struct Sourced {
  TrackEvent event;
  // Zero-based index of the MIDI track; fail adds one when it prints it.
  int track;
  // The event's tick in the MIDI file's own division, kept only for messages; the module tick is
  // in event.tick.
  uint32_t midiTick;
};

// A tempo or time signature event waiting for buildTempoTrack, which sorts these by module tick
// and reads the rest from event.
struct SourcedTempo {
  uint32_t tick;  // module ticks
  int track;
  uint32_t midiTick;
  // Points into midi_.tracks, so the MidiFile must outlive the Builder; it is read after collect
  // has returned.
  const MidiEvent* event;
};

// Everything collect gathered for one MIDI channel before sorting; buildChannel turns it into the
// module's lists.
struct ChannelLists {
  std::vector<Sourced> notes, programs, bends;
  // Indexed by controller number minus one, so controller 1 lands at index 0.
  std::vector<Sourced> controllers[kControllerTracks];
  // Set by any note-on; a channel without one is left out of the module and only counted in
  // warnAboutDropped.
  bool hasNoteOn = false;
};

// Runs one conversion: collect sorts every MIDI event into per-channel lists and the tempo list,
// then each later step turns a list into part of out_, stopping at the first error that fail
// records.
class Builder {
 public:
  Builder(const MidiFile& midi, const SongFile& song, ModuleSource& out,
          std::vector<std::string>& warnings, std::string& error)
      : midi_(midi), song_(song), out_(out), warnings_(warnings), error_(error) {}

  // The steps run in this order because checkPrograms reads the program and note lists that
  // buildChannel has already sorted and thinned, and every step needs the ticks collect converted.
  // On failure out_ is left partly filled and error_ holds the message.
  bool build() {
    from_ = midi_.ticksPerQuarter;
    // Without ticks_per_quarter in the song file the module keeps the MIDI division, and
    // rescaleTick then returns ticks unchanged.
    to_ = song_.ticksPerQuarter.value_or(from_);
    out_ = ModuleSource{};
    out_.ticksPerQuarter = to_;
    if (!collect()) return false;
    if (!buildTempoTrack()) return false;
    for (int c = 0; c < kChannels; ++c) {
      if (!buildChannel(c)) return false;
    }
    if (!checkPrograms()) return false;
    buildPatches();
    out_.globalParams = song_.globalParams;
    out_.speechTexts = song_.speechTexts;
    warnAboutDropped();
    return true;
  }

 private:
  // Formats a MIDI error with the one-based track number and the file's own tick; it always
  // returns false so callers can return its result.
  bool fail(int track, uint32_t midiTick, const std::string& message) {
    error_ = song_.midiPath + ": track " + std::to_string(track + 1) + ", tick " +
             std::to_string(midiTick) + ": " + message;
    return false;
  }

  // Converts an event's tick to the module division; the 64-bit result lets an out-of-range tick
  // be caught here instead of wrapping in the 32-bit field.
  bool moduleTick(const MidiEvent& e, int track, uint32_t& tick) {
    const uint64_t t = rescaleTick(e.tick, from_, to_);
    if (t > kLastModuleTick) {
      return fail(track, e.tick,
                  "at " + std::to_string(to_) +
                      " ticks per quarter note this event falls on tick " + std::to_string(t) +
                      ", past the last tick a module holds (" + std::to_string(kLastModuleTick) +
                      ")");
    }
    tick = static_cast<uint32_t>(t);
    return true;
  }

  // Walks tracks in order and each track's events in order, so every list starts in file order;
  // the stable sorts later keep that order among equal ticks.
  bool collect() {
    for (size_t i = 0; i < midi_.tracks.size(); ++i) {
      const int track = static_cast<int>(i);
      for (const MidiEvent& e : midi_.tracks[i].events) {
        uint32_t tick = 0;
        if (!moduleTick(e, track, tick)) return false;
        ChannelLists& ch = channels_[e.channel];
        auto sourced = [&](uint8_t a, uint8_t b) {
          Sourced s{TrackEvent{}, track, e.tick};
          s.event.tick = tick;
          s.event.data[0] = a;
          s.event.data[1] = b;
          return s;
        };
        switch (e.kind) {
          case MidiEvent::Kind::Tempo:
          case MidiEvent::Kind::TimeSignature:
            // Tempo and time signature events from every track go to one shared list.
            tempos_.push_back({tick, track, e.tick, &e});
            break;
          case MidiEvent::Kind::NoteOn:
            ch.notes.push_back(sourced(e.data[0], e.data[1]));
            ch.hasNoteOn = true;
            break;
          case MidiEvent::Kind::NoteOff:
            // A note-off is stored as a note with velocity 0, which checkPrograms relies on to
            // skip it.
            ch.notes.push_back(sourced(e.data[0], 0));
            break;
          case MidiEvent::Kind::Program:
            ch.programs.push_back(sourced(e.data[0], 0));
            break;
          case MidiEvent::Kind::PitchBend:
            ch.bends.push_back(sourced(e.data[0], e.data[1]));
            break;
          case MidiEvent::Kind::Controller:
            // Controller numbers 1 to kControllerTracks each get their own list and keep only the
            // value byte; any other number, 0 included, is counted and dropped.
            if (e.data[0] >= 1 && e.data[0] <= kControllerTracks) {
              ch.controllers[e.data[0] - 1].push_back(sourced(e.data[1], 0));
            } else {
              ++ignoredControllers_;
            }
            break;
          case MidiEvent::Kind::PolyPressure:
          case MidiEvent::Kind::ChannelPressure:
            ++ignoredPressure_;
            break;
        }
      }
    }
    return true;
  }

  // Sorts by module tick, keeping file order (track, then position) among equal ticks, and
  // checks that every gap fits a module track.
  bool sortAndCheck(std::vector<Sourced>& list, const std::string& what) {
    std::stable_sort(list.begin(), list.end(), [](const Sourced& a, const Sourced& b) {
      return a.event.tick < b.event.tick;
    });
    // The first gap is measured from tick 0, so a first event further than kMaxTickDelta from the
    // start fails too.
    uint32_t previous = 0;
    for (const Sourced& s : list) {
      // The list is sorted, so the unsigned difference never wraps.
      if (s.event.tick - previous > kMaxTickDelta) {
        return fail(s.track, s.midiTick,
                    "this event comes " + std::to_string(s.event.tick - previous) +
                        " module ticks after the " + what +
                        " before it; a module stores gaps "
                        "of at most " +
                        std::to_string(kMaxTickDelta) + " ticks per track");
      }
      previous = s.event.tick;
    }
    return true;
  }

  // Builds the global track: a default record at tick 0, then one record per tick on which a tempo
  // or signature changes, each carrying the full current state.
  bool buildTempoTrack() {
    std::stable_sort(tempos_.begin(), tempos_.end(),
                     [](const SourcedTempo& a, const SourcedTempo& b) { return a.tick < b.tick; });
    // state accumulates, so a tempo change keeps the last signature and a signature change keeps
    // the last tempo.
    TempoEvent state{0, kDefaultTempo, kDefaultNumerator, kDefaultDenominator, kDefaultThird};
    // A change at tick 0 merges into this record below instead of following it.
    out_.tempos.push_back(state);
    uint32_t previous = 0;
    for (const SourcedTempo& t : tempos_) {
      if (t.tick - previous > kMaxTickDelta) {
        return fail(t.track, t.midiTick,
                    "this tempo or time signature change comes " +
                        std::to_string(t.tick - previous) +
                        " module ticks after the one before it; a module stores gaps of at most " +
                        std::to_string(kMaxTickDelta) + " ticks per track");
      }
      const MidiEvent& e = *t.event;
      if (e.kind == MidiEvent::Kind::Tempo) {
        state.tempo = e.tempo;
      } else {
        if (e.data[1] > kMaxDenominatorPower) {
          return fail(t.track, t.midiTick,
                      "the time signature's denominator 2^" + std::to_string(e.data[1]) +
                          " is larger than 128");
        }
        state.numerator = e.data[0];
        // The file gives the denominator as a power of two: a power of 3 becomes 8.
        state.denominator = static_cast<uint8_t>(1u << e.data[1]);
        state.third = e.data[3];
      }
      state.tick = t.tick;
      // Changes on one tick merge into one record: the last of them wins, as in a sequencer.
      if (out_.tempos.back().tick == t.tick) {
        out_.tempos.back() = state;
      } else {
        out_.tempos.push_back(state);
      }
      previous = t.tick;
    }
    return true;
  }

  // Drops the source positions once the checks that needed them for messages are done.
  static std::vector<TrackEvent> strip(const std::vector<Sourced>& list) {
    std::vector<TrackEvent> events;
    events.reserve(list.size());
    for (const Sourced& s : list) events.push_back(s.event);
    return events;
  }

  // Sorts and checks one channel's lists and copies them into out_.channels; a channel with no
  // note-on is skipped here and reported by warnAboutDropped.
  bool buildChannel(int c) {
    ChannelLists& ch = channels_[c];
    const std::string name = "event of MIDI channel " + std::to_string(c + 1);
    if (!ch.hasNoteOn) return true;  // nothing of it can be stored; see warnAboutDropped
    // Only the last program change on a tick counts: an earlier one would free the voices of
    // the notes that start on the same tick.
    std::stable_sort(
        ch.programs.begin(), ch.programs.end(),
        [](const Sourced& a, const Sourced& b) { return a.event.tick < b.event.tick; });
    // Example: changes to programs 5 and 9 both on tick 960, in that file order, leave only 9,
    // because the stable sort kept their order.
    std::vector<Sourced> programs;
    for (const Sourced& p : ch.programs) {
      if (!programs.empty() && programs.back().event.tick == p.event.tick) {
        programs.back() = p;
      } else {
        programs.push_back(p);
      }
    }
    ch.programs = std::move(programs);
    // Each list is checked on its own, matching the per-track gap limit named in the message.
    if (!sortAndCheck(ch.notes, "note " + name) ||
        !sortAndCheck(ch.programs, "program change " + name) ||
        !sortAndCheck(ch.bends, "pitch bend " + name)) {
      return false;
    }
    for (auto& list : ch.controllers) {
      if (!sortAndCheck(list, "controller " + name)) return false;
    }
    ChannelEvents& out = out_.channels[c];
    out.notes = strip(ch.notes);
    out.programs = strip(ch.programs);
    out.pitchBends = strip(ch.bends);
    for (int k = 0; k < kControllerTracks; ++k) out.controllers[k] = strip(ch.controllers[k]);
    return true;
  }

  // The player applies a channel's program change before its notes on the same tick.
  bool checkPrograms() {
    for (int c = 0; c < kChannels; ++c) {
      const ChannelLists& ch = channels_[c];
      if (!ch.hasNoteOn) continue;
      const std::string channel = "MIDI channel " + std::to_string(c + 1);
      // Starts from program 0, as a channel does before any change.
      int program = 0;
      // Records the new program and fails if no [[patch]] binds it.
      const auto changeTo = [&](const Sourced& change) {
        program = change.event.data[0];
        if (song_.patchFor(program) != nullptr) return true;
        return fail(change.track, change.midiTick,
                    channel + " changes to program " + std::to_string(program) +
                        ", which has no [[patch]] in " + song_.path +
                        "; add one with program = " + std::to_string(program));
      };
      size_t p = 0;
      for (const Sourced& n : ch.notes) {
        // A change on the same tick as the note is applied first through the <= test, matching the
        // player's order.
        while (p < ch.programs.size() && ch.programs[p].event.tick <= n.event.tick) {
          if (!changeTo(ch.programs[p++])) return false;
        }
        // Only note-ons are checked; note-offs carry velocity 0 and need no patch.
        if (n.event.data[1] != 0 && song_.patchFor(program) == nullptr) {
          return fail(n.track, n.midiTick,
                      channel + " plays note " + std::to_string(n.event.data[0]) + " on program " +
                          std::to_string(program) + ", which has no [[patch]] in " + song_.path +
                          (p == 0 ? " (a channel starts on program 0)" : "") +
                          "; add one with program = " + std::to_string(program));
        }
      }
      // Changes after the last note are still checked, so every stored program change leads to a
      // bound patch.
      for (; p < ch.programs.size(); ++p) {
        if (!changeTo(ch.programs[p])) return false;
      }
    }
    return true;
  }

  // The offset table runs from program 0 to the highest one bound; programs without a
  // [[patch]] get the default patch (they are never selected, but every entry must lead
  // to a patch, program 0's included).
  void buildPatches() {
    // Starting at 0 gives a table of at least one entry even with no [[patch]], so program 0
    // always resolves.
    int highest = 0;
    for (const SongPatch& p : song_.patches) highest = std::max(highest, p.program);
    const std::vector<uint8_t> filler = defaultPatch();
    out_.patches.assign(size_t(highest) + 1, filler);
    // Bound programs overwrite their filler entry; readPatches rejects a second [[patch]] for one
    // program, so no entry is written twice.
    for (const SongPatch& p : song_.patches) out_.patches[size_t(p.program)] = p.bytes;
  }

  // Turns the dropped-event counters and the speech channel's state into warnings; it runs only
  // after every check has passed, so a failed build adds none.
  void warnAboutDropped() {
    const std::string midi = song_.midiPath + ": ";
    for (int c = 0; c < kChannels; ++c) {
      const ChannelLists& ch = channels_[c];
      if (ch.hasNoteOn) continue;
      // Note-offs are counted here too, since a channel without note-ons can still hold them.
      size_t others = ch.notes.size() + ch.programs.size() + ch.bends.size();
      for (const auto& list : ch.controllers) others += list.size();
      if (others == 0) continue;
      warnings_.push_back(midi + "MIDI channel " + std::to_string(c + 1) + " has " +
                          std::to_string(others) +
                          " note-off, program, pitch-bend or controller events but no notes; a "
                          "module stores nothing for such a channel, so they are left out");
    }
    if (ignoredControllers_ > 0) {
      warnings_.push_back(midi + std::to_string(ignoredControllers_) +
                          " control changes for controllers other than 1 to 7 are left out (a "
                          "module stores controllers 1 to 7 only)");
    }
    if (ignoredPressure_ > 0) {
      warnings_.push_back(midi + std::to_string(ignoredPressure_) +
                          " key or channel pressure events are left out (a module has no place "
                          "for them)");
    }
    const bool speechNotes = channels_[kSpeechChannel].hasNoteOn;
    if (speechNotes && song_.speechTexts.empty()) {
      warnings_.push_back(song_.path +
                          ": MIDI channel 16 plays notes but [speech] has no "
                          "texts; channel 16 is heard only through speech, so its "
                          "notes stay silent");
    } else if (!speechNotes && !song_.speechTexts.empty()) {
      warnings_.push_back(song_.path +
                          ": [speech] has texts, but MIDI channel 16 (the speech "
                          "channel) plays no notes, so they are never heard");
    }
  }

  const MidiFile& midi_;
  const SongFile& song_;
  ModuleSource& out_;
  std::vector<std::string>& warnings_;
  std::string& error_;
  uint32_t from_ = 0;
  uint32_t to_ = 0;
  ChannelLists channels_[kChannels];
  std::vector<SourcedTempo> tempos_;
  size_t ignoredControllers_ = 0;
  size_t ignoredPressure_ = 0;
};

}  // namespace

// Computes tick * to / from with integer division and rounds on the remainder: above half rounds
// up, exactly half rounds up only when the quotient is odd. Example: tick 3 from 2 to 1 gives 1
// remainder 1, a tie with an odd quotient, so 2; tick 1 gives 0 remainder 1, a tie with an even
// quotient, so 0.
uint64_t rescaleTick(uint64_t tick, uint32_t from, uint32_t to) {
  // A zero source division returns the tick unchanged instead of dividing by zero.
  if (from == to || from == 0) return tick;
  // MIDI ticks stay below 2^32, so the product stays below 2^64.
  const uint64_t product = tick * to;
  uint64_t q = product / from;
  const uint64_t r = product % from;
  if (2 * r > from || (2 * r == from && (q & 1))) ++q;
  return q;
}

bool buildModuleSource(const MidiFile& midi, const SongFile& song, ModuleSource& out,
                       std::vector<std::string>& warnings, std::string& error) {
  // The Builder lives only for this call and writes through its references to out, warnings and
  // error.
  return Builder(midi, song, out, warnings, error).build();
}

}  // namespace q7
