// `q7 devices`: the list of outputs, and the q7 program against ALSA configurations of our own.
#include "tools/devices_command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/tools/tool_test_util.h"

namespace q7 {
namespace {

using testing::runQ7;
using testing::ScratchDir;

// Turns the text into bytes for writeBytes; the fixture uses it to write the ALSA configuration
// file each run reads.
void writeText(const std::string& path, const std::string& text) {
  testing::writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// Name, description and direction for each hint: an empty direction counts as an output and is
// listed like "Output", while "Input" is left out. The card's two-line description, trailing
// newline included, prints on one line.
const std::vector<DeviceHint> kHints = {
    {"default", "Default ALSA Output", ""},
    {"hw:CARD=X,DEV=0", "Test Card, USB Audio\nDirect hardware device\n", "Output"},
    {"mic", "Microphone only", "Input"},
    {"null", "", ""},
};

// Runs the listing with the given AUDIODEV value, checks that it reports expectedCount listed
// outputs, and returns what it printed.
std::string list(const char* audiodev, int expectedCount) {
  std::ostringstream out;
  EXPECT_EQ(listOutputDevices(kHints, audiodev, out), expectedCount);
  return out.str();
}

TEST(DevicesList, ShowsOutputsOnOneLineEachAndMarksThePlayDefault) {
  // Names are padded to the longest listed name plus two spaces: "hw:CARD=X,DEV=0" has 15
  // characters, so "default" gets 8 spaces of padding, then 2 more. "null" has no description and
  // prints its name alone.
  EXPECT_EQ(list(nullptr, 3),
            "* default          Default ALSA Output\n"
            "  hw:CARD=X,DEV=0  Test Card, USB Audio - Direct hardware device\n"
            "  null\n"
            "* marks the device q7 play uses without --device (AUDIODEV is not set)\n");
  EXPECT_EQ(list("", 3), list(nullptr, 3));  // the sound output ignores an empty AUDIODEV
  // When AUDIODEV names a listed output, the mark moves to it, "default" loses its mark, and the
  // footnote says the choice came from AUDIODEV. The input "mic" stays out of the list.
  const std::string chosen = list("hw:CARD=X,DEV=0", 3);
  EXPECT_NE(chosen.find("\n* hw:CARD=X,DEV=0  Test Card"), std::string::npos) << chosen;
  EXPECT_NE(chosen.find("  default  "), std::string::npos) << chosen;
  EXPECT_NE(chosen.find("(from AUDIODEV)\n"), std::string::npos) << chosen;
  EXPECT_EQ(chosen.find("mic"), std::string::npos) << chosen;
  const std::string unlisted = list("mic", 3);  // an input is no place to play to
  // No line carries a mark; the footnote names the device instead and says the hints do not list
  // it.
  EXPECT_EQ(unlisted.find("* "), std::string::npos) << unlisted;
  EXPECT_NE(unlisted.find("q7 play uses \"mic\" without --device (from AUDIODEV); ALSA's hints "
                          "do not list it\n"),
            std::string::npos)
      << unlisted;

  std::ostringstream none;
  // A list with only an input prints nothing at all, not even the footnote, and counts 0.
  EXPECT_EQ(listOutputDevices({{"mic", "Microphone", "Input"}}, nullptr, none), 0);
  EXPECT_EQ(none.str(), "");
}

// Runs the real q7 program in a scratch directory with ALSA_CONFIG_PATH pointing at a file written
// for each test, so ALSA reads only that configuration.
class DevicesProgram : public ::testing::Test {
 protected:
  ScratchDir dir;
  testing::RunResult withConfig(const std::string& config, const std::string& audiodev) {
    writeText(dir.file("alsa.conf"), config);
    return runQ7({"devices"}, dir.path(),
                 {"ALSA_CONFIG_PATH=" + dir.file("alsa.conf"), "AUDIODEV=" + audiodev});
  }
};

TEST_F(DevicesProgram, ListsTheSystemsOutputsWithoutASoundCard) {
  // An empty AUDIODEV leaves the play default to ALSA.
  const auto r = runQ7({"devices"}, dir.path(), {"AUDIODEV="});
  ASSERT_EQ(r.code, 0) << r.err;
  std::istringstream lines(r.out);
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    // Each listed line starts with a two-character mark column, "* " or two spaces, and the name
    // runs to the next space. The footnote parses as "marks" and matches neither name.
    if (line.size() < 3) continue;
    const std::string name = line.substr(2, line.find(' ', 2) - 2);
    found = found || name == "null" || name == "default";
  }
  EXPECT_TRUE(found) << r.out;
}

TEST_F(DevicesProgram, ListsWhatTheAlsaConfigurationHints) {
  // A literal newline inside the quotes makes a two-line description, as sound cards have.
  const auto r = withConfig(
      "pcm.q7card { type null\n"
      "  hint { show on description \"Q7 Test Card\nFront speakers\" } }\n"
      "pcm.q7quiet { type null hint.show on }\n",
      "q7quiet");
  ASSERT_EQ(r.code, 0) << r.err;
  // q7quiet has hint.show but no description, so only its name prints. The name column is
  // "q7quiet" (7 characters) plus two spaces.
  EXPECT_EQ(r.out,
            "  q7card   Q7 Test Card - Front speakers\n"
            "* q7quiet\n"
            "* marks the device q7 play uses without --device (from AUDIODEV)\n");
}

TEST_F(DevicesProgram, SaysWhenAlsaListsNothingOrFails) {
  // An empty configuration gives no hints: exit code 1 and nothing on standard output.
  auto r = withConfig("", "");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("q7 devices: ALSA lists no sound devices"), std::string::npos) << r.err;

  // The unclosed brace makes ALSA fail to read its configuration; the message adds ALSA's own
  // error text after the prefix.
  r = withConfig("pcm.q7card { type null\n", "");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("q7 devices: ALSA could not list its devices: "), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace q7
