// Whole transfers into and out of SQL Server, which cannot run here: the SQL Server side is the
// dialect over a scripted executor that records every statement, bcp is the stub of
// tests/support/bin, and the other side is a real test server. The pipeline runs as it does in
// production: create, convert, load, merge, delete, clean-up, cancellation and failure reasons.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mssql/mssql.h"
#include "support/fakes.h"
#include "support/scripted_server_transfer.h"

namespace ravlen {
namespace {

using ::ravlen::testing::Cell;
using ::ravlen::testing::kMysql;
using ::ravlen::testing::kPostgresql;
using ::ravlen::testing::ReadWholeFile;
using ::ravlen::testing::Scalar;
using ::ravlen::testing::ScriptedAnswer;
using ::ravlen::testing::ScriptedDatabase;
using ::ravlen::testing::Sql;
using ::ravlen::testing::TestDialect;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

// The SQL Server side of each test is database_: a test scripts its answers first, calls Run, and
// then reads the statements back from its log. The loader side is read back through BcpCalls and
// BcpInput.
class MssqlFakeTransfer : public ::ravlen::testing::ScriptedServerTransfer {
 protected:
  // The factory wraps the scripted executor in the real Mssql dialect, so the statements in the
  // log are the ones the dialect itself writes.
  void SetUp() override {
    SetUpScripted("mssql", "bcp", "RAVLEN_STUB_BCP",
                  [](const ConnectionInfo& connection, std::unique_ptr<DbExecutor> executor) {
                    return std::make_unique<Mssql>(connection.name, std::move(executor));
                  });
  }

  // MakeInput is given PostgreSQL as the target just to fill in the input. The connection is then
  // replaced whole, while the table names and the other target settings stay as MakeInput made
  // them.
  Input ToMssql(const TestDialect& source, std::string_view source_table) {
    Input input = MakeInput(source, source_table, kPostgresql, "mssqlfake_dst");
    input.target_info.connection_info = {.name = "dst",
                                         .type = "mssql",
                                         .connection_string = "Driver=FreeTDS;Server=127.0.0.1;Port=1433",
                                         .hostname = "127.0.0.1,1433",
                                         .database = "sales",
                                         .schema = "dbo",
                                         .username = "sa",
                                         .password = "Secret!1"};
    return input;
  }

  // The target table as the catalog reports it, so that bcp loads it directly.
  void ScriptTargetColumns() {
    // The answer is chosen by a piece of the query's text. The five columns have the names and
    // order of the tables in kSources, and the expected INSERT and MERGE statements list them in
    // this order too.
    database_->Answer("INFORMATION_SCHEMA.COLUMNS",
                      ScriptedAnswer::Texts({"col_name", "col_type", "col_precision", "col_scale", "col_length",
                                             "col_is_primary"},
                                            {{"id", "int", 10, 0, -1, 1},
                                             {"name", "nvarchar", -1, -1, -1, 0},
                                             {"amount", "decimal", 12, 4, -1, 0},
                                             {"at", "datetime2", -1, -1, -1, 0},
                                             {"flag", "bit", -1, -1, -1, 0}}));
  }

