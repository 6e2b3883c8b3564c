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
#include "mssql/mssql.h"
#include "support/fakes.h"
#include "support/odbc_dialect_tests.h"
#include "support/scripted_executor.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Goes into the job's connection and is expected as it is after bcp's -P, while error messages and
// load descriptions are searched for it and must not contain it.
constexpr std::string_view kPassword = "Pa55-w0rd";

using testing::NormalizedWorkTables;

// Replaces the matches of from, left to right. from must not be empty: an empty text is found at
// any position, so the loop would never end.
std::string Replaced(std::string text, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a replacement that itself contains from is not
  // replaced again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Gives each column the same type, kInt32, which is why the work tables that are created from
// source columns expect "integer" for name and city too.
std::vector<ColumnInfo> Source(std::initializer_list<std::string_view> names) {
  std::vector<ColumnInfo> columns;
  for (std::string_view name : names) columns.push_back({.name = std::string(name), .pipe_type = PipeType::kInt32});
  return columns;
}

// A column of the scripted target table. primary defaults to false, so {"name"} is enough for an
// ordinary column.
struct TableColumn {
  std::string name;
  bool primary = false;
};

class MssqlLoading : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(stub_.present()) << testing::StubLoaderOnPath::BinDir(); }

  // The executor is given the current db_, so two targets made one after the other share one log
  // and one set of answers. A target made earlier does not follow when db_ is replaced.
  std::unique_ptr<Mssql> NewTarget() const {
    return std::make_unique<Mssql>("target", std::make_unique<testing::ScriptedExecutor>(db_));
  }

  // A new database and target, and a stand-in bcp that has not been called yet.
  void Reset() {
    // The database has to be replaced before the target, because NewTarget hands over whatever db_
    // points to at that moment. The other order would leave the new target writing to the old log.
    db_ = std::make_shared<testing::ScriptedDatabase>();
    mssql_ = NewTarget();
    // Clears the recorded arguments, usage probes and numbered files of earlier calls. The path
    // stays the same, since stub_ was given it when the fixture was built.
    fs::remove_all(stub_dir_);
    fs::create_directories(stub_dir_);
  }

  // Answers the catalog's column query. The order of the rows is the table's column order, which
  // decides whether a file can be loaded straight into the table or needs a work table.
  void ScriptColumns(const std::vector<TableColumn>& columns) {
    testing::ScriptedAnswer answer = testing::ScriptedAnswer::Texts(
        {"col_name", "col_type", "col_precision", "col_scale", "col_length", "col_is_primary"});
    // Each column is reported as int, whatever its name, so a type in an expected statement says
    // nothing about the scripted table.
    for (const TableColumn& column : columns) answer.rows.push_back({column.name, "int", -1, -1, -1, column.primary});
    db_->Answer("INFORMATION_SCHEMA.COLUMNS", std::move(answer));
  }
  // index_columns as the catalog query writes them: double-quoted names joined by ", ".
  void ScriptIndex(std::string key, std::string index_columns) {
    // The answer names dbo.people and ix even when the test loads another table. The expected
    // statements then carry the table name passed to the call, not the one in this answer.
    db_->Answer(std::move(key), testing::ScriptedAnswer::Texts({"table_name", "index_name", "index_columns"},
                                                               {{"dbo.people", "ix", std::move(index_columns)}}));
  }
  // The two index queries are told apart by this piece of their text, so a test can script a
  // unique index, a primary key or both.
  void ScriptUniqueIndex(std::string index_columns) { ScriptIndex("is_primary_key = 0", std::move(index_columns)); }
  void ScriptPrimaryKey(std::string index_columns) { ScriptIndex("is_primary_key = 1", std::move(index_columns)); }
  // The usual target: dbo.people (id primary key, name, city).
  void ScriptPeople() {
    ScriptColumns({{"id", true}, {"name"}, {"city"}});
    ScriptPrimaryKey(R"("id")");
  }

  // Makes a new job with its own ChannelInfo, so work tables recorded for one job do not show up
  // in the next. Tests change single fields afterwards.
  TransferJob Job() {
    TransferJob job;
    job.id = "transfer-1";
    // Both separators have several characters and contain braces, so any code that puts them
    // through a format string has to treat them as data.
    job.delimiter = "{dlm}";
    job.newline = "{nwln}";
    job.final_csv_dir = final_dir_;
    // The host goes to bcp unchanged, port included, as -Sdb.example,1433.
    job.target_connection = {.name = "target",
                             .type = "mssql",
                             .hostname = "db.example,1433",
                             .database = "sales",
                             .schema = "dbo",
                             .username = "loader",
                             .password = std::string(kPassword)};
    job.target_table = "people";
    // Ties the job to the fixture's stop_, so a test cancels a running load by calling
    // stop_.request_stop().
    job.cancellation = stop_.get_token();
    job.channel = std::make_shared<ChannelInfo>();
    return job;
  }

  // Writes a final file and returns its description. row_count is the caller's claim and is not
  // checked against the content, which lets a test make the two disagree on purpose.
  FinalCsvInfo Csv(std::string_view content, int64_t row_count, int number = 1) const {
    // The name is the number in binary, padded to 32 digits: number 2 gives thirty zeros followed
    // by 10. Using the same number again overwrites the earlier file.
    const std::string path = (fs::path(final_dir_) / fmt::format("{:032b}.csv", number)).string();
    // Binary mode keeps the bytes as given. The stream is a temporary, so it is closed, and the
    // file complete, at the end of this statement, before a load reads it.
    std::ofstream(path, std::ios::binary) << content;
    return {.file_path = path, .row_count = row_count};
  }
  // The path expected after bcp's -e: the same folder and name as the file Csv wrote for that
  // number, with the ending .err.
  std::string ErrorFile(int number = 1) const {
    return (fs::path(final_dir_) / fmt::format("{:032b}.err", number)).string();
  }

  // The stand-in's calls, each its argument vector.
  std::vector<std::vector<std::string>> BcpCalls() const {
    // Starts with one empty call to collect into. The lines "a", "b", "--" first give {a, b} and a
    // new empty call, and dropping that last one leaves one call with two arguments.
    std::vector<std::vector<std::string>> calls(1);
    std::istringstream lines(testing::ReadWholeFile(stub_dir_ + "/argv"));
    for (std::string line; std::getline(lines, line);) {
      // A line "--" ends a call. Since arguments are stored one to a line, an argument with a line
      // break in it would come back as two.
      if (line == "--") {
        calls.emplace_back();
      } else {
        calls.back().push_back(line);
      }
    }
    // Removes the call opened after the last "--". With no text at all this is the initial empty
    // entry, so the result is an empty list.
    calls.pop_back();
    return calls;
  }
  size_t UsageProbes() const {
    const std::string probes = testing::ReadWholeFile(stub_dir_ + "/probes");
    return static_cast<size_t>(std::ranges::count(probes, '\n'));
  }

  // What ran on the target apart from the catalog queries, work table names normalized.
  std::vector<std::string> Statements() const {
    // The catalog queries are recognized by a piece of their text. A new catalog query in the
    // target needs its own line here, or it turns up as an extra statement in the tests that
    // compare this list.
    std::vector<std::string> statements;
    for (const std::string& text : db_->Log()) {
      if (text.find("INFORMATION_SCHEMA.COLUMNS") != std::string::npos) continue;
      if (text.find("sys.index_columns") != std::string::npos) continue;
      if (text.find("sys.identity_columns") != std::string::npos) continue;
      if (text.find("sys.check_constraints") != std::string::npos) continue;
      statements.push_back(NormalizedWorkTables(text));
    }
    return statements;
  }

  // Members are built in the order they are declared, and later ones use earlier ones: the folders
  // come from temp_, stub_ needs stub_dir_, and mssql_ needs db_. They are destroyed in reverse,
  // so the temporary folder goes after its users.
  testing::TempDir temp_;
  std::string stub_dir_ = temp_.Sub("bcp");
  testing::StubLoaderOnPath stub_{"bcp", "RAVLEN_STUB_BCP_DIR", stub_dir_,
                                  {"RAVLEN_STUB_BCP_MODE", "RAVLEN_STUB_BCP_OFFERS_C", "RAVLEN_STUB_BCP_18"}};
  std::string final_dir_ = temp_.Sub("final");
  std::shared_ptr<testing::ScriptedDatabase> db_ = std::make_shared<testing::ScriptedDatabase>();
  std::unique_ptr<Mssql> mssql_ = NewTarget();
  // Shared by the jobs a test makes. A stop request cannot be taken back, so after one, further
  // jobs from the same fixture start out cancelled.
  std::stop_source stop_;
};

