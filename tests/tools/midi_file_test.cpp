// Tests of the Standard MIDI File reader: events, running status, errors with place, fuzzing.
#include "tools/midi_file.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "midi_test_util.h"

namespace q7 {
namespace {

using testing::smf;
using testing::TrackBytes;
using Kind = MidiEvent::Kind;

// Parses bytes that should be valid. The described error is built only if the read fails, and the
// file comes back either way, so callers check track counts with ASSERT before indexing.
MidiFile readOk(const std::vector<uint8_t>& bytes) {
  MidiFile file;
  MidiError error;
  EXPECT_TRUE(readMidiFile(bytes.data(), bytes.size(), file, error)) << describeMidiError(error);
  return file;
}

// Expects the read to fail and to leave no tracks behind, then returns the error text so a case
// can search it for a fragment.
std::string readError(const std::vector<uint8_t>& bytes) {
  MidiFile file;
  MidiError error;
  EXPECT_FALSE(readMidiFile(bytes.data(), bytes.size(), file, error));
  EXPECT_TRUE(file.tracks.empty());
  return describeMidiError(error);
}

TEST(MidiFile, ReadsChannelMessagesTempoAndTimeSignature) {
  TrackBytes conductor;
  // The conductor's deltas 0, 0, 0, 960 put the second tempo at tick 960. The track name and the
  // end-of-track event are not kept, which leaves three events.
  conductor.tempo(0, 400000)
      .at(0, {0xFF, 0x58, 0x04, 3, 2, 24, 8})
      .at(0, {0xFF, 0x03, 0x04, 'l', 'e', 'a', 'd'})  // track name: skipped
      .tempo(960, 600000)
      .end();
  TrackBytes notes;
  // Channel 2 throughout, and the deltas add up to ticks 0, 0, 10, 10, 15, 15, 15, 15, 100, 100.
  // The sysex at tick 10 yields no event, and the controller after it carries its own 0xB2 status
  // because running status no longer applies.
  notes.at(0, {0xC2, 5})
      .at(0, {0x92, 60, 100})
      .at(10, {62, 90})                       // running status
      .at(0, {0xF0, 0x03, 0x7E, 0x01, 0xF7})  // sysex: skipped, cancels running status
      .at(5, {0xB2, 1, 33})
      .at(0, {0xE2, 0x00, 0x40})
      .at(0, {0xA2, 60, 10})
      .at(0, {0xD2, 20})
      .at(85, {0x82, 60, 64})
      .at(0, {0x92, 62, 0})  // velocity 0: a note-off
      .end();
  const MidiFile file = readOk(smf(1, 480, {conductor, notes}));
  EXPECT_EQ(file.format, 1);
  EXPECT_EQ(file.ticksPerQuarter, 480);
  ASSERT_EQ(file.tracks.size(), 2u);

  const auto& c = file.tracks[0].events;
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].kind, Kind::Tempo);
  EXPECT_EQ(c[0].tempo, 400000u);
  EXPECT_EQ(c[1].kind, Kind::TimeSignature);
  // The time signature's bytes are kept as stored: 3, then 2 (the denominator as a power of two,
  // so 3/4), and 8 at index 3. Index 2 is not checked.
  EXPECT_EQ(c[1].data[0], 3);
  EXPECT_EQ(c[1].data[1], 2);
  EXPECT_EQ(c[1].data[3], 8);
  EXPECT_EQ(c[2].kind, Kind::Tempo);
  EXPECT_EQ(c[2].tick, 960u);
  EXPECT_EQ(c[2].tempo, 600000u);

  // a and b are the expected data[0] and data[1]. One-byte messages such as program and channel
  // pressure leave data[1] at 0, and pitch bend keeps its two 7-bit bytes unjoined.
  struct Expected {
    uint32_t tick;
    Kind kind;
    uint8_t a, b;
  };
  const Expected expected[] = {
      {0, Kind::Program, 5, 0},           {0, Kind::NoteOn, 60, 100},
      {10, Kind::NoteOn, 62, 90},         {15, Kind::Controller, 1, 33},
      {15, Kind::PitchBend, 0x00, 0x40},  {15, Kind::PolyPressure, 60, 10},
      {15, Kind::ChannelPressure, 20, 0}, {100, Kind::NoteOff, 60, 64},
      {100, Kind::NoteOff, 62, 0},
  };
  const auto& n = file.tracks[1].events;
  ASSERT_EQ(n.size(), std::size(expected));
  for (size_t i = 0; i < n.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(n[i].tick, expected[i].tick);
    EXPECT_EQ(n[i].kind, expected[i].kind);
    EXPECT_EQ(n[i].channel, 2);
    EXPECT_EQ(n[i].data[0], expected[i].a);
    EXPECT_EQ(n[i].data[1], expected[i].b);
  }
}