  // One entry per run of bcp, in the order of the runs, each holding that run's arguments. Element
  // 0 is the table loaded into.
  std::vector<std::vector<std::string>> BcpCalls() const { return LoaderCalls(); }
  // The input of all runs joined together: four runs of one row each compare equal to one text of
  // four rows.
  std::string BcpInput() const { return Recorded("input"); }
};

// A source table and the script that builds it. The dialect has to point at the global object
// itself, because ExpectedBcpInput tells MySQL apart by address and a copy would get PostgreSQL's
// earliest date.
struct SourceTable {
  const TestDialect* dialect;
  const char* table;
  const char* create;
};

// The rows cover the edges: an empty string (row 2) beside a NULL (row 3), the first and last
// dates, text outside ASCII, and 12345678.1234, which fills all 12 digits of decimal(12,4). MySQL
// starts at the year 1000, where its documented datetime range begins. Element 0 has to stay
// PostgreSQL, since later tests create kSources[0] there.
const SourceTable kSources[] = {
    {&kPostgresql, "mssqlfake_src",
     "DROP TABLE IF EXISTS public.mssqlfake_src; "
     "CREATE TABLE public.mssqlfake_src (id int PRIMARY KEY, name text, amount numeric(12,4), at timestamp, flag "
     "boolean); "
     "INSERT INTO public.mssqlfake_src VALUES (1, 'plain', 1.5, '2024-03-01 10:00:00.123456', true), "
     "(2, '', -0.0001, '0001-01-01 00:00:00', false), (3, NULL, NULL, NULL, NULL), "
     "(4, 'ünï 日本', 12345678.1234, '9999-12-31 23:59:59.999999', true)"},
    {&kMysql, "mssqlfake_src",
     "DROP TABLE IF EXISTS mssqlfake_src; "
     "CREATE TABLE mssqlfake_src (id int PRIMARY KEY, name text, amount decimal(12,4), at datetime(6), flag "
     "boolean) DEFAULT CHARSET = utf8mb4; "
     "INSERT INTO mssqlfake_src VALUES (1, 'plain', 1.5, '2024-03-01 10:00:00.123456', true), "
     "(2, '', -0.0001, '1000-01-01 00:00:00', false), (3, NULL, NULL, NULL, NULL), "
     "(4, 'ünï 日本', 12345678.1234, '9999-12-31 23:59:59.999999', true)"},
};

// Every test of this suite runs once for each entry of kSources.
class IntoMssql : public MssqlFakeTransfer, public ::testing::WithParamInterface<SourceTable> {};

// The rows every source sends, in bcp's character form.
std::string ExpectedBcpInput(const TestDialect& source) {
  // MySQL's BOOLEAN is a tinyint: 1 and 0 arrive as numbers.
  const std::string earliest = &source == &kMysql ? "1000-01-01 00:00:00" : "0001-01-01 00:00:00";
  // An empty string travels as a single NUL byte and a NULL as nothing between two delimiters, so
  // rows 2 and 3 stay distinct. The NUL is built with std::string(1, '\0') because a literal would
  // end at it. Numbers carry the column's full scale, so 1.5 becomes 1.5000, while a time of whole
  // seconds has no fraction.
  return std::string("1{dlm}plain{dlm}1.5000{dlm}2024-03-01 10:00:00.123456{dlm}1{nwln}") + "2{dlm}" +
         std::string(1, '\0') + "{dlm}-0.0001{dlm}" + earliest + "{dlm}0{nwln}" + "3{dlm}{dlm}{dlm}{dlm}{nwln}" +
         "4{dlm}ünï 日本{dlm}12345678.1234{dlm}9999-12-31 23:59:59.999999{dlm}1{nwln}";
}

// By default every file goes into one work table shaped like the file, and one INSERT ... SELECT
// after the last moves every row into the target, so that SQL Server's own conversions and rules
// apply and a failure before it leaves the target as it was.
TEST_P(IntoMssql, CreatesTheTableAndLoadsEveryFileThroughOneWorkTable) {
  const SourceTable& source = GetParam();
  Sql(*source.dialect, source.create);
  // The answers have to be in place before Run, which asks the catalog about the target while it
  // works.
  ScriptTargetColumns();
  Input input = ToMssql(*source.dialect, source.table);
  input.target_info.create_table_if_not_exists = true;
  auto ran = Run(input, options_);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(RecordedStatus(), "complete");

  const std::vector<std::string> creates = database_->LogContaining("CREATE TABLE");
  // The target comes first and the work table second. A third CREATE TABLE would mean a work table
  // per file.
  ASSERT_EQ(creates.size(), 2u);
  // The existence check and the CREATE TABLE are one statement. The expected text stops before the
  // types of name and flag, so that it holds for both sources.
  EXPECT_THAT(creates[0], HasSubstr("name = N'mssqlfake_dst' AND schema_id = SCHEMA_ID(N'dbo')) BEGIN CREATE TABLE "
                                    "dbo.mssqlfake_dst (id integer, name "));
  EXPECT_THAT(creates[0], HasSubstr(", amount decimal(12,4), at datetime2, flag "));
  // The work table takes the types ravlen gives the source's columns, and no key.
  EXPECT_THAT(creates[1], HasSubstr("BEGIN CREATE TABLE dbo.[mssqlfake_dstTemp"));
  EXPECT_THAT(creates[1], HasSubstr(" (id integer, name "));
  // The target's rules are applied when the rows move, so the work table needs no key of its own.
  EXPECT_THAT(creates[1], Not(HasSubstr("PRIMARY KEY")));

  const auto calls = BcpCalls();
  ASSERT_EQ(calls.size(), 4u);  // a file per row
  // The test knows just the start of the work table's name and takes the rest from the first call.
  // Dropping the 4 characters of "dbo." leaves the bracketed name.
  const std::string work = calls[0][0].substr(std::string_view("dbo.").size());
  for (const auto& call : calls) EXPECT_EQ(call[0], "dbo." + work);
  EXPECT_THAT(work, ::testing::StartsWith("[mssqlfake_dstTemp"));
  EXPECT_EQ(BcpInput(), ExpectedBcpInput(*source.dialect));

  const std::vector<std::string> log = database_->Log();
  // The statement is compared whole, not by a piece of it. Both column lists are spelled out in
  // the same order, so the move does not depend on the order of columns in either table.
  const std::string insert = "INSERT INTO dbo.mssqlfake_dst ([id], [name], [amount], [at], [flag]) SELECT [id], "
                             "[name], [amount], [at], [flag] FROM dbo." + work + ";";
  const auto inserted = std::ranges::find(log, insert);
  ASSERT_NE(inserted, log.end()) << ::testing::PrintToString(log);
  // The work table goes after the rows moved, and nothing of the transfer's folder is left behind.
  ASSERT_THAT(log.back(), HasSubstr("DROP TABLE dbo." + work));
  // The last entry is the DROP just checked, so the move has to stand before it. Dropped earlier,
  // the work table would take the rows with it.
  EXPECT_LT(inserted, log.end() - 1);
  // This is the error file of the first load, the path bcp gets with -e.
  EXPECT_FALSE(std::filesystem::exists(transfer_.final_csv_dir + "/00000000000000000000000000000000.err"));
}

// Committing per file, bcp loads each file straight into the target, as fast as bcp goes.
TEST_P(IntoMssql, CommittingPerFileLoadsEachFileStraightIntoTheTable) {
  const SourceTable& source = GetParam();
  Sql(*source.dialect, source.create);
  ScriptTargetColumns();
  Input input = ToMssql(*source.dialect, source.table);
  // The one setting that differs from the defaults here. It trades the all-or-nothing load for
  // direct loading.
  input.target_info.commit_per_file = true;
  auto ran = Run(input, options_);
  ASSERT_TRUE(ran) << ran.error().message();

  // No INSERT at all shows that no rows passed through a work table.
  EXPECT_THAT(database_->LogContaining("INSERT INTO"), ::testing::IsEmpty());
  const auto calls = BcpCalls();
  ASSERT_EQ(calls.size(), 4u);
  // The full command line of the first file, in order. -k keeps an empty field NULL where the
  // column has a default, and -E keeps the source's identity values. -t and -r carry the same
  // marks that ExpectedBcpInput puts between fields and after rows.
  EXPECT_THAT(calls[0], ::testing::ElementsAreArray(std::vector<std::string>{
                            "dbo.mssqlfake_dst", "in", transfer_.final_csv_dir + "/00000000000000000000000000000000.csv",
                            "-c", "-k", "-E", "-m1", "-S127.0.0.1,1433", "-Usa", "-PSecret!1", "-t{dlm}", "-r{nwln}",
                            "-e" + transfer_.final_csv_dir + "/00000000000000000000000000000000.err", "-dsales"}));
  EXPECT_EQ(BcpInput(), ExpectedBcpInput(*source.dialect));
}

// The dialect's name becomes part of the test's name, so it has to be unique in the list and made
// of characters GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(FromEachServer, IntoMssql, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<SourceTable>& param_info) {
                           return std::string(param_info.param.dialect->name);
                         });

