#include "app/QuorApplication.h"

#include "app/UiSeam.h"

namespace quorapp {

QuorApplication::QuorApplication(int& argc, char** argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("QuorSQLiteImport"));
  setApplicationVersion(QStringLiteral("1.0"));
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
