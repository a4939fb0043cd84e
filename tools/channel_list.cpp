// MIDI channel lists.
#include "tools/channel_list.h"

#include <charconv>

namespace q7 {

namespace {
constexpr int kFirstChannel = 1;
constexpr int kLastChannel = 16;
}  // namespace

// Every comma-separated item must be a whole decimal number from 1 to 16. An empty text, an empty
// item ("1,,2", a trailing comma), a sign or any trailing character gives none. Repeats only set
// the same flag again, so "1,10,1" marks indices 0 and 9.
std::optional<ChannelSet> parseChannelList(std::string_view text) {
  ChannelSet set{};
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    int channel = 0;
    const auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), channel);
    if (item.empty() || error != std::errc() || end != item.data() + item.size() ||
        channel < kFirstChannel || channel > kLastChannel) {
      return std::nullopt;
    }
    set[static_cast<size_t>(channel - kFirstChannel)] = true;
    if (comma == std::string_view::npos) return set;
    start = comma + 1;
  }
}

ChannelSet mutedChannels(const ChannelSet& mute, const ChannelSet& solo) {
  bool anySolo = false;
  for (bool s : solo) anySolo = anySolo || s;
  ChannelSet muted{};
  // With solo {2} and mute {5}, every channel but 2 is muted. With an empty solo list only 5 is
  // muted.
  for (size_t c = 0; c < muted.size(); ++c) muted[c] = mute[c] || (anySolo && !solo[c]);
  return muted;
}

}  // namespace q7
