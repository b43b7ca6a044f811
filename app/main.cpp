#include "app/MainUnit.h"
#include "app/QuorApplication.h"
#include "app/UiSeam.h"

#include <QScreen>

int main(int argc, char** argv) {
  quorapp::QuorApplication app(argc, argv);
  int rc = 0;
  const bool ran = quorapp::Guarded(nullptr, [&] {
    TMainForm MainForm;
    if (QScreen* screen = QGuiApplication::primaryScreen())
      MainForm.move(screen->availableGeometry().center() - MainForm.rect().center());
    MainForm.show();
    rc = app.exec();
  });
  return ran ? rc : 1;
}
