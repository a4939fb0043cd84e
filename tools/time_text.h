// Times as people write them: plain seconds (90, 12.5), m:ss (1:30), m:ss.mmm (1:30.250) or
// h:mm:ss(.mmm); and back as m:ss.mmm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace q7 {

// Seconds, or none when the text is not such a time (signs, exponents, "nan" and "inf" are
// not times; seconds after minutes have two digits and stay below 60).
std::optional<double> parseTime(std::string_view text);

// "m:ss.mmm", rounded to the millisecond; negative times read as 0.
std::string clockTime(double seconds);

// The latest --start that render and play take: far past any song, and safe to convert.
constexpr int64_t kMaxStartMs = 12LL * 60 * 60 * 1000;

// What a time option accepts, for messages and help.
extern const char* const kTimeForms;

}  // namespace q7
