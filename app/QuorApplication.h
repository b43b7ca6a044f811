#pragma once

// The application object. An exception that escapes an event handler is shown through the
// message seam (the "default handler") and the event loop goes on. GUI thread only.

#include <QApplication>

namespace quorapp {

class QuorApplication : public QApplication {
 public:
  QuorApplication(int& argc, char** argv);
  bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace quorapp
