/*
 * Sends message boxes, modal dialogs and the file dialog through one process-wide set of hooks,
 * and runs the real Qt dialog where a hook is empty. Exceptions are first turned into text and
 * then take the same message path, so an installed message hook receives them too.
 */
#include "app/UiSeam.h"

#include <QCoreApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

#include "mssql/MsError.h"
#include "sqlite_access/QuorException.h"

namespace quorapp {

namespace {
UiHooks& Hooks() {
  // A function-local static is built on first use, so hooks can be set at any point of start-up.
  static UiHooks hooks;
  return hooks;
}
}  // namespace

void SetUiHooks(UiHooks hooks) { Hooks() = std::move(hooks); }

void ShowMessage(QWidget* parent, const QString& text) {
  if (Hooks().showMessage) {
    Hooks().showMessage(parent, text);
    return;
  }
  QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text, QMessageBox::Ok,
                  parent);
  box.exec();
}

int ExecModal(QDialog* dialog) {
  if (Hooks().execModal) return Hooks().execModal(dialog);
  return dialog->exec();
}

QString ExecFileDialog(QFileDialog* dialog) {
  if (Hooks().execFileDialog) return Hooks().execFileDialog(dialog);
  if (dialog->exec() != QDialog::Accepted) return QString();
  const QStringList files = dialog->selectedFiles();
  return files.isEmpty() ? QString() : files.first();
}

QString DescribeException(std::exception_ptr error) {
  try {
    // Rethrowing gives the typed handlers below the real object; a null pointer yields an empty
    // text.
    if (error) std::rethrow_exception(error);
    return QString();
  } catch (const QuorException& e) {
    return QString::fromUtf8(e.Message);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("An unexpected error occurred.");
  }
}

void ShowException(QWidget* parent, std::exception_ptr error) {
  ShowMessage(parent, DescribeException(error));
}

}  // namespace quorapp
