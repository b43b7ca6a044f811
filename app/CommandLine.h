#pragma once

// The window's own command-line options. They are answered before any Qt object exists, so
// they work without a display (QApplication would abort there). No Qt; any thread.

#include <optional>
#include <ostream>
#include <string>

namespace quorapp {

// When the arguments (argv[1..]) hold --help, -h or --version, writes WindowUsageText() or
// WindowVersionText() to out and returns the exit status 0; otherwise returns nothing and the
// window starts. Every other argument is left to Qt (-platform NAME, -style NAME, ...).
// Throws only what writing to out throws.
std::optional<int> AnswerInfoOption(int argc, const char* const* argv, std::ostream& out);

// What --help prints, in the form help2man reads ("Usage:", option lines "  --name  text").
std::string WindowUsageText();
// "quorsqliteimport <version>" and a line break.
std::string WindowVersionText();

}  // namespace quorapp
