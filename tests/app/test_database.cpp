// Opening or creating the destination database, and creating the destination table.

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>

#include "AppTestSupport.h"
#include "app/ModifyQueryUnit.h"
#include "mssql/FieldType.h"
#include "sqlite_access/QuorSQLiteDatabase.h"
#include "sqlite_access/QuorSQLiteQuery.h"

namespace apptest {
namespace {

// Tests how the window opens or creates the SQLite file, and how it creates the destination table
// in it. Open types a path and clicks the button; the tests then read the window's state, such as
// SQLiteOpened, the current page and the collected messages. Table tests call Open first, then
// usually SetColumns, and then click Button5. What reached the file is read through SqliteFile, a
// second connection that does not use the window's binding, often after the window was destroyed
// so that its own connection is gone.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class DatabaseTest : public AppTest {
 protected:
  void Open(TMainForm& w, const std::string& path) {
    w.ESQLiteDBFileName->setText(QString::fromStdString(path));
    w.BSQLiteOpen->click();
  }
  // Writes through the window's own connection so the pending pragmas reach the file.
  static void CreateTableThroughWindow(TMainForm& w, const char* sql) {
    // The query gets the library path the window itself uses, so the loader hands both the same
    // SQLite instance; a handle from one instance must not be used in another.
    QuorSQLiteQuery q(w.SqliteLibraryPath().c_str(), w.SQLiteDB.get());
    q.SetSQL(sql);
    q.ExecSQL();
    q.Close();
  }
  // The inputs that a successful opening locks and a refused one leaves enabled.
  static std::vector<QWidget*> DatabaseInputs(TMainForm& w) {
    return {w.CBSQLitePageSize, w.CBSQLiteAutoVacuum, w.CBSQLiteEncoding, w.ESQLiteCacheSize,
            w.ESQLiteDBFileName, w.UpDown3, w.Button3, w.BSQLiteOpen};
  }
  // The state expected after a refused opening: inputs enabled, nothing marked as open, and still
  // the first page.
  static void ExpectUnlocked(TMainForm& w) {
    for (QWidget* c : DatabaseInputs(w)) EXPECT_TRUE(c->isEnabled()) << c->objectName().toStdString();
    EXPECT_EQ(w.SQLiteOpened, 0);
    EXPECT_EQ(w.PC->currentIndex(), 0);
  }
  static void SetColumns(TMainForm& w, std::vector<ColumnDefinition> columns) {
    w.CBColumnName->clear();
    // The names are read before the move in the next statement, which leaves `columns` without
    // usable contents.
    for (const auto& c : columns) w.CBColumnName->addItem(QString::fromStdString(c.Name));
    w.ColumnDefinitions = std::move(columns);
  }
  static ColumnDefinition Column(const char* name, const char* type, int fieldType, int size = 0) {
    ColumnDefinition c;
    c.Name = name;
    c.StringDataType = type;
    c.FieldType = fieldType;
    c.Size = size;
    return c;
  }
};

TEST_F(DatabaseTest, MissingFileIsCreatedPrivateAndGetsTheChosenOptions) {
  auto w = MakeWindow();
  w->CBSQLitePageSize->setCurrentText("4096");
  w->CBSQLiteAutoVacuum->setCurrentIndex(2);
  w->CBSQLiteEncoding->setCurrentText("UTF-16le");
  const std::string path = PathIn("new.db3");
  // The blanks and the tab around the path must be trimmed, since the file is looked up below
  // without them.
  Open(*w, "  " + path + " \t");
  // The streamed part is evaluated only when the expectation fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(messages_.empty()) << messages_.front();
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask keeps the permission bits only; 0600 means that the owner alone can read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(w->SQLiteOpened, 1);
  EXPECT_EQ(w->PC->currentIndex(), TMainForm::PageSource);
  for (QWidget* c : DatabaseInputs(*w)) EXPECT_FALSE(c->isEnabled()) << c->objectName().toStdString();
  EXPECT_EQ(w->CBDestinationTable->count(), 0);
  EXPECT_EQ(w->CBDestinationTable->currentIndex(), -1);

  CreateTableThroughWindow(*w, "CREATE TABLE t(x)");
  w.reset();
  SqliteFile file(path);
  EXPECT_EQ(file.Text("PRAGMA page_size"), "4096");
  // Entry 2 of the auto vacuum box reads back as 2.
  EXPECT_EQ(file.Text("PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(file.Text("PRAGMA encoding"), "UTF-16le");
}

TEST_F(DatabaseTest, ZeroByteFileCountsAsNewWithTheDefaultOptions) {
  const std::string path = PathIn("empty.db3");
  std::ofstream(path).close();
  auto w = MakeWindow();
  Open(*w, path);
  ASSERT_EQ(w->SQLiteOpened, 1);
  CreateTableThroughWindow(*w, "CREATE TABLE t(x)");
  w.reset();
  SqliteFile file(path);
  // Nothing was chosen in this window, so the three values are those its boxes start with.
  EXPECT_EQ(file.Text("PRAGMA page_size"), "1024");
  EXPECT_EQ(file.Text("PRAGMA auto_vacuum"), "0");
  EXPECT_EQ(file.Text("PRAGMA encoding"), "UTF-8");
}

TEST_F(DatabaseTest, ExistingDatabaseKeepsItsSettingsAndListsItsTables) {
  const std::string path = PathIn("old.db3");
  {
    SqliteFile file(path);
    // The page size has to be set before the first table, because SQLite fixes it when the
    // database is first written. The enclosing block closes this connection before the window
    // opens the file.
    file.Exec("PRAGMA page_size = 8192; CREATE TABLE Items(id int); CREATE TABLE \"Order Details\"(x)");
  }
  auto w = MakeWindow();
  // Both choices contradict the file, which must still give 8192 and UTF-8 at the end.
  w->CBSQLitePageSize->setCurrentText("512");
  w->CBSQLiteEncoding->setCurrentText("UTF-16be");
  Open(*w, path);
  ASSERT_EQ(w->SQLiteOpened, 1);
  EXPECT_EQ(w->CBDestinationTable->count(), 2);
  EXPECT_EQ(w->CBDestinationTable->currentIndex(), 0);
  EXPECT_NE(w->CBDestinationTable->findText("Order Details"), -1);
  w.reset();
  SqliteFile file(path);
  EXPECT_EQ(file.Text("PRAGMA page_size"), "8192");
  EXPECT_EQ(file.Text("PRAGMA encoding"), "UTF-8");
}

TEST_F(DatabaseTest, RefusedOpeningsLeaveTheTabUsable) {
  const std::string notADatabase = PathIn("notes.txt");
  std::ofstream(notADatabase) << "this is not an SQLite file, just some text long enough to be read";
  struct Case { std::string library; std::string file; std::string expectedPrefix; };
  // A blank name, a library that cannot be loaded, one that has a single entry point, and a file
  // that is no database. The last prefix stops after the class name, so the test does not fix
  // which method notices the bad file.
  const Case cases[] = {
      {"", "   ", "ERROR: [QuorSQLiteDatabase::Open] Invalid file name"},
      {PathIn("no-such-lib.so"), PathIn("a.db3"), "ERROR: [QuorSQLiteDatabase::QuorSQLiteDatabase] sqlite3.dll not found"},
      {QUOR_BROKEN_SQLITE, PathIn("b.db3"), "ERROR: [QuorSQLiteDatabase::QuorSQLiteDatabase] Could't load library functions"},
      {"", notADatabase, "ERROR: [QuorSQLiteDatabase::"},
  };
  for (const Case& c : cases) {
    auto w = MakeWindow(c.library);
    // Without this entry a count of 0 would prove nothing, as the list might have been empty from
    // the start.
    w->CBDestinationTable->addItem("stale");
    Open(*w, c.file);
    ASSERT_EQ(messages_.size(), 1u) << c.file;
    EXPECT_EQ(messages_[0].rfind(c.expectedPrefix, 0), 0u) << messages_[0];
    EXPECT_EQ(w->SQLiteDB, nullptr);
    EXPECT_EQ(w->CBDestinationTable->count(), 0) << "the list is emptied all the same";
    ExpectUnlocked(*w);
    // Empties the list, because each round expects exactly one message.
    TakeMessages();
  }
}

// A file that cannot be made: the message names it and says why, not only "unable to open".
TEST_F(DatabaseTest, AFileThatCannotBeMadeIsNamedWithTheReason) {
  const std::string folder = PathIn("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string dangling = PathIn("dangling.db3");
  ASSERT_EQ(symlink(PathIn("gone/target.db3").c_str(), dangling.c_str()), 0);
  struct Case { std::string file; std::string expected; };
  const Case cases[] = {
      {PathIn("no/such/folder/x.db3"),
       "ERROR: cannot create the SQLite file " + PathIn("no/such/folder/x.db3") + ": No such file or directory"},
      {dangling, "ERROR: cannot create the SQLite file " + dangling + ": No such file or directory"},
      {folder, "ERROR: the SQLite file " + folder + " is not a regular file"},
  };
  for (const Case& c : cases) {
    auto w = MakeWindow();
    Open(*w, c.file);
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{c.expected}) << c.file;
    EXPECT_EQ(w->SQLiteDB, nullptr);
    ExpectUnlocked(*w);
  }
  EXPECT_FALSE(Exists(PathIn("no")));
}

TEST_F(DatabaseTest, BadCacheSizeIsRefusedBeforeAnythingIsCreated) {
  auto w = MakeWindow();
  for (const char* bad : {"abc", "0", "40000", "100; PRAGMA x", ""}) {
    w->ESQLiteCacheSize->setText(bad);
    Open(*w, PathIn("never.db3"));
    ASSERT_EQ(TakeMessages().size(), 1u) << bad;
    EXPECT_FALSE(Exists(PathIn("never.db3")));
    ExpectUnlocked(*w);
  }
  // 32767 is accepted where 40000 was refused, and the same window and path work after five
  // refusals.
  w->ESQLiteCacheSize->setText("32767");
  Open(*w, PathIn("never.db3"));
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(w->SQLiteOpened, 1);
}

TEST_F(DatabaseTest, OpenAfterAFailureStartsAgain) {
  auto w = MakeWindow();
  Open(*w, "");
  EXPECT_EQ(TakeMessages().size(), 1u);
  Open(*w, PathIn("second.db3"));
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(w->SQLiteOpened, 1);
}

TEST_F(DatabaseTest, FileDialogFillsTheNameOnlyWhenConfirmed) {
  auto w = MakeWindow();
  QFileDialog* seen = nullptr;
  // An empty string is the hook's answer for a cancelled dialog, and the name box must then keep
  // its text. `seen` is read after the click, so the test counts on the window keeping the dialog
  // object.
  onFile_ = [&](QFileDialog* d) { seen = d; return QString(); };
  w->Button3->click();
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->nameFilters(), (QStringList{"SQLite DB (*.db3)", "All Files (*)"}));
  EXPECT_EQ(seen->defaultSuffix(), "db3");
  EXPECT_EQ(w->ESQLiteDBFileName->text(), "SQLITE DATABASE FILE (NO MEMORY)");
  onFile_ = [&](QFileDialog*) { return QString::fromStdString(PathIn("chosen.db3")); };
  w->Button3->click();
  EXPECT_EQ(w->ESQLiteDBFileName->text().toStdString(), PathIn("chosen.db3"));
}

// ---- table creation ----

TEST_F(DatabaseTest, CreateBuildsTheStatementRunsItAndMovesToImport) {
  auto w = MakeWindow();
  const std::string path = PathIn("create.db3");
  Open(*w, path);
  ColumnDefinition id = Column("id", "int", ftInteger, 4);
  id.PrimaryKey = 1;
  ColumnDefinition name = Column("name", "varchar", ftString, 50);
  name.NotNull = 1;
  // "Unit Price" and "Order Details" contain a space, so SQLite accepts the statement only if both
  // names are quoted.
  SetColumns(*w, {id, name, Column("Unit Price", "numeric", ftBCD, 10)});
  w->CBDestinationTable->setEditText("Order Details");
  w->Button5->click();
  EXPECT_TRUE(messages_.empty()) << messages_.front();
  EXPECT_EQ(modalCount_, 0) << "the editor is shown only when asked for";
  EXPECT_EQ(w->PC->currentIndex(), TMainForm::PageImport);
  EXPECT_EQ(w->CBDestinationTable->currentText(), "Order Details");
  EXPECT_EQ(w->SQLiteQ, nullptr);
  const std::string statement = w->ModifyQueryForm->MCreateQuery->toPlainText().toStdString();
  EXPECT_EQ(statement, w->BuildCreateTableStatement());
  // The window's connection is still open here, so this second one sees the table only if its
  // creation was committed.
  SqliteFile file(path);
  EXPECT_EQ(file.Text("SELECT sql FROM sqlite_master WHERE name = 'Order Details'"), statement);
  EXPECT_EQ(file.Text("SELECT count(*) FROM pragma_table_info('Order Details') WHERE pk = 1 AND name = 'id'"), "1");
}

TEST_F(DatabaseTest, ExistingNameInAnotherCaseGoesStraightToImport) {
  const std::string path = PathIn("exists.db3");
  { SqliteFile(path).Exec("CREATE TABLE Items(old int)"); }
  auto w = MakeWindow();
  Open(*w, path);
  SetColumns(*w, {Column("id", "int", ftInteger)});
  // Matches the table Items only after trimming and with letter case ignored.
  w->CBDestinationTable->setEditText(" ITEMS ");
  // The editor is asked for, yet it must stay closed because there is no statement to run.
  w->CBModifyQuery->setChecked(true);
  w->Button5->click();
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(modalCount_, 0);
  EXPECT_EQ(w->PC->currentIndex(), TMainForm::PageImport);
  w.reset();
  // "old" alone shows that the table was left as it was; a new one would have the column id.
  EXPECT_EQ(SqliteFile(path).Text("SELECT group_concat(name) FROM pragma_table_info('Items')"), "old");
}

TEST_F(DatabaseTest, DropAndRecreateIsOneTransaction) {
  const std::string path = PathIn("drop.db3");
  { SqliteFile(path).Exec("CREATE TABLE items(old int); INSERT INTO items VALUES (7)"); }
  auto w = MakeWindow();
  Open(*w, path);
  SetColumns(*w, {Column("id", "int", ftInteger)});
  w->CBDropDestinationTable->setChecked(true);
  w->CBModifyQuery->setChecked(true);
  // The file has "items", so the drop must find the table under a name in other letter case.
  w->CBDestinationTable->setEditText("Items");

  // A statement that SQLite refuses: the drop is rolled back with it.
  onModal_ = [](QDialog* d) {
    static_cast<TModifyQueryForm*>(d)->MCreateQuery->setPlainText("CREATE TABLE Items (id int,)");
    return static_cast<int>(QDialog::Accepted);
  };
  w->Button5->click();
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].rfind("ERROR: [QuorSQLiteQuery::", 0), 0u) << messages_[0];
  EXPECT_EQ(w->PC->currentIndex(), TMainForm::PageSource);
  EXPECT_EQ(w->SQLiteQ, nullptr);
  // The row 7 is still there for a second connection, so the table itself survived and was not
  // merely made again.
  EXPECT_EQ(SqliteFile(path).Text("SELECT old FROM items"), "7");
  TakeMessages();

