#pragma once

// The one place through which the window talks to the user modally: message boxes, modal
// dialogs and the open-file dialog. Tests install hooks here to answer instead of a person,
// so nothing blocks. GUI thread only.

#include <exception>
#include <functional>
#include <utility>

#include <QString>

class QDialog;
class QFileDialog;
class QWidget;

namespace quorapp {

struct UiHooks {
  // Replaces the message box; receives the parent and the exact text.
  std::function<void(QWidget* parent, const QString& text)> showMessage;
  // Replaces QDialog::exec(); returns the dialog's result (QDialog::Accepted/Rejected).
  std::function<int(QDialog* dialog)> execModal;
  // Replaces running the open-file dialog; returns the chosen path, empty when cancelled.
  std::function<QString(QFileDialog* dialog)> execFileDialog;
};

// Installs hooks; an empty member restores the real behaviour for that operation.
void SetUiHooks(UiHooks hooks);

// Shows `text` with one OK button and waits until it is closed. Never throws.
void ShowMessage(QWidget* parent, const QString& text);
// Shows `dialog` modally (not owned) and returns its result.
int ExecModal(QDialog* dialog);
// Runs the open-file dialog (not owned); returns the chosen path, empty when cancelled.
QString ExecFileDialog(QFileDialog* dialog);

// The text the default handler shows for an exception that escaped a handler.
QString DescribeException(std::exception_ptr error);
// Shows a currently caught or given exception through ShowMessage (the "default handler").
void ShowException(QWidget* parent, std::exception_ptr error);

// Runs `handler`; an exception that escapes it is shown through ShowException and the
// program goes on with whatever state the handler had reached. Returns false when it threw.
template <typename Handler>
bool Guarded(QWidget* parent, Handler&& handler) {
  try {
    std::forward<Handler>(handler)();
    return true;
  } catch (...) {
    ShowException(parent, std::current_exception());
    return false;
  }
}

}  // namespace quorapp