// Checks the whole argument list, order included, for a load straight into the table. The scripted
// columns match the source in name and order, so no work table comes between.
TEST_F(MssqlLoading, BcpArguments) {
  const struct {
    std::string_view label;
    bool offers_code_page;
    std::string database;
    std::string table;
    std::string delimiter;
    std::string target;            // bcp's first argument
    // Equals the delimiter except for the one with a backslash: the two characters \| are expected
    // as \\|, because bcp reads a backslash in a terminator as the start of an escape.
    std::string field_terminator;  // after -t
    bool bcp18 = false;            // a bcp that takes -u and -Y
    // The default says nothing about encryption or certificates. A case with certificate_options
    // has to bring a string that calls for them and set bcp18 as well, as the older bcp case shows
    // by getting no options from a string that asks for both.
    std::string connection_string = "Driver=x;Server=db";
    std::vector<std::string> certificate_options = {};  // what bcp 18 is told of the connection's TLS
  } cases[] = {
      {"Linux bcp", false, "sales", "people", "{dlm}", "dbo.people", "{dlm}"},
      {"Windows bcp", true, "sales", "people", "{dlm}", "dbo.people", "{dlm}"},
      {"table with a blank", false, "sales", "Order Lines", "{dlm}", "dbo.[Order Lines]", "{dlm}"},
      {"reserved table name", false, "sales", "order", "{dlm}", "dbo.[order]", "{dlm}"},
      // The database goes on its own (-d), as it is: no quoting, and no -q for a bracketed name.
      {"database with a blank", false, "sales 2024", "people", "{dlm}", "dbo.people", "{dlm}"},
      {"database with a period", false, "sales.eu", "people", "{dlm}", "dbo.people", "{dlm}"},
      {"database with a bracket", false, "sales]eu", "people", "{dlm}", "dbo.people", "{dlm}"},
      {"database with a hyphen", false, "sales-eu", "people", "{dlm}", "dbo.people", "{dlm}"},
      {"the login's database", false, "", "people", "{dlm}", "dbo.people", "{dlm}"},
      {"backslash in the delimiter", false, "sales", "people", "\\|", "dbo.people", "\\\\|"},
      // Joined with its option, a value that starts with "-" cannot read as the next option.
      {"delimiter starting with a hyphen", false, "sales", "people", "-|-", "dbo.people", "-|-"},
      // bcp logs in on its own: the connection's trust of the server certificate and its encryption
      // go to a bcp 18, which refuses an untrusted certificate otherwise.
      {"bcp 18, trusted certificate, optional encryption", false, "sales", "people", "{dlm}", "dbo.people", "{dlm}",
       true, "Driver={ODBC Driver 18 for SQL Server};Server=db;TrustServerCertificate=yes;Encrypt=no",
       {"-u", "-Yo"}},
      {"bcp 18, strict encryption", false, "sales", "people", "{dlm}", "dbo.people", "{dlm}", true,
       "Driver=x;Encrypt={Strict};TrustServerCertificate=no", {"-Ys"}},
      {"bcp 18, nothing said", false, "sales", "people", "{dlm}", "dbo.people", "{dlm}", true, "Driver=x", {}},
      {"older bcp", false, "sales", "people", "{dlm}", "dbo.people", "{dlm}", false,
       "Driver=x;TrustServerCertificate=yes;Encrypt=yes", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    // Both branches are needed, since the variable set by one case would otherwise still hold in
    // the next.
    if (c.offers_code_page) {
      ::setenv("RAVLEN_STUB_BCP_OFFERS_C", "1", 1);
    } else {
      ::unsetenv("RAVLEN_STUB_BCP_OFFERS_C");
    }
    if (c.bcp18) {
      ::setenv("RAVLEN_STUB_BCP_18", "1", 1);
    } else {
      ::unsetenv("RAVLEN_STUB_BCP_18");
    }
    ScriptColumns({{"id", true}, {"name"}});
    TransferJob job = Job();
    job.target_connection.database = c.database;
    job.target_connection.connection_string = c.connection_string;
    job.delimiter = c.delimiter;
    // The doubled braces come out as single ones, so with the usual delimiter the content is
    // 1{dlm}ann{nwln}2{dlm}bob{nwln}. That is two rows, matching the count given.
    const FinalCsvInfo csv = Csv(fmt::format("1{0}ann{{nwln}}2{0}bob{{nwln}}", c.delimiter), 2);

    // The table name is passed here, while job.target_table stays "people". bcp's first argument
    // is expected to follow this parameter.
    auto loaded = mssql_->RunInsertCmd(csv, job, Source({"id", "name"}), "dbo", c.table);
    // Reports the failure and goes on, so one broken case does not hide the results of those after
    // it. An ASSERT would leave the whole test.
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message();
      continue;
    }

    std::vector<std::string> expected = {c.target, "in", csv.file_path, "-c", "-k", "-E", "-m1", "-Sdb.example,1433",
                                         "-Uloader", "-P" + std::string(kPassword), "-t" + c.field_terminator,
                                         "-r{nwln}", "-e" + ErrorFile()};
    // With no database name the option is left out altogether, and the login's own database
    // applies.
    if (!c.database.empty()) expected.push_back("-d" + c.database);
    expected.insert(expected.end(), c.certificate_options.begin(), c.certificate_options.end());
    // Unlike the options before it, -C is separate from its value, so it adds two arguments. They
    // come last, and the next test relies on that.
    if (c.offers_code_page) expected.insert(expected.end(), {"-C", "65001"});
    // ElementsAre with one element also checks that bcp was started exactly once for the load.
    EXPECT_THAT(BcpCalls(), ElementsAre(expected));
    // The locale the first call ran under. It is expected to be UTF-8 whether or not bcp offers a
    // code page option.
    EXPECT_EQ(testing::ReadWholeFile(stub_dir_ + "/lc_all-1"), "C.UTF-8");
  }
}

// The answer about bcp's options is kept by the target object: two loads through one target probe
// once, and a second target probes for itself.
TEST_F(MssqlLoading, AsksBcpForItsOptionsOncePerTarget) {
  ::setenv("RAVLEN_STUB_BCP_OFFERS_C", "1", 1);
  ScriptPeople();
  const TransferJob job = Job();
  for (int number : {1, 2}) {
    auto loaded = mssql_->RunInsertCmd(Csv("1{dlm}a{dlm}b{nwln}", 1, number), job, Source({"id", "name", "city"}),
                                       "dbo", "people");
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message();
      continue;
    }
  }
  EXPECT_EQ(UsageProbes(), 1u);
  // Both loads are checked, because the second one has to use the remembered answer and not fall
  // back to leaving out -C.
  for (const auto& call : BcpCalls()) {
    // Guards the end() - 2 below, which would point before the start of a shorter list. Being
    // fatal, it stops the test before that line.
    ASSERT_GE(call.size(), 2u);
    EXPECT_THAT(std::vector(call.end() - 2, call.end()), ElementsAre("-C", "65001"));
  }

  // Another target asks again.
  const std::unique_ptr<Mssql> other = NewTarget();
  // Nothing is reset in between, so the probe count goes on from 1 and has to reach 2.
  ASSERT_TRUE(other->RunInsertCmd(Csv("1{dlm}a{dlm}b{nwln}", 1, 3), job, Source({"id", "name", "city"}), "dbo",
                                  "people"));
  EXPECT_EQ(UsageProbes(), 2u);
}