  // The edited text is what runs, even when the editor is closed without "Ok".
  onModal_ = [](QDialog* d) {
    static_cast<TModifyQueryForm*>(d)->MCreateQuery->setPlainText("  CREATE TABLE Items (edited text) ; \n");
    return static_cast<int>(QDialog::Rejected);
  };
  // The drop box is still checked, so this click repeats the whole drop and creation with the new
  // text.
  w->Button5->click();
  EXPECT_TRUE(messages_.empty()) << messages_.front();
  EXPECT_EQ(w->PC->currentIndex(), TMainForm::PageImport);
  EXPECT_EQ(w->CBDestinationTable->currentText(), "Items");
  w.reset();
  EXPECT_EQ(SqliteFile(path).Text("SELECT group_concat(name) FROM pragma_table_info('Items')"), "edited");
}

TEST_F(DatabaseTest, CreateWithoutColumnsReportsSqlitesComplaint) {
  // No SetColumns call follows, so the statement has no columns and SQLite refuses it.
  auto w = MakeWindow();
  Open(*w, PathIn("nocols.db3"));
  w->CBDestinationTable->setEditText("T");
  w->Button5->click();
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].rfind("ERROR: ", 0), 0u);
  // The window is not left inside a transaction: a second attempt works.
  SetColumns(*w, {Column("a", "text", ftMemo)});
  // Removes the first complaint, so that the check below speaks of the second attempt only.
  TakeMessages();
  w->Button5->click();
  EXPECT_TRUE(messages_.empty()) << messages_.front();
}