// A failed middle file: by default the target never sees a row (the work table goes); committing per
// file, the files before it stay, whole.
class FailedMiddleFileIntoMssql : public MssqlFakeTransfer, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedMiddleFileIntoMssql, LeavesTheTableAsItWasUnlessCommittingPerFile) {
  const bool per_file = GetParam();
  Sql(kPostgresql, kSources[0].create);
  ScriptTargetColumns();
  // The second of four loads fails, so there is one file before the failure and two after it.
  FailLoaderCall(2);
  Input input = ToMssql(kPostgresql, "mssqlfake_src");
  input.target_info.commit_per_file = per_file;
  auto ran = Run(input, options_);
  ASSERT_FALSE(ran);
  EXPECT_THAT(ran.error().message(), HasSubstr("Login failed for user"));
  // This holds on both paths for different reasons: per file, bcp writes to the target without an
  // INSERT; otherwise the move waits for the last file, which never loads.
  EXPECT_THAT(database_->LogContaining("INSERT INTO dbo.mssqlfake_dst"), ::testing::IsEmpty());
  const auto calls = BcpCalls();
  // The failure stops the transfer at once: files 3 and 4 are never given to bcp.
  ASSERT_EQ(calls.size(), 2u);
  if (per_file) {
    EXPECT_EQ(calls[0][0], "dbo.mssqlfake_dst");  // the first file stays, whole
  } else {
    EXPECT_THAT(database_->LogContaining("DROP TABLE dbo.[mssqlfake_dstTemp"), ::testing::SizeIs(1));
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, FailedMiddleFileIntoMssql, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "PerFile" : "AllOrNothing");
                         });

