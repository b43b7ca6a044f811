// The window's own options, answered before any Qt object exists (so without a display).

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "app/CommandLine.h"
#include "quor/Version.h"

namespace {

TEST(WindowCommandLine, HelpAndVersionAreAnsweredOtherArgumentsStartTheWindow) {
  struct Case {
    std::vector<const char*> args;  // without the program name
    bool answered;
    std::string out;
  };
  const std::string version = std::string("quorsqliteimport ") + quor::kVersion + "\n";
  const std::string usage = quorapp::WindowUsageText();
  const Case cases[] = {
      {{}, false, ""},
      {{"-platform", "offscreen"}, false, ""},
      {{"-style", "fusion", "--versions"}, false, ""},
      {{"--version"}, true, version},
      {{"-platform", "offscreen", "--version"}, true, version},
      {{"--help"}, true, usage},
      {{"-h"}, true, usage},
      {{"--version", "--help"}, true, usage},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv = {"quorsqliteimport"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::ostringstream out;
    const std::optional<int> status = quorapp::AnswerInfoOption(static_cast<int>(argv.size()), argv.data(), out);
    EXPECT_EQ(status.has_value(), c.answered) << c.args.size();
    EXPECT_EQ(status.value_or(0), 0);
    EXPECT_EQ(out.str(), c.out);
  }
}

// help2man makes the manual page from --help: a "Usage:" line and one line per option.
TEST(WindowCommandLine, UsageHasTheFormTheManualPageIsMadeFrom) {
  const std::string usage = quorapp::WindowUsageText();
  EXPECT_EQ(usage.rfind("Usage: quorsqliteimport ", 0), 0u);
  for (const char* line : {"\nOptions:\n", "\n  -h, --help  ", "\n  --version  ", "\nFiles:\n"})
    EXPECT_NE(usage.find(line), std::string::npos) << line;
}

}  // namespace
