// File watch by polling: portable to every file system, and a few stat calls a second cost
// nothing next to the sound.
#include "tools/file_watch.h"

#include <sys/stat.h>

namespace q7 {

bool FileWatch::Stamp::operator==(const Stamp& o) const {
  return exists == o.exists && modified.tv_sec == o.modified.tv_sec &&
         modified.tv_nsec == o.modified.tv_nsec && size == o.size && inode == o.inode;
}

FileWatch::Stamp FileWatch::stampOf(const std::string& path) {
  Stamp s;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.modified = st.st_mtim;
  s.size = st.st_size;
  s.inode = st.st_ino;  // editors that save by renaming a new file over the old one
  return s;
}

void FileWatch::watch(const std::vector<std::string>& paths) {
  paths_ = paths;
  seen_.clear();
  for (const std::string& p : paths_) seen_.push_back(stampOf(p));
  pending_.clear();
  changing_ = false;
}

bool FileWatch::poll() {
  std::vector<Stamp> now;
  now.reserve(paths_.size());
  for (const std::string& p : paths_) now.push_back(stampOf(p));
  if (now == seen_) {
    changing_ = false;
    return false;
  }
  if (changing_ && now == pending_) {
    seen_ = now;
    changing_ = false;
    return true;
  }
  pending_ = now;
  changing_ = true;
  return false;
}

}  // namespace q7
