#pragma once

// The CREATE TABLE statement editor. Its memo is where the statement lives: the window puts
// the built statement there and always executes the memo's text. GUI thread only.

#include <QDialog>

class QPlainTextEdit;
class QPushButton;

class TModifyQueryForm : public QDialog {
  Q_OBJECT
 public:
  explicit TModifyQueryForm(QWidget* parent = nullptr);

  // "Ok": accepts the dialog. Closing it any other way keeps the edited text as well.
  void Button1Click();

  QPlainTextEdit* MCreateQuery;
  QPushButton* Button1;
};