TEST(MidiFile, SkipsUnknownChunksAndToleratesAMissingEndOfTrack) {
  std::vector<uint8_t> bytes = smf(0, 96, {});
  // bytes[11] is the low byte of the header's track count, which follows 4 type bytes, 4 length
  // bytes and 2 format bytes. The unknown chunk placed ahead of the only MTrk must be skipped by
  // its length and not counted as a track.
  bytes[11] = 1;  // one track announced
  const std::vector<uint8_t> alien = testing::chunk("XFIH", {1, 2, 3});
  bytes.insert(bytes.end(), alien.begin(), alien.end());
  TrackBytes t;
  // The second event reuses running status at tick 8, and its velocity 0 turns it into a note-off.
  t.at(4, {0x90, 60, 1}).at(4, {60, 0});  // no end-of-track event
  const std::vector<uint8_t> track = testing::chunk("MTrk", t.bytes);
  bytes.insert(bytes.end(), track.begin(), track.end());
  const MidiFile file = readOk(bytes);
  ASSERT_EQ(file.tracks.size(), 1u);
  ASSERT_EQ(file.tracks[0].events.size(), 2u);
  EXPECT_EQ(file.tracks[0].events[1].tick, 8u);
  EXPECT_EQ(file.tracks[0].events[1].kind, Kind::NoteOff);
}

TEST(MidiFile, StopsAtEndOfTrackAndTakesTheLongestDelta) {
  TrackBytes t;
  // 0x0FFFFFFF is the largest delta a four-byte variable-length quantity holds. The note-on after
  // the end-of-track is still inside the chunk but is not read.
  t.at(0x0FFFFFFF, {0x90, 60, 1}).end().at(0, {0x90, 61, 1});  // after the end: ignored
  const MidiFile file = readOk(smf(0, 96, {t}));
  ASSERT_EQ(file.tracks[0].events.size(), 1u);
  EXPECT_EQ(file.tracks[0].events[0].tick, 0x0FFFFFFFu);
}

