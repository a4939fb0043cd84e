// Standard MIDI File reader: walks MThd and the MTrk chunks with every read bounds-checked.
#include "tools/midi_file.h"

#include <cstdio>

namespace q7 {

namespace {

constexpr size_t kChunkHeaderSize = 8;
constexpr uint32_t kMinHeaderLength = 6;
// At most 4 bytes of 7 bits each gives 28 bits, so a delta or length never overflows uint32.
constexpr int kMaxVlqBytes = 4;
// When the division's top bit is set, the division counts SMPTE frames instead of ticks per
// quarter note.
constexpr uint16_t kSmpteDivision = 0x8000;
constexpr uint8_t kStatusBit = 0x80;
constexpr uint8_t kSysex = 0xF0;
constexpr uint8_t kSysexEscape = 0xF7;
constexpr uint8_t kMeta = 0xFF;
constexpr uint8_t kMetaEndOfTrack = 0x2F;
constexpr uint8_t kMetaTempo = 0x51;
constexpr uint8_t kMetaTimeSignature = 0x58;
constexpr uint32_t kTempoLength = 3;
constexpr uint32_t kTimeSignatureLength = 4;
// Ticks add up in 64 bits and are held to the uint32 range that MidiEvent::tick stores.
constexpr uint64_t kMaxTick = 0xFFFFFFFFu;

// Formats a byte for messages, for example 0xF4 as "0xF4"; the six characters and the terminating
// null fit in the 8-byte buffer.
std::string hexByte(uint8_t b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

uint32_t readBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint16_t readBe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Called only with status bytes from 0x80 to 0xEF, so the default branch stands for 0xE, pitch
// bend.
const char* messageName(uint8_t status) {
  switch (status >> 4) {
    case 0x8:
      return "note-off";
    case 0x9:
      return "note-on";
    case 0xA:
      return "key pressure";
    case 0xB:
      return "control change";
    case 0xC:
      return "program change";
    case 0xD:
      return "channel pressure";
    default:
      return "pitch bend";
  }
}

// Reads one track chunk's events; `pos` and `end` bound the chunk's data.
class TrackReader {
 public:
  // data is the whole file and end is the absolute offset where this chunk ends, so every position
  // in the reader is an offset from the file's start.
  TrackReader(const uint8_t* data, size_t end, int track, MidiError& error)
      : data_(data), end_(end), track_(track), error_(error) {}

  bool read(size_t pos, MidiTrack& out) {
    pos_ = pos;
    uint8_t running = 0;
    while (pos_ < end_) {
      uint32_t delta = 0;
      if (!readVlq(delta, "delta time")) return false;
      // tick_ is 64-bit, so adding a delta cannot wrap before the check: 4294967000 plus 500 fails
      // instead of wrapping to a small tick.
      tick_ += delta;
      if (tick_ > kMaxTick) return fail("the track runs past tick 4294967295");
      if (pos_ >= end_) return fail("the track ends where an event should follow its delta time");
      uint8_t status = data_[pos_];
      // A status byte is consumed. Under running status the byte is left in place, so
      // readChannelMessage reads it as the first data byte.
      if (status & kStatusBit) {
        ++pos_;
      } else if (running == 0) {
        return fail("data byte " + hexByte(status) + " without a preceding status byte");
      } else {
        status = running;  // running status: this byte is the first data byte
      }

      if (status == kSysex || status == kSysexEscape) {
        // Sysex and meta events cancel running status, so a data byte right after one fails as
        // having no status byte.
        running = 0;
        uint32_t length = 0;
        if (!readVlq(length, "sysex length")) return false;
        // Comparing with end_ - pos_ (pos_ never exceeds end_) avoids overflow in pos_ + length.
        if (length > end_ - pos_) return fail("the sysex event runs past the end of the track");
        pos_ += length;
        continue;
      }
      if (status == kMeta) {
        running = 0;
        bool endOfTrack = false;
        if (!readMeta(out, endOfTrack)) return false;
        // Reading stops at end-of-track; any bytes after it in the chunk are skipped by the
        // caller, which moves on by the chunk length.
        if (endOfTrack) return true;
        continue;
      }
      // What is left of 0xF1 to 0xFE here are system common and real-time bytes, which a track may
      // not carry.
      if (status >= kSysex) {
        return fail("status byte " + hexByte(status) + " cannot appear in a MIDI file");
      }
      running = status;
      if (!readChannelMessage(status, out)) return false;
    }
    return true;  // a missing end-of-track event is tolerated
  }

 private:
  bool fail(const std::string& message) {
    error_.message = message;
    error_.track = track_;
    // The tick is clamped for the report when the overflow itself is the error.
    error_.tick = static_cast<uint32_t>(tick_ > kMaxTick ? kMaxTick : tick_);
    return false;
  }

  bool readVlq(uint32_t& value, const char* what) {
    value = 0;
    for (int i = 0; i < kMaxVlqBytes; ++i) {
      if (pos_ >= end_) return fail(std::string("the track ends inside a ") + what);
      const uint8_t b = data_[pos_++];
      // Each byte adds 7 bits, and a set high bit means another byte follows: 0x81 0x00 gives 128.
      value = value << 7 | (b & 0x7F);
      if (!(b & kStatusBit)) return true;
    }
    return fail(std::string("the ") + what + " is longer than 4 bytes");
  }

  bool readMeta(MidiTrack& out, bool& endOfTrack) {
    if (pos_ >= end_) return fail("the track ends inside a meta event");
    const uint8_t type = data_[pos_++];
    uint32_t length = 0;
    if (!readVlq(length, "meta event length")) return false;
    if (length > end_ - pos_) {
      return fail("meta event " + hexByte(type) + " runs past the end of the track");
    }
    const uint8_t* body = data_ + pos_;
    // The body is skipped by its length first, so meta types other than tempo and time signature
    // are passed over without being stored.
    pos_ += length;
    if (type == kMetaEndOfTrack) {
      endOfTrack = true;
      return true;
    }
    if (type == kMetaTempo) {
      if (length != kTempoLength) {
        return fail("the tempo event has " + std::to_string(length) + " data bytes instead of 3");
      }
      MidiEvent e = event(MidiEvent::Kind::Tempo);
      // A 24-bit big-endian count of microseconds per quarter note: 0x07 0xA1 0x20 gives 500000.
      e.tempo = uint32_t(body[0]) << 16 | uint32_t(body[1]) << 8 | body[2];
      if (e.tempo == 0) return fail("the tempo event sets 0 microseconds per quarter note");
      out.events.push_back(e);
    } else if (type == kMetaTimeSignature) {
      if (length != kTimeSignatureLength) {
        return fail("the time signature event has " + std::to_string(length) +
                    " data bytes instead of 4");
      }
      MidiEvent e = event(MidiEvent::Kind::TimeSignature);
      // The four time signature bytes are stored as they are, in data[0] to data[3].
      for (uint32_t i = 0; i < kTimeSignatureLength; ++i) e.data[i] = body[i];
      out.events.push_back(e);
    }
    return true;
  }

  bool readChannelMessage(uint8_t status, MidiTrack& out) {
    const int type = status >> 4;
    // Program change and channel pressure carry one data byte; every other channel message carries
    // two.
    const int count = (type == 0xC || type == 0xD) ? 1 : 2;
    MidiEvent e = event(MidiEvent::Kind::NoteOff);
    e.channel = status & 0x0F;
    for (int i = 0; i < count; ++i) {
      if (pos_ >= end_) {
        return fail(std::string("the track ends inside a ") + messageName(status) + " message");
      }
      const uint8_t b = data_[pos_];
      if (b & kStatusBit) {
        return fail(std::string("the ") + messageName(status) + " message has byte " + hexByte(b) +
                    " where a data byte (0 to 127) belongs");
      }
      e.data[i] = b;
      ++pos_;
    }
    switch (type) {
      case 0x8:
        e.kind = MidiEvent::Kind::NoteOff;
        break;
      case 0x9:
        // A note-on with velocity 0 is recorded as a note-off.
        e.kind = e.data[1] == 0 ? MidiEvent::Kind::NoteOff : MidiEvent::Kind::NoteOn;
        break;
      case 0xA:
        e.kind = MidiEvent::Kind::PolyPressure;
        break;
      case 0xB:
        e.kind = MidiEvent::Kind::Controller;
        break;
      case 0xC:
        e.kind = MidiEvent::Kind::Program;
        break;
      case 0xD:
        e.kind = MidiEvent::Kind::ChannelPressure;
        break;
      default:
        e.kind = MidiEvent::Kind::PitchBend;
        break;
    }
    out.events.push_back(e);
    return true;
  }

  MidiEvent event(MidiEvent::Kind kind) const {
    MidiEvent e;
    e.tick = static_cast<uint32_t>(tick_);
    e.kind = kind;
    return e;
  }

  const uint8_t* data_;
  size_t end_;
  int track_;
  MidiError& error_;
  size_t pos_ = 0;
  uint64_t tick_ = 0;
};

bool headerFail(MidiError& error, const std::string& message) {
  error.message = message;
  // Track -1 marks an error outside any track; describeMidiError then writes "header:" in place of
  // a track and tick.
  error.track = -1;
  error.tick = 0;
  return false;
}

}  // namespace

std::string describeMidiError(const MidiError& error) {
  if (error.track < 0) return "header: " + error.message;
  // Tracks are shown counted from 1: track index 0 at tick 480 reads "track 1, tick 480: ...".
  return "track " + std::to_string(error.track + 1) + ", tick " + std::to_string(error.tick) +
         ": " + error.message;
}

namespace {

// What the MThd chunk announces.
struct MidiHeader {
  uint32_t length = 0;  // of the chunk's data
  uint16_t format = 0;
  uint16_t trackCount = 0;
  uint16_t division = 0;
};

// The chunk's framing; the values are checked by checkHeader.
bool readHeader(const uint8_t* data, size_t size, MidiHeader& header, MidiError& error) {
  // The size check comes first, so the 4-byte tag compare and the length read stay inside the
  // data.
  if (size < kChunkHeaderSize || std::string(reinterpret_cast<const char*>(data), 4) != "MThd") {
    return headerFail(error, "not a Standard MIDI File (it does not start with \"MThd\")");
  }
  header.length = readBe32(data + 4);
  if (header.length < kMinHeaderLength) {
    return headerFail(error, "the MThd chunk has " + std::to_string(header.length) +
                                 " bytes; it needs at least 6");
  }
  // size is at least 8 here, so size - 8 cannot wrap. Format, track count and division then lie
  // within the 6 or more bytes the length guarantees.
  if (header.length > size - kChunkHeaderSize) {
    return headerFail(error, "the MThd chunk runs past the end of the file");
  }
  header.format = readBe16(data + 8);
  header.trackCount = readBe16(data + 10);
  header.division = readBe16(data + 12);
  return true;
}

bool checkHeader(const MidiHeader& header, MidiError& error) {
  if (header.format == 2) {
    return headerFail(error,
                      "format 2 (independent sequences) is not supported; use format 0 or 1");
  }
  if (header.format > 2) {
    return headerFail(error, "unknown format " + std::to_string(header.format));
  }
  if (header.trackCount == 0) return headerFail(error, "the file announces no tracks");
  if (header.format == 0 && header.trackCount != 1) {
    return headerFail(error, "a format 0 file must have one track, this one announces " +
                                 std::to_string(header.trackCount));
  }
  // Checked before the zero test, since an SMPTE division is non-zero.
  if (header.division & kSmpteDivision) {
    return headerFail(error,
                      "the time division is in SMPTE frames; only ticks per quarter note "
                      "are supported");
  }
  if (header.division == 0) {
    return headerFail(error, "the time division is 0 ticks per quarter note");
  }
  return true;
}

// Reads chunks from `pos` on until the announced tracks are read; chunks of other types are
// skipped.
bool readTracks(const uint8_t* data, size_t size, size_t pos, uint16_t trackCount,
                MidiFile& out, MidiError& error) {
  // Only MTrk chunks count toward the announced tracks; chunks of other types are skipped without
  // counting.
  while (out.tracks.size() < trackCount) {
    const int track = static_cast<int>(out.tracks.size());
    // pos never passes size, since each chunk's length was checked against what remains, so the
    // subtraction cannot wrap. The shortfall is reported as a header error.
    if (size - pos < kChunkHeaderSize) {
      return headerFail(error, "the header announces " + std::to_string(trackCount) +
                                   " tracks, but the file holds only " + std::to_string(track));
    }
    const bool isTrack = std::string(reinterpret_cast<const char*>(data + pos), 4) == "MTrk";
    const uint32_t length = readBe32(data + pos + 4);
    pos += kChunkHeaderSize;
    if (length > size - pos) {
      error.message = std::string(isTrack ? "the track chunk" : "a chunk") + " announces " +
                      std::to_string(length) + " bytes, but only " + std::to_string(size - pos) +
                      " remain in the file";
      error.track = track;
      error.tick = 0;
      return false;
    }
    if (isTrack) {
      MidiTrack t;
      // The reader's end is this chunk's end, so events can never be read from the next chunk.
      TrackReader reader(data, pos + length, track, error);
      if (!reader.read(pos, t)) return false;
      out.tracks.push_back(std::move(t));
    }
    pos += length;
  }
  return true;
}

bool readChunks(const uint8_t* data, size_t size, MidiFile& out, MidiError& error) {
  // A null pointer is treated as an empty file, so readHeader reports it as not MThd without
  // touching memory.
  if (data == nullptr) size = 0;
  MidiHeader header;
  if (!readHeader(data, size, header, error) || !checkHeader(header, error)) return false;
  out.format = header.format;
  out.ticksPerQuarter = header.division;
  // Track chunks start after MThd's 8-byte framing plus its announced length, so header bytes
  // beyond the six that are read are skipped.
  return readTracks(data, size, kChunkHeaderSize + header.length, header.trackCount, out, error);
}

}  // namespace

bool readMidiFile(const uint8_t* data, size_t size, MidiFile& out, MidiError& error) {
  // out is cleared before and after a failed read, so a failure leaves an empty MidiFile and never
  // a partly read one.
  out = MidiFile{};
  if (readChunks(data, size, out, error)) return true;
  out = MidiFile{};
  return false;
}

}  // namespace q7
