// The column properties dialog, driven from the window's "..." button.

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "AppTestSupport.h"
#include "app/ColumnPropUnit.h"
#include "mssql/FieldType.h"

namespace apptest {
namespace {

// Drives the column properties dialog from the main window, on a made-up column record instead of
// a discovered one. Each test puts its steps into onModal_, which the base fixture calls when the
// window's Button1 asks for a modal dialog, so the checks run while the dialog is loaded and
// nothing waits for a user. What the hook returns stands for the dialog's result, and the record
// in ColumnDefinitions is then compared with what was typed. OneColumn has to come before the
// click, because without a column the button opens nothing.
class ColumnDialogTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    w_ = MakeWindow();
  }
  // One discovered column of `fieldType`, selected in the column box.
  ColumnDefinition& OneColumn(int fieldType) {
    ColumnDefinition c;
    c.Name = "col";
    c.StringDataType = "type";
    c.FieldType = fieldType;
    // Size, Scale and Collation get three different numbers, so inputs that were mixed up would
    // show; collation 2 is the entry "NOCASE" that the Ok test reads.
    c.Size = 12;
    c.Scale = 3;
    c.Collation = 2;
    c.DefaultValue = "'d'";
    c.UniqueKey = 1;
    w_->ColumnDefinitions = {c};
    // Qt makes the first item added to an empty box the current one, so clearing and adding also
    // selects the record.
    w_->CBColumnName->clear();
    w_->CBColumnName->addItem("col");
    // The reference points into the window's vector and lasts only until the next call assigns
    // that vector, so the loops fetch it anew in each round.
    return w_->ColumnDefinitions[0];
  }
  // The window holds this form before and after an opening, so its result can still be read once
  // the click has returned.
  TColumnPropForm& Dialog() { return *w_->ColumnPropForm; }
  std::unique_ptr<TMainForm> w_;
};

// Compares field by field: a field added to ColumnDefinition must be added here too, or a change
// to it goes unnoticed.
bool SameRecord(const ColumnDefinition& a, const ColumnDefinition& b) {
  return a.Name == b.Name && a.StringDataType == b.StringDataType && a.DefaultValue == b.DefaultValue &&
         a.FieldType == b.FieldType && a.Size == b.Size && a.Scale == b.Scale && a.Collation == b.Collation &&
         a.NotNull == b.NotNull && a.AutoIncrement == b.AutoIncrement && a.PrimaryKey == b.PrimaryKey &&
         a.UniqueKey == b.UniqueKey;
}

TEST_F(ColumnDialogTest, NothingOpensBeforeDiscovery) {
  w_->Button1->click();
  EXPECT_EQ(modalCount_, 0);
}

TEST_F(ColumnDialogTest, InputsAreEnabledByFieldType) {
  struct Case { int type; bool size, scale, autoIncrement, primaryKey, uniqueKey; };
  // Size is open for the two string types and ftBCD but not for ftFixedChar, scale for ftBCD
  // alone, auto increment for ftInteger but not ftSmallint. Five types lock both key boxes.
  const Case cases[] = {
      {ftString, true, false, false, true, true},     {ftWideString, true, false, false, true, true},
      {ftInteger, false, false, true, true, true},    {ftBCD, true, true, false, true, true},
      {ftVarBytes, false, false, false, false, false}, {ftBlob, false, false, false, false, false},
      {ftMemo, false, false, false, false, false},    {ftVariant, false, false, false, false, false},
      {ftWideMemo, false, false, false, false, false}, {ftSmallint, false, false, false, true, true},
      {ftDateTime, false, false, false, true, true},  {ftFixedChar, false, false, false, true, true},
  };
  for (const Case& c : cases) {
    OneColumn(c.type);
    // Set inside the hook: if the click opened no dialog, none of the expectations would run and
    // the round would pass unseen.
    bool checked = false;
    onModal_ = [&](QDialog*) {
      TColumnPropForm& d = Dialog();
      EXPECT_EQ(d.EColumnSize->isEnabled(), c.size) << c.type;
      EXPECT_EQ(d.UpDown1->isEnabled(), c.size) << c.type;
      EXPECT_EQ(d.EColumnScale->isEnabled(), c.scale) << c.type;
      EXPECT_EQ(d.UpDown2->isEnabled(), c.scale) << c.type;
      EXPECT_EQ(d.CBColumnAutoIncrement->isEnabled(), c.autoIncrement) << c.type;
      EXPECT_EQ(d.CBColumnPrimaryKey->isEnabled(), c.primaryKey) << c.type;
      EXPECT_EQ(d.CBColumnUniqueKey->isEnabled(), c.uniqueKey) << c.type;
      for (QWidget* always : std::initializer_list<QWidget*>{d.EColumnStringDataType, d.CBColumnCollation,
                                                             d.EColumnDefault, d.CBColumnNotNull})
        EXPECT_TRUE(always->isEnabled()) << c.type;
      EXPECT_FALSE(d.EColumnName->isEnabled());
      EXPECT_TRUE(d.CBColumnUniqueKey->isChecked()) << "a disabled box keeps its loaded state";
      checked = true;
      return static_cast<int>(QDialog::Rejected);
    };
    w_->Button1->click();
    EXPECT_TRUE(checked);
  }
}

