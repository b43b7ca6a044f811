/*
 * Builds a fixed-size modal dialog around one text memo and an Ok button that accepts it. The
 * constructor makes each widget a child of the dialog or of its button panel, so Qt deletes them
 * together with the dialog.
 */
#include "app/ModifyQueryUnit.h"

#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

TModifyQueryForm::TModifyQueryForm(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("ModifyQueryForm"));
  setWindowTitle(QStringLiteral("Modify create table query"));
  // CustomizeWindowHint switches off the default title bar buttons, so just the title and the
  // close button named here are asked for.
  setWindowFlags(Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setModal(true);

  MCreateQuery = new QPlainTextEdit(this);
  MCreateQuery->setObjectName(QStringLiteral("MCreateQuery"));
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setBold(true);
  MCreateQuery->setFont(mono);
  MCreateQuery->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);

  Button1 = new QPushButton(QStringLiteral("Ok"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  auto* panel = new QFrame(this);
  panel->setObjectName(QStringLiteral("Panel1"));
  auto* buttons = new QHBoxLayout(panel);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->addStretch(1);
  buttons->addWidget(Button1);

  auto* layout = new QVBoxLayout(this);
  // The stretch of 1 gives the memo the spare height.
  layout->addWidget(MCreateQuery, 1);
  layout->addWidget(panel);
  connect(Button1, &QPushButton::clicked, this, &TModifyQueryForm::Button1Click);
  setFixedSize(508, 358);
}

void TModifyQueryForm::Button1Click() { accept(); }
