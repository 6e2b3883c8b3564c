// Whole transfers into and out of Oracle, which cannot run here: the Oracle side is the dialect over
// a scripted executor that records every statement, sqlldr is the stub of tests/support/bin, and
// the other side is a real test server.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "oracle/oracle.h"
#include "support/fakes.h"
#include "support/scripted_server_transfer.h"

namespace ravlen {
namespace {

using ::ravlen::testing::Cell;
using ::ravlen::testing::kMysql;
using ::ravlen::testing::kPostgresql;
using ::ravlen::testing::ReadWholeFile;
using ::ravlen::testing::ScriptedAnswer;
using ::ravlen::testing::Sql;
using ::ravlen::testing::TestDialect;
using ::testing::AllOf;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The slash, the @ and the space all mean something in an Oracle login of the form
// user/password@database, so the password arrives whole only if it is quoted properly. Leak checks
// below look for the fragment "p@ss".
constexpr std::string_view kPassword = "Tiger/p@ss 1";

// Shared base of the tests here. A test scripts the catalog answers, calls Run, and then reads
// what happened from two places: the statement log of database_ and the files that the sqlldr stub
// leaves in stub_dir_.
class OracleFakeTransfer : public ::ravlen::testing::ScriptedServerTransfer {
 protected:
  void SetUp() override {
    // The factory wraps the scripted executor in the real Oracle dialect, so the SQL in the log is
    // what that dialect produces.
    SetUpScripted("oracle", "sqlldr", "RAVLEN_STUB_SQLLDR",
                  [](const ConnectionInfo& connection, std::unique_ptr<DbExecutor> executor) {
                    return std::make_unique<Oracle>(connection.name, std::move(executor));
                  });
  }

  Input ToOracle(const TestDialect& source, std::string_view source_table) {
    Input input = MakeInput(source, source_table, kPostgresql, "ORAFAKE_DST");
    // MakeInput was given the PostgreSQL dialect for the target, so the whole target connection is
    // replaced here. The schema and table name lead to "HR"."ORAFAKE_DST" in the statements.
    input.target_info.connection_info = {.name = "dst",
                                         .type = "oracle",
                                         .connection_string = "Driver={Oracle 21 ODBC driver};Dbq=ora1:1521/SALES",
                                         .hostname = "ora1",
                                         .port = 1521,
                                         .database = "SALES",
                                         .schema = "HR",
                                         .username = "LOADER",
                                         .password = std::string(kPassword)};
    return input;
  }

