#include <cstdlib>
#include <iostream>

#include "app/BackgroundWork.h"

#include "app/CommandLine.h"
#include "app/MainUnit.h"
#include "app/QuorApplication.h"
#include "app/UiSeam.h"

#include <QScreen>

int main(int argc, char** argv) {
  // Before QApplication, which needs a display.
  if (const std::optional<int> answered = quorapp::AnswerInfoOption(argc, argv, std::cout)) return *answered;

  quorapp::QuorApplication app(argc, argv);
  int rc = 0;
  const bool ran = quorapp::Guarded(nullptr, [&] {
    TMainForm MainForm;
    if (QScreen* screen = QGuiApplication::primaryScreen())
      MainForm.move(screen->availableGeometry().center() - MainForm.rect().center());
    MainForm.show();
    rc = app.exec();
  });
  // A thread left inside a call to a server that never answered may still run: the process
  // ends without running the destructors of what that thread may be using.
  if (quorapp::BackgroundWork::LeftRunning()) {
    std::cout.flush();
    std::_Exit(ran ? rc : 1);
  }
  return ran ? rc : 1;
}
