// Notices when files are saved: their modification times and sizes, polled. An editor that
// writes a file in several steps is waited for until the file holds still.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace q7 {

class FileWatch {
 public:
  // Starts over with these files as they are now.
  void watch(const std::vector<std::string>& paths);
  // True once a watched file has changed (or appeared, or gone) and then stayed the same
  // since the previous poll; the next change is looked for from there.
  bool poll();
  const std::vector<std::string>& paths() const { return paths_; }

 private:
  struct Stamp {
    bool exists = false;
    timespec modified{};
    off_t size = 0;
    ino_t inode = 0;
    bool operator==(const Stamp& o) const;
  };
  static Stamp stampOf(const std::string& path);

  std::vector<std::string> paths_;
  std::vector<Stamp> seen_;     // what the last reported state was
  std::vector<Stamp> pending_;  // a change seen on the previous poll, if any
  bool changing_ = false;
};

}  // namespace q7
