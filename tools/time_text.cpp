// Reading and writing times.
#include "tools/time_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace q7 {

const char* const kTimeForms = "seconds (90 or 12.5), m:ss (1:30) or m:ss.mmm (1:30.250)";

namespace {

constexpr int kMaxParts = 3;  // hours, minutes, seconds
constexpr double kSixty = 60.0;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits, then (where a fraction may follow) a point and digits; read exactly, whatever the
// locale.
std::optional<double> decimal(std::string_view text, bool fraction) {
  // Counts the leading digits; a point may follow only when `fraction` is set, and it needs at
  // least one digit after it, so "12." and ".5" are both rejected.
  size_t i = 0;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i == 0) return std::nullopt;
  if (i < text.size()) {
    if (!fraction || text[i] != '.' || i + 1 == text.size()) return std::nullopt;
    for (++i; i < text.size(); ++i) {
      if (!isDigit(text[i])) return std::nullopt;
    }
  }
  double value = 0.0;
  // The text is known by now to be digits with at most one point, so from_chars reads it with no
  // locale's separator involved; the end check still rejects anything it stops short of.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<double> parseTime(std::string_view text) {
  std::vector<std::string_view> parts;
  // Splits at every colon, so "1:30.250" gives "1" and "30.250", while an empty text or a doubled
  // colon gives an empty part that decimal rejects.
  for (size_t start = 0;;) {
    const size_t colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() > kMaxParts) return std::nullopt;
  double total = 0.0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    const std::optional<double> value = decimal(parts[i], last);
    if (!value) return std::nullopt;
    // After the first part, a part counts within the one before: two digits, below 60.
    if (i > 0) {
      const size_t digits = parts[i].find('.') == std::string_view::npos ? parts[i].size()
                                                                          : parts[i].find('.');
      if (digits != 2 || *value >= kSixty) return std::nullopt;
    }
    // Each part shifts the total up by sixty: "1:30.250" gives 1 * 60 + 30.25 = 90.25, and
    // "1:02:03" gives (1 * 60 + 2) * 60 + 3 = 3723.
    total = total * kSixty + *value;
  }
  return total;
}

std::string clockTime(double seconds) {
  // Works in whole milliseconds so the three fields always agree: 90.25 gives 90250, printed as
  // "1:30.250"; hours stay in the minutes, so 3723 seconds print as "62:03.000".
  const long long millis = std::llround(std::fmax(seconds, 0.0) * 1000.0);
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", millis / 60000, millis / 1000 % 60,
                millis % 1000);
  return text;
}

}  // namespace q7