// Values for an identity column go in under IDENTITY_INSERT, turned off again also on a failure.
TEST_F(MssqlFakeTransfer, TheSourceFillsAnIdentityColumnUnderIdentityInsert) {
  Sql(kPostgresql, kSources[0].create);
  ScriptTargetColumns();
  // The catalog now reports id as an identity column. The other answers stay as in the plain load,
  // so the wrapping checked below comes from this alone.
  database_->Answer("sys.identity_columns", ScriptedAnswer::Texts({"name"}, {{"id"}}));
  auto ran = Run(ToMssql(kPostgresql, "mssqlfake_src"), options_);
  ASSERT_TRUE(ran) << ran.error().message();
  const std::vector<std::string> moves = database_->LogContaining("INSERT INTO dbo.mssqlfake_dst");
  // The four files share one work table, so a single move covers them all.
  ASSERT_EQ(moves.size(), 1u);
  // SQL Server takes explicit identity values only with IDENTITY_INSERT on and a column list
  // given, and a session can have it on for one table at a time.
  EXPECT_THAT(moves[0], ::testing::StartsWith("SET IDENTITY_INSERT dbo.mssqlfake_dst ON; BEGIN TRY INSERT INTO "
                                              "dbo.mssqlfake_dst ([id], [name], [amount], [at], [flag]) SELECT "));
  // OFF stands twice, once for each way out. In the CATCH block it has to come before THROW, which
  // ends the batch.
  EXPECT_THAT(moves[0], ::testing::EndsWith("; END TRY BEGIN CATCH SET IDENTITY_INSERT dbo.mssqlfake_dst OFF; THROW; "
                                            "END CATCH; SET IDENTITY_INSERT dbo.mssqlfake_dst OFF;"));
}

class MergeIntoMssql : public MssqlFakeTransfer {
 protected:
  void SetUp() override {
    // The base SetUp has to run first, since the scripting below needs the database_ it prepares.
    MssqlFakeTransfer::SetUp();
    Sql(kPostgresql, kSources[0].create);
    ScriptTargetColumns();
    // The only key is the primary key.
    database_->Answer("is_primary_key = 1", ScriptedAnswer::Texts({"table_name", "index_name", "index_columns"},
                                                                  {{"dbo.mssqlfake_dst", "PK_dst", "\"id\""}}));
  }

  Input MergeInput(bool delete_unmatched) {
    Input input = ToMssql(kPostgresql, "mssqlfake_src");
    // Leaving amount out affects just the UPDATE part, which then sets name, at and flag. The
    // delete condition is filled in even when delete_ is false.
    input.merge_info = std::make_shared<MergeInfo>(MergeInfo{.columns_excluded_on_update = "amount",
                                                             .update = true,
                                                             .delete_ = delete_unmatched,
                                                             .delete_when_not_matched = "t.flag = 1"});
    return input;
  }
};

