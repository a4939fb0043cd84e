// Helpers for the MIDI reader and builder tests: Standard MIDI File bytes written by hand.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace q7::testing {

// Writes v as a MIDI variable-length quantity: 7-bit groups, most significant first, with 0x80 set
// on every byte but the last. For example, 0x3FFF gives 0xFF 0x7F, and the do-while writes a
// single 0x00 for zero. Five groups cover any uint32.
inline void putVlq(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = v & 0x7F;
    v >>= 7;
  } while (v != 0);
  while (n > 1) out.push_back(groups[--n] | 0x80);
  out.push_back(groups[0]);
}

inline void putBe32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// The bytes of one MTrk chunk's body: delta times and events, written in order.
struct TrackBytes {
  std::vector<uint8_t> bytes;

  // Appends the delta and the event bytes exactly as given, so leaving out a status byte produces
  // running status.
  TrackBytes& at(uint32_t delta, std::initializer_list<uint8_t> event) {
    putVlq(bytes, delta);
    bytes.insert(bytes.end(), event);
    return *this;
  }
  // Only the low 24 bits of micros are written, big-endian.
  TrackBytes& tempo(uint32_t delta, uint32_t micros) {
    return at(delta,
              {0xFF, 0x51, 0x03, uint8_t(micros >> 16), uint8_t(micros >> 8), uint8_t(micros)});
  }
  TrackBytes& end(uint32_t delta = 0) { return at(delta, {0xFF, 0x2F, 0x00}); }
};

inline std::vector<uint8_t> chunk(const char* type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(type, type + 4);
  putBe32(out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The header's track count is tracks.size(). Tests that need a different count patch byte 11
// afterwards.
inline std::vector<uint8_t> smf(uint16_t format, uint16_t division,
                                const std::vector<TrackBytes>& tracks) {
  std::vector<uint8_t> header = {uint8_t(format >> 8),        uint8_t(format),
                                 uint8_t(tracks.size() >> 8), uint8_t(tracks.size()),
                                 uint8_t(division >> 8),      uint8_t(division)};
  std::vector<uint8_t> out = chunk("MThd", header);
  for (const TrackBytes& t : tracks) {
    const std::vector<uint8_t> c = chunk("MTrk", t.bytes);
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

}  // namespace q7::testing