TEST_F(ColumnDialogTest, OkWritesEveryInputBackTrimmed) {
  ColumnDefinition& record = OneColumn(ftBCD);
  onModal_ = [&](QDialog*) {
    TColumnPropForm& d = Dialog();
    EXPECT_EQ(d.EColumnName->text(), "col");
    EXPECT_EQ(d.EColumnSize->text(), "12");
    EXPECT_EQ(d.EColumnScale->text(), "3");
    EXPECT_EQ(d.CBColumnCollation->currentText(), "NOCASE");
    d.EColumnStringDataType->setText("  decimal ");
    d.EColumnSize->setText("255");  // beyond the spinner's range is accepted
    // A negative number is still a whole number, so -1 is stored as typed.
    d.EColumnScale->setText("-1");
    d.CBColumnCollation->setCurrentIndex(0);
    d.EColumnDefault->setText("  0.5  ");
    d.CBColumnNotNull->setChecked(true);
    d.CBColumnPrimaryKey->setChecked(true);
    d.CBColumnUniqueKey->setChecked(false);
    d.Button1->click();
    return d.result();
  };
  w_->Button1->click();
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(record.StringDataType, "decimal");
  EXPECT_EQ(record.Size, 255);
  EXPECT_EQ(record.Scale, -1);
  EXPECT_EQ(record.Collation, 0);
  EXPECT_EQ(record.DefaultValue, "0.5");
  EXPECT_EQ(record.NotNull, 1);
  EXPECT_EQ(record.PrimaryKey, 1);
  EXPECT_EQ(record.UniqueKey, 0);
  // The auto increment box is disabled for ftBCD and was not touched, so the field keeps its 0.
  EXPECT_EQ(record.AutoIncrement, 0);
  EXPECT_EQ(record.Name, "col");
  EXPECT_EQ(Dialog().result(), QDialog::Accepted);
}

TEST_F(ColumnDialogTest, CancelLeavesTheRecordAndTheNextOpeningShowsIt) {
  ColumnDefinition& record = OneColumn(ftString);
  const ColumnDefinition before = record;
  onModal_ = [&](QDialog*) {
    Dialog().EColumnStringDataType->setText("changed");
    Dialog().EColumnSize->setText("99");
    Dialog().CBColumnNotNull->setChecked(true);
    Dialog().Button2->click();
    return Dialog().result();
  };
  w_->Button1->click();
  EXPECT_TRUE(SameRecord(record, before));
  // The form still had "changed" and "99" typed into it, so seeing "type" and "12" proves that
  // each opening loads the record again.
  onModal_ = [&](QDialog*) {
    EXPECT_EQ(Dialog().EColumnStringDataType->text(), "type");
    EXPECT_EQ(Dialog().EColumnSize->text(), "12");
    EXPECT_FALSE(Dialog().CBColumnNotNull->isChecked());
    return static_cast<int>(QDialog::Rejected);
  };
  w_->Button1->click();
}

TEST_F(ColumnDialogTest, NumberThatIsNotWholeIsRefusedAndNothingIsWritten) {
  struct Case { const char* size; const char* scale; const char* message; };
  // In the second case the size 10 is valid and only the scale fails; the record must still hold
  // 12, so both numbers have to be checked before the first field is written. Empty text is
  // refused, not read as 0.
  const Case cases[] = {{"abc", "0", "'abc' is not a valid integer value"},
                        {"10", "1.5", "'1.5' is not a valid integer value"},
                        {"", "0", "'' is not a valid integer value"}};
  for (const Case& c : cases) {
    ColumnDefinition& record = OneColumn(ftBCD);
    const ColumnDefinition before = record;
    bool stayedOpen = false;
    onModal_ = [&](QDialog*) {
      TColumnPropForm& d = Dialog();
      // The same form serves all rounds and the hook never runs its exec, so the result is set
      // back here; Accepted afterwards could only come from this click.
      d.setResult(QDialog::Rejected);
      d.EColumnStringDataType->setText("other");
      d.EColumnSize->setText(c.size);
      d.EColumnScale->setText(c.scale);
      d.Button1->click();
      stayedOpen = d.result() != QDialog::Accepted;
      return d.result();
    };
    w_->Button1->click();
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{c.message});
    EXPECT_TRUE(stayedOpen);
    EXPECT_TRUE(SameRecord(record, before)) << c.size << " " << c.scale;
  }
}

TEST_F(ColumnDialogTest, DialogLooksAsDesigned) {
  TColumnPropForm& d = Dialog();
  EXPECT_EQ(d.windowTitle(), "Column Properties");
  EXPECT_EQ(d.CBColumnCollation->count(), 4);
  EXPECT_EQ(d.CBColumnCollation->itemText(0), "");
  EXPECT_EQ(d.CBColumnCollation->itemText(3), "RTRIM");
  // This range binds the spinner only; the Ok test types 255 and gets it stored.
  EXPECT_EQ(d.UpDown1->minimum(), 0);
  EXPECT_EQ(d.UpDown1->maximum(), 100);
  EXPECT_GE(d.width(), 394);
  EXPECT_GE(d.height(), 236);
}

}  // namespace
}  // namespace apptest