TEST_F(MergeIntoMssql, MergesEachFileAndDeletesOnlyAfterTheLast) {
  auto ran = Run(MergeInput(true), options_);
  ASSERT_TRUE(ran) << ran.error().message();

  const std::vector<std::string> log = database_->Log();
  std::vector<std::string> works;
  std::vector<size_t> merges;
  size_t delete_at = 0;
  std::vector<size_t> drops;
  // Positions in the log are kept, not texts, because the test is about the order of merges, drops
  // and the delete.
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].starts_with("MERGE dbo.mssqlfake_dst AS t USING dbo.")) {
      merges.push_back(i);
      // A merge sees the rows of one file. If it deleted what it did not match, the file with row
      // 1 would remove rows 2 to 4 from the target.
      EXPECT_THAT(log[i], Not(HasSubstr("DELETE")));
      EXPECT_THAT(log[i], HasSubstr("ON (t.[id] = s.[id]) WHEN MATCHED THEN UPDATE SET t.[name] = s.[name], "
                                    "t.[at] = s.[at], t.[flag] = s.[flag] WHEN NOT MATCHED BY TARGET THEN INSERT"));
    } else if (log[i].find("DELETE") != std::string::npos) {
      // If no delete is found, delete_at stays 0 and the comparison with the last merge below
      // fails.
      delete_at = i;
    } else if (log[i].find("DROP TABLE") != std::string::npos && log[i].find("INTO") == std::string::npos) {
      // A statement that has both DROP TABLE and INTO clears the way for a table it then fills, so
      // it does not count as a clean-up.
      drops.push_back(i);
    }
  }
  const auto calls = BcpCalls();
  ASSERT_EQ(calls.size(), 4u);
  for (const auto& call : calls) {
    ASSERT_FALSE(call.empty());
    EXPECT_THAT(call[0], ::testing::StartsWith("dbo.[mssqlfake_dstTemp"));
    works.push_back(call[0].substr(std::string_view("dbo.").size()));
  }
  ASSERT_EQ(merges.size(), 4u);
  ASSERT_GT(delete_at, merges.back());
  // Each file's keys go into one key table and its work table goes; one delete of what no file
  // held reads the key table alone, with the client's condition, and the key table goes last.
  const std::vector<std::string> key_tables = database_->LogContaining("UNION ALL SELECT [id] FROM");
  ASSERT_EQ(key_tables.size(), 1u);
  // Cuts the name from the first "dbo.[" up to the first " FROM". In "INTO dbo.[k] FROM", for
  // example, these are at 5 and 12, which gives the 7 characters "dbo.[k]". The name has to stand
  // before that FROM.
  const std::string key_table = key_tables[0].substr(key_tables[0].find("dbo.["), key_tables[0].find(" FROM") -
                                                                                      key_tables[0].find("dbo.["));
  // The client's condition is put in parentheses, so that an OR inside it could not widen the
  // delete past the NOT EXISTS.
  EXPECT_THAT(log[delete_at], HasSubstr("NOT EXISTS (SELECT 1 FROM " + key_table + " AS s WHERE s.[id] = t.[id]) "
                                        "AND (t.flag = 1);"));
  for (const std::string& work : works) EXPECT_THAT(log[delete_at], Not(HasSubstr(work)));
  // Four work tables and one key table.
  ASSERT_EQ(drops.size(), 5u);
  for (size_t i = 0; i < works.size(); ++i) {
    EXPECT_THAT(log[drops[i]], HasSubstr(works[i]));
    // Each work table is gone before the delete runs, which is why the delete can read nothing but
    // the key table.
    EXPECT_LT(drops[i], delete_at);
  }
  EXPECT_THAT(log[drops.back()], HasSubstr(key_table));
  EXPECT_GT(drops.back(), delete_at);
}

// A merge gives an identity column the source's values under IDENTITY_INSERT too, and never updates
// it (SQL Server refuses to): a matched row keeps its own.
TEST_F(MergeIntoMssql, AnIdentityColumnIsInsertedUnderIdentityInsertAndNeverUpdated) {
  // The identity column is name here, not the key id. A key is never in the UPDATE list anyway, so
  // with id the test would show nothing. With name and amount both left out, at and flag remain.
  database_->Answer("sys.identity_columns", ScriptedAnswer::Texts({"name"}, {{"name"}}));
  auto ran = Run(MergeInput(false), options_);
  ASSERT_TRUE(ran) << ran.error().message();
  const std::vector<std::string> merges = database_->LogContaining("MERGE dbo.mssqlfake_dst");
  ASSERT_EQ(merges.size(), 4u);
  for (const std::string& merge : merges) {
    EXPECT_THAT(merge, ::testing::StartsWith("SET IDENTITY_INSERT dbo.mssqlfake_dst ON; BEGIN TRY MERGE "));
    EXPECT_THAT(merge, HasSubstr("WHEN MATCHED THEN UPDATE SET t.[at] = s.[at], t.[flag] = s.[flag] WHEN NOT "));
    EXPECT_THAT(merge, ::testing::EndsWith("); END TRY BEGIN CATCH SET IDENTITY_INSERT dbo.mssqlfake_dst OFF; "
                                           "THROW; END CATCH; SET IDENTITY_INSERT dbo.mssqlfake_dst OFF;"));
  }
}

