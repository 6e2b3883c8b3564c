/*
 * Runs the Oracle target's loading, merging and delete-building code against a scripted database
 * and a stub sqlldr found on the PATH, then compares what was sent to each with exact text. A
 * typical case calls Reset, scripts the catalog answers, builds a job and a final csv, runs one
 * load or merge, and reads back the database log and the files the stub recorded. The order
 * matters: Reset empties both folders, replaces the database and clears the stub's mode, so
 * answers, csv files and modes have to come after it. The stub takes its mode from the process
 * environment, which the whole test binary shares. Work table names differ from run to run, so
 * most comparisons first normalize them to a name ending in Temp#.
 */
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/loading.h"
#include "oracle/oracle.h"
#include "support/fakes.h"
#include "support/odbc_dialect_tests.h"
#include "support/scripted_executor.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// @, / and a blank: a password the login has to quote.
constexpr std::string_view kPassword = "Pa55/w0rd@x y";

// The catalog queries, told apart by a table of Oracle's data dictionary each one reads. The column
// query reads all_cons_columns too (for the primary key flag): its answer is always scripted first,
// and the first script a query contains wins.
constexpr std::string_view kColumnsQuery = "all_tab_columns";
constexpr std::string_view kUniqueIndexQuery = "all_ind_columns";
constexpr std::string_view kPrimaryKeyQuery = "all_cons_columns";

// Ends on the open parenthesis of the field list, so an expected control file continues with the
// fields and closes the parenthesis itself.
constexpr std::string_view kControlTail =
    " FIELDS CSV WITH EMBEDDED TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' TRAILING NULLCOLS (";

using testing::NormalizedWorkTables;

// The search resumes behind the inserted text, so a replacement that contains the searched text
// does not loop: Replaced("aa", "a", "aa") replaces at 0, goes on at 2, replaces there and ends
// with "aaaa". The searched text must not be empty, because an empty one is found at every
// position and the loop would never end.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// How a control file writes a path: in single quotes, a quote or backslash after a backslash.
std::string ControlPath(std::string_view path) {
  std::string quoted = "'";
  for (const char c : path) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

// Sets the name and the type only. The default type loads as a plain character field, so tests
// that are about names, keys or order can leave it out.
ColumnInfo Field(std::string_view name, PipeType type = PipeType::kInt64) {
  return {.name = std::string(name), .pipe_type = type};
}

// Every column gets the default integer type, even one that carries a person's name or a city: the
// stub does no conversion, and the tests using this depend on column names and their order alone.
std::vector<ColumnInfo> Source(std::initializer_list<std::string_view> names) {
  std::vector<ColumnInfo> columns;
  for (std::string_view name : names) columns.push_back(Field(name));
  return columns;
}

// The defaults make {"NAME"} a NUMBER column outside the primary key, and {"ID", true} a key
// column.
struct TableColumn {
  std::string name;
  bool primary = false;
  std::string type = "NUMBER";
};

// Gives each test a scripted database, an Oracle target on top of it, a folder for final csv files
// and a stub sqlldr that records its calls. The Script methods and Mode prepare a run, Job and Csv
// build its input, and Calls, Control, Recorded and Statements read back what happened. GoogleTest
// builds a new fixture for each test, so Reset is needed only where one test runs several cases.
class OracleLoading : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to start a
  // loader when the stub could not be put in place.
  void SetUp() override { ASSERT_TRUE(stub_.present()) << testing::StubLoaderOnPath::BinDir(); }

  // A new database and target, an empty final folder, and a stand-in sqlldr not called yet.
  void Reset() {
    // Both objects are replaced together, since the executor inside the target holds the database
    // it was built with. Replacing db_ alone would leave the target answering from the old script
    // and logging where Statements no longer looks.
    db_ = std::make_shared<testing::ScriptedDatabase>();
    oracle_ = std::make_unique<Oracle>("target", std::make_unique<testing::ScriptedExecutor>(db_));
    // The folders are created again at once: Csv opens its file without creating a folder, and the
    // stub needs a place for its recordings. Emptying the stub's folder also starts the numbering
    // of ctl-1, par-1 and input-1 afresh for the next case.
    for (const std::string& dir : {stub_dir_, final_dir_}) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    ::unsetenv("RAVLEN_STUB_SQLLDR_MODE");
  }
  // The child process inherits the variable, so it has to be set before the load starts, and after
  // Reset, which removes it. Without a mode the stub performs a successful load.
  void Mode(const char* mode) { ::setenv("RAVLEN_STUB_SQLLDR_MODE", mode, 1); }

  // Scripts the catalog's description of the target table. Precision, scale and length are 0 for
  // every column, so a test can vary only the name, the type and the key flag.
  void ScriptColumns(const std::vector<TableColumn>& columns) {
    testing::ScriptedAnswer answer = testing::ScriptedAnswer::Texts(
        {"col_name", "col_type", "col_precision", "col_scale", "col_length", "col_is_primary"});
    for (const TableColumn& column : columns) {
      // The cells follow the order of the header names above; the key flag has to stay last.
      answer.rows.push_back({column.name, column.type, 0, 0, 0, column.primary});
    }
    db_->Answer(std::string(kColumnsQuery), std::move(answer));
  }
  // index_columns as the catalog query writes them: double-quoted names joined by ", ".
  void ScriptIndex(std::string_view key, std::string index_columns) {
    // The answer is always one row naming PEOPLE, also for cases whose target is USERS or Order
    // Lines: what these tests vary is the column list. A table without such an index is expressed
    // by not calling this, because an empty list would still script a row.
    db_->Answer(std::string(key), testing::ScriptedAnswer::Texts({"table_name", "index_name", "index_columns"},
                                                                 {{"PEOPLE", "IX", std::move(index_columns)}}));
  }
  void ScriptUniqueIndex(std::string index_columns) { ScriptIndex(kUniqueIndexQuery, std::move(index_columns)); }
  void ScriptPrimaryKey(std::string index_columns) { ScriptIndex(kPrimaryKeyQuery, std::move(index_columns)); }
  // The usual target: HR.PEOPLE (ID primary key, NAME, CITY).
  void ScriptPeople() {
    // No unique index is scripted, so a merge into this table takes its key from the primary key
    // and joins on "ID".
    ScriptColumns({{"ID", true}, {"NAME", false, "VARCHAR2"}, {"CITY", false, "VARCHAR2"}});
    ScriptPrimaryKey(R"("ID")");
  }

  // Describes a plain insert into HR.PEOPLE: merge_info, commit_per_file and keep_files stay at
  // their defaults, and a test sets those it is about. The caller may change the connection or the
  // channel before the run, since the job is returned by value.
  TransferJob Job() {
    TransferJob job;
    job.id = "transfer-1";
    job.final_csv_dir = final_dir_;
    job.target_connection = {.name = "target",
                             .type = "oracle",
                             .hostname = "db.example",
                             .port = 1521,
                             .database = "ORCLPDB1",
                             .schema = "HR",
                             .username = "loader",
                             .password = std::string(kPassword)};
    job.target_table = "PEOPLE";
    // The token belongs to the fixture's stop_, so a test can cancel a running load from outside
    // through stop_.request_stop(). Reset does not renew stop_: once stopped, it would cancel
    // later cases of the same test too.
    job.cancellation = stop_.get_token();
    // A new channel for each job keeps the list of work table names from carrying over between
    // cases.
    job.channel = std::make_shared<ChannelInfo>();
    return job;
  }

  // Writes the content as final file `number` (1 gives 00000001.csv) and describes it. The row
  // count is passed on as given and never compared with the content here, so a test can claim a
  // count the file does not hold, or -1 for a count that is not known.
  FinalCsvInfo Csv(std::string_view content, int64_t row_count, int number = 1) const {
    const std::string path = (fs::path(final_dir_) / fmt::format("{:08}.csv", number)).string();
    // The temporary stream is closed at the end of this statement, so the bytes are on disk before
    // the path is handed out. Binary mode keeps line ends and UTF-8 bytes exactly as the test
    // wrote them, which the length checks rely on.
    std::ofstream(path, std::ios::binary) << content;
    return {.file_path = path, .row_count = row_count};
  }
  // A file SQL*Loader works with beside final file `number`: ".ctl", ".par", ".log", ...
  std::string Beside(std::string_view extension, int number = 1) const {
    // Uses the same eight-digit stem as Csv, so the two have to change together.
    return (fs::path(final_dir_) / fmt::format("{:08}{}", number, extension)).string();
  }
  std::string Recorded(std::string_view name) const { return testing::ReadWholeFile(stub_dir_ + "/" + std::string(name)); }
  // The control file of the stand-in's n-th call.
  std::string Control(int call = 1) const { return Recorded(fmt::format("ctl-{}", call)); }

  // The stand-in's calls, each its argument vector.
  std::vector<std::vector<std::string>> Calls() const {
    // The stub writes one argument a line and closes each call with a line "--". The list starts
    // with one open call, and each "--" opens the next: the lines a, b, --, c, -- give {a, b}, {c}
    // and an empty one at the end. An argument holding a line break would be counted as two.
    std::vector<std::vector<std::string>> calls(1);
    std::istringstream lines(Recorded("argv"));
    for (std::string line; std::getline(lines, line);) {
      if (line == "--") {
        calls.emplace_back();
      } else {
        calls.back().push_back(line);
      }
    }
    // Drops the call opened after the last "--". With nothing recorded this removes the only
    // entry, so a load that never started sqlldr yields an empty list.
    calls.pop_back();
    return calls;
  }

  // The column every work table gains for the record number and nothing else; the tests of work
  // tables that hold LOBs and of the record number show it, the others leave it out.
  static bool AddsRecordColumnOnly(std::string_view statement) {
    // Matches the whole end of the statement, closing parentheses included. A statement that adds
    // RAVLEN_BYTES columns along with the record number does not match and stays visible to the
    // tests.
    return statement.starts_with("ALTER TABLE ") && statement.ends_with(R"( ADD ("RAVLEN_RECORD" NUMBER))");
  }
  static std::vector<std::string> WithoutRecordColumn(std::vector<std::string> statements) {
    std::erase_if(statements, [](const std::string& text) { return AddsRecordColumnOnly(text); });
    return statements;
  }

  // What ran on the target apart from the catalog queries and the record number's column, work
  // table names normalized.
  std::vector<std::string> Statements() const {
    // Catalog queries are recognized by substring, like the scripted answers. The existence check
    // on all_tables inside a work table's CREATE block contains none of the three keys, so that
    // block is kept. Statements stay in the order they ran, and a statement that failed is listed
    // too.
    std::vector<std::string> statements;
    for (const std::string& text : db_->Log()) {
      const bool catalog = std::ranges::any_of(std::initializer_list<std::string_view>{kColumnsQuery, kUniqueIndexQuery,
                                                                                      kPrimaryKeyQuery},
                                               [&](std::string_view key) { return text.find(key) != std::string::npos; });
      if (!catalog && !AddsRecordColumnOnly(text)) statements.push_back(NormalizedWorkTables(text));
    }
    return statements;
  }

  // The order of these members matters, because each initializer uses earlier ones: the folders
  // come from temp_, the stub needs its folder, and the target needs the database. Destruction
  // runs the other way, so temp_ outlives the stub and the target.
  testing::TempDir temp_;
  std::string stub_dir_ = temp_.Sub("sqlldr");
  testing::StubLoaderOnPath stub_{"sqlldr", "RAVLEN_STUB_SQLLDR_DIR", stub_dir_, {"RAVLEN_STUB_SQLLDR_MODE"}};
  std::string final_dir_ = temp_.Sub("final");
  std::shared_ptr<testing::ScriptedDatabase> db_ = std::make_shared<testing::ScriptedDatabase>();
  std::unique_ptr<Oracle> oracle_ = std::make_unique<Oracle>("target", std::make_unique<testing::ScriptedExecutor>(db_));
  std::stop_source stop_;
};

