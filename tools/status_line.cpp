// Status line layout: fields by priority, meters that shrink before anything is dropped.
#include "tools/status_line.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace q7 {

namespace {

constexpr float kMeterFloorDb = -60.0f;
constexpr int kWidestMeter = 12;
constexpr int kNarrowestMeter = 4;
constexpr int kShortestNote = 12;
constexpr int kMinColumns = 2;

std::string meter(float level, int width) {
  // A level of zero or below reads as the floor; for example, level 0.1 gives -20 dB, which fills
  // round(40 / 60 * 12) = 8 of 12 cells.
  float db = level > 0.0f ? 20.0f * std::log10(level) : kMeterFloorDb;
  db = std::clamp(db, kMeterFloorDb, 0.0f);
  const int filled = static_cast<int>(
      std::lround((db - kMeterFloorDb) / -kMeterFloorDb * static_cast<float>(width)));
  std::string out(static_cast<size_t>(width), '-');
  for (int i = 0; i < filled; ++i) out[static_cast<size_t>(i)] = '#';
  return out;
}

std::string format(const char* pattern, double value) {
  char text[32];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

}  // namespace

std::string statusTime(double seconds) {
  // The negated test also turns NaN into zero.
  if (!(seconds > 0)) seconds = 0;
  // Tenths are truncated, not rounded: 75.36 s gives 753 tenths, shown as "1:15.3".
  const auto tenths = static_cast<long long>(seconds * 10.0);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld.%lld", tenths / 600, (tenths / 10) % 60,
                tenths % 10);
  return text;
}

std::string formatStatusLine(const StatusFields& f, int columns) {
  // The budget is at least one character, even for a zero or negative column count.
  const size_t budget = static_cast<size_t>(std::max(columns, kMinColumns) - 1);
  const std::string time =
      std::string(f.paused ? "|| " : "> ") + statusTime(f.elapsed) + " / " + statusTime(f.total);
  if (f.away) {
    const std::string line = time + "  sound device away; playing on once it is back";
    return line.substr(0, budget);
  }
  // Optional fields in the order they are given up; the volume only once it was changed.
  constexpr const char* kMeters = "";  // their width adapts below
  std::vector<std::string> optional;
  if (!f.bar.empty()) optional.push_back("bar " + f.bar);
  optional.push_back(kMeters);
  if (f.muted || f.volumeDb != 0) {
    optional.push_back(f.muted ? "muted" : "vol " + format("%+.1fdB", f.volumeDb));
  }
  optional.push_back("clip " + std::to_string(f.clips));
  optional.push_back("cpu " + format("%.1f%%", f.load));
  optional.push_back("underruns " + std::to_string(f.underruns));

  // Which fields fit with the narrowest meters; the meters then take the room left.
  const size_t noteWidth =
      f.note.empty() ? 0 : std::min<size_t>(f.note.size(), kShortestNote) + 2;
  // "L " plus a meter, then " R " plus a meter, is 6 characters plus twice the meter width.
  const auto metersWidth = [](int w) { return 6 + 2 * static_cast<size_t>(w); };
  size_t used = time.size() + noteWidth;
  size_t fitting = 0;
  // Fields are taken strictly in order, and the first that does not fit ends the run, even if a
  // later field is shorter. The room reserved for the note is already counted in `used`.
  for (; fitting < optional.size(); ++fitting) {
    const std::string& field = optional[fitting];
    const size_t width = field.empty() ? metersWidth(kNarrowestMeter) : field.size();
    if (used + 2 + width > budget) break;
    used += 2 + width;
  }
  int meterWidth = kNarrowestMeter;
  // Each step widens both meters by one cell, so it costs two columns.
  while (meterWidth < kWidestMeter && used + 2 <= budget) {
    ++meterWidth;
    used += 2;
  }
  std::string line = time;
  for (size_t i = 0; i < fitting; ++i) {
    const std::string& field = optional[i];
    line += "  ";
    line += field.empty() ? "L " + meter(f.left, meterWidth) + " R " + meter(f.right, meterWidth)
                          : field;
  }
  // The note may take all the room left, beyond the kShortestNote characters reserved for it.
  if (!f.note.empty() && line.size() + 2 < budget) {
    line += "  " + f.note.substr(0, budget - line.size() - 2);
  }
  // In a very narrow terminal the time itself is cut here.
  return line.substr(0, budget);
}

}  // namespace q7