  // The target table as the catalog reports it.
  void ScriptTargetColumns() {
    // Cells are text, numbers and the key flag included. Names are in upper case, as Oracle's
    // catalog holds unquoted ones, and the tests expect that spelling in the work tables and
    // merges.
    database_->Answer("all_tab_columns",
                      ScriptedAnswer::Texts({"col_name", "col_type", "col_precision", "col_scale", "col_length",
                                             "col_is_primary"},
                                            {{"ID", "NUMBER", "10", "0", "22", "1"},
                                             {"NAME", "VARCHAR2", "-1", "-1", "200", "0"},
                                             {"AMOUNT", "NUMBER", "12", "4", "22", "0"},
                                             {"AT", "TIMESTAMP", "-1", "6", "11", "0"},
                                             {"FLAG", "NUMBER", "1", "0", "22", "0"}}));
  }
};

// Each row has a job: a comma and quotes inside a value, a line break and a negative amount, nulls
// in each column but the key, and non-ASCII text with the last timestamp. The expected loader
// input further down has to change together with these rows.
constexpr std::string_view kPostgresSource =
    "DROP TABLE IF EXISTS public.orafake_src; "
    "CREATE TABLE public.orafake_src (id int PRIMARY KEY, name text, amount numeric(12,4), at timestamp, flag "
    "boolean); "
    "INSERT INTO public.orafake_src VALUES (1, 'plain, \"quoted\"', 1.5, '2024-03-01 10:00:00.123456', true), "
    "(2, 'two' || chr(10) || 'lines', -0.0001, '0001-01-01 00:00:00', false), (3, NULL, NULL, NULL, NULL), "
    "(4, 'ünï 日本', 12345678.1234, '9999-12-31 23:59:59.999999', true)";

TEST_F(OracleFakeTransfer, LoadsEveryFileWithSqlLoaderAndNoPasswordOnItsCommandLine) {
  Sql(kPostgresql, kPostgresSource);
  ScriptTargetColumns();
  Input input = ToOracle(kPostgresql, "orafake_src");
  // Makes the transfer issue the statement for the target table, which is the first of the two
  // creates checked below.
  input.target_info.create_table_if_not_exists = true;
  auto ran = Run(input, options_);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(RecordedStatus(), "complete");

  const std::vector<std::string> creates = database_->LogContaining("CREATE TABLE");
  ASSERT_EQ(creates.size(), 2u);  // the target, then the work table every file goes into
  EXPECT_THAT(creates[0], HasSubstr("WHERE owner = 'HR' AND table_name = 'ORAFAKE_DST'"));
  // The target's own statement uses the source's lower-case names, while the work table below
  // takes "ID" and "NAME" from the scripted catalog answer.
  EXPECT_THAT(creates[0], HasSubstr("CREATE TABLE \"HR\".\"ORAFAKE_DST\" (\"id\" number(10), "));
  EXPECT_THAT(creates[1], HasSubstr("CREATE TABLE \"HR\".\"ORAFAKE_DSTTemp"));
  EXPECT_THAT(creates[1], HasSubstr("(\"ID\" number(10), \"NAME\" "));

  const auto calls = LoaderCalls();
  ASSERT_EQ(calls.size(), 4u);  // a file per row
  for (const auto& call : calls) {
    ASSERT_EQ(call.size(), 5u);  // parfile, errors, readsize, bindsize, rows
    // The parameter file sits in the transfer's own CSV directory, which the last check of this
    // test expects to find empty.
    EXPECT_THAT(call[0], StartsWith("parfile=" + transfer_.final_csv_dir + "/"));
    // Looks at each argument, since a process's command line can be seen by other users of the
    // machine.
    EXPECT_THAT(call, Each(Not(HasSubstr("p@ss"))));
  }
  // Mode 600 lets only the owner read and write the file that holds the login.
  EXPECT_EQ(ReadWholeFile(stub_dir_ + "/par-mode-1"), "600\n");
  EXPECT_THAT(ReadWholeFile(stub_dir_ + "/par-1"), HasSubstr(kPassword));
  // WITH EMBEDDED lets a quoted field contain a line break. Without it row 2, "two" and "lines",
  // would be read as two records.
  EXPECT_THAT(ReadWholeFile(stub_dir_ + "/ctl-1"),
              AllOf(HasSubstr("INTO TABLE \"HR\".\"ORAFAKE_DSTTemp"), HasSubstr("FIELDS CSV WITH EMBEDDED")));
  // One statement after the last file moves every row; then the work table goes.
  const std::vector<std::string> moves = database_->LogContaining("INSERT INTO \"HR\".\"ORAFAKE_DST\"");
  ASSERT_EQ(moves.size(), 1u);
  // The columns are listed on both sides of the INSERT, so the move does not depend on the column
  // order of either table.
  EXPECT_THAT(moves[0], StartsWith("INSERT INTO \"HR\".\"ORAFAKE_DST\" (\"ID\", \"NAME\", \"AMOUNT\", \"AT\", "
                                   "\"FLAG\") SELECT \"ID\", \"NAME\", \"AMOUNT\", \"AT\", \"FLAG\" FROM "
                                   "\"HR\".\"ORAFAKE_DSTTemp"));
  EXPECT_THAT(database_->Log().back(), HasSubstr("DROP TABLE \"HR\".\"ORAFAKE_DSTTemp"));
  // The input of the four loads in order: quotes are doubled, nulls are empty fields, booleans are
  // 1 and 0, and timestamps have nine fraction digits.
  EXPECT_EQ(Recorded("input"), "1,\"plain, \"\"quoted\"\"\",1.5000,2024-03-01 10:00:00.123456000,1\n"
                               "2,\"two\nlines\",-0.0001,0001-01-01 00:00:00.000000000,0\n"
                               "3,,,,\n"
                               "4,ünï 日本,12345678.1234,9999-12-31 23:59:59.999999000,1\n");
  // The login's file never outlives its load, nor any other file of a loaded chunk.
  EXPECT_TRUE(std::filesystem::is_empty(transfer_.final_csv_dir));
}

// A failed middle file: by default the target never sees a row (the work table goes); committing per
// file, the files before it stay.
class FailedMiddleFileIntoOracle : public OracleFakeTransfer, public ::testing::WithParamInterface<bool> {};

TEST_P(FailedMiddleFileIntoOracle, LeavesTheTableAsItWasUnlessCommittingPerFile) {
  const bool per_file = GetParam();
  Sql(kPostgresql, kPostgresSource);
  ScriptTargetColumns();
  // The second of four files fails, so one load has already succeeded and two are still to come.
  FailLoaderCall(2);
  Input input = ToOracle(kPostgresql, "orafake_src");
  input.target_info.commit_per_file = per_file;
  auto ran = Run(input, options_);
  ASSERT_FALSE(ran);
  // Holds in both modes. Per file, the loader writes straight into the target; otherwise the move
  // waits for the last file, which is not reached.
  EXPECT_THAT(database_->LogContaining("INSERT INTO \"HR\".\"ORAFAKE_DST\""), ::testing::IsEmpty());
  // The third and fourth files must not be started after the failure.
  ASSERT_EQ(LoaderCalls().size(), 2u);
  // The closing quote matters: "ORAFAKE_DST" with it is the target, while the work table's name
  // goes on with Temp.
  EXPECT_THAT(ReadWholeFile(stub_dir_ + "/ctl-1"),
              HasSubstr(per_file ? "INTO TABLE \"HR\".\"ORAFAKE_DST\"" : "INTO TABLE \"HR\".\"ORAFAKE_DSTTemp"));
  if (!per_file) {
    EXPECT_THAT(database_->LogContaining("DROP TABLE \"HR\".\"ORAFAKE_DSTTemp"), ::testing::SizeIs(1));
  }
}

INSTANTIATE_TEST_SUITE_P(BothPaths, FailedMiddleFileIntoOracle, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) {
                           // Bool() supplies false and then true; these words replace the bare
                           // values in the test names.
                           return std::string(param_info.param ? "PerFile" : "AllOrNothing");
                         });

class MergeIntoOracle : public OracleFakeTransfer {
 protected:
  void SetUp() override {
    // Has to run first, because it sets up database_, which the lines below use.
    OracleFakeTransfer::SetUp();
    Sql(kPostgresql, kPostgresSource);
    // Reports a primary key on ID, which the dialect turns into the condition ON (t."ID" =
    // s."ID").
    database_->Answer("WITHIN GROUP (ORDER BY cc.position)", ScriptedAnswer::Texts({"table_name", "index_name", "index_columns"},
                                                                     {{"ORAFAKE_DST", "PK_DST", "\"ID\""}}));
    ScriptTargetColumns();
  }