// Each case loads one file straight into its table and compares the entire control file, not a
// part of it. Together the cases show that fields follow the order of the file while their names
// are written as the catalog spells them, so a source column id becomes "ID".
TEST_F(OracleLoading, ControlFiles) {
  const struct {
    std::string_view label;
    std::string schema = "HR";
    std::string table = "PEOPLE";
    std::vector<TableColumn> columns;
    std::vector<ColumnInfo> source;
    std::string content;
    std::string folder;  // under the final folder; the final folder itself when empty
    // The length is the longest value of the column in bytes, and at least 1. In the "measured
    // lengths" case Größe takes 7 bytes because ö and ß take two each, say "hi" takes 8 once its
    // doubled quotes are single, and two, a line break and lines take 9. Column D holds only empty
    // fields and still gets CHAR(1), as do all columns of a file without rows.
    std::string fields;  // the control file's field list, without its parentheses
  } cases[] = {
      {.label = "the table's columns, folded names",
       .columns = {{"ID", true}, {"NAME", false, "VARCHAR2"}},
       .source = {Field("id"), Field("name", PipeType::kNvarchar)},
       .content = "1,ann\n22,bob\n",
       .fields = R"("ID" CHAR(2) PRESERVE BLANKS, "NAME" CHAR(3) PRESERVE BLANKS)"},
      {.label = "another order, fewer columns",
       .columns = {{"ID", true}, {"NAME", false, "VARCHAR2"}, {"CITY", false, "VARCHAR2"}},
       .source = {Field("CITY", PipeType::kNvarchar), Field("ID")},
       .content = "Oslo,1\n",
       .fields = R"("CITY" CHAR(4) PRESERVE BLANKS, "ID" CHAR(1) PRESERVE BLANKS)"},
      {.label = "odd names",
       .schema = "Sales Dept",
       .table = "Order Lines",
       .columns = {{"line no", true}, {"Größe"}, {"naïve \"x\""}, {"back\\slash"}, {"MixedCase"}},
       .source = {Field("line no"), Field("Größe"), Field("naïve \"x\""), Field("back\\slash"), Field("MixedCase")},
       .content = "1,2,3,4,5\n",
       .fields = R"("line no" CHAR(1) PRESERVE BLANKS, "Größe" CHAR(1) PRESERVE BLANKS, "naïve \"x\"" CHAR(1) )"
                 R"(PRESERVE BLANKS, "back\\slash" CHAR(1) PRESERVE BLANKS, "MixedCase" CHAR(1) PRESERVE BLANKS)"},
      // Lengths in bytes, quotes removed; an empty field, quoted or not, takes none.
      {.label = "measured lengths",
       .columns = {{"A"}, {"B"}, {"C"}, {"D"}},
       .source = {Field("A", PipeType::kNvarchar), Field("B", PipeType::kNvarchar), Field("C", PipeType::kNvarchar),
                  Field("D", PipeType::kNvarchar)},
       .content = "Größe,\"say \"\"hi\"\"\",\"two\nlines\",\n\xe2\x82\xac,\"a,b\",,\"\"\n",
       .fields = R"("A" CHAR(7) PRESERVE BLANKS, "B" CHAR(8) PRESERVE BLANKS, "C" CHAR(9) PRESERVE BLANKS, )"
                 R"("D" CHAR(1) PRESERVE BLANKS)"},
      {.label = "a file without rows",
       .columns = {{"ID", true}, {"NAME", false, "VARCHAR2"}},
       .source = {Field("ID"), Field("NAME", PipeType::kNvarchar)},
       .content = "",
       .fields = R"("ID" CHAR(1) PRESERVE BLANKS, "NAME" CHAR(1) PRESERVE BLANKS)"},
      // SQL*Loader decodes hexadecimal digits itself into a RAW column.
      {.label = "RAW column",
       .columns = {{"ID", true}, {"HASH", false, "RAW"}},
       .source = {Field("ID"), Field("HASH", PipeType::kVarbinary)},
       .content = "1,BEEF\n",
       .fields = R"("ID" CHAR(1) PRESERVE BLANKS, "HASH" CHAR(4) PRESERVE BLANKS)"},
      {.label = "no file columns: the table's, in order",
       .columns = {{"ID", true}, {"NAME", false, "VARCHAR2"}},
       .content = "1,ann\n",
       .fields = R"("ID" CHAR(1) PRESERVE BLANKS, "NAME" CHAR(3) PRESERVE BLANKS)"},
      {.label = "a folder with a quote and a backslash",
       .columns = {{"ID", true}},
       .source = {Field("ID")},
       .content = "1\n",
       .folder = "it's a \\ folder",
       .fields = R"("ID" CHAR(1) PRESERVE BLANKS)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    ScriptColumns(c.columns);
    TransferJob job = Job();
    FinalCsvInfo csv;
    if (c.folder.empty()) {
      // With -1 the load has no row count to compare with, so these cases depend on the control
      // file alone.
      csv = Csv(c.content, -1);
    } else {
      // Csv writes only directly into the final folder, so the file for a special folder is
      // written by hand, and the job has to name that folder as well.
      job.final_csv_dir = (fs::path(final_dir_) / c.folder).string();
      fs::create_directories(job.final_csv_dir);
      csv = {.file_path = (fs::path(job.final_csv_dir) / "00000001.csv").string()};
      std::ofstream(csv.file_path, std::ios::binary) << c.content;
    }

    auto loaded = oracle_->RunInsertCmd(csv, job, c.source, c.schema, c.table);
    if (!loaded) {
      // The failure is recorded and the loop moves on, so one broken case does not hide the
      // results of the others. The other tables of cases in these tests do the same.
      ADD_FAILURE() << loaded.error().message();
      continue;
    }
    // Plain quotes are enough here, since no case has a double quote in its schema or table name.
    const std::string table = fmt::format("\"{}\".\"{}\"", c.schema, c.table);
    EXPECT_EQ(Control(), fmt::format("LOAD DATA CHARACTERSET AL32UTF8 INFILE {} APPEND INTO TABLE {}{}{})\n",
                                     ControlPath(csv.file_path), table, kControlTail, c.fields));
    EXPECT_EQ(Recorded("input-1"), c.content) << "the stand-in read the file the control file names";
    // An ordinary load goes straight into the target and runs no SQL of its own. This covers the
    // RAW column as well, which needs a work table only when something else in the record calls
    // for one.
    EXPECT_THAT(Statements(), IsEmpty());
  }
}

