// Console keys on a pseudo-terminal: arrow keys with and without Shift, printable keys, and
// quit keys that still win over everything queued before them.
#include "audio/console_keys.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace q7 {
namespace {

// Puts a fresh pseudo-terminal on standard input for the test's lifetime.
class PtyInput {
 public:
  PtyInput() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    savedStdin_ = dup(STDIN_FILENO);
    dup2(slave_, STDIN_FILENO);
  }
  ~PtyInput() {
    if (savedStdin_ >= 0) {
      dup2(savedStdin_, STDIN_FILENO);
      close(savedStdin_);
    }
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return savedStdin_ >= 0; }
  void type(const std::string& bytes) const {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  int savedStdin_ = -1;
};

std::vector<int> drain(ConsoleKeys& keys) {
  std::vector<int> out;
  for (int k = keys.nextKey(); k != kNoKey; k = keys.nextKey()) out.push_back(k);
  return out;
}

TEST(ConsoleKeysTest, ArrowsShiftArrowsAndPrintableKeys) {
  PtyInput pty;
  ASSERT_TRUE(pty.ok());
  ConsoleKeys keys;
  keys.begin();
  ASSERT_TRUE(keys.isTerminal());
  // Normal and application cursor modes, Shift, a function key that is dropped, printables.
  pty.type("\x1b[C\x1b[D\x1bOA\x1bOB\x1b[1;2C\x1b[1;2D\x1b[15~ m+-[]");
  usleep(20000);
  EXPECT_FALSE(keys.poll("q"));
  const std::vector<int> expected = {kKeyRight,      kKeyLeft,      kKeyUp, kKeyDown,
                                     kKeyShiftRight, kKeyShiftLeft, ' ',    'm',
                                     '+',            '-',           '[',    ']'};
  EXPECT_EQ(drain(keys), expected);

  // Quit keys and a lone Escape quit; they are not queued.
  pty.type("q");
  usleep(20000);
  EXPECT_TRUE(keys.poll("q"));
  EXPECT_EQ(keys.nextKey(), kNoKey);
  pty.type("\x1b");
  usleep(20000);
  EXPECT_TRUE(keys.poll("q"));
  keys.end();
}

}  // namespace
}  // namespace q7
