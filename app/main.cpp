#include "app/MainUnit.h"
#include "app/QuorApplication.h"
#include "app/UiSeam.h"

int main(int argc, char** argv) {
  quorapp::QuorApplication app(argc, argv);
  int rc = 0;
  const bool ran = quorapp::Guarded(nullptr, [&] {
    TMainForm MainForm;
    MainForm.show();
    rc = app.exec();
  });
  return ran ? rc : 1;
}
