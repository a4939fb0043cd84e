// Stems: the synth's channel tap collected per channel, converted like the main output when
// the rate asks for it, and written beside the master.
#include "tools/stems.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace q7 {

namespace {

constexpr mode_t kNewDirMode = 0777;  // less the umask

// Makes `dir` and whatever parents it lacks, noting each folder made.
bool makeDirs(const std::string& dir, std::vector<std::string>& made, std::string& error) {
  // Each prefix ending at a '/' is visited, starting after index 0 so a leading '/' yields no
  // empty prefix. The final pass, with npos, takes the whole path; "out/a/b" visits "out",
  // "out/a", then "out/a/b".
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) {
        error = dir + ": " + (part == dir ? "" : part + " ") + "is not a folder";
        return false;
      }
    } else if (::mkdir(part.c_str(), kNewDirMode) == 0) {
      // Only folders made here are recorded, so abandon removes these and never a folder that
      // already existed.
      made.push_back(part);
    } else {
      error = dir + ": cannot make the folder " + part + ": " + std::strerror(errno);
      return false;
    }
    if (end == std::string::npos) return true;
  }
}

}  // namespace

std::string stemPath(const std::string& dir, int channel, Container container) {
  char name[16];
  // Channels are numbered from one with two digits: channel 0 becomes "ch01".
  std::snprintf(name, sizeof name, "ch%02d", channel + 1);
  return dir + "/" + name + extensionFor(container);
}

std::string masterStemPath(const std::string& dir, Container container) {
  return dir + "/master" + extensionFor(container);
}

Stems::Stems(const bool channels[kChannels], uint32_t maxFrames)
    : tap_(std::make_unique<ChannelTap>()) {
  tap_->capacity = maxFrames;
  for (int c = 0; c < kChannels; ++c) {
    if (!channels[c]) continue;
    auto channel = std::make_unique<Channel>();
    channel->index = c;
    // Staging is sized once and never resized, so the pointer handed to the tap stays valid.
    // Pending reserves two blocks to match the compaction at half its size in collect.
    channel->staging.resize(maxFrames);
    channel->pending.reserve(2 * static_cast<size_t>(maxFrames));
    tap_->out[c] = channel->staging.data();
    channels_.push_back(std::move(channel));
  }
}

Stems::~Stems() { abandon(); }

bool Stems::open(const std::string& dir, const std::string& command, int32_t rate,
                 AudioFormat format, std::optional<uint64_t> frames, std::string& error) {
  dir_ = dir;
  container_ = format.container;
  // If a later step fails, the folders made so far stay in madeDirs_ for abandon to remove.
  if (!makeDirs(dir, madeDirs_, error)) return false;
  for (auto& channel : channels_) {
    if (!channel->writer.open(stemPath(dir, channel->index, format.container), command, rate,
                              format, frames, error)) {
      return false;
    }
  }
  return master_.open(masterStemPath(dir, format.container), command, rate, format, frames,
                      error);
}

bool Stems::convert(int32_t synthRate, int32_t outputRate, std::string& error) {
  for (auto& channel : channels_) {
    // The converter pulls its input through supply, with this channel as the context.
    channel->converter =
        std::make_unique<RateConverter>(synthRate, outputRate, supply, channel.get());
    if (channel->converter->problem()) {
      error = *channel->converter->problem();
      return false;
    }
  }
  return true;
}

void Stems::collect(uint32_t frames) {
  // The tap may hold fewer frames than the block; the shortfall is padded with silence below.
  const uint32_t got = std::min(tap_->written, frames);
  for (auto& channel : channels_) {
    std::vector<StereoSample>& pending = channel->pending;
    // What was taken is dropped once it is most of the buffer, so it never grows for it.
    if (channel->taken > 0 && channel->taken >= pending.size() / 2) {
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(channel->taken));
      channel->taken = 0;
    }
    pending.insert(pending.end(), channel->staging.begin(), channel->staging.begin() + got);
    pending.resize(pending.size() + (frames - got));  // the synth was not running: silence
  }
  // Clearing the count lets the next block start filling staging from the beginning.
  tap_->written = 0;
}

void Stems::take(Channel& channel, StereoSample* buffer, uint32_t frames) {
  const size_t available = channel.pending.size() - channel.taken;
  const size_t n = std::min<size_t>(frames, available);
  std::copy_n(channel.pending.begin() + static_cast<ptrdiff_t>(channel.taken), n, buffer);
  // When pending runs short, the rest of the buffer is filled with silence, so callers always get
  // `frames` samples.
  std::fill(buffer + n, buffer + frames, StereoSample{});
  channel.taken += n;
}

void Stems::supply(void* context, StereoSample* buffer, uint32_t frames) {
  take(*static_cast<Channel*>(context), buffer, frames);
}

bool Stems::write(const StereoSample* master, uint32_t count, std::string& error) {
  for (auto& channel : channels_) {
    channel->piece.resize(count);
    if (channel->converter) {
      // With a converter, `count` output frames are produced, and the converter calls supply for
      // as much input as it needs.
      channel->converter->read(channel->piece.data(), count);
    } else {
      take(*channel, channel->piece.data(), count);
    }
    if (!channel->writer.write(channel->piece.data(), count, error)) return false;
  }
  return master_.write(master, count, error);
}

bool Stems::commit(std::string& error) {
  for (auto& channel : channels_) {
    if (!channel->writer.commit(error)) return false;
  }
  if (!master_.commit(error)) return false;
  // Once the stems are committed, abandon and the destructor leave these folders in place.
  madeDirs_.clear();  // they hold the stems now
  return true;
}

std::vector<std::string> Stems::names() const {
  std::vector<std::string> names;
  // Names are given relative to the stem folder by stripping the folder and its '/'.
  const size_t skip = dir_.size() + 1;
  for (const auto& channel : channels_) {
    names.push_back(stemPath(dir_, channel->index, container_).substr(skip));
  }
  names.push_back(masterStemPath(dir_, container_).substr(skip));
  return names;
}

void Stems::abandon() {
  for (auto& channel : channels_) channel->writer.abandon();
  master_.abandon();
  // Folders are removed newest first, children before parents; rmdir only removes empty folders.
  for (auto dir = madeDirs_.rbegin(); dir != madeDirs_.rend(); ++dir) ::rmdir(dir->c_str());
  madeDirs_.clear();
}

}  // namespace q7
