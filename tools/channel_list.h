// MIDI channel lists on the command line: "2", "1,10,16".
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace q7 {

using ChannelSet = std::array<bool, 16>;  // index 0 is MIDI channel 1

// The channels named, or none when the text is not a comma-separated list of 1 to 16.
std::optional<ChannelSet> parseChannelList(std::string_view text);

// The channels to mute for --mute and --solo lists (either may be empty): with a solo list,
// every channel outside it, and in any case the muted ones.
ChannelSet mutedChannels(const ChannelSet& mute, const ChannelSet& solo);

}  // namespace q7