TEST_F(DatabaseTest, NewFileLeftWithoutATableKeepsItsOptions) {
  const std::string path = PathIn("bare.db3");
  {
    auto w = MakeWindow();
    w->CBSQLitePageSize->setCurrentText("8192");
    w->CBSQLiteAutoVacuum->setCurrentText("FULL");
    w->CBSQLiteEncoding->setCurrentText("UTF-16le");
    Open(*w, path);
    EXPECT_TRUE(messages_.empty()) << messages_.front();
    ASSERT_EQ(w->SQLiteOpened, 1);
  }
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_GT(info.st_size, 0) << "the options are in the file, not pending";
  {
    // Reopened, the file is no longer new: other choices do not apply.
    auto w = MakeWindow();
    w->CBSQLitePageSize->setCurrentText("512");
    Open(*w, path);
    EXPECT_EQ(w->SQLiteOpened, 1);
  }
  SqliteFile file(path);
  EXPECT_EQ(file.Text("PRAGMA page_size"), "8192");
  // SQLite reports FULL as 1.
  EXPECT_EQ(file.Text("PRAGMA auto_vacuum"), "1");
  EXPECT_EQ(file.Text("PRAGMA encoding"), "UTF-16le");
}

TEST_F(DatabaseTest, TypedDestinationNameIsNotCompletedToAnExistingTable) {
  const std::string path = PathIn("complete.db3");
  { SqliteFile(path).Exec("CREATE TABLE AllTypes(old int)"); }
  auto w = MakeWindow();
  Open(*w, path);
  SetColumns(*w, {Column("id", "int", ftInteger)});
  // Completion happens only in a shown box that has the focus, as when a user types.
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
  // "All" is the beginning of AllTypes, and "allT" is too when letter case is ignored, so
  // completion would change either of them.
  for (const char* typed : {"All", "allT"}) {
    // The previous round ended on the import page, and a box on a hidden page cannot take the
    // focus.
    w->PC->setCurrentIndex(TMainForm::PageDestination);
    w->CBDestinationTable->lineEdit()->setFocus();
    // Focus may arrive through the event loop, so this waits for it; keys sent earlier would not
    // test completion.
    QTRY_VERIFY(w->CBDestinationTable->lineEdit()->hasFocus());
    w->CBDestinationTable->clearEditText();
    QTest::keyClicks(w->CBDestinationTable->lineEdit(), typed);
    EXPECT_EQ(w->CBDestinationTable->currentText().toStdString(), typed);
    w->Button5->click();
    EXPECT_TRUE(messages_.empty()) << messages_.front();
    EXPECT_EQ(w->CBDestinationTable->currentText().toStdString(), typed) << "the table made is the one typed";
  }
  w.reset();
  SqliteFile file(path);
  // The order is by byte value: "All" comes before the longer "AllTypes", and "allT" is last
  // because capitals sort before small letters.
  EXPECT_EQ(file.Text("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master ORDER BY name)"),
            "All,AllTypes,allT");
  EXPECT_EQ(file.Text("SELECT group_concat(name) FROM pragma_table_info('AllTypes')"), "old");
}