TEST_F(MergeIntoMssql, RejectedRowsFailTheTransferAndTheWorkTablesAreDropped) {
  // The stub now reports rejected rows, which has to count as a failure even though the other rows
  // could be loaded.
  SetLoaderMode("reject");
  auto ran = Run(MergeInput(false), options_);
  ASSERT_FALSE(ran);
  // The message has to carry bcp's own account of the rejected row, but not the password that was
  // on its command line.
  EXPECT_THAT(ran.error().message(), AllOf(HasSubstr("bcp rejected rows of "), HasSubstr("#@ Row 2, Column 3"),
                                           Not(HasSubstr("Secret!1"))));
  EXPECT_TRUE(database_->LogContaining("MERGE ").empty());
  EXPECT_EQ(database_->LogContaining("DROP TABLE dbo.[mssqlfake_dstTemp").size(),
            2u);  // before its creation, and at the clean-up
  // The connection is closed after a failure too, once the clean-up has used it.
  EXPECT_TRUE(database_->closed());
}

TEST_F(MergeIntoMssql, CancellingKillsTheLoaderAndDropsTheWorkTables) {
  // The stub stays running in this mode, so the transfer can end only by being cancelled.
  SetLoaderMode("hang");
  // The thread writes ran and the test reads it after join, so the two never touch it at the same
  // time.
  Status ran;
  std::thread run([&] { ran = Run(MergeInput(true), options_); });
  const std::string pid_file = stub_dir_ + "/pid";
  // The pid file shows that the loader has started. Cancelling sooner would test a transfer with
  // no process to kill. The limit of 20 seconds keeps a loader that never starts from blocking the
  // test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pid is written before the wait
  // The transfer has to be in the registry still, as the result of Get is dereferenced. The status
  // given here is the one expected in the record after the run.
  runtime_.registry.CancelAndSetStatus(transfer_.id, "cancelled", *runtime_.registry.Get(transfer_.id));
  run.join();
  ASSERT_FALSE(ran);
  EXPECT_THAT(ran.error().message(), HasSubstr("context cancelled"));
  EXPECT_EQ(RecordedStatus(), "cancelled");
  const int pid = std::stoi(ReadWholeFile(pid_file));
  // Signal 0 is not delivered; kill just reports whether the process exists. A killed child that
  // nobody waited for still exists, so this also checks that the loader was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "bcp " << pid << " still runs";
  // The cancel lands during a load, before any merge. The target must be untouched, with no delete
  // for rows that were never loaded, while the clean-up still runs.
  EXPECT_TRUE(database_->LogContaining("MERGE ").empty());
  EXPECT_TRUE(database_->LogContaining("DELETE").empty());
  EXPECT_FALSE(database_->LogContaining("DROP TABLE").empty());
}