  Input MergeInput(bool delete_unmatched) {
    Input input = ToOracle(kPostgresql, "orafake_src");
    // Written in lower case although the catalog says AMOUNT: the expected update list has no
    // AMOUNT, so the exclusion has to ignore case.
    input.merge_info = std::make_shared<MergeInfo>(MergeInfo{.columns_excluded_on_update = "amount",
                                                             .update = true,
                                                             .delete_ = delete_unmatched,
                                                             .delete_when_not_matched = "t.FLAG = 1"});
    return input;
  }
};

TEST_F(MergeIntoOracle, MergesEachFileAndDeletesOnlyAfterTheLast) {
  auto ran = Run(MergeInput(true), options_);
  ASSERT_TRUE(ran) << ran.error().message();
  const std::vector<std::string> log = database_->Log();
  // Positions in the log rather than the statements themselves, so that the order of the steps can
  // be compared.
  std::vector<size_t> creates, merges, deletes, drops;
  for (size_t i = 0; i < log.size(); ++i) {
    // WHERE 1=0 copies the target's columns without any rows. Matching both ends of the statement
    // picks out the work tables and leaves out other creates.
    if (log[i].starts_with("CREATE TABLE \"HR\".\"ORAFAKE_DSTTemp") &&
        log[i].ends_with("FROM \"HR\".\"ORAFAKE_DST\" WHERE 1=0")) {
      creates.push_back(i);
    }
    if (log[i].starts_with("MERGE INTO \"HR\".\"ORAFAKE_DST\" t USING \"HR\".\"ORAFAKE_DSTTemp")) merges.push_back(i);
    if (log[i].starts_with("DELETE")) deletes.push_back(i);
    if (log[i].find("DROP TABLE") != std::string::npos) drops.push_back(i);
  }
  ASSERT_EQ(creates.size(), 4u);
  ASSERT_EQ(merges.size(), 4u);
  ASSERT_EQ(deletes.size(), 1u);
  ASSERT_EQ(drops.size(), 5u);  // each work table once its keys are kept, then the key table
  for (size_t merge : merges) {
    // The key ID is missing from the update list because it is matched on, and AMOUNT because it
    // is excluded.
    EXPECT_THAT(log[merge], AllOf(HasSubstr("ON (t.\"ID\" = s.\"ID\")"), Not(HasSubstr("DELETE")),
                                  HasSubstr("UPDATE SET t.\"NAME\" = s.\"NAME\", t.\"AT\" = s.\"AT\", "
                                            "t.\"FLAG\" = s.\"FLAG\"")));
  }
  // A delete before the last merge could remove rows whose match comes in a later file.
  EXPECT_GT(deletes[0], merges.back());
  EXPECT_THAT(log[deletes[0]], HasSubstr("(t.FLAG = 1)"));
  EXPECT_THAT(log[deletes[0]], HasSubstr(" WHERE NOT EXISTS (SELECT 1 FROM \"HR\".\"ORAFAKE_DSTTemp"));
  // A single NOT EXISTS is expected: the keys of all files are in one table, not checked file by
  // file.
  EXPECT_THAT(log[deletes[0]], Not(HasSubstr(") AND NOT EXISTS")));
  // The fourth drop is the last work table, so the delete does not need those any more. The final
  // drop is the key table, which the delete reads, so it has to come afterwards.
  EXPECT_LT(drops[3], deletes[0]);
  EXPECT_GT(drops.back(), deletes[0]);
  // Each file went into its own work table.
  const auto calls = LoaderCalls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_THAT(ReadWholeFile(stub_dir_ + "/ctl-1"), HasSubstr("INTO TABLE \"HR\".\"ORAFAKE_DSTTemp"));
}

TEST_F(MergeIntoOracle, RejectedRowsFailTheTransferWithOraclesReasonAndTheWorkTablesAreDropped) {
  SetLoaderMode("reject");
  auto ran = Run(MergeInput(false), options_);
  ASSERT_FALSE(ran);
  // The message has to name the failed step and carry the ORA- reason, but not the password.
  EXPECT_THAT(ran.error().message(), AllOf(HasSubstr("failed to upload csv to oracle"), HasSubstr("ORA-"),
                                           Not(HasSubstr("p@ss"))));
  EXPECT_TRUE(database_->LogContaining("MERGE INTO").empty());
  // The first file already fails, so there is just one work table to drop.
  EXPECT_EQ(database_->LogContaining("DROP TABLE").size(), 1u);
  // The connection has to be closed on the failure path as well.
  EXPECT_TRUE(database_->closed());
}

TEST_F(MergeIntoOracle, CancellingKillsTheLoaderAndDropsTheWorkTables) {
  SetLoaderMode("hang");
  Status ran;
  // Run blocks while the loader hangs, so it gets its own thread and this one is free to cancel.
  std::thread run([&] { ran = Run(MergeInput(true), options_); });
  const std::string pid_file = stub_dir_ + "/pid";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The pid file shows that the loader has started. The deadline ends the wait after 20 seconds if
  // it never appears.
  while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pid is written before the wait
  runtime_.registry.CancelAndSetStatus(transfer_.id, "cancelled", *runtime_.registry.Get(transfer_.id));
  // Joining first makes it valid to read ran, which the other thread writes.
  run.join();
  ASSERT_FALSE(ran);
  EXPECT_THAT(ran.error().message(), HasSubstr("context cancelled"));
  EXPECT_EQ(RecordedStatus(), "cancelled");
  const int pid = std::stoi(ReadWholeFile(pid_file));
  // Signal 0 delivers nothing and only asks whether the process exists. An ended child that nobody
  // has waited for would still count as existing, so this also checks that the loader was reaped.
  EXPECT_NE(::kill(pid, 0), 0) << "sqlldr " << pid << " still runs";
  // Unmatched rows cannot be known before all files are in, so a cancelled merge must not delete
  // anything.
  EXPECT_TRUE(database_->LogContaining("DELETE").empty());
  EXPECT_EQ(database_->LogContaining("DROP TABLE").size(), 1u);
}

// An Oracle source as its ODBC driver delivers the values.
class FromOracle : public OracleFakeTransfer, public ::testing::WithParamInterface<const TestDialect*> {
 protected:
  // Uses ASSERT and therefore returns void; the caller has to check for a fatal failure, or the
  // test would go on with half a script.
  void ScriptSource() {
    database_->Answer("all_tab_columns",
                      ScriptedAnswer::Texts({"col_name", "col_type", "col_precision", "col_scale", "col_length",
                                             "col_is_primary"},
                                            {{"id", "NUMBER", "10", "0", "22", "1"},
                                             {"amount", "NUMBER", "-1", "-1", "22", "0"},
                                             {"ratio", "BINARY_DOUBLE", "-1", "-1", "8", "0"},
                                             {"name", "VARCHAR2", "-1", "-1", "100", "0"},
                                             {"at", "DATE", "-1", "-1", "7", "0"},
                                             {"ts", "TIMESTAMP", "-1", "9", "11", "0"},
                                             {"atz", "TIMESTAMP WITH TIME ZONE", "-1", "6", "13", "0"},
                                             {"b", "RAW", "-1", "-1", "16", "0"},
                                             {"doc", "CLOB", "-1", "-1", "4000", "0"}}));
    TimeWithOffset at;
    ASSERT_TRUE(MakeTime({.year = 2024, .month = 3, .day = 1, .hour = 10, .minute = 20, .second = 30}, 0, at));
    TimeWithOffset ts;
    ASSERT_TRUE(MakeTime({.year = 1999, .month = 12, .day = 31, .hour = 23, .minute = 59, .second = 59,
                          .nanos = 123456000}, 0, ts));
    // The cells follow the order of the nine catalog columns above. The bytes are built with an
    // explicit length of 2, because a plain C string would end at the leading NUL.
    database_->Answer("FROM \"HR\".\"orafake_src\"",
                      ScriptedAnswer{.types = {},
                                     .rows = {{"1", "12.3400", 0.1, "plain", at, ts,
                                               "2024-03-01 10:00:00.123456 +02:00",
                                               Cell::Bytes(std::string("\x00\xff", 2)), std::string(5000, 'x')},
                                              {"2", ".5", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr}}});
  }
};

TEST_P(FromOracle, EveryValueArrivesAsItLeft) {
  const TestDialect& target = *GetParam();
  // A failed ASSERT inside the helper ends only the helper, so the test is stopped here.
  ASSERT_NO_FATAL_FAILURE(ScriptSource());
  Input input = MakeInput(target, "orafake_src", target, "orafake_from");
  // Replaces the source that MakeInput filled in. The schema HR makes the query read
  // "HR"."orafake_src", which is the text the scripted answer is tied to.
  input.source_info.connection_info = {.name = "src", .type = "oracle", .connection_string = "Driver=Oracle",
                                       .schema = "HR"};
  // Drops what an earlier run left, so the table is created anew with types derived from the
  // scripted Oracle columns.
  input.target_info.drop_table_if_exists = true;
  input.target_info.create_table_if_not_exists = true;
  auto ran = Run(input, options_);
  ASSERT_TRUE(ran) << ran.error().message();

  using ::ravlen::testing::ComparedColumn;
  using ::ravlen::testing::Kind;
  // The kind decides how a column is put into canonical form, so that both servers can be held to
  // the same expected rows.
  const std::vector<ComparedColumn> columns = {
      {"\"id\"", Kind::kInt},         {"\"amount\"", Kind::kExact}, {"\"ratio\"", Kind::kDouble},
      {"\"name\"", Kind::kText},      {"\"at\"", Kind::kTimestamp}, {"\"ts\"", Kind::kTimestamp},
      {"\"atz\"", Kind::kTimestamp},  {"\"b\"", Kind::kBytes},      {"\"doc\"", Kind::kText},
  };
  const auto rows = ::ravlen::testing::DecodeListing(
      ::ravlen::testing::CanonicalListing(target, target.Qualified("orafake_from"), columns, "id"));
  // 12.3400 and .5 come out as 12.34 and 0.5, the bytes as hex, and 10:00 at +02:00 as 08:00 in
  // UTC. The 5000 characters of doc exceed the 4000 its catalog row states, so a cut at that
  // length would show.
  const std::vector<::ravlen::testing::CanonicalRow> expected = {
      {"1", "12.34", "0.1", "plain", "2024-03-01 10:20:30.000000", "1999-12-31 23:59:59.123456",
       "2024-03-01 08:00:00.123456", "00ff", std::string(5000, 'x')},
      {"2", "0.5", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
  };
  ::ravlen::testing::ExpectSameCanonicalRows(rows, expected, columns);
}

// The same scripted source is loaded into both servers, and the dialect's name becomes the suffix
// of the test name.
INSTANTIATE_TEST_SUITE_P(IntoEachServer, FromOracle, ::testing::Values(&kPostgresql, &kMysql),
                         [](const ::testing::TestParamInfo<const TestDialect*>& param_info) {
                           return std::string(param_info.param->name);
                         });

}  // namespace
}  // namespace ravlen