TEST_F(DatabaseTest, OnlyALeadingTildeSlashMeansTheHomeFolder) {
  const std::string home = PathIn("home");
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  // SQLite creates a missing file but not a missing folder, so the folders with a literal tilde
  // must exist for the second and third case.
  ASSERT_EQ(mkdir(PathIn("~user").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(PathIn("x").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(PathIn("x/~").c_str(), 0700), 0);
  const bool hadHome = qEnvironmentVariableIsSet("HOME");
  const QByteArray oldHome = qgetenv("HOME");
  const QString oldDir = QDir::currentPath();
  // Set up before HOME and the current directory are changed, and run on every way out, including
  // a failed ASSERT. An unset HOME is unset again, not left empty.
  auto restore = qScopeGuard([&] {
    if (hadHome) qputenv("HOME", oldHome);
    else qunsetenv("HOME");
    QDir::setCurrent(oldDir);
  });
  qputenv("HOME", QByteArray::fromStdString(home));
  ASSERT_TRUE(QDir::setCurrent(dir_.path()));  // where a name that is not expanded lands
  struct Case { const char* typed; std::string created; };
  // " ~/a.db3 " is trimmed first and then lands in the home folder; "~user" and a tilde in the
  // middle of a path stay as typed, relative to the current directory.
  const Case cases[] = {
      {" ~/a.db3 ", home + "/a.db3"},
      {"~user/b.db3", PathIn("~user/b.db3")},
      {"x/~/c.db3", PathIn("x/~/c.db3")},
  };
  for (const Case& c : cases) {
    auto w = MakeWindow();
    Open(*w, c.typed);
    EXPECT_TRUE(messages_.empty()) << c.typed << ": " << messages_.front();
    EXPECT_EQ(w->SQLiteOpened, 1) << c.typed;
    EXPECT_TRUE(Exists(c.created)) << c.typed;
    TakeMessages();
  }
  EXPECT_FALSE(Exists(PathIn("~/a.db3")));
}

TEST_F(DatabaseTest, WhatIsNotARegularFileIsRefusedAtOnce) {
  const std::string fifo = PathIn("pipe.db3");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // opening it for reading would wait for a writer
  const std::string folder = PathIn("folder.db3");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  for (const std::string& path : {fifo, folder}) {
    auto w = MakeWindow();
    Open(*w, path);
    // The whole text is compared; unlike the refusals above, it names no class or method.
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{"ERROR: the SQLite file " + path + " is not a regular file"});
    EXPECT_EQ(w->SQLiteDB, nullptr);
    ExpectUnlocked(*w);
  }
}

}  // namespace
}  // namespace apptest