// The round that removes files comes first, so an error file found in the second round was left by
// that round and not by the one before.
TEST_F(MssqlLoading, ErrorFileGoesAfterALoadUnlessFilesAreKept) {
  ScriptPeople();
  for (const bool keep_files : {false, true}) {
    SCOPED_TRACE(keep_files ? "files kept" : "files removed");
    TransferJob job = Job();
    job.keep_files = keep_files;
    const FinalCsvInfo csv = Csv("1{dlm}a{dlm}b{nwln}", 1);
    EXPECT_TRUE(mssql_->RunInsertCmd(csv, job, Source({"id", "name", "city"}), "dbo", "people"));
    // The stand-in, like bcp, leaves an empty error file behind.
    EXPECT_EQ(fs::exists(ErrorFile()), keep_files);
    // Checked in both rounds: keep_files set to false makes a load remove its error file, but
    // never the CSV file it was given.
    EXPECT_TRUE(fs::exists(csv.file_path)) << "the final file is the loader's to remove";
  }
}

// Compares complete error messages. A load can fail although bcp itself ran through: through
// rejected rows, a count that differs from the file's, or no count at all.
TEST_F(MssqlLoading, BcpFailuresNameTheFileAndNeverThePassword) {
  const struct {
    std::string_view mode;
    // What the load is told to expect. In mode short bcp reports 1 row, which fails against 2 but
    // passes against -1; in mode ok it reports 2 rows, which fails against 5.
    int64_t row_count;
    std::string expected;  // "" for success; <csv> and <err> stand for the two paths
  } cases[] = {
      {"reject", 2,
       "failed to upload csv to mssql :: bcp rejected rows of <csv> :: #@ Row 2, Column 3: String data, right "
       "truncation @#\n2{dlm}bob"},
      {"short", 2,
       "failed to upload csv to mssql :: bcp copied 1 of the 2 rows of <csv> :: \nStarting copy...\n1 rows "
       "copied.\nNetwork packet size (bytes): 4096\nClock Time (ms.) Total     : 1      Average : (1000.00 rows per "
       "sec.)\n"},
      {"ok", 5,
       "failed to upload csv to mssql :: bcp copied 2 of the 5 rows of <csv> :: \nStarting copy...\n2 rows "
       "copied.\nNetwork packet size (bytes): 4096\nClock Time (ms.) Total     : 1      Average : (1000.00 rows per "
       "sec.)\n"},
      // Nobody counted the file's rows: bcp's count is taken as it is.
      {"short", -1, ""},
      {"silent", 2,
       "failed to upload csv to mssql :: bcp reported no count of rows copied from <csv> :: \nStarting copy...\n"},
      {"fail", 2,
       "failed to upload csv to mssql :: stderr exit status 1 :: stdout SQLState = 28000, NativeError = "
       "18456\nError = [Microsoft][ODBC Driver 18 for SQL Server][SQL Server]Login failed for user 'sa'.\n"},
      {"echo-fail", 2,
       "failed to upload csv to mssql :: stderr exit status 1 :: stdout could not log in with dbo.people in "
       "<csv> -c -k -E -m1 -Sdb.example,1433 -Uloader -P*** -t{dlm} -r\n -e<err> -dsales\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.mode, c.row_count));
    Reset();
    ::setenv("RAVLEN_STUB_BCP_MODE", std::string(c.mode).c_str(), 1);
    ScriptColumns({{"id", true}, {"name"}});
    TransferJob job = Job();
    // Replaces the job's usual row separator, and the content below ends its rows the same way. In
    // the echo-fail message it therefore appears as a real line break after -r.
    job.newline = "\n";
    const FinalCsvInfo csv = Csv("1{dlm}ann\n2{dlm}bob\n", c.row_count);

    auto loaded = mssql_->RunInsertCmd(csv, job, Source({"id", "name"}), "dbo", "people");
    if (c.expected.empty()) {
      // Reading error() here is fine although loaded normally holds no error: GoogleTest evaluates
      // the streamed text only when the expectation fails.
      EXPECT_TRUE(loaded) << loaded.error().message();
      continue;
    }
    if (loaded) {
      ADD_FAILURE() << "no failure";
      continue;
    }
    // The paths lie in a temporary folder and are known only now, so the two markers are filled in
    // here before the comparison.
    EXPECT_EQ(loaded.error().message(),
              Replaced(Replaced(c.expected, "<csv>", csv.file_path), "<err>", ErrorFile()));
    EXPECT_THAT(loaded.error().message(), Not(HasSubstr(std::string(kPassword))));
    // An ordinary failure must be distinguishable from a cancelled transfer, which the next test
    // expects to be reported as such.
    EXPECT_FALSE(loaded.error().IsCancelled());
    // Kept for a look: it goes with the transfer's folder.
    if (c.mode == "reject") {
      EXPECT_TRUE(fs::exists(ErrorFile()));
    }
  }
}

TEST_F(MssqlLoading, CancellationKillsBcp) {
  ::setenv("RAVLEN_STUB_BCP_MODE", "hang", 1);
  ScriptPeople();
  const TransferJob job = Job();
  const FinalCsvInfo csv = Csv("1{dlm}a{dlm}b{nwln}", 1);
  // The load blocks until bcp ends and so needs its own thread. Without launch::async the library
  // may put off the call until get(), and bcp would never start. The future is declared after job
  // and csv and waits in its destructor, so the references stay valid while the load runs.
  auto load = std::async(std::launch::async, [&] {
    return mssql_->RunInsertCmd(csv, job, Source({"id", "name", "city"}), "dbo", "people");
  });

  const std::string pid_file = stub_dir_ + "/pid";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits up to 20 seconds for the process id. Cancelling earlier might stop the load before bcp
  // starts, and the kill would go untested.
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(pid_file)) << "bcp never started";
  const pid_t pid = std::stoi(testing::ReadWholeFile(pid_file));
  stop_.request_stop();

  // A bounded wait, so a load that ignores the stop request is reported here before get() could
  // block on it.
  ASSERT_EQ(load.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto loaded = load.get();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().IsCancelled());
  EXPECT_THAT(loaded.error().message(), StartsWith("failed to upload csv to mssql :: stderr context cancelled"));
  // Signal 0 sends nothing and only asks whether the process exists. ESRCH means it is gone and
  // has been waited for too, as a killed child nobody has collected would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

// bcp fills columns by position, so a file goes straight into the table only if its fields are the
// table's columns in the table's order. Otherwise it is loaded into a work table and copied over
// with an INSERT that names the columns.
TEST_F(MssqlLoading, FieldsInAnotherOrderGoThroughAWorkTable) {
  // The placeholder takes the column list, whose names and types come from the source columns. The
  // string is not a compile-time constant, so the calls below need fmt::runtime.
  const std::string create =
      "IF NOT EXISTS (SELECT * FROM sys.tables WHERE name = N'peopleTemp#' AND schema_id = SCHEMA_ID(N'dbo')) BEGIN "
      "CREATE TABLE dbo.[peopleTemp#] ({}) END";
  const std::string drop = "IF OBJECT_ID(N'dbo.[peopleTemp#]', N'U') IS NOT NULL DROP TABLE dbo.[peopleTemp#];";
  const struct {
    std::string_view label;
    // Compared with the table's id, name, city without regard to case: ID, Name, CITY still loads
    // directly, while name, id, city or the shorter id, city does not.
    std::vector<ColumnInfo> source;
    std::string bcp_target;
    // Empty when the file goes directly into the table, since bcp then does the work and no SQL
    // beyond the catalog queries is sent.
    std::vector<std::string> statements;
    // What the catalog counts of CHECK and FOREIGN KEY constraints, triggers and datetime columns
    // that bcp would treat otherwise than the server's INSERT.
    std::string differences = "0";
  } cases[] = {
      {"the table's order", Source({"id", "name", "city"}), "dbo.people", {}},
      {"the table's order, other case", Source({"ID", "Name", "CITY"}), "dbo.people", {}},
      {"another order",
       Source({"name", "id", "city"}),
       "dbo.[peopleTemp#]",
       {fmt::format(fmt::runtime(create), "name integer, id integer, city integer"),
        "INSERT INTO dbo.people ([name], [id], [city]) SELECT [name], [id], [city] FROM dbo.[peopleTemp#];", drop}},
      {"fewer columns",
       Source({"id", "city"}),
       "dbo.[peopleTemp#]",
       {fmt::format(fmt::runtime(create), "id integer, city integer"),
        "INSERT INTO dbo.people ([id], [city]) SELECT [id], [city] FROM dbo.[peopleTemp#];", drop}},
      {"the table's order, but a constraint, trigger or datetime column",
       Source({"id", "name", "city"}),
       "dbo.[peopleTemp#]",
       {fmt::format(fmt::runtime(create), "id integer, name integer, city integer"),
        "INSERT INTO dbo.people ([id], [name], [city]) SELECT [id], [name], [city] FROM dbo.[peopleTemp#];", drop},
       "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    ScriptPeople();
    // With "2" even a file in the table's order takes the work table, so that the server's own
    // INSERT handles the rows. The query is one of those Statements leaves out.
    db_->Answer("sys.check_constraints", testing::ScriptedAnswer::Texts({"differences"}, {{c.differences}}));
    // The content has three fields even for the source with two columns. The test looks at the
    // route taken, not at the rows that arrive.
    auto loaded = mssql_->RunInsertCmd(Csv("1{dlm}a{dlm}b{nwln}", 1), Job(), c.source, "dbo", "people");
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message();
      continue;
    }
    EXPECT_THAT(Statements(), ElementsAreArray(c.statements));
    // Has to come before [0][0] below, which would read past the end if bcp had not been started.
    if (BcpCalls().size() != 1) {
      ADD_FAILURE() << "bcp calls: " << BcpCalls().size();
      continue;
    }
    EXPECT_EQ(NormalizedWorkTables(BcpCalls()[0][0]), c.bcp_target);
  }
}

// A work table that was created is dropped again, whether bcp or the following INSERT fails. If
// creating it fails, no drop is sent.
TEST_F(MssqlLoading, WorkTableGoesWhenItsLoadFails) {
  static constexpr const char* kCreate =
      "IF NOT EXISTS (SELECT * FROM sys.tables WHERE name = N'peopleTemp#' AND schema_id = SCHEMA_ID(N'dbo')) BEGIN "
      "CREATE TABLE dbo.[peopleTemp#] (name integer, id integer) END";
  static constexpr const char* kDrop =
      "IF OBJECT_ID(N'dbo.[peopleTemp#]', N'U') IS NOT NULL DROP TABLE dbo.[peopleTemp#];";
  const struct {
    std::string_view label;
    std::function<void(testing::ScriptedDatabase&)> fault;
    std::string error_start;
    // A statement that fails is logged as well, so the failing INSERT and the failing CREATE TABLE
    // both appear in their lists.
    std::vector<std::string> statements;
  } cases[] = {
      {"bcp fails", [](testing::ScriptedDatabase&) { ::setenv("RAVLEN_STUB_BCP_MODE", "fail", 1); },
       "error loading work table (peopleTemp#) :: failed to upload csv to mssql :: stderr exit status 1",
       {kCreate, kDrop}},
      {"the insert fails", [](testing::ScriptedDatabase& db) { db.FailStatements("INSERT INTO", "duplicate key"); },
       "error inserting work table (peopleTemp#) into table (people) :: error running ddl/dml on target :: "
       "INSERT INTO dbo.people ([name], [id]) SELECT [name], [id] FROM dbo.[peopleTemp#]; :: duplicate key",
       {kCreate, "INSERT INTO dbo.people ([name], [id]) SELECT [name], [id] FROM dbo.[peopleTemp#];", kDrop}},
      {"creating it fails", [](testing::ScriptedDatabase& db) { db.FailStatements("CREATE TABLE", "no permission"); },
       std::string("error creating work table (peopleTemp#) :: error running ddl/dml on target :: ") + kCreate +
           " :: no permission",
       {kCreate}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    ::unsetenv("RAVLEN_STUB_BCP_MODE");
    ScriptPeople();
    // Comes after Reset, which would replace the database carrying the fault, and after the
    // unsetenv, which would undo a bcp mode set by it.
    c.fault(*db_);
    // The order name, id differs from the table's, which forces the route through a work table.
    auto loaded = mssql_->RunInsertCmd(Csv("a{dlm}1{nwln}", 1), Job(), Source({"name", "id"}), "dbo", "people");
    if (loaded) {
      ADD_FAILURE() << "no failure";
      continue;
    }
    EXPECT_THAT(NormalizedWorkTables(loaded.error().message()), StartsWith(c.error_start));
    EXPECT_THAT(Statements(), ElementsAreArray(c.statements));
  }
}

// One merge with the statements it should send. Cases name the fields they set, and C++ requires
// those names in the order declared here, so moving a field means reordering the cases too.
struct MergeCase {
  std::string_view label;
  std::string schema = "dbo";
  std::string table = "people";
  std::vector<TableColumn> columns;
  // Preferred over the primary key as the merge key: with a unique index on email and a primary
  // key on id, rows are matched on email alone. The primary key column still stays out of the
  // UPDATE, which sets just name.
  std::string unique_index;  // index_columns; none when empty
  std::string primary_key;   // index_columns; none when empty
  std::vector<ColumnInfo> source;
  // Excluded columns are compared as whole names: excluding customer_id leaves id in the UPDATE.
  // An update_when_matched condition is put in parentheses, since an OR inside it would otherwise
  // escape the AND that ties it to WHEN MATCHED.
  MergeInfo merge;
  // A comma-separated list of columns filled by SYSDATETIME(). A listed column the source lacks,
  // like created_at, is missing from the work table and is added at the end of the INSERT list.
  std::string current_time;
  std::string bcp_target;
  // SELECT INTO with WHERE 1=2 copies the structure and no rows. The work table has the source's
  // columns in the source's order but the target table's types, so bcp can fill it by position.
  std::string create;
  // If the key covers all the columns there is nothing to set, and WHEN MATCHED is left out even
  // though update is true, as with the key a, b. For the source city, id with key id, only city is
  // updated and the insert keeps the order city, id.
  std::string merge_statement;
};

TEST_F(MssqlLoading, MergeStatements) {
  const std::vector<TableColumn> people = {{"id", true}, {"name"}, {"city"}};
  const MergeCase cases[] = {
      {.label = "primary key",
       .columns = people,
       .primary_key = R"("id")",
       .source = Source({"id", "name", "city"}),
       .merge = {.update = true},
       .bcp_target = "dbo.[peopleTemp#]",
       .create = "IF OBJECT_ID(N'dbo.[peopleTemp#]', N'U') IS NOT NULL DROP TABLE dbo.[peopleTemp#]; SELECT [id], "
                 "[name], [city] INTO dbo.[peopleTemp#] FROM dbo.people WHERE 1=2;",
       .merge_statement =
           "MERGE dbo.people AS t USING dbo.[peopleTemp#] AS s ON (t.[id] = s.[id]) WHEN MATCHED THEN UPDATE SET "
           "t.[name] = s.[name], t.[city] = s.[city] WHEN NOT MATCHED BY TARGET THEN INSERT ([id], [name], [city]) "
           "VALUES (s.[id], s.[name], s.[city]);"},
      {.label = "no update",
       .columns = people,
       .primary_key = R"("id")",
       .source = Source({"id", "name", "city"}),
       .merge = {.update = false},
       .bcp_target = "dbo.[peopleTemp#]",
       .create = "IF OBJECT_ID(N'dbo.[peopleTemp#]', N'U') IS NOT NULL DROP TABLE dbo.[peopleTemp#]; SELECT [id], "
                 "[name], [city] INTO dbo.[peopleTemp#] FROM dbo.people WHERE 1=2;",
       .merge_statement = "MERGE dbo.people AS t USING dbo.[peopleTemp#] AS s ON (t.[id] = s.[id]) WHEN NOT MATCHED "
                          "BY TARGET THEN INSERT ([id], [name], [city]) VALUES (s.[id], s.[name], s.[city]);"},
      {.label = "update when matched",
       .columns = people,
       .primary_key = R"("id")",
       .source = Source({"id", "name", "city"}),
       .merge = {.update = true, .update_when_matched = "t.[city] <> s.[city] OR t.[name] IS NULL"},
       .bcp_target = "dbo.[peopleTemp#]",
       .create = "IF OBJECT_ID(N'dbo.[peopleTemp#]', N'U') IS NOT NULL DROP TABLE dbo.[peopleTemp#]; SELECT [id], "
                 "[name], [city] INTO dbo.[peopleTemp#] FROM dbo.people WHERE 1=2;",
       .merge_statement =
           "MERGE dbo.people AS t USING dbo.[peopleTemp#] AS s ON (t.[id] = s.[id]) WHEN MATCHED AND (t.[city] <> "
           "s.[city] OR t.[name] IS NULL) THEN UPDATE SET t.[name] = s.[name], t.[city] = s.[city] WHEN NOT MATCHED "
           "BY TARGET THEN INSERT ([id], [name], [city]) VALUES (s.[id], s.[name], s.[city]);"},
      {.label = "an excluded name ending like another column",
       .columns = {{"code"}, {"id"}, {"customer_id"}, {"name"}},
       .unique_index = R"("code")",
       .source = Source({"code", "id", "customer_id", "name"}),
       .merge = {.columns_excluded_on_update = "customer_id", .update = true},
       .bcp_target = "dbo.[peopleTemp#]",
       .create = "IF OBJECT_ID(N'dbo.[peopleTemp#]', N'U') IS NOT NULL DROP TABLE dbo.[peopleTemp#]; SELECT [code], "
                 "[id], [customer_id], [name] INTO dbo.[peopleTemp#] FROM dbo.people WHERE 1=2;",
       .merge_statement = "MERGE dbo.people AS t USING dbo.[peopleTemp#] AS s ON (t.[code] = s.[code]) WHEN MATCHED "
                          "THEN UPDATE SET t.[id] = s.[id], t.[name] = s.[name] WHEN NOT MATCHED BY TARGET THEN "
                          "INSERT ([code], [id], [customer_id], [name]) VALUES (s.[code], s.[id], s.[customer_id], "
                          "s.[name]);"},
      {.label = "unique index before the primary key",
       .columns = {{"id", true}, {"email"}, {"name"}},
       .unique_index = R"("email")",
       .primary_key = R"("id")",
       .source = Source({"id", "email", "name"}),
       .merge = {.update = true},
       .bcp_target = "dbo.[peopleTemp#]",
       .create = "IF OBJECT_ID(N'dbo.[peopleTemp#]', N'U') IS NOT NULL DROP TABLE dbo.[peopleTemp#]; SELECT [id], "
                 "[email], [name] INTO dbo.[peopleTemp#] FROM dbo.people WHERE 1=2;",
       .merge_statement = "MERGE dbo.people AS t USING dbo.[peopleTemp#] AS s ON (t.[email] = s.[email]) WHEN "
                          "MATCHED THEN UPDATE SET t.[name] = s.[name] WHEN NOT MATCHED BY TARGET THEN INSERT ([id], "
                          "[email], [name]) VALUES (s.[id], s.[email], s.[name]);"},
      {.label = "every column in the key",
       .columns = {{"a", true}, {"b", true}},
       .primary_key = R"("a", "b")",
       .source = Source({"a", "b"}),
       .merge = {.update = true},
       .bcp_target = "dbo.[peopleTemp#]",
       .create = "IF OBJECT_ID(N'dbo.[peopleTemp#]', N'U') IS NOT NULL DROP TABLE dbo.[peopleTemp#]; SELECT [a], [b] "
                 "INTO dbo.[peopleTemp#] FROM dbo.people WHERE 1=2;",
       .merge_statement = "MERGE dbo.people AS t USING dbo.[peopleTemp#] AS s ON (t.[a] = s.[a] AND t.[b] = s.[b]) "
                          "WHEN NOT MATCHED BY TARGET THEN INSERT ([a], [b]) VALUES (s.[a], s.[b]);"},
      {.label = "some columns, in another order",
       .columns = {{"id", true}, {"name"}, {"city"}, {"note"}},
       .primary_key = R"("id")",
       .source = Source({"city", "id"}),
       .merge = {.update = true},
       .bcp_target = "dbo.[peopleTemp#]",
       .create = "IF OBJECT_ID(N'dbo.[peopleTemp#]', N'U') IS NOT NULL DROP TABLE dbo.[peopleTemp#]; SELECT [city], "
                 "[id] INTO dbo.[peopleTemp#] FROM dbo.people WHERE 1=2;",
       .merge_statement = "MERGE dbo.people AS t USING dbo.[peopleTemp#] AS s ON (t.[id] = s.[id]) WHEN MATCHED THEN "
                          "UPDATE SET t.[city] = s.[city] WHEN NOT MATCHED BY TARGET THEN INSERT ([city], [id]) "
                          "VALUES (s.[city], s.[id]);"},
      {.label = "odd names and own aliases",
       .schema = "Sales Dept",
       .table = "Order]Lines",
       .columns = {{"line no", true}, {"select"}, {"Größe"}, {"naïve ]x"}},
       .primary_key = R"("line no")",
       .source = Source({"line no", "select", "Größe", "naïve ]x"}),
       .merge = {.source_alias = "src", .target_alias = "tgt", .update = true},
       .bcp_target = "[Sales Dept].[Order]]LinesTemp#]",
       .create = "IF OBJECT_ID(N'[Sales Dept].[Order]]LinesTemp#]', N'U') IS NOT NULL DROP TABLE [Sales "
                 "Dept].[Order]]LinesTemp#]; SELECT [line no], [select], [Größe], [naïve ]]x] INTO [Sales "
                 "Dept].[Order]]LinesTemp#] FROM [Sales Dept].[Order]]Lines] WHERE 1=2;",
       .merge_statement =
           "MERGE [Sales Dept].[Order]]Lines] AS tgt USING [Sales Dept].[Order]]LinesTemp#] AS src ON (tgt.[line no] "
           "= src.[line no]) WHEN MATCHED THEN UPDATE SET tgt.[select] = src.[select], tgt.[Größe] = src.[Größe], "
           "tgt.[naïve ]]x] = src.[naïve ]]x] WHEN NOT MATCHED BY TARGET THEN INSERT ([line no], [select], [Größe], "
           "[naïve ]]x]) VALUES (src.[line no], src.[select], src.[Größe], src.[naïve ]]x]);"},
      {.label = "quotes in schema and table",
       .schema = "o'brien",
       .table = "it's",
       .columns = {{"id", true}, {"name"}},
       .primary_key = R"("id")",
       .source = Source({"id", "name"}),
       .merge = {.update = true},
       .bcp_target = "[o'brien].[it'sTemp#]",
       .create = "IF OBJECT_ID(N'[o''brien].[it''sTemp#]', N'U') IS NOT NULL DROP TABLE [o'brien].[it'sTemp#]; "
                 "SELECT [id], [name] INTO [o'brien].[it'sTemp#] FROM [o'brien].[it's] WHERE 1=2;",
       .merge_statement = "MERGE [o'brien].[it's] AS t USING [o'brien].[it'sTemp#] AS s ON (t.[id] = s.[id]) WHEN "
                          "MATCHED THEN UPDATE SET t.[name] = s.[name] WHEN NOT MATCHED BY TARGET THEN INSERT ([id], "
                          "[name]) VALUES (s.[id], s.[name]);"},
      // The clock fills the current-time columns, whether the source fills them or not; one kept on
      // update keeps the time of its insert.
      {.label = "current time",
       .table = "user",
       .columns = {{"id", true}, {"name"}, {"created_at"}, {"updated_at"}},
       .primary_key = R"("id")",
       .source = Source({"id", "name", "updated_at"}),
       .merge = {.columns_excluded_on_update = "created_at", .update = true},
       .current_time = "updated_at, created_at",
       .bcp_target = "dbo.[userTemp#]",
       .create = "IF OBJECT_ID(N'dbo.[userTemp#]', N'U') IS NOT NULL DROP TABLE dbo.[userTemp#]; SELECT [id], "
                 "[name], [updated_at] INTO dbo.[userTemp#] FROM dbo.[user] WHERE 1=2;",
       .merge_statement =
           "MERGE dbo.[user] AS t USING dbo.[userTemp#] AS s ON (t.[id] = s.[id]) WHEN MATCHED THEN UPDATE SET "
           "t.[name] = s.[name], t.[updated_at] = SYSDATETIME() WHEN NOT MATCHED BY TARGET THEN INSERT ([id], "
           "[name], [updated_at], [created_at]) VALUES (s.[id], s.[name], SYSDATETIME(), SYSDATETIME());"},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    ScriptColumns(c.columns);
    // An index is scripted only if the case has one, so the choice between unique index and
    // primary key follows from which answers exist.
    if (!c.unique_index.empty()) ScriptUniqueIndex(c.unique_index);
    if (!c.primary_key.empty()) ScriptPrimaryKey(c.primary_key);
    TransferJob job = Job();
    job.merge_info = std::make_shared<MergeInfo>(c.merge);
    job.columns_current_date_time_on_insert = c.current_time;

    auto merged = MergeThroughWorkTable(*mssql_, Csv("1{dlm}2{nwln}", 1), job, c.source, c.schema, c.table);
    if (!merged) {
      ADD_FAILURE() << merged.error().message();
      continue;
    }
    // The list ends with the MERGE: this function does not drop the work table, because a later
    // delete may still need its keys.
    EXPECT_THAT(Statements(), ElementsAre(c.create, c.merge_statement));
    // The list holds the bare name, without schema or brackets, so Order]Lines gives
    // Order]LinesTemp# with a single bracket. Quoting is added when a statement is built.
    EXPECT_THAT(NormalizedWorkTables(job.channel->TempTableNames()), ElementsAre(c.table + "Temp#"));
    if (BcpCalls().size() != 1) {
      ADD_FAILURE() << "bcp calls: " << BcpCalls().size();
      continue;
    }
    EXPECT_EQ(NormalizedWorkTables(BcpCalls()[0][0]), c.bcp_target);
  }
}

// A dry run's description is only worth showing when it is what the load then does: each case
// describes a load, checks that describing ran nothing and started no bcp, then loads the same file
// and compares.
TEST_F(MssqlLoading, DescriptionIsWhatTheLoadRuns) {
  const struct {
    std::string_view label;
    std::vector<ColumnInfo> source;
    bool merge;
    // False makes the load commit all files together at the end, so the rows wait in a work table
    // until the session's Commit.
    bool per_file = true;
  } cases[] = {
      {"fields in the table's order", Source({"id", "name", "city"}), false},
      {"fields in another order", Source({"name", "id", "city"}), false},
      {"all or nothing", Source({"name", "id", "city"}), false, false},
      {"merge", Source({"id", "name"}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    ScriptPeople();
    TransferJob job = Job();
    job.commit_per_file = c.per_file;
    if (c.merge) job.merge_info = std::make_shared<MergeInfo>(MergeInfo{.update = true});
    const FinalCsvInfo csv = Csv("1{dlm}a{dlm}b{nwln}", 1);

    auto described = mssql_->DescribeLoad(job, c.source, "dbo", "people", csv.file_path);
    if (!described) {
      ADD_FAILURE() << described.error().message();
      continue;
    }
    // Statements leaves out catalog queries, so a description may look up the table but must not
    // change anything on the target.
    EXPECT_THAT(Statements(), IsEmpty());
    EXPECT_THAT(BcpCalls(), IsEmpty());
    // The key comes from the scripted primary key and is reported for merges only.
    EXPECT_EQ(described->merge_key, c.merge ? std::vector<std::string>{"id"} : std::vector<std::string>{});
    for (const std::string& argument : described->argv) EXPECT_THAT(argument, Not(HasSubstr(kPassword)));

    // Starts as success and stays that way when the session has already committed the file, so it
    // is assigned only by a merge, a failed insert or a commit.
    Status loaded;
    if (c.merge) {
      loaded = MergeThroughWorkTable(*mssql_, csv, job, c.source, "dbo", "people");
    } else {
      // The session the loader opens, through its commit; its work table goes as it ends.
      auto session = mssql_->OpenInsertSession(job);
      ASSERT_TRUE(session);
      if (auto inserted = (*session)->Insert(csv, c.source, "dbo", "people"); !inserted) {
        loaded = std::unexpected(inserted.error());
      } else if (!(*session)->CommitsEachFile()) {
        loaded = (*session)->Commit();
      }
      // Calls reset on the unique_ptr inside the result, which destroys the session. This has to
      // happen before the log is read, as the drop of the work table is sent at that point.
      session->reset();
    }
    if (!loaded) {
      ADD_FAILURE() << loaded.error().message();
      continue;
    }
    std::vector<std::string> ran = Statements();
    // True if bcp was pointed at the table itself, in which case there was no work table and no
    // drop to expect. The check for an empty list protects the access to the first call.
    const bool straight = c.per_file && !BcpCalls().empty() && BcpCalls()[0][0] == "dbo.people";
    if (!c.merge && !straight) {
      // What a description leaves out: the drop of the work table as the session ends.
      ASSERT_FALSE(ran.empty());
      EXPECT_THAT(ran.back(), StartsWith("IF OBJECT_ID(N'dbo.[peopleTemp#]', N'U') IS NOT NULL DROP TABLE"));
      ran.pop_back();
    }
    // Describing and loading each make up their own work table name, so both lists are compared in
    // normalized form.
    EXPECT_THAT(NormalizedWorkTables(described->statements), ElementsAreArray(ran));
    const std::vector<std::vector<std::string>> calls = BcpCalls();
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> started = {"bcp"};
    for (const std::string& argument : calls[0]) started.push_back(Replaced(argument, kPassword, "***"));
    EXPECT_THAT(NormalizedWorkTables(described->argv), ElementsAreArray(NormalizedWorkTables(started)));
  }
}

// Follows a merge through its stages and stops it at each: before any statement, while creating
// the work table, during bcp and in the MERGE itself.
TEST_F(MssqlLoading, MergeFailures) {
  const struct {
    std::string_view label;
    // Receives the job as well as the database, because one case takes the channel away from the
    // job.
    std::function<void(testing::ScriptedDatabase&, TransferJob&)> fault;
    std::vector<ColumnInfo> source;
    std::string error_start;
    // A work table is recorded once it exists: none if creating it fails, one if bcp or the MERGE
    // fails. The table is not dropped here in those two cases, so the record is what remains for a
    // later clean-up.
    size_t recorded_work_tables;
    size_t bcp_calls;
    std::vector<std::string> statements;
  } cases[] = {
      {"no channel", [](testing::ScriptedDatabase&, TransferJob& job) { job.channel = nullptr; },
       Source({"id", "name"}),
       "error merging into table (people) :: the transfer keeps no work table list", 0, 0, {}},
      {"the source lacks the key", [](testing::ScriptedDatabase&, TransferJob&) {}, Source({"name", "city"}),
       "error merging into table (people) :: the source fills no column \"id\" of the merge key", 0, 0, {}},
      {"creating the work table fails",
       [](testing::ScriptedDatabase& db, TransferJob&) { db.FailStatements("WHERE 1=2", "no permission"); },
       Source({"id", "name"}),
       "error creating work table (peopleTemp#) :: error running ddl/dml on target :: IF OBJECT_ID(N'dbo.[peopleTemp#]', "
       "N'U') IS NOT NULL DROP TABLE dbo.[peopleTemp#]; SELECT [id], [name] INTO dbo.[peopleTemp#] FROM dbo.people "
       "WHERE 1=2; :: no permission",
       0, 0,
       {"IF OBJECT_ID(N'dbo.[peopleTemp#]', N'U') IS NOT NULL DROP TABLE dbo.[peopleTemp#]; SELECT [id], [name] INTO "
        "dbo.[peopleTemp#] FROM dbo.people WHERE 1=2;"}},
      {"bcp fails", [](testing::ScriptedDatabase&, TransferJob&) { ::setenv("RAVLEN_STUB_BCP_MODE", "fail", 1); },
       Source({"id", "name"}),
       "error loading work table (peopleTemp#) :: failed to upload csv to mssql :: stderr exit status 1", 1, 1,
       {"IF OBJECT_ID(N'dbo.[peopleTemp#]', N'U') IS NOT NULL DROP TABLE dbo.[peopleTemp#]; SELECT [id], [name] INTO "
        "dbo.[peopleTemp#] FROM dbo.people WHERE 1=2;"}},
      {"the merge fails", [](testing::ScriptedDatabase& db, TransferJob&) { db.FailStatements("MERGE", "deadlock"); },
       Source({"id", "name"}),
       "error merging work table (peopleTemp#) into table (people) :: error running ddl/dml on target :: MERGE dbo.people AS t USING "
       "dbo.[peopleTemp#] AS s ON (t.[id] = s.[id]) WHEN MATCHED THEN UPDATE SET t.[name] = s.[name] WHEN NOT "
       "MATCHED BY TARGET THEN INSERT ([id], [name]) VALUES (s.[id], s.[name]); :: deadlock",
       1, 1,
       {"IF OBJECT_ID(N'dbo.[peopleTemp#]', N'U') IS NOT NULL DROP TABLE dbo.[peopleTemp#]; SELECT [id], [name] INTO "
        "dbo.[peopleTemp#] FROM dbo.people WHERE 1=2;",
        "MERGE dbo.people AS t USING dbo.[peopleTemp#] AS s ON (t.[id] = s.[id]) WHEN MATCHED THEN UPDATE SET "
        "t.[name] = s.[name] WHEN NOT MATCHED BY TARGET THEN INSERT ([id], [name]) VALUES (s.[id], s.[name]);"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    ::unsetenv("RAVLEN_STUB_BCP_MODE");
    ScriptPeople();
    TransferJob job = Job();
    job.merge_info = std::make_shared<MergeInfo>(MergeInfo{.update = true});
    // Keeps its own reference, since the first case sets job.channel to null and the list is still
    // read after the merge.
    const std::shared_ptr<ChannelInfo> channel = job.channel;
    c.fault(*db_, job);

    auto merged = MergeThroughWorkTable(*mssql_, Csv("1{dlm}a{nwln}", 1), job, c.source, "dbo", "people");
    if (merged) {
      ADD_FAILURE() << "no failure";
      continue;
    }
    EXPECT_THAT(NormalizedWorkTables(merged.error().message()), StartsWith(c.error_start));
    EXPECT_EQ(channel->TempTableNames().size(), c.recorded_work_tables);
    EXPECT_EQ(BcpCalls().size(), c.bcp_calls);
    EXPECT_THAT(Statements(), ElementsAreArray(c.statements));
  }
}

// Checks the statement that deletes target rows missing from the source. A row goes only if none
// of the work tables has its key, so each table adds a NOT EXISTS joined by AND. Without work
// tables the source was empty, and all rows go, or those the filter selects.
TEST_F(MssqlLoading, DeleteAfterTheLastFile) {
  const std::vector<std::string> one = {"peopleTempA"};
  const std::vector<std::string> three = {"peopleTempA", "peopleTempB", "peopleTempC"};
  const struct {
    std::string_view label;
    std::vector<std::string> work_tables;
    // Appended in parentheses, so that an OR in it cannot loosen the NOT EXISTS conditions before
    // it.
    std::string filter;
    // A key of two columns, "id", "city", gives two comparisons joined by AND inside the one
    // subquery.
    std::string key = R"("id")";
    MergeInfo aliases;
    std::string expected;
    bool key_table = false;  // the last work table is the key table
  } cases[] = {
      {"empty source", {}, "", R"("id")", {}, "DELETE t FROM dbo.people AS t;"},
      {"empty source, filtered", {}, "t.[city] = N'Oslo' OR t.[city] IS NULL", R"("id")", {},
       "DELETE t FROM dbo.people AS t WHERE (t.[city] = N'Oslo' OR t.[city] IS NULL);"},
      {"one file", one, "", R"("id")", {},
       "DELETE t FROM dbo.people AS t WHERE NOT EXISTS (SELECT 1 FROM dbo.[peopleTempA] AS s WHERE s.[id] = t.[id]);"},
      {"one file, filtered", one, "t.[city] = N'Oslo' OR t.[city] IS NULL", R"("id")", {},
       "DELETE t FROM dbo.people AS t WHERE NOT EXISTS (SELECT 1 FROM dbo.[peopleTempA] AS s WHERE s.[id] = t.[id]) "
       "AND (t.[city] = N'Oslo' OR t.[city] IS NULL);"},
      {"three files", three, "", R"("id")", {},
       "DELETE t FROM dbo.people AS t WHERE NOT EXISTS (SELECT 1 FROM dbo.[peopleTempA] AS s WHERE s.[id] = t.[id]) "
       "AND NOT EXISTS (SELECT 1 FROM dbo.[peopleTempB] AS s WHERE s.[id] = t.[id]) AND NOT EXISTS (SELECT 1 FROM "
       "dbo.[peopleTempC] AS s WHERE s.[id] = t.[id]);"},
      {"three files, filtered", three, "t.[city] = N'Oslo'", R"("id")", {},
       "DELETE t FROM dbo.people AS t WHERE NOT EXISTS (SELECT 1 FROM dbo.[peopleTempA] AS s WHERE s.[id] = t.[id]) "
       "AND NOT EXISTS (SELECT 1 FROM dbo.[peopleTempB] AS s WHERE s.[id] = t.[id]) AND NOT EXISTS (SELECT 1 FROM "
       "dbo.[peopleTempC] AS s WHERE s.[id] = t.[id]) AND (t.[city] = N'Oslo');"},
      {"two-column key, own aliases", one, "", R"("id", "city")", {.source_alias = "src", .target_alias = "tgt"},
       "DELETE tgt FROM dbo.people AS tgt WHERE NOT EXISTS (SELECT 1 FROM dbo.[peopleTempA] AS src WHERE src.[id] = "
       "tgt.[id] AND src.[city] = tgt.[city]);"},
      {"three files gathered in a key table", three, "", R"("id")", {},
       "DELETE t FROM dbo.people AS t WHERE NOT EXISTS (SELECT 1 FROM dbo.[peopleTempC] AS s WHERE s.[id] = t.[id]);",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Reset();
    ScriptColumns({{"id", true}, {"name"}, {"city"}});
    ScriptPrimaryKey(c.key);
    TransferJob job = Job();
    MergeInfo merge = c.aliases;
    // The field ends in an underscore because delete is a C++ keyword. Without it the result would
    // be an empty statement, as the next test shows.
    merge.delete_ = true;
    merge.delete_when_not_matched = c.filter;
    job.merge_info = std::make_shared<MergeInfo>(merge);
    for (const std::string& name : c.work_tables) job.channel->AddTempTableName(name);
    // Once a key table is set, the delete reads it alone. Of the three names listed, only
    // peopleTempC appears in the expected statement.
    if (c.key_table) job.channel->SetKeyTable(c.work_tables.back());

    auto query = mssql_->BuildMergeDeleteStatement(job, "dbo", "people");
    if (!query) {
      ADD_FAILURE() << query.error().message();
      continue;
    }
    EXPECT_EQ(*query, c.expected);
  }
}

// A job with no merge settings, and one whose settings do not ask for a delete, both get an empty
// statement, which is not an error. A work table is listed to show that its presence changes
// nothing.
TEST_F(MssqlLoading, NoDeleteAsksNothing) {
  TransferJob job = Job();
  job.channel->AddTempTableName("peopleTempA");
  for (const std::shared_ptr<const MergeInfo>& merge :
       {std::shared_ptr<const MergeInfo>(), std::make_shared<const MergeInfo>(MergeInfo{.update = true})}) {
    job.merge_info = merge;
    auto query = mssql_->BuildMergeDeleteStatement(job, "dbo", "people");
    ASSERT_TRUE(query);
    EXPECT_EQ(*query, "");
  }
  // Looks at the whole log and not at Statements, so a catalog query would fail the test too.
  EXPECT_THAT(db_->Log(), IsEmpty());
}

TEST_F(MssqlLoading, DropWorkTable) {
  EXPECT_EQ(mssql_->BuildDropWorkTableStatement("dbo", "peopleTempA"),
            "IF OBJECT_ID(N'dbo.[peopleTempA]', N'U') IS NOT NULL DROP TABLE dbo.[peopleTempA];");
  // Two kinds of quoting overlap. In brackets a ] is doubled, giving [x]]yTempA]; in the N'...'
  // text a quote is doubled on top of that, so o'brien is [o''brien] there but [o'brien] after
  // DROP TABLE.
  EXPECT_EQ(mssql_->BuildDropWorkTableStatement("o'brien", "x]yTempA"),
            "IF OBJECT_ID(N'[o''brien].[x]]yTempA]', N'U') IS NOT NULL DROP TABLE [o'brien].[x]]yTempA];");
}

// The loader merges each file through its own work table, gathers their keys in one key table,
// deletes once with one anti-join against it, and drops every table it made.
TEST_F(MssqlLoading, LoaderMergesFilesThenDeletesOnceAgainstOneKeyTable) {
  ScriptPeople();
  TransferJob job = Job();
  job.merge_info = std::make_shared<MergeInfo>(MergeInfo{.update = true, .delete_ = true});
  // The files hold one and two rows, which together make the three rows reported as read further
  // down.
  const std::vector<FinalCsvInfo> files = {Csv("1{dlm}ann{dlm}Oslo{nwln}", 1, 1),
                                           Csv("2{dlm}bob{dlm}Rome{nwln}3{dlm}cy{dlm}Bern{nwln}", 2, 2)};
  auto queue = HandOverQueue<FinalCsvInfo>::Make();
  // Sends from a second thread while MergeFinalCsvs receives on this one. Close tells the receiver
  // that no more files follow.
  std::thread sender([&] {
    for (const FinalCsvInfo& file : files) queue->Send(file, {});
    queue->Close();
  });
  job.progress->AddRowsRead(3, 0);  // what the reader counted: the delete waits for every row of it
  auto merged = MergeFinalCsvs(queue, *mssql_, Source({"id", "name", "city"}), "dbo", "people", job);
  // Must come before the ASSERT below: a failed ASSERT returns at once, and destroying a thread
  // that has not been joined ends the whole program.
  sender.join();
  ASSERT_TRUE(merged) << merged.error().message();

  // Each work table goes once its keys are in the key table, the one table the delete reads.
  const auto calls = BcpCalls();
  ASSERT_EQ(calls.size(), 2u);
  std::vector<std::string> work;
  // Cuts the name out of its brackets: dbo.[peopleTempA] has 17 characters, so skipping 5 and
  // taking 17 - 6 = 11 gives peopleTempA.
  for (const auto& call : calls) work.push_back(call[0].substr(5, call[0].size() - 6));  // dbo.[<name>]
  const std::string keys = job.channel->KeyTable();
  // Both work tables have left the list, since they were dropped along the way. The key table is
  // still named there, although its drop is the last statement sent.
  EXPECT_THAT(job.channel->TempTableNames(), ElementsAre(keys));
  const std::string create =
      "IF OBJECT_ID(N'dbo.[{0}]', N'U') IS NOT NULL DROP TABLE dbo.[{0}]; SELECT [id], [name], [city] INTO dbo.[{0}] "
      "FROM dbo.people WHERE 1=2;";
  const std::string merge =
      "MERGE dbo.people AS t USING dbo.[{0}] AS s ON (t.[id] = s.[id]) WHEN MATCHED THEN UPDATE SET t.[name] = "
      "s.[name], t.[city] = s.[city] WHEN NOT MATCHED BY TARGET THEN INSERT ([id], [name], [city]) VALUES (s.[id], "
      "s.[name], s.[city]);";
  const std::string copy_keys = "INSERT INTO dbo.[{}] ([id]) SELECT [id] FROM dbo.[{}]";
  const std::string drop = "IF OBJECT_ID(N'dbo.[{0}]', N'U') IS NOT NULL DROP TABLE dbo.[{0}];";
  std::vector<std::string> statements;
  // Statements is not used here because it would make the table names alike, and this test has to
  // tell the two work tables and the key table apart. A query for constraint differences is not
  // skipped either, so a merge that sent one would fail.
  for (const std::string& text : db_->Log()) {
    if (text.find("INFORMATION_SCHEMA.COLUMNS") == std::string::npos &&
        text.find("sys.index_columns") == std::string::npos && text.find("sys.identity_columns") == std::string::npos) {
      statements.push_back(text);
    }
  }
  // For each file the order is create, merge, copy the keys, drop; the key table is made once,
  // after the first merge. Its SELECT INTO goes through a UNION ALL because SQL Server then does
  // not carry over an identity property, which would refuse the explicit ids copied in afterwards.
  // The delete waits until the keys of both files are in.
  EXPECT_THAT(statements,
              ElementsAre(fmt::format(fmt::runtime(create), work[0]), fmt::format(fmt::runtime(merge), work[0]),
                          fmt::format("SELECT [id] INTO dbo.[{0}] FROM dbo.[{1}] WHERE 1=0 UNION ALL SELECT [id] FROM "
                                      "dbo.[{1}] WHERE 1=0;",
                                      keys, work[0]),
                          fmt::format(fmt::runtime(copy_keys), keys, work[0]), fmt::format(fmt::runtime(drop), work[0]),
                          fmt::format(fmt::runtime(create), work[1]), fmt::format(fmt::runtime(merge), work[1]),
                          fmt::format(fmt::runtime(copy_keys), keys, work[1]), fmt::format(fmt::runtime(drop), work[1]),
                          fmt::format("DELETE t FROM dbo.people AS t WHERE NOT EXISTS (SELECT 1 FROM dbo.[{}] AS s "
                                      "WHERE s.[id] = t.[id]);",
                                      keys),
                          fmt::format(fmt::runtime(drop), keys)));
  // What the second bcp call read: the second file, whole and unchanged, which also shows that the
  // files were loaded in the order sent.
  EXPECT_EQ(testing::ReadWholeFile(stub_dir_ + "/input-2"), "2{dlm}bob{dlm}Rome{nwln}3{dlm}cy{dlm}Bern{nwln}");
}

}  // namespace
}  // namespace ravlen