// A SQL Server source as the driver delivers its values.
class FromMssql : public MssqlFakeTransfer, public ::testing::WithParamInterface<const TestDialect*> {
 protected:
  // Answers two queries: the catalog's columns, then the rows, whose values follow the same column
  // order. An ASSERT in here leaves just this helper, so callers have to check for a fatal failure
  // themselves.
  void ScriptSource() {
    database_->Answer("INFORMATION_SCHEMA.COLUMNS",
                      ScriptedAnswer::Texts({"col_name", "col_type", "col_precision", "col_scale", "col_length",
                                             "col_is_primary"},
                                            {{"id", "int", 10, 0, -1, 1},
                                             {"amount", "decimal", 12, 4, -1, 0},
                                             {"price", "money", 19, 4, -1, 0},
                                             {"ratio", "float", 53, -1, -1, 0},
                                             {"name", "nvarchar", -1, -1, 100, 0},
                                             {"at", "datetime2", -1, -1, -1, 0},
                                             {"atz", "datetimeoffset", -1, -1, -1, 0},
                                             {"d", "date", -1, -1, -1, 0},
                                             {"t", "time", -1, -1, -1, 0},
                                             {"u", "uniqueidentifier", -1, -1, -1, 0},
                                             {"b", "varbinary", -1, -1, 16, 0},
                                             {"flag", "bit", -1, -1, -1, 0}}));
    TimeWithOffset at;
    // 123456000 nanoseconds are the .123456 seconds expected on the other side, at offset 0.
    ASSERT_TRUE(MakeTime({.year = 2024, .month = 3, .day = 1, .hour = 10, .minute = 0, .second = 0,
                          .nanos = 123456000}, 0, at));
    TimeWithOffset day;
    ASSERT_TRUE(MakeTime({.year = 1999, .month = 12, .day = 31}, 0, day));
    // The length is given because the value holds a zero byte, which would end a plain literal
    // early. SQL Server keeps the first three groups of a GUID with their bytes reversed, so 33 22
    // 11 00 reads as 00112233.
    const std::string guid_bytes("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
    // The uniqueidentifier comes as bytes in row 1 and as upper-case text in row 2, and both forms
    // have to end up alike. Row 2 also sets an empty name among NULLs, which must not turn into
    // one.
    database_->Answer("FROM dbo.mssqlfake_src",
                      ScriptedAnswer{.types = {},
                                     .rows = {{1, "12.3400", "-0.0001", 0.1, "plain", at,
                                               "2024-03-01 10:00:00.123456 +02:00", day, "23:59:59.123456",
                                               Cell::Bytes(guid_bytes), Cell::Bytes(std::string("\x00\xff", 2)), true},
                                              {2, nullptr, nullptr, nullptr, "", nullptr, nullptr, nullptr, nullptr,
                                               "6F9619FF-8B86-D011-B42D-00C04FC964FF", nullptr, false}}});
  }
};

TEST_P(FromMssql, EveryValueArrivesAsItLeft) {
  const TestDialect& target = *GetParam();
  ASSERT_NO_FATAL_FAILURE(ScriptSource());
  Input input = MakeInput(target, "mssqlfake_src", target, "mssqlfake_from");
  // The source made by MakeInput gives way to SQL Server, while the target stays a real test
  // server.
  input.source_info.connection_info = {.name = "src", .type = "mssql", .connection_string = "Driver=FreeTDS",
                                       .schema = "dbo"};
  // The target table lives on a real server and may remain from an earlier run, so it is dropped
  // and then created from the types the catalog reported.
  input.target_info.drop_table_if_exists = true;
  input.target_info.create_table_if_not_exists = true;
  auto ran = Run(input, options_);
  ASSERT_TRUE(ran) << ran.error().message();

  using ::ravlen::testing::ComparedColumn;
  using ::ravlen::testing::Kind;
  // The order has to be that of the values in each expected row. The kind says how a column is
  // brought to a common form before comparing.
  const std::vector<ComparedColumn> columns = {
      {"\"id\"", Kind::kInt},       {"\"amount\"", Kind::kExact},     {"\"price\"", Kind::kExact},
      {"\"ratio\"", Kind::kDouble}, {"\"name\"", Kind::kText},        {"\"at\"", Kind::kTimestamp},
      {"\"atz\"", Kind::kTimestamp}, {"\"d\"", Kind::kDate},          {"\"t\"", Kind::kTime},
      {"\"u\"", Kind::kUuid},       {"\"b\"", Kind::kBytes},          {"\"flag\"", Kind::kBool},
  };
  const auto rows = ::ravlen::testing::DecodeListing(
      ::ravlen::testing::CanonicalListing(target, target.Qualified("mssqlfake_from"), columns, "id"));
  // Values are in canonical form: 12.3400 loses its trailing zeros, bytes are hex, booleans are 1
  // and 0. The datetimeoffset of 10:00 at +02:00 arrives as 08:00, its time in UTC, while the
  // plain datetime2 keeps 10:00.
  const std::vector<::ravlen::testing::CanonicalRow> expected = {
      {"1", "12.34", "-0.0001", "0.1", "plain", "2024-03-01 10:00:00.123456", "2024-03-01 08:00:00.123456",
       "1999-12-31", "23:59:59.123456", "00112233-4455-6677-8899-aabbccddeeff", "00ff", "1"},
      {"2", std::nullopt, std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       "6f9619ff-8b86-d011-b42d-00c04fc964ff", std::nullopt, "0"},
  };
  ::ravlen::testing::ExpectSameCanonicalRows(rows, expected, columns);
}

// The parameter is the target here, where in IntoMssql it is the source.
INSTANTIATE_TEST_SUITE_P(IntoEachServer, FromMssql, ::testing::Values(&kPostgresql, &kMysql),
                         [](const ::testing::TestParamInfo<const TestDialect*>& param_info) {
                           return std::string(param_info.param->name);
                         });

}  // namespace
}  // namespace ravlen