// A field that lands in a CLOB or a BLOB goes through a work table even when each file commits on
// its own: an empty field loads as an empty LOB there (a NULLIF would also take a text of blanks)
// and becomes NULL before the move; a BLOB's hexadecimal digits load into a CLOB and are decoded
// there. Every record carries its number, so that a row of NULLs alone still loads.
TEST_F(OracleLoading, LobFieldsGoThroughAWorkTable) {
  // The positions of these columns matter below: PHOTO is the third and HASH the fourth, which is
  // where RAVLEN_BYTES_3 and RAVLEN_BYTES_4 get their numbers. HASH would load directly on its
  // own, but in a work table its digits take the same way as a BLOB's.
  ScriptColumns({{"ID", true}, {"NOTES", false, "CLOB"}, {"PHOTO", false, "BLOB"}, {"HASH", false, "RAW"}});
  const std::vector<ColumnInfo> source = {Field("ID"), Field("NOTES", PipeType::kNtext),
                                          Field("PHOTO", PipeType::kBlob), Field("HASH", PipeType::kVarbinary)};
  TransferJob job = Job();
  job.commit_per_file = true;
  auto session = oracle_->OpenInsertSession(job);
  ASSERT_TRUE(session);
  // The first record has a text of two blanks, which must survive as text, and the second is empty
  // in all four fields. The expected count of 2 shows that the empty record is loaded and not
  // dropped.
  auto loaded = (*session)->Insert(Csv("1,\"  \",C0FFEE,BEEF\n,,,\n", 2), source, "HR", "PEOPLE");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, 2);

  // The record number is a field without data in the file. RECNUM fills it, so even a record of
  // empty fields puts a value into the row.
  EXPECT_THAT(NormalizedWorkTables(Control()),
              HasSubstr(R"( INTO TABLE "HR"."PEOPLETemp#" FIELDS CSV WITH EMBEDDED TERMINATED BY ',' OPTIONALLY )"
                        R"(ENCLOSED BY '"' TRAILING NULLCOLS ("ID" CHAR(1) PRESERVE BLANKS, "NOTES" CHAR(2) )"
                        R"(PRESERVE BLANKS, "PHOTO" CHAR(6) PRESERVE BLANKS, "HASH" CHAR(4) PRESERVE BLANKS, )"
                        R"("RAVLEN_RECORD" RECNUM))"));
  const std::string work = R"("HR"."PEOPLETemp#")";
  // The order is fixed on purpose. Empty LOBs become NULL and digits become bytes before the
  // INSERT reads the table, a text column is dropped only after it was decoded, and the rename
  // follows the drop because two columns cannot share a name. The decoding loop takes 32000 digits
  // at a time, which fill the RAW(16000) chunk exactly: 70000 digits are read at positions 1,
  // 32001 and 64001 and give 16000, 16000 and 3000 bytes. An even step also keeps the two digits
  // of a byte together.
  EXPECT_THAT(
      Statements(),
      ElementsAre(
          R"(DECLARE n NUMBER; BEGIN SELECT COUNT(*) INTO n FROM all_tables WHERE owner = 'HR' AND table_name = )"
          R"('PEOPLETemp#'; IF n = 0 THEN EXECUTE IMMEDIATE 'CREATE TABLE "HR"."PEOPLETemp#" ("ID" number(19), )"
          R"("NOTES" clob, "PHOTO" clob, "HASH" clob)'; END IF; END;)",
          "ALTER TABLE " + work + R"( ADD ("RAVLEN_RECORD" NUMBER, "RAVLEN_BYTES_3" BLOB, "RAVLEN_BYTES_4" BLOB))",
          "UPDATE " + work + R"( SET "NOTES" = NULL WHERE DBMS_LOB.GETLENGTH("NOTES") = 0)",
          "DECLARE FUNCTION bytes_of(digits IN CLOB) RETURN BLOB IS bytes BLOB; chunk RAW(16000); position INTEGER "
          ":= 1; total INTEGER := NVL(DBMS_LOB.GETLENGTH(digits), 0); BEGIN IF total = 0 THEN RETURN NULL; END IF; "
          "DBMS_LOB.CREATETEMPORARY(bytes, TRUE); WHILE position <= total LOOP chunk := "
          "HEXTORAW(DBMS_LOB.SUBSTR(digits, 32000, position)); DBMS_LOB.WRITEAPPEND(bytes, UTL_RAW.LENGTH(chunk), "
          "chunk); position := position + 32000; END LOOP; RETURN bytes; END; BEGIN FOR r IN (SELECT ROWID AS "
          R"(row_id, "PHOTO" AS digits_3, "HASH" AS digits_4 FROM "HR"."PEOPLETemp#") LOOP UPDATE )"
          R"("HR"."PEOPLETemp#" SET "RAVLEN_BYTES_3" = bytes_of(r.digits_3), "RAVLEN_BYTES_4" = )"
          "bytes_of(r.digits_4) WHERE ROWID = r.row_id; END LOOP; END;",
          "ALTER TABLE " + work + R"( DROP ("PHOTO"))",
          "ALTER TABLE " + work + R"( RENAME COLUMN "RAVLEN_BYTES_3" TO "PHOTO")",
          "ALTER TABLE " + work + R"( DROP ("HASH"))",
          "ALTER TABLE " + work + R"( RENAME COLUMN "RAVLEN_BYTES_4" TO "HASH")",
          R"(INSERT INTO "HR"."PEOPLE" ("ID", "NOTES", "PHOTO", "HASH") SELECT "ID", "NOTES", "PHOTO", "HASH" FROM )" +
              work,
          R"(BEGIN EXECUTE IMMEDIATE 'DROP TABLE "HR"."PEOPLETemp#" PURGE'; EXCEPTION WHEN OTHERS THEN IF )"
          R"(SQLCODE != -942 THEN RAISE; END IF; END;)"));
}

// The final file writes a uuid as the 32 digits a RAW(16) takes; one bound for a text column takes
// its canonical text in the work table, on the way in (a per-file load) and in a merge alike.
TEST_F(OracleLoading, AUuidIntoATextColumnArrivesInItsCanonicalForm) {
  // The five groups take 8, 4, 4, 4 and 12 digits, so 0f8fad5bd9cb469fa16570867728950e becomes
  // 0f8fad5b-d9cb-469f-a165-70867728950e. The pattern is anchored at both ends and accepts
  // lower-case digits only; a value that does not match is left as it is.
  const std::string update =
      R"(UPDATE "HR"."PEOPLETemp#" SET "TOKEN" = REGEXP_REPLACE("TOKEN", '^([0-9a-f]{8})([0-9a-f]{4})([0-9a-f]{4}))"
      R"(([0-9a-f]{4})([0-9a-f]{12})$', '\1-\2-\3-\4-\5') WHERE "TOKEN" IS NOT NULL)";
  // The same rewrite has to appear on both ways into the table. The target column being VARCHAR2
  // is what calls for it, so even the plain insert gets a work table here.
  for (const bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "insert");
    Reset();
    ScriptColumns({{"ID", true}, {"TOKEN", false, "VARCHAR2"}});
    ScriptPrimaryKey(R"("ID")");
    const std::vector<ColumnInfo> source = {Field("ID"), Field("TOKEN", PipeType::kUuid)};
    TransferJob job = Job();
    job.commit_per_file = true;
    const FinalCsvInfo csv = Csv("1,0f8fad5bd9cb469fa16570867728950e\n", 1);
    if (merge) {
      job.merge_info = std::make_shared<MergeInfo>(MergeInfo{.update = true});
      ASSERT_TRUE(MergeThroughWorkTable(*oracle_, csv, job, source, "HR", "PEOPLE"));
    } else {
      ASSERT_TRUE(oracle_->RunInsertCmd(csv, job, source, "HR", "PEOPLE"));
      EXPECT_THAT(Statements().front(), HasSubstr(R"(("ID" number(19), "TOKEN" varchar2(144)))"));
    }
    const std::vector<std::string> statements = Statements();
    const auto updated = std::ranges::find(statements, update);
    // Has to be fatal, because the next line reads the element behind the iterator.
    ASSERT_NE(updated, statements.end());
    // The statement right after the rewrite must be the one that moves the rows; a move placed
    // before it would carry the bare digits into the target.
    EXPECT_THAT(*(updated + 1), AnyOf(StartsWith("INSERT INTO"), StartsWith("MERGE INTO")));
  }
}

