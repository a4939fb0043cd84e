// File watch: a save is reported once, after the file has held still for one poll.
#include "tools/file_watch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace q7 {
namespace {

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(FileWatchTest, ReportsASaveOnceItHoldsStill) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("q7_file_watch_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string song = (dir / "song.toml").string();
  const std::string midi = (dir / "song.mid").string();
  writeFile(song, "a");
  writeFile(midi, "m");
  FileWatch watch;
  watch.watch({song, midi});
  EXPECT_FALSE(watch.poll()) << "nothing changed";

  writeFile(song, "ab");
  EXPECT_FALSE(watch.poll()) << "first sight of a change: it may still be written";
  EXPECT_TRUE(watch.poll()) << "held still for a poll";
  EXPECT_FALSE(watch.poll()) << "reported once";

  // Saved by renaming a new file over the old one, same size.
  writeFile(midi + ".new", "n");
  std::filesystem::rename(midi + ".new", midi);
  EXPECT_FALSE(watch.poll());
  EXPECT_TRUE(watch.poll());

  // Gone, then back.
  std::filesystem::remove(song);
  EXPECT_FALSE(watch.poll());
  EXPECT_TRUE(watch.poll());
  writeFile(song, "abc");
  EXPECT_FALSE(watch.poll());
  EXPECT_TRUE(watch.poll());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace q7