TEST(MidiFile, ErrorsNameTheirPlace) {
  // Every event gets the same delta, so the nth event lies at tick n times delta: with delta 7,
  // the fourth event is at 28. The built track has no end-of-track event.
  auto oneTrack = [](std::initializer_list<std::initializer_list<uint8_t>> events,
                     uint32_t delta = 0) {
    TrackBytes t;
    for (const auto& e : events) t.at(delta, e);
    return smf(0, 96, {t});
  };
  std::vector<uint8_t> sixteenBitOverflow;
  {
    TrackBytes t;
    // Sixteen deltas of 0x0FFFFFFF add up to 4294967280, still a valid tick. The seventeenth would
    // reach 4563402735, past the 32-bit range, and must be reported rather than wrap.
    for (int i = 0; i < 17; ++i) t.at(0x0FFFFFFF, {0x90, 60, 1});
    sixteenBitOverflow = smf(0, 96, {t});
  }
  std::vector<uint8_t> longDelta = smf(0, 96, {});
  {
    longDelta[11] = 1;
    // Four bytes with the continuation bit set, followed by 0x00, make a five-byte delta, one more
    // than the format allows.
    const std::vector<uint8_t> body = {0x80, 0x80, 0x80, 0x80, 0x00, 0x90, 60, 1};
    const std::vector<uint8_t> c = testing::chunk("MTrk", body);
    longDelta.insert(longDelta.end(), c.begin(), c.end());
  }
  std::vector<uint8_t> shortChunk = smf(0, 96, {TrackBytes{}.at(0, {0x90, 60, 1})});
  // The body is four bytes: a one-byte delta and three event bytes. Dropping the last byte leaves
  // three, while the chunk header still announces four.
  shortChunk.pop_back();
  std::vector<uint8_t> missingTrack = smf(1, 96, {TrackBytes{}.end()});
  missingTrack[11] = 2;
  std::vector<uint8_t> smpte = smf(0, 96, {TrackBytes{}.end()});
  smpte[12] = 0xE7;  // -25 frames per second
  smpte[13] = 40;

  // In the delta-7 case, the meta event at tick 21 ends running status, so the bare 0x3C at tick
  // 28 has no status to reuse.
  const struct {
    std::vector<uint8_t> bytes;
    std::string expected;
  } cases[] = {
      {{'R', 'I', 'F', 'F', 0, 0, 0, 0}, "header: not a Standard MIDI File"},
      {{}, "header: not a Standard MIDI File"},
      {smf(2, 96, {TrackBytes{}.end()}), "header: format 2"},
      {smpte, "header: the time division is in SMPTE frames"},
      {smf(0, 0, {TrackBytes{}.end()}), "header: the time division is 0"},
      {smf(0, 96, {TrackBytes{}.end(), TrackBytes{}.end()}), "must have one track"},
      {missingTrack, "announces 2 tracks, but the file holds only 1"},
      {shortChunk, "track 1, tick 0: the track chunk announces 4 bytes, but only 3 remain"},
      {oneTrack({{0x90, 60, 1}, {0x3C, 0}, {0xFF, 0x01, 0x00}, {0x3C, 0x00}}, 7),
       "track 1, tick 28: data byte 0x3C without a preceding status byte"},
      {oneTrack({{0x40, 1}}, 3), "track 1, tick 3: data byte 0x40 without"},
      {oneTrack({{0xF4}}, 5), "track 1, tick 5: status byte 0xF4 cannot appear"},
      {oneTrack({{0x90, 60}}, 2), "track 1, tick 2: the track ends inside a note-on message"},
      {oneTrack({{0xB0, 7, 0x90}}, 9), "tick 9: the control change message has byte 0x90"},
      {oneTrack({{0xFF, 0x51, 0x02, 1, 2}}, 1), "tempo event has 2 data bytes instead of 3"},
      {oneTrack({{0xFF, 0x51, 0x03, 0, 0, 0}}, 1), "sets 0 microseconds"},
      {oneTrack({{0xFF, 0x58, 0x02, 4, 2}}, 1), "time signature event has 2 data bytes"},
      {oneTrack({{0xFF, 0x01, 0x09, 'a'}}, 6), "track 1, tick 6: meta event 0x01 runs past"},
      {oneTrack({{0xF0, 0x05, 1}}, 6), "tick 6: the sysex event runs past the end"},
      {oneTrack({{0xFF}}, 6), "tick 6: the track ends inside a meta event"},
      {longDelta, "track 1, tick 0: the delta time is longer than 4 bytes"},
      {sixteenBitOverflow, "track 1, tick 4294967295: the track runs past tick 4294967295"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // Matching is by substring. The second readError call runs only when the expectation fails, to
    // show the full message.
    EXPECT_NE(readError(c.bytes).find(c.expected), std::string::npos) << readError(c.bytes);
  }
}

TEST(MidiFile, ErrorsCountTracksFromOne) {
  TrackBytes good;
  // The good track ends at tick 96, yet the bad track's error is at tick 48. Ticks restart in each
  // track, and tracks are numbered from 1.
  good.at(0, {0x90, 60, 1}).end(96);
  TrackBytes bad;
  bad.at(0, {0x91, 60, 1}).at(48, {0x81, 60});
  EXPECT_NE(readError(smf(1, 96, {good, bad}))
                .find("track 2, tick 48: the track ends inside a "
                      "note-off message"),
            std::string::npos);
}

// A reader fed arbitrary bytes must answer with a file or an error, never crash or read out
// of bounds (the sanitizer build runs this too), and whatever it accepts must be sane.
void checkAnyInput(const std::vector<uint8_t>& bytes) {
  MidiFile file;
  MidiError error;
  if (readMidiFile(bytes.data(), bytes.size(), file, error)) {
    EXPECT_TRUE(file.format == 0 || file.format == 1);
    EXPECT_GT(file.ticksPerQuarter, 0);
    // A division with the high bit set would be SMPTE, which the reader refuses, so an accepted
    // division lies in 1 to 0x7FFF.
    EXPECT_LT(file.ticksPerQuarter, 0x8000);
    EXPECT_FALSE(file.tracks.empty());
    for (const MidiTrack& t : file.tracks) {
      uint32_t previous = 0;
      for (const MidiEvent& e : t.events) {
        EXPECT_GE(e.tick, previous);
        previous = e.tick;
        EXPECT_LT(e.channel, 16);
        if (e.kind != Kind::Tempo && e.kind != Kind::TimeSignature) {
          EXPECT_LT(e.data[0], 0x80);
          EXPECT_LT(e.data[1], 0x80);
        }
        if (e.kind == Kind::NoteOn) {
          // A velocity-0 note-on is reported as a note-off, so no accepted NoteOn may carry
          // velocity 0.
          EXPECT_GT(e.data[1], 0);
        }
        if (e.kind == Kind::Tempo) {
          EXPECT_GT(e.tempo, 0u);
        }
      }
    }
  } else {
    // A refusal must explain itself and leave the file without tracks, the same rule that
    // readError checks.
    EXPECT_FALSE(error.message.empty());
    EXPECT_TRUE(file.tracks.empty());
  }
}

TEST(MidiFile, FuzzedInputsGiveAFileOrAnError) {
  // A fixed seed makes every fuzz case the same on each run, so a failure can be reproduced.
  std::mt19937 random(20240611);
  auto byte = [&] { return static_cast<uint8_t>(random() & 0xFF); };

  TrackBytes a;
  a.tempo(0, 500000).at(0, {0xFF, 0x58, 0x04, 4, 2, 24, 8}).at(0, {0xC0, 3});
  a.at(0, {0x90, 60, 100}).at(48, {64, 90}).at(0, {0xE0, 0, 64}).at(12, {0xB0, 7, 100});
  a.at(0, {0xF0, 0x02, 0x01, 0xF7}).at(36, {0x80, 60, 0}).at(0, {0x90, 64, 0}).end();
  TrackBytes b;
  // Track b uses channel 15 and a delta of 0x3FFF, the largest two-byte variable-length quantity.
  b.at(0, {0x9F, 40, 1}).at(0x3FFF, {0xAF, 40, 2}).at(1, {0xDF, 3}).at(1, {0x8F, 40, 0}).end();
  const std::vector<std::vector<uint8_t>> seeds = {smf(0, 96, {a}), smf(1, 480, {a, b})};

  constexpr int kRandomCases = 3000;
  for (int i = 0; i < kRandomCases; ++i) {
    // Bodies are 0 to 63 bytes long, so the size always fits in the one length byte written into
    // the head below.
    std::vector<uint8_t> bytes(random() % 64);
    for (uint8_t& x : bytes) x = byte();
    // Half of them get a plausible header so the track walker is reached.
    if (i % 2 == 0) {
      // The head declares format i % 3 (a third of the cases get the refused format 2), one or two
      // tracks and division 96. An MTrk chunk follows, whose length is the random body's size.
      const std::vector<uint8_t> head = {
          'M', 'T', 'h', 'd', 0,   0,   0, 6, 0, uint8_t(i % 3),       0, uint8_t(1 + i % 2),
          0,   96,  'M', 'T', 'r', 'k', 0, 0, 0, uint8_t(bytes.size())};
      bytes.insert(bytes.begin(), head.begin(), head.end());
    }
    checkAnyInput(bytes);
  }

  constexpr int kMutatedCases = 8000;
  for (int i = 0; i < kMutatedCases; ++i) {
    std::vector<uint8_t> bytes = seeds[i % seeds.size()];
    // One to four edits. The loop stops early once truncation has emptied the bytes, since
    // random() % 0 would be undefined.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const size_t at = random() % bytes.size();
      // There are five kinds of edit: overwrite a byte, flip one bit, insert a random byte, delete
      // a byte, or cut the input off at the chosen position.
      switch (random() % 5) {
        case 0:
          bytes[at] = byte();
          break;
        case 1:
          bytes[at] ^= static_cast<uint8_t>(1u << (random() % 8));
          break;
        case 2:
          bytes.insert(bytes.begin() + static_cast<ptrdiff_t>(at), byte());
          break;
        case 3:
          bytes.erase(bytes.begin() + static_cast<ptrdiff_t>(at));
          break;
        default:
          bytes.resize(at);
          break;
      }
    }
    checkAnyInput(bytes);
  }
}

}  // namespace
}  // namespace q7
