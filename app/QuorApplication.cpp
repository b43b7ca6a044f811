#include "app/QuorApplication.h"

#include "app/UiSeam.h"
#include "quor/Version.h"

namespace quorapp {

QuorApplication::QuorApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("QuorSQLiteImport"));
  setApplicationVersion(QString::fromLatin1(quor::kVersion));
  // Lets the desktop match the window to its menu entry (and icon) on Wayland.
  setDesktopFileName(QStringLiteral("quorsqliteimport"));
}

bool QuorApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    ShowException(activeWindow(), std::current_exception());
    return false;
  }
}

}  // namespace quorapp