// A merge's work table is the target's shape, but a BLOB's digits go into a CLOB column of it.
TEST_F(OracleLoading, MergeWorkTableTakesABlobsDigitsAsText) {
  ScriptColumns({{"ID", true}, {"PHOTO", false, "BLOB"}});
  ScriptPrimaryKey(R"("ID")");
  TransferJob job = Job();
  // Setting merge_info is what turns the job into a merge; the key comes from the primary key
  // scripted above.
  job.merge_info = std::make_shared<MergeInfo>(MergeInfo{.update = true});
  const std::vector<ColumnInfo> source = {Field("ID"), Field("PHOTO", PipeType::kBlob)};
  auto merged = MergeThroughWorkTable(*oracle_, Csv("1,C0FFEE\n", 1), job, source, "HR", "PEOPLE");
  ASSERT_TRUE(merged) << merged.error().message();
  const std::vector<std::string> statements = Statements();
  // Guards the indexed reads below, which would run past the end if the merge had stopped after
  // its first statement.
  ASSERT_GE(statements.size(), 2u);
  // EMPTY_CLOB() is there for its type: WHERE 1=0 selects no row, so the statement creates an
  // empty table whose PHOTO column is a CLOB, while ID keeps the target's type.
  EXPECT_EQ(statements[0],
            R"(CREATE TABLE "HR"."PEOPLETemp#" AS SELECT "ID", EMPTY_CLOB() AS "PHOTO" FROM "HR"."PEOPLE" WHERE 1=0)");
  EXPECT_EQ(statements[1], R"(ALTER TABLE "HR"."PEOPLETemp#" ADD ("RAVLEN_RECORD" NUMBER, "RAVLEN_BYTES_2" BLOB))");
  // The MERGE is the last statement. Unlike the insert through a work table, this call leaves its
  // work table in place, so dropping it is up to the caller.
  EXPECT_THAT(statements.back(), StartsWith(R"(MERGE INTO "HR"."PEOPLE" t USING "HR"."PEOPLETemp#" s)"));
}

// The final file writes dates and times in one layout each, which the control file names; the
// server converts every other field from its text.
TEST_F(OracleLoading, FieldTypeOfEveryPipeType) {
  // Only the three types with a date part get a layout of their own. The others, a time of day
  // included, are character fields, and their length of 2 comes from the two-byte value ab each
  // case loads.
  const struct {
    PipeType type;
    std::string_view field_type;
  } cases[] = {
      {PipeType::kNvarchar, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kVarchar, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kNtext, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kText, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kInt64, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kInt32, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kInt16, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kFloat64, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kFloat32, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kDecimal, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kMoney, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kDatetime, R"(TIMESTAMP(9) "YYYY-MM-DD HH24:MI:SS.FF9")"},
      {PipeType::kDatetimetz, R"(TIMESTAMP(9) WITH TIME ZONE "YYYY-MM-DD HH24:MI:SS.FF9 TZH:TZM")"},
      {PipeType::kDate, R"(DATE "YYYY-MM-DD")"},
      {PipeType::kTime, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kVarbinary, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kBlob, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kUuid, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kBool, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kJson, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kXml, "CHAR(2) PRESERVE BLANKS"},
      {PipeType::kVarbit, "CHAR(2) PRESERVE BLANKS"},
  };
  // A new pipe type stops the build here until it has an entry. The check compares counts only, so
  // each type must be listed exactly once.
  static_assert(std::size(cases) == kPipeTypeCount, "a case for every pipe type");
  for (const auto& c : cases) {
    SCOPED_TRACE(PipeTypeName(c.type));
    Reset();
    // The column is VARCHAR2 for every type, since the field description depends on the source's
    // type. The stub converts nothing, so ab passes even for a timestamp.
    ScriptColumns({{"V", false, "VARCHAR2"}});
    auto loaded = oracle_->RunInsertCmd(Csv("ab\n", 1), Job(), std::vector{Field("V", c.type)}, "HR", "T");
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message();
      continue;
    }
    // A uuid into a text column goes through a work table, whose records also carry their number.
    EXPECT_THAT(Control(), AnyOf(EndsWith(fmt::format("(\"V\" {})\n", c.field_type)),
                                 EndsWith(fmt::format("(\"V\" {}, \"RAVLEN_RECORD\" RECNUM)\n", c.field_type))));
  }
}

// Checks how the login reaches sqlldr: through a parameter file that only its owner can read,
// never through the argument list, which other users of a machine can see.
TEST_F(OracleLoading, ArgumentsAndLogin) {
  const struct {
    std::string_view label;
    std::function<void(ConnectionInfo&)> login;
    // Only the userid line, the part that differs between cases. The service follows the port
    // after a slash, and both are left out when they are not set; an IPv6 address is put in
    // brackets so that its colons are not taken for the port's. A backslash in the password is
    // written once, unlike one in a control file path.
    std::string parameters;
  } cases[] = {
      {"quoted password", [](ConnectionInfo&) {},
       "userid=loader/\"Pa55/w0rd@x y\"@\"//db.example:1521/ORCLPDB1\"\n"},
      // Bare, a user name folds to upper case as the ODBC login's does; quoted it would be exact.
      {"user name that cannot stand bare", [](ConnectionInfo& login) { login.username = "etl.Loader"; },
       "userid=\"etl.Loader\"/\"Pa55/w0rd@x y\"@\"//db.example:1521/ORCLPDB1\"\n"},
      {"common user", [](ConnectionInfo& login) { login.username = "C##LOADER"; },
       "userid=C##LOADER/\"Pa55/w0rd@x y\"@\"//db.example:1521/ORCLPDB1\"\n"},
      {"default port, default service",
       [](ConnectionInfo& login) {
         login.port = 0;
         login.database.clear();
       },
       "userid=loader/\"Pa55/w0rd@x y\"@\"//db.example\"\n"},
      {"IPv6 host", [](ConnectionInfo& login) { login.hostname = "2001:db8::1"; },
       "userid=loader/\"Pa55/w0rd@x y\"@\"//[2001:db8::1]:1521/ORCLPDB1\"\n"},
      {"password with a single quote and a backslash", [](ConnectionInfo& login) { login.password = R"(it's\n)"; },
       "userid=loader/\"it's\\n\"@\"//db.example:1521/ORCLPDB1\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    ScriptPeople();
    TransferJob job = Job();
    // Changes the connection after Job has filled it and before the load reads it.
    c.login(job.target_connection);
    auto loaded = oracle_->RunInsertCmd(Csv("1,ann,Oslo\n", 1), job, Source({"ID", "NAME", "CITY"}), "HR", "PEOPLE");
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message();
      continue;
    }
    // For the rows= value, three fields of 263 bytes make a row of 789 bytes, and 1048576 / 789 is
    // 1328 with 784 bytes left over. One row more would no longer fit into bindsize.
    const std::vector<std::vector<std::string>> calls = Calls();
    // rows=: as many rows of three fields of at least 255 bytes (and 8 of length and indicator) as
    // the bind array holds.
    EXPECT_THAT(calls, ElementsAre(ElementsAre("parfile=" + Beside(".par"), "errors=0", "readsize=1048576",
                                               "bindsize=1048576", "rows=1328")));
    // Compares the whole file, so a further parameter or another order fails too. The text comes
    // from the copy the stub made during its run, as the file itself is deleted afterwards.
    EXPECT_EQ(Recorded("par-1"), c.parameters + fmt::format("control='{}'\nlog='{}'\nbad='{}'\ndiscard='{}'\n",
                                                            Beside(".ctl"), Beside(".log"), Beside(".bad"),
                                                            Beside(".discard")));
    // The mode is recorded by the stub while it runs, when the password is in the file. 600 gives
    // read and write access to the owner and nothing to anyone else.
    EXPECT_EQ(Recorded("par-mode-1"), "600\n");
    // Sets the client's character set to the UTF-8 the control file declares. Its language part
    // keeps messages in English, which matters to code that looks for words in the output and the
    // log.
    EXPECT_EQ(Recorded("nls_lang-1"), "AMERICAN_AMERICA.AL32UTF8");
    EXPECT_FALSE(fs::exists(Beside(".par")));
    // Looks for the password in each argument, so a password passed in some other parameter would
    // be noticed as well.
    for (const std::vector<std::string>& call : calls) {
      for (const std::string& argument : call) EXPECT_THAT(argument, Not(HasSubstr(job.target_connection.password)));
    }
  }
}

// SQL*Loader refuses a record longer than its read buffer and a row longer than its bind array.
TEST_F(OracleLoading, BuffersGrowWithTheLongestRecord) {
  ScriptPeople();
  // Far longer than the 1048576-byte buffers of a short file allow for once the bound is applied,
  // so the default sizes cannot satisfy this test by chance.
  const std::string long_name(700'000, 'x');
  ASSERT_TRUE(oracle_->RunInsertCmd(Csv(fmt::format("1,{},Oslo\n2,b,c\n", long_name), 2), Job(),
                                    Source({"ID", "NAME", "CITY"}), "HR", "PEOPLE"));
  // Fatal, because front() below needs a recorded call. The number of arguments stays at five:
  // long records change the values, not the list.
  ASSERT_THAT(Calls(), ElementsAre(::testing::SizeIs(5)));
  const std::vector<std::string> call = Calls().front();
  for (const std::string_view parameter : {"readsize=", "bindsize="}) {
    // Searched by prefix, so the check does not depend on the position of the argument.
    const auto argument = std::ranges::find_if(call, [&](const std::string& a) { return a.starts_with(parameter); });
    ASSERT_NE(argument, call.end()) << parameter;
    // The lower bound works out to 2 * 1400003 = 2800006 bytes, more than twice the size used for
    // short records. It is a minimum, so a larger buffer passes too. Cutting off the name and its
    // equals sign leaves the number.
    EXPECT_GE(std::stoll(argument->substr(parameter.size())), 2 * (2 * 700'000 + 3)) << *argument;
  }
  // The field keeps the measured length of the longest name, 700000, although the second record's
  // name has one byte.
  EXPECT_THAT(Control(), HasSubstr("\"NAME\" CHAR(700000) PRESERVE BLANKS"));
}

// Each case must fail before a process is started and leave nothing behind: no recorded call, no
// control or parameter file, and the final csv untouched.
TEST_F(OracleLoading, RefusedBeforeSqlLoaderRuns) {
  const struct {
    std::string_view label;
    // Receives both the database and the job, as some faults lie in the catalog's answer and
    // others in the login.
    std::function<void(testing::ScriptedDatabase&, TransferJob&)> fault;
    std::vector<ColumnInfo> source;
    std::string content;
    // The expected start of the message. The mark <csv> is replaced by the path of the case's
    // file, which is known only at run time.
    std::string error;
  } cases[] = {
      {"a password with a double quote",
       [](testing::ScriptedDatabase&, TransferJob& job) { job.target_connection.password = "pa\"ss"; },
       Source({"ID", "NAME", "CITY"}), "1,a,b\n",
       "failed to upload csv to oracle :: the password holds a double quote or a line break, which an Oracle login "
       "cannot take"},
      {"a user name with a line break",
       [](testing::ScriptedDatabase&, TransferJob& job) { job.target_connection.username = "load\ner"; },
       Source({"ID", "NAME", "CITY"}), "1,a,b\n",
       "failed to upload csv to oracle :: the user name \"load\\ner\" holds a double quote or a line break, which "
       "an Oracle login cannot take"},
      {"a column the table lacks", [](testing::ScriptedDatabase&, TransferJob&) {}, Source({"ID", "AGE"}), "1,2\n",
       "failed to upload csv to oracle :: the target table \"HR\".\"PEOPLE\" has no column \"AGE\" of the source"},
      {"the catalog fails",
       [](testing::ScriptedDatabase& db, TransferJob&) {
         db.Answer(std::string(kColumnsQuery), testing::ScriptedAnswer::Failing("ORA-00942"));
       },
       Source({"ID", "NAME", "CITY"}), "1,a,b\n",
       "failed to upload csv to oracle :: error getting table column infos rows"},
      {"more fields than columns", [](testing::ScriptedDatabase&, TransferJob&) {}, Source({"ID", "NAME"}),
       "1,a,b\n", "failed to upload csv to oracle :: the final csv <csv> holds 3 fields a record for 2 columns"},
      {"a stray quote", [](testing::ScriptedDatabase&, TransferJob&) {}, Source({"ID", "NAME", "CITY"}),
       "1,a\"b,c\n", "failed to upload csv to oracle :: error reading the final csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    TransferJob job = Job();
    c.fault(*db_, job);  // before the usual answers, which it overrides
    ScriptPeople();
    const FinalCsvInfo csv = Csv(c.content, 1);
    auto loaded = oracle_->RunInsertCmd(csv, job, c.source, "HR", "PEOPLE");
    if (loaded) {
      ADD_FAILURE() << "no failure";
      continue;
    }
    // Only the start is compared, because a catalog or csv error may carry further detail behind
    // it.
    EXPECT_THAT(loaded.error().message(), StartsWith(Replaced(c.error, "<csv>", csv.file_path)));
    EXPECT_THAT(Calls(), IsEmpty());
    EXPECT_TRUE(fs::exists(csv.file_path));
    // Counts the entries of the final folder. One means that no control, parameter or log file was
    // written, or that it was removed again.
    EXPECT_EQ(std::distance(fs::directory_iterator(final_dir_), fs::directory_iterator()), 1)
        << "nothing but the final file";
  }
}

// SQL*Loader's exit status says little (2 is any rejected or discarded record, 0 may still have
// loaded fewer rows than the file holds): the log, the bad and discard files and the file's count
// decide.
TEST_F(OracleLoading, Results) {
  // The text of a normal run, with a gap for the row count. The mark <log> is not a format field:
  // it passes through the formatting and is filled in later together with the other paths.
  const std::string stdout_ok =
      "\nSQL*Loader: Release 19.0.0.0.0 - Production\n\nPath used:      Conventional\nCommit point reached - logical "
      "record count 2\n\nTable \"HR\".\"PEOPLE\":\n  {} successfully loaded.\n\nCheck the log file:\n  <log>\nfor "
      "more information about the load.\n";
  // The pairs show which evidence counts. "short" passes with a count of -1, as there is nothing
  // to compare with, and fails with 2, as only 1 row was loaded. "stray-bad" fails although the
  // log reports no rejected record, because a bad file with content is enough. "echo-fail" prints
  // the parameter file's login, and the expected message shows the password as ***.
  const struct {
    std::string_view mode;
    int64_t row_count;
    std::string error;         // the whole message; empty when the load succeeds
    std::string error_ending;  // or the message's start ("error") and its end
  } cases[] = {
      {"ok", 2, ""},
      {"ok", -1, ""},
      {"short", -1, ""},
      {"short", 2, "failed to upload csv to oracle :: sqlldr loaded 1 of the 2 rows of <csv>"},
      {"all-null", 2,
       "failed to upload csv to oracle :: sqlldr loaded 1 of the 2 rows of <csv> :: 1 records had every field null, "
       "which SQL*Loader does not load"},
      {"no-log", 2,
       "failed to upload csv to oracle :: sqlldr reported no count of rows loaded from <csv> :: " +
           fmt::format(fmt::runtime(stdout_ok), "2 Rows")},
      {"stray-bad", 2, "failed to upload csv to oracle :: sqlldr rejected 0 and discarded 0 records of <csv> :: bad file 2,bob"},
      {"fail", 2,
       "failed to upload csv to oracle :: stderr exit status 1 :: stdout \nSQL*Loader: Release 19.0.0.0.0 - "
       "Production\n\nSQL*Loader-128: unable to begin a session\nORA-01017: invalid username/password; logon denied\n"},
      {"fatal", 2,
       "failed to upload csv to oracle :: stderr exit status 3 :: stdout SQL*Loader-500: Unable to open file "
       "(<csv>)\nSQL*Loader-553: file not found\n"},
      {"echo-fail", 2,
       "failed to upload csv to oracle :: stderr exit status 1 :: stdout SQL*Loader-100: Syntax error on "
       "command-line\nuserid=loader/\"***\"@\"//db.example:1521/ORCLPDB1\"\ncontrol='<ctl>'\nlog='<log>'\n"
       "bad='<bad>'\ndiscard='<discard>'\n"},
      {"reject", 2, "failed to upload csv to oracle :: stderr exit status 2 :: stdout \nSQL*Loader",
       "\nSQL*Loader-2026: the load was aborted because SQL Loader cannot continue.\n :: log Record 2: Rejected - "
       "Error on table \"HR\".\"PEOPLE\", column \"name\".\nORA-12899: value too large for column \"name\" (actual: "
       "31, maximum: 30) :: bad file 2,bob"},
      {"discard", 2, "failed to upload csv to oracle :: stderr exit status 2 :: stdout \nSQL*Loader",
       "for more information about the load.\n :: discard file 2,bob"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.mode, c.row_count));
    Reset();
    // The copy supplies the terminating zero that a string_view does not promise. It lives until
    // the end of the statement, and setenv keeps its own copy of the value.
    Mode(std::string(c.mode).c_str());
    ScriptColumns({{"ID", true}, {"NAME", false, "VARCHAR2"}});
    // The content is the same two records in every case; only the claimed count and the stub's
    // mode differ.
    const FinalCsvInfo csv = Csv("1,ann\n2,bob\n", c.row_count);

    auto loaded = oracle_->RunInsertCmd(csv, Job(), Source({"ID", "NAME"}), "HR", "PEOPLE");
    if (c.error.empty()) {
      // The message is read only when the check fails, which is the only time the result holds an
      // error.
      EXPECT_TRUE(loaded) << loaded.error().message();
      continue;
    }
    if (loaded) {
      ADD_FAILURE() << "no failure";
      continue;
    }
    // Fills in the paths of this run. The marks <csv> and <log> are replaced first, then <ctl>,
    // <bad> and <discard>, each with the file of that extension beside the final csv.
    const auto filled = [&](const std::string& text) {
      std::string replaced = Replaced(Replaced(text, "<csv>", csv.file_path), "<log>", Beside(".log"));
      for (const std::string_view file : {"ctl", "bad", "discard"}) {
        replaced = Replaced(replaced, fmt::format("<{}>", file), Beside(fmt::format(".{}", file)));
      }
      return replaced;
    };
    // A case without an ending is compared in full. "reject" and "discard" give a start and an end
    // instead, leaving the sqlldr output between them unchecked.
    if (c.error_ending.empty()) {
      EXPECT_EQ(loaded.error().message(), filled(c.error));
    } else {
      EXPECT_THAT(loaded.error().message(), AllOf(StartsWith(filled(c.error)), EndsWith(filled(c.error_ending))));
    }
    // Checked for every failing case, since the message quotes sqlldr's own output, and that
    // output can repeat the login.
    EXPECT_THAT(loaded.error().message(), Not(HasSubstr(std::string(kPassword))));
    // A failed load must not look like a cancelled one, which callers can tell apart through
    // IsCancelled.
    EXPECT_FALSE(loaded.error().IsCancelled());
  }
}

// The parameter file holds the password: it goes on every path, kept files or not. The others go
// unless the files are kept; the final file is the loader stage's to remove.
TEST_F(OracleLoading, FilesLeftBehind) {
  // Runs six combinations: kept or removed files, each with a load that succeeds, one that fails
  // at login and one that rejects a record.
  for (const bool keep_files : {false, true}) {
    for (const char* mode : {"ok", "fail", "reject"}) {
      SCOPED_TRACE(fmt::format("{} {}", mode, keep_files ? "kept" : "removed"));
      Reset();
      Mode(mode);
      ScriptPeople();
      TransferJob job = Job();
      job.keep_files = keep_files;
      const FinalCsvInfo csv = Csv("1,ann,Oslo\n2,bob,Rome\n", 2);
      const auto loaded = oracle_->RunInsertCmd(csv, job, Source({"ID", "NAME", "CITY"}), "HR", "PEOPLE");
      EXPECT_EQ(static_cast<bool>(loaded), std::string_view(mode) == "ok");
      // Proves that the parameter file existed during the run. Without this, the next check would
      // also pass for a load that never wrote one.
      EXPECT_EQ(Recorded("par-mode-1"), "600\n");
      EXPECT_FALSE(fs::exists(Beside(".par")));
      EXPECT_TRUE(fs::exists(csv.file_path));
      EXPECT_EQ(fs::exists(Beside(".ctl")), keep_files);
      // The stand-in writes a log except when the login fails, and a bad file when it rejects.
      EXPECT_EQ(fs::exists(Beside(".log")), keep_files && std::string_view(mode) != "fail");
      // Needs both conditions: the stub has to have written a bad file, and the job has to keep
      // its files.
      EXPECT_EQ(fs::exists(Beside(".bad")), keep_files && std::string_view(mode) == "reject");
    }
  }
}

// Stops a load while its child process is running and checks that the process is gone, that the
// error says cancelled and that the password file was removed. The files are kept, so the control
// file left at the end shows that only the parameter file was deleted.
TEST_F(OracleLoading, CancellationKillsSqlLoader) {
  Mode("hang");
  ScriptPeople();
  TransferJob job = Job();
  job.keep_files = true;
  const FinalCsvInfo csv = Csv("1,a,b\n", 1);
  // The load blocks until sqlldr ends, so it runs on another thread and this one can request the
  // stop. The lambda uses csv and job by reference; both are declared before the future, whose
  // destructor waits for the load, so they outlive it even when a check ends the test early.
  auto load = std::async(std::launch::async, [&] {
    return oracle_->RunInsertCmd(csv, job, Source({"ID", "NAME", "CITY"}), "HR", "PEOPLE");
  });

  const std::string pid_file = stub_dir_ + "/pid";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The pid file is the sign that the stub is running. Stopping earlier could cancel the load
  // before any process exists and would test something else. The deadline of 20 seconds turns a
  // stub that never starts into a failure, and a steady clock keeps changes of the system time out
  // of it.
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(pid_file)) << "sqlldr never started";
  const pid_t pid = std::stoi(testing::ReadWholeFile(pid_file));
  // Shows that the parameter file is there during the run, which gives its absence at the end a
  // meaning.
  EXPECT_TRUE(fs::exists(Beside(".par")));
  stop_.request_stop();

  // The wait is limited so that a load that ignores the stop is reported here; get() on its own
  // would block without a limit.
  ASSERT_EQ(load.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto loaded = load.get();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().IsCancelled());
  EXPECT_THAT(loaded.error().message(), StartsWith("failed to upload csv to oracle :: stderr context cancelled"));
  // Signal 0 delivers nothing and only asks whether the process exists. A failure with ESRCH means
  // that it has ended and has also been collected by its parent, as an uncollected process would
  // still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(fs::exists(Beside(".par")));
  EXPECT_TRUE(fs::exists(Beside(".ctl")));
}

// One merge with the two statements it must produce. Work table names in both are written in their
// normalized form, so a case can be stated without knowing the generated name.
struct MergeCase {
  std::string_view label;
  std::string schema = "HR";
  std::string table = "PEOPLE";
  std::vector<TableColumn> columns;
  // When both indexes are given, the unique one supplies the merge key.
  std::string unique_index;  // index_columns; none when empty
  std::string primary_key;   // index_columns; none when empty
  std::vector<ColumnInfo> source;
  MergeInfo merge;
  // A comma-separated list of columns filled from the database clock. It may name columns that the
  // source does not have.
  std::string current_time;
  std::string create;
  std::string merge_statement;
};

// Covers how the MERGE is put together from key, source columns and options. Key columns appear in
// ON and INSERT but not in SET. Primary key columns stay out of SET even when a unique index is
// the key: with EMAIL as key, ID is inserted and only NAME updated. With nothing left to update,
// as when A and B are both in the key, the WHEN MATCHED part disappears. Exclusions match whole
// names without regard to case, so customer_id keeps CUSTOMER_ID from being updated but not ID.
TEST_F(OracleLoading, MergeStatements) {
  const std::vector<TableColumn> people = {{"ID", true}, {"NAME"}, {"CITY"}};
  const std::string create_people =
      R"(CREATE TABLE "HR"."PEOPLETemp#" AS SELECT "ID", "NAME", "CITY" FROM "HR"."PEOPLE" WHERE 1=0)";
  const MergeCase cases[] = {
      {.label = "primary key",
       .columns = people,
       .primary_key = R"("ID")",
       .source = Source({"ID", "NAME", "CITY"}),
       .merge = {.update = true},
       .create = create_people,
       .merge_statement = R"(MERGE INTO "HR"."PEOPLE" t USING "HR"."PEOPLETemp#" s ON (t."ID" = s."ID") WHEN )"
                          R"(MATCHED THEN UPDATE SET t."NAME" = s."NAME", t."CITY" = s."CITY" WHEN NOT MATCHED THEN )"
                          R"(INSERT ("ID", "NAME", "CITY") VALUES (s."ID", s."NAME", s."CITY"))"},
      {.label = "no update",
       .columns = people,
       .primary_key = R"("ID")",
       .source = Source({"ID", "NAME", "CITY"}),
       .merge = {.update = false},
       .create = create_people,
       .merge_statement = R"(MERGE INTO "HR"."PEOPLE" t USING "HR"."PEOPLETemp#" s ON (t."ID" = s."ID") WHEN NOT )"
                          R"(MATCHED THEN INSERT ("ID", "NAME", "CITY") VALUES (s."ID", s."NAME", s."CITY"))"},
      {.label = "update when matched",
       .columns = people,
       .primary_key = R"("ID")",
       .source = Source({"ID", "NAME", "CITY"}),
       .merge = {.update = true, .update_when_matched = R"(t."CITY" <> s."CITY" OR t."NAME" IS NULL)"},
       .create = create_people,
       .merge_statement = R"(MERGE INTO "HR"."PEOPLE" t USING "HR"."PEOPLETemp#" s ON (t."ID" = s."ID") WHEN )"
                          R"(MATCHED THEN UPDATE SET t."NAME" = s."NAME", t."CITY" = s."CITY" WHERE (t."CITY" <> )"
                          R"(s."CITY" OR t."NAME" IS NULL) WHEN NOT MATCHED THEN INSERT ("ID", "NAME", "CITY") )"
                          R"(VALUES (s."ID", s."NAME", s."CITY"))"},
      {.label = "excluded columns",
       .columns = {{"CODE"}, {"ID"}, {"CUSTOMER_ID"}, {"NAME"}},
       .unique_index = R"("CODE")",
       .source = Source({"CODE", "ID", "CUSTOMER_ID", "NAME"}),
       .merge = {.columns_excluded_on_update = "customer_id", .update = true},
       .create = R"(CREATE TABLE "HR"."PEOPLETemp#" AS SELECT "CODE", "ID", "CUSTOMER_ID", "NAME" FROM )"
                 R"("HR"."PEOPLE" WHERE 1=0)",
       .merge_statement = R"(MERGE INTO "HR"."PEOPLE" t USING "HR"."PEOPLETemp#" s ON (t."CODE" = s."CODE") )"
                          R"(WHEN MATCHED THEN UPDATE SET t."ID" = s."ID", t."NAME" = s."NAME" WHEN NOT MATCHED )"
                          R"(THEN INSERT ("CODE", "ID", "CUSTOMER_ID", "NAME") VALUES (s."CODE", s."ID", )"
                          R"(s."CUSTOMER_ID", s."NAME"))"},
      {.label = "unique index before the primary key",
       .columns = {{"ID", true}, {"EMAIL"}, {"NAME"}},
       .unique_index = R"("EMAIL")",
       .primary_key = R"("ID")",
       .source = Source({"ID", "EMAIL", "NAME"}),
       .merge = {.update = true},
       .create = R"(CREATE TABLE "HR"."PEOPLETemp#" AS SELECT "ID", "EMAIL", "NAME" FROM "HR"."PEOPLE" WHERE 1=0)",
       .merge_statement = R"(MERGE INTO "HR"."PEOPLE" t USING "HR"."PEOPLETemp#" s ON (t."EMAIL" = s."EMAIL") )"
                          R"(WHEN MATCHED THEN UPDATE SET t."NAME" = s."NAME" WHEN NOT MATCHED THEN INSERT ("ID", )"
                          R"("EMAIL", "NAME") VALUES (s."ID", s."EMAIL", s."NAME"))"},
      {.label = "every column in the key",
       .columns = {{"A", true}, {"B", true}},
       .primary_key = R"("A", "B")",
       .source = Source({"A", "B"}),
       .merge = {.update = true},
       .create = R"(CREATE TABLE "HR"."PEOPLETemp#" AS SELECT "A", "B" FROM "HR"."PEOPLE" WHERE 1=0)",
       .merge_statement = R"(MERGE INTO "HR"."PEOPLE" t USING "HR"."PEOPLETemp#" s ON (t."A" = s."A" AND t."B" = )"
                          R"(s."B") WHEN NOT MATCHED THEN INSERT ("A", "B") VALUES (s."A", s."B"))"},
      {.label = "some columns, in another order",
       .columns = {{"ID", true}, {"NAME"}, {"CITY"}, {"NOTE"}},
       .primary_key = R"("ID")",
       .source = Source({"city", "id"}),
       .merge = {.update = true},
       .create = R"(CREATE TABLE "HR"."PEOPLETemp#" AS SELECT "CITY", "ID" FROM "HR"."PEOPLE" WHERE 1=0)",
       .merge_statement = R"(MERGE INTO "HR"."PEOPLE" t USING "HR"."PEOPLETemp#" s ON (t."ID" = s."ID") WHEN )"
                          R"(MATCHED THEN UPDATE SET t."CITY" = s."CITY" WHEN NOT MATCHED THEN INSERT ("CITY", "ID") )"
                          R"(VALUES (s."CITY", s."ID"))"},
      {.label = "odd names and own aliases",
       .schema = "Sales Dept",
       .table = "Order Lines",
       .columns = {{"line no", true}, {"Größe"}, {"it's"}},
       .primary_key = R"("line no")",
       .source = Source({"line no", "Größe", "it's"}),
       .merge = {.source_alias = "src", .target_alias = "tgt", .update = true},
       .create = R"(CREATE TABLE "Sales Dept"."Order LinesTemp#" AS SELECT "line no", "Größe", "it's" FROM )"
                 R"("Sales Dept"."Order Lines" WHERE 1=0)",
       .merge_statement = R"(MERGE INTO "Sales Dept"."Order Lines" tgt USING "Sales Dept"."Order LinesTemp#" src )"
                          R"(ON (tgt."line no" = src."line no") WHEN MATCHED THEN UPDATE SET tgt."Größe" = )"
                          R"(src."Größe", tgt."it's" = src."it's" WHEN NOT MATCHED THEN INSERT ("line no", "Größe", )"
                          R"("it's") VALUES (src."line no", src."Größe", src."it's"))"},
      // The clock fills the current-time columns, whether the source fills them or not; one kept on
      // update keeps the time of its insert.
      {.label = "current time",
       .table = "USERS",
       .columns = {{"ID", true}, {"NAME"}, {"CREATED_AT"}, {"UPDATED_AT"}},
       .primary_key = R"("ID")",
       .source = Source({"ID", "NAME", "UPDATED_AT"}),
       .merge = {.columns_excluded_on_update = "CREATED_AT", .update = true},
       .current_time = "UPDATED_AT, CREATED_AT",
       .create = R"(CREATE TABLE "HR"."USERSTemp#" AS SELECT "ID", "NAME", "UPDATED_AT" FROM "HR"."USERS" WHERE 1=0)",
       .merge_statement = R"(MERGE INTO "HR"."USERS" t USING "HR"."USERSTemp#" s ON (t."ID" = s."ID") WHEN MATCHED )"
                          R"(THEN UPDATE SET t."NAME" = s."NAME", t."UPDATED_AT" = SYSTIMESTAMP WHEN NOT MATCHED )"
                          R"(THEN INSERT ("ID", "NAME", "UPDATED_AT", "CREATED_AT") VALUES (s."ID", s."NAME", )"
                          R"(SYSTIMESTAMP, SYSTIMESTAMP))"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    ScriptColumns(c.columns);
    // Called only for an index the case has, because an empty list would script an index without
    // columns and not the absence of one.
    if (!c.unique_index.empty()) ScriptUniqueIndex(c.unique_index);
    if (!c.primary_key.empty()) ScriptPrimaryKey(c.primary_key);
    TransferJob job = Job();
    job.merge_info = std::make_shared<MergeInfo>(c.merge);
    job.columns_current_date_time_on_insert = c.current_time;

    std::string record;
    // Builds one record with as many fields as the source has columns, such as 1,2,3 for three. A
    // file with another number of fields is refused before the load.
    for (size_t i = 0; i < c.source.size(); ++i) record += fmt::format("{}{}", i == 0 ? "" : ",", i + 1);
    auto merged = MergeThroughWorkTable(*oracle_, Csv(record + "\n", 1), job, c.source, c.schema, c.table);
    if (!merged) {
      ADD_FAILURE() << merged.error().message();
      continue;
    }
    // Exactly two statements are left once the record number's column is filtered out: the table
    // is created in the order of the source columns, and one MERGE follows the load.
    EXPECT_THAT(Statements(), ElementsAre(c.create, c.merge_statement));
    // The work table is listed in the channel by its bare name, without the schema. The delete and
    // the cleanup later find it through this list.
    EXPECT_THAT(NormalizedWorkTables(job.channel->TempTableNames()), ElementsAre(c.table + "Temp#"));
    // SQL*Loader fills the work table, named in the control file as the create statement names it.
    EXPECT_THAT(NormalizedWorkTables(Control()),
                HasSubstr(fmt::format(" APPEND INTO TABLE \"{}\".\"{}Temp#\"{}", c.schema, c.table, kControlTail)));
  }
}

// A dry run's description is only worth showing when it is what the load then does: each case
// describes a load, checks that describing ran nothing and started no SQL*Loader, then loads the
// same file and compares. The buffer sizes follow the file, which a description cannot know.
TEST_F(OracleLoading, DescriptionIsWhatTheLoadRuns) {
  for (const bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "insert");
    Reset();
    ScriptPeople();
    TransferJob job = Job();
    job.commit_per_file = true;  // an insert's file straight into the table, as RunInsertCmd loads it
    if (merge) job.merge_info = std::make_shared<MergeInfo>(MergeInfo{.update = true});
    // The file exists before the description is made, but the description receives only its path.
    const FinalCsvInfo csv = Csv("1,ann,Oslo\n", 1);
    const std::vector<ColumnInfo> source = Source({"ID", "NAME", "CITY"});

    auto described = oracle_->DescribeLoad(job, source, "HR", "PEOPLE", csv.file_path);
    if (!described) {
      ADD_FAILURE() << described.error().message();
      continue;
    }
    // Statements leaves out catalog queries, so a description may read the catalog, which it needs
    // for the column names and the merge key.
    EXPECT_THAT(Statements(), IsEmpty());
    EXPECT_THAT(Calls(), IsEmpty());
    // An insert has no merge key, so the list must be empty there even though the table has a
    // primary key.
    EXPECT_EQ(described->merge_key, merge ? std::vector<std::string>{"ID"} : std::vector<std::string>{});

    // Starts out as success. The insert branch therefore assigns only an error and drops the row
    // count, which gives both branches one result to check.
    Status loaded;
    if (merge) {
      loaded = MergeThroughWorkTable(*oracle_, csv, job, source, "HR", "PEOPLE");
    } else if (auto inserted = oracle_->RunInsertCmd(csv, job, source, "HR", "PEOPLE"); !inserted) {
      loaded = std::unexpected(inserted.error());
    }
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message();
      continue;
    }
    // The record number's column is removed from the described statements because Statements
    // removes it from those that ran. Names are normalized on both sides, as the description and
    // the load each generate their own.
    EXPECT_THAT(WithoutRecordColumn(NormalizedWorkTables(described->statements)), ElementsAreArray(Statements()));
    const std::vector<std::vector<std::string>> calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    // The stub records arguments without the program's name, while the description begins with it.
    std::vector<std::string> started = {"sqlldr"};
    for (const std::string& argument : calls[0]) {
      // Turns readsize=1048576 into readsize=<sized to the file> and does the same for bindsize
      // and rows. The pattern is anchored at both ends, so parfile= and errors=0 pass unchanged
      // and are compared as they are.
      started.push_back(std::regex_replace(argument, std::regex("^(readsize|bindsize|rows)=[0-9]+$"),
                                           "$1=<sized to the file>"));
    }
    EXPECT_THAT(described->argv, ElementsAreArray(started));
  }
}

// Breaks a merge at successive stages and checks how far it got: which statements ran, whether
// sqlldr was called and whether the work table was recorded for a later cleanup.
TEST_F(OracleLoading, MergeFailures) {
  const std::string create =
      R"(CREATE TABLE "HR"."PEOPLETemp#" AS SELECT "ID", "NAME" FROM "HR"."PEOPLE" WHERE 1=0)";
  const std::string merge = R"(MERGE INTO "HR"."PEOPLE" t USING "HR"."PEOPLETemp#" s ON (t."ID" = s."ID") WHEN )"
                            R"(MATCHED THEN UPDATE SET t."NAME" = s."NAME" WHEN NOT MATCHED THEN INSERT ("ID", )"
                            R"("NAME") VALUES (s."ID", s."NAME"))";
  const struct {
    std::string_view label;
    std::function<void(testing::ScriptedDatabase&, TransferJob&)> fault;
    std::vector<ColumnInfo> source;
    std::string error_start;
    // A work table counts once its CREATE has succeeded. It is 0 when the CREATE fails and 1 when
    // the load or the MERGE fails afterwards, so a table that may still exist is not forgotten.
    size_t recorded_work_tables;
    size_t sqlldr_calls;
    // Includes the statement that failed, since the database logs it before reporting the error.
    std::vector<std::string> statements;
  } cases[] = {
      {"no channel", [](testing::ScriptedDatabase&, TransferJob& job) { job.channel = nullptr; },
       Source({"ID", "NAME"}), "error merging into table (PEOPLE) :: the transfer keeps no work table list", 0, 0,
       {}},
      {"the source lacks the key", [](testing::ScriptedDatabase&, TransferJob&) {}, Source({"NAME", "CITY"}),
       "error merging into table (PEOPLE) :: the source fills no column \"ID\" of the merge key", 0, 0, {}},
      {"creating the work table fails",
       [](testing::ScriptedDatabase& db, TransferJob&) { db.FailStatements("CREATE TABLE", "ORA-01031"); },
       Source({"ID", "NAME"}),
       "error creating work table (PEOPLETemp#) :: error running ddl/dml on target :: " + create + " :: ORA-01031", 0,
       0, {create}},
      {"sqlldr fails", [](testing::ScriptedDatabase&, TransferJob&) { ::setenv("RAVLEN_STUB_SQLLDR_MODE", "fail", 1); },
       Source({"ID", "NAME"}),
       "error loading work table (PEOPLETemp#) :: failed to upload csv to oracle :: stderr exit status 1", 1, 1,
       {create}},
      {"the merge fails", [](testing::ScriptedDatabase& db, TransferJob&) { db.FailStatements("MERGE", "ORA-00060"); },
       Source({"ID", "NAME"}),
       "error merging work table (PEOPLETemp#) into table (PEOPLE) :: error running ddl/dml on target :: " + merge +
           " :: ORA-00060",
       1, 1,
       {create, merge}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    ScriptPeople();
    TransferJob job = Job();
    job.merge_info = std::make_shared<MergeInfo>(MergeInfo{.update = true});
    // A second reference to the channel, because the first case removes it from the job while the
    // check of recorded names still needs it.
    const std::shared_ptr<ChannelInfo> channel = job.channel;
    // Has to follow Reset, which would clear both the failures scripted in the database and the
    // mode that one case sets for sqlldr.
    c.fault(*db_, job);

    auto merged = MergeThroughWorkTable(*oracle_, Csv("1,a\n", 1), job, c.source, "HR", "PEOPLE");
    if (merged) {
      ADD_FAILURE() << "no failure";
      continue;
    }
    EXPECT_THAT(NormalizedWorkTables(merged.error().message()), StartsWith(c.error_start));
    EXPECT_EQ(channel->TempTableNames().size(), c.recorded_work_tables);
    EXPECT_EQ(Calls().size(), c.sqlldr_calls);
    EXPECT_THAT(Statements(), ElementsAreArray(c.statements));
  }
}

// Checks the text of the delete that removes target rows absent from the source. Each recorded
// work table adds one NOT EXISTS, and all of them must hold, so a row stays if any file contained
// its key. Without work tables the source was empty, and the statement covers the whole table,
// limited only by the filter.
TEST_F(OracleLoading, DeleteAfterTheLastFile) {
  const std::vector<std::string> one = {"PEOPLETempA"};
  const std::vector<std::string> three = {"PEOPLETempA", "PEOPLETempB", "PEOPLETempC"};
  const std::string filter = R"(t."CITY" = 'Oslo' OR t."CITY" IS NULL)";
  const struct {
    std::string_view label;
    std::vector<std::string> work_tables;
    // The user's condition goes into parentheses. It contains an OR here, and without them AND
    // would bind first: a row with a NULL city would then be deleted even though the source holds
    // its key.
    std::string filter;
    std::string key = R"("ID")";
    MergeInfo aliases;
    std::string expected;
  } cases[] = {
      {"empty source", {}, "", R"("ID")", {}, R"(DELETE FROM "HR"."PEOPLE" t)"},
      {"empty source, filtered", {}, filter, R"("ID")", {},
       R"(DELETE FROM "HR"."PEOPLE" t WHERE (t."CITY" = 'Oslo' OR t."CITY" IS NULL))"},
      {"one file", one, "", R"("ID")", {},
       R"(DELETE FROM "HR"."PEOPLE" t WHERE NOT EXISTS (SELECT 1 FROM "HR"."PEOPLETempA" s WHERE s."ID" = t."ID"))"},
      {"one file, filtered", one, filter, R"("ID")", {},
       R"(DELETE FROM "HR"."PEOPLE" t WHERE NOT EXISTS (SELECT 1 FROM "HR"."PEOPLETempA" s WHERE s."ID" = t."ID") )"
       R"(AND (t."CITY" = 'Oslo' OR t."CITY" IS NULL))"},
      {"three files", three, "", R"("ID")", {},
       R"(DELETE FROM "HR"."PEOPLE" t WHERE NOT EXISTS (SELECT 1 FROM "HR"."PEOPLETempA" s WHERE s."ID" = t."ID") )"
       R"(AND NOT EXISTS (SELECT 1 FROM "HR"."PEOPLETempB" s WHERE s."ID" = t."ID") AND NOT EXISTS (SELECT 1 FROM )"
       R"("HR"."PEOPLETempC" s WHERE s."ID" = t."ID"))"},
      {"three files, filtered", three, R"(t."CITY" = 'Oslo')", R"("ID")", {},
       R"(DELETE FROM "HR"."PEOPLE" t WHERE NOT EXISTS (SELECT 1 FROM "HR"."PEOPLETempA" s WHERE s."ID" = t."ID") )"
       R"(AND NOT EXISTS (SELECT 1 FROM "HR"."PEOPLETempB" s WHERE s."ID" = t."ID") AND NOT EXISTS (SELECT 1 FROM )"
       R"("HR"."PEOPLETempC" s WHERE s."ID" = t."ID") AND (t."CITY" = 'Oslo'))"},
      {"two-column key, own aliases", one, "", R"("ID", "CITY")", {.source_alias = "src", .target_alias = "tgt"},
       R"(DELETE FROM "HR"."PEOPLE" tgt WHERE NOT EXISTS (SELECT 1 FROM "HR"."PEOPLETempA" src WHERE src."ID" = )"
       R"(tgt."ID" AND src."CITY" = tgt."CITY"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    ScriptColumns({{"ID", true}, {"NAME"}, {"CITY"}});
    ScriptPrimaryKey(c.key);
    TransferJob job = Job();
    MergeInfo merge = c.aliases;
    // The cases supply only the aliases, so the delete option is switched on here for all of them.
    merge.delete_ = true;
    merge.delete_when_not_matched = c.filter;
    job.merge_info = std::make_shared<MergeInfo>(merge);
    // The channel's list decides which tables the statement reads, so filling it by hand takes the
    // place of merging files. The names are fixed, and the result can be compared without
    // normalizing.
    for (const std::string& name : c.work_tables) job.channel->AddTempTableName(name);

    // Only builds the statement. The key is looked up in the catalog, which is why the columns and
    // the index are scripted, but nothing is deleted.
    auto query = oracle_->BuildMergeDeleteStatement(job, "HR", "PEOPLE");
    if (!query) {
      ADD_FAILURE() << query.error().message();
      continue;
    }
    EXPECT_EQ(*query, c.expected);
  }
}

TEST_F(OracleLoading, NoDeleteAsksNothing) {
  TransferJob job = Job();
  // With a recorded work table, the empty result can come only from the missing delete option.
  job.channel->AddTempTableName("PEOPLETempA");
  // The two ways of not asking for a delete: a job without merge information, and a merge that
  // only updates.
  for (const std::shared_ptr<const MergeInfo>& merge :
       {std::shared_ptr<const MergeInfo>(), std::make_shared<const MergeInfo>(MergeInfo{.update = true})}) {
    job.merge_info = merge;
    auto query = oracle_->BuildMergeDeleteStatement(job, "HR", "PEOPLE");
    ASSERT_TRUE(query);
    // An empty text is a success and means that there is nothing to run.
    EXPECT_EQ(*query, "");
  }
  // The option is checked before the catalog is read, so a job without a delete costs no query.
  EXPECT_THAT(db_->Log(), IsEmpty());
}

TEST_F(OracleLoading, DropWorkTable) {
  // ORA-00942 says that the table does not exist, and the block ignores just that error, so
  // dropping a table twice succeeds. Other errors are raised again. PURGE frees the space at once
  // instead of moving the table to the recycle bin.
  EXPECT_EQ(oracle_->BuildDropWorkTableStatement("HR", "PEOPLETempA"),
            R"(BEGIN EXECUTE IMMEDIATE 'DROP TABLE "HR"."PEOPLETempA" PURGE'; EXCEPTION WHEN OTHERS THEN IF )"
            R"(SQLCODE != -942 THEN RAISE; END IF; END;)");
  // The DROP stands inside a string literal of the block, so each single quote in a name is
  // doubled: O'BRIEN becomes O''BRIEN.
  EXPECT_EQ(oracle_->BuildDropWorkTableStatement("O'BRIEN", "it'sTempA"),
            R"(BEGIN EXECUTE IMMEDIATE 'DROP TABLE "O''BRIEN"."it''sTempA" PURGE'; EXCEPTION WHEN OTHERS THEN IF )"
            R"(SQLCODE != -942 THEN RAISE; END IF; END;)");
}

// The loader merges each file through its own work table, gathers their keys in one key table,
// deletes once with one anti-join against it, and drops every table it made.
TEST_F(OracleLoading, LoaderMergesFilesThenDeletesOnceAgainstOneKeyTable) {
  ScriptPeople();
  TransferJob job = Job();
  job.merge_info = std::make_shared<MergeInfo>(MergeInfo{.update = true, .delete_ = true});
  // The last argument numbers the files. Without it the second file would overwrite the first.
  const std::vector<FinalCsvInfo> files = {Csv("1,ann,Oslo\n", 1, 1), Csv("2,bob,Rome\n3,cy,Bern\n", 2, 2)};
  auto queue = HandOverQueue<FinalCsvInfo>::Make();
  // The files are sent from a second thread because this one is busy receiving them in
  // MergeFinalCsvs. The queue is closed after the last file to mark the end.
  std::thread sender([&] {
    for (const FinalCsvInfo& file : files) queue->Send(file, {});
    queue->Close();
  });
  job.progress->AddRowsRead(3, 0);  // what the reader counted: the delete waits for every row of it
  auto merged = MergeFinalCsvs(queue, *oracle_, Source({"ID", "NAME", "CITY"}), "HR", "PEOPLE", job);
  // Joined before the check: a failing ASSERT leaves the function, and destroying a thread that is
  // still joinable ends the whole program.
  sender.join();
  ASSERT_TRUE(merged) << merged.error().message();

  const std::string create =
      R"(CREATE TABLE "HR"."{0}" AS SELECT "ID", "NAME", "CITY" FROM "HR"."PEOPLE" WHERE 1=0)";
  const std::string merge =
      R"(MERGE INTO "HR"."PEOPLE" t USING "HR"."{0}" s ON (t."ID" = s."ID") WHEN MATCHED THEN UPDATE SET t."NAME" )"
      R"(= s."NAME", t."CITY" = s."CITY" WHEN NOT MATCHED THEN INSERT ("ID", "NAME", "CITY") VALUES (s."ID", )"
      R"(s."NAME", s."CITY"))";
  // Takes the key table first and the work table second. The templates that use {0} take a single
  // name.
  const std::string copy_keys = R"(INSERT INTO "HR"."{}" ("ID") SELECT "ID" FROM "HR"."{}")";
  const std::string drop =
      R"(BEGIN EXECUTE IMMEDIATE 'DROP TABLE "HR"."{0}" PURGE'; EXCEPTION WHEN OTHERS THEN IF SQLCODE != -942 )"
      R"(THEN RAISE; END IF; END;)";
  // Collects the statements with their real names. Statements would turn every work table and the
  // key table into the same normalized name, and the test could not tell which table each
  // statement uses.
  std::vector<std::string> statements;
  std::vector<std::string> work;  // each file's work table, as its create statement names it
  for (const std::string& text : db_->Log()) {
    if (text.find(kColumnsQuery) == std::string::npos && text.find(kUniqueIndexQuery) == std::string::npos &&
        text.find(kPrimaryKeyQuery) == std::string::npos && !AddsRecordColumnOnly(text)) {
      statements.push_back(text);
    }
    // Picks out only the tables shaped after PEOPLE. The key table's CREATE selects from a work
    // table, so its end differs and it is not taken for one.
    if (text.ends_with(R"(FROM "HR"."PEOPLE" WHERE 1=0)")) {
      // In CREATE TABLE "HR"."X" the first dot separates schema and table; the quote behind it
      // opens the name, and the next one closes it.
      const size_t name = text.find("\"", text.find('.')) + 1;
      work.push_back(text.substr(name, text.find('"', name) - name));
    }
  }
  // Fatal, because the expectations below index both names.
  ASSERT_EQ(work.size(), 2u);
  // Each work table goes once its keys are in the key table, the one table the delete reads.
  const std::string keys = job.channel->KeyTable();
  // Each work table leaves the list when it is dropped, so only the key table's name is left.
  EXPECT_THAT(job.channel->TempTableNames(), ElementsAre(keys));
  // The first file creates the key table, empty and with the key column alone, and the second only
  // adds to it. Keys are copied before their work table is dropped, and the delete runs once after
  // both files. Run after the first file, it would delete the rows 2 and 3 that the second one
  // brings.
  EXPECT_THAT(statements,
              ElementsAre(fmt::format(fmt::runtime(create), work[0]), fmt::format(fmt::runtime(merge), work[0]),
                          fmt::format(R"(CREATE TABLE "HR"."{}" AS SELECT "ID" FROM "HR"."{}" WHERE 1=0)", keys,
                                      work[0]),
                          fmt::format(fmt::runtime(copy_keys), keys, work[0]), fmt::format(fmt::runtime(drop), work[0]),
                          fmt::format(fmt::runtime(create), work[1]), fmt::format(fmt::runtime(merge), work[1]),
                          fmt::format(fmt::runtime(copy_keys), keys, work[1]), fmt::format(fmt::runtime(drop), work[1]),
                          fmt::format(R"(DELETE FROM "HR"."PEOPLE" t WHERE NOT EXISTS (SELECT 1 FROM "HR"."{}" s )"
                                      R"(WHERE s."ID" = t."ID"))",
                                      keys),
                          fmt::format(fmt::runtime(drop), keys)));
  ASSERT_EQ(Calls().size(), 2u);
  // Ties each sqlldr call to its file's own work table, so the two files cannot have been loaded
  // into one.
  EXPECT_THAT(Control(1), HasSubstr(fmt::format(" INTO TABLE \"HR\".\"{}\" ", work[0])));
  EXPECT_THAT(Control(2), HasSubstr(fmt::format(" INTO TABLE \"HR\".\"{}\" ", work[1])));
  EXPECT_EQ(Recorded("input-2"), "2,bob,Rome\n3,cy,Bern\n");
}

}  // namespace
}  // namespace ravlen
