#include "app/CommandLine.h"

#include <cstring>

#include "quor/Version.h"

namespace quorapp {

std::optional<int> AnswerInfoOption(int argc, const char* const* argv, std::ostream& out) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      out << WindowUsageText();
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      out << WindowVersionText();
      return 0;
    }
  }
  return std::nullopt;
}

std::string WindowUsageText() {
  return R"(Usage: quorsqliteimport [QT-OPTION]...
  or:  quorsqliteimport --help | --version

Opens the QuorSQLiteImport window. Its numbered tabs lead from a Microsoft SQL Server table
or query to a table of an SQLite 3 file: connect, open or create the file, choose the source,
adjust the destination table, import. The command quor-sqlite-import runs the same engine
without a window, for scripts.

Options:
  -h, --help          print this text and exit
  --version           print the program's version and exit
  -platform NAME      Qt's window system plugin (e.g. xcb, wayland, offscreen); Qt's other
                      options, such as -style NAME, are accepted too

Files:
  DataMapping.dat     the default type mapping edited on the "Default Data Mapping" tab:
                      beside the program when its folder is writable and not a system folder
                      (/usr/...), else in $XDG_CONFIG_HOME/QuorSQLiteImport/ (default
                      ~/.config/QuorSQLiteImport/)
  libsqlite3.so       loaded from the program's folder when there, else the system's
                      libsqlite3.so.0
)";
}

std::string WindowVersionText() { return std::string("quorsqliteimport ") + quor::kVersion + "\n"; }

}  // namespace quorapp