namespace apptest {
namespace {

// The date-format list offers the ISO 8601 form; its separators are its own, so the
// separator list is switched off while it is chosen.
TEST_F(DatabaseTest, DateFormatListOffersIsoWithoutASeparator) {
  auto w = MakeWindow();
  const int iso = w->CBDateFormat->findData(QStringLiteral("iso"));
  ASSERT_EQ(iso, 3);
  EXPECT_EQ(w->CBDateFormat->itemText(iso), "ISO 8601 (yyyy-mm-dd hh:mm:ss.fff)");
  EXPECT_EQ(w->CBDateFormat->currentIndex(), 0);
  w->CBDateTimeIsString->click();
  EXPECT_TRUE(w->CBDateSeparator->isEnabled());
  w->CBDateFormat->setCurrentIndex(iso);
  EXPECT_TRUE(w->CBDateFormat->isEnabled());
  EXPECT_FALSE(w->CBDateSeparator->isEnabled());
  w->CBDateFormat->setCurrentIndex(1);
  EXPECT_TRUE(w->CBDateSeparator->isEnabled());
  w->CBDateFormat->setCurrentIndex(iso);
  w->CBDateTimeIsString->click();
  EXPECT_FALSE(w->CBDateFormat->isEnabled());
  EXPECT_FALSE(w->CBDateSeparator->isEnabled());
  w->CBDateTimeIsString->click();
  EXPECT_FALSE(w->CBDateSeparator->isEnabled());
}

}  // namespace
}  // namespace apptest
