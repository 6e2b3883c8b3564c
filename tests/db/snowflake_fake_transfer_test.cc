// Whole transfers into and out of Snowflake, which cannot be reached from here: the Snowflake side is
// the dialect over a scripted executor that records every statement and answers PUT and COPY the way
// Snowflake's driver does, and the other side is a real test server. The pipeline runs as it does in
// production: create, convert, upload, copy, merge, delete, clean-up, cancellation and failures.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "snowflake/snowflake.h"
#include "transfers/dry_run.h"
#include "support/fakes.h"
#include "support/odbc_dialect_tests.h"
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
using ::ravlen::testing::NormalizedWorkTables;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Group 1 is the local path and group 2 the staged name: 36 hex digits and dashes, then .csv. The
// path may hold no quote, so a PUT from a folder with a quote in its name does not match and ends
// up in malformed_puts_.
const std::regex kPutPattern(R"(^PUT 'file://([^']+)' @"PUBLIC"\.ravlen_stage/([0-9a-f-]{36}\.csv)$)");

// A PUT as the driver answers it once the file is in the stage.
ScriptedAnswer PutAnswer() {
  // The row is the same for each PUT whatever file it names, so tests look for the real names in
  // the statement and not in this answer.
  return ScriptedAnswer::Texts(
      {"source", "target", "source_size", "target_size", "source_compression", "target_compression", "status",
       "message"},
      {{"x.csv", "x.csv.gz", "10", "20", "NONE", "GZIP", "UPLOADED", ""}});
}

// A COPY's answer for one staged file of `loaded` rows.
ScriptedAnswer Copied(const char* status, int parsed, int loaded, int errors, const char* first_error = nullptr) {
  ScriptedAnswer answer = ScriptedAnswer::Texts({"file", "status", "rows_parsed", "rows_loaded", "error_limit",
                                                 "errors_seen", "first_error", "first_error_line",
                                                 "first_error_character", "first_error_column_name"});
  const bool failed = first_error != nullptr;
  answer.rows.push_back({"ravlen_stage/x.csv.gz", status, parsed, loaded, 1, errors,
                         failed ? Cell(first_error) : Cell(nullptr), failed ? Cell(2) : Cell(nullptr), nullptr,
                         failed ? Cell("\"T\"[\"AMOUNT\":3]") : Cell(nullptr)});
  return answer;
}

// Tests set up their answers first, then run a transfer, then compare the log and the recorded
// files. An observer sees a matching statement before it is answered: when it returns nullopt the
// scripted answer follows, and when it returns a text the statement fails with that text.
class SnowflakeFakeTransfer : public ::ravlen::testing::ScriptedServerTransfer {
 protected:
  void SetUp() override {
    // The callback wraps the scripted executor in the real Snowflake dialect, so the statements
    // that tests read in the log are the ones this dialect writes.
    SetUpScripted("snowflake", "", "", [](const ConnectionInfo& connection, std::unique_ptr<DbExecutor> executor) {
      return std::make_unique<Snowflake>(connection.name, std::move(executor));
    });
    // Each uploaded file as it was when PUT read it, and its staged name.
    database_->Observe("PUT 'file://", [this](std::string_view sql) -> std::optional<std::string> {
      std::smatch match;
      // A named copy, because the smatch keeps iterators into the string it matched and would
      // dangle over a temporary one.
      const std::string text(sql);
      // The observer runs during the transfer, which may upload while the test's own thread is
      // active, as in the test that cancels. The lock covers the vectors that it fills.
      std::lock_guard lock(mutex_);
      if (!std::regex_match(text, match, kPutPattern)) {
        // Kept for the test to judge. A statement that does not match is recorded here and not in
        // uploaded_ or staged_, so those two stay in step, entry for entry.
        malformed_puts_.push_back(text);
      } else {
        // The file has to be read now, because the transfer deletes its local files once they are
        // copied and nothing is left to read after the run.
        uploaded_.push_back(ReadWholeFile(match[1].str()));
        staged_.push_back(match[2].str());
      }
      // Lets the PUT go on to its scripted answer. The observer only records and does not decide
      // the outcome.
      return std::nullopt;
    });
  }

  // MakeInput wants a test dialect for the target, so it gets PostgreSQL, and then the whole
  // target connection is replaced by the Snowflake one. What remains of the target is the table
  // name sfdst, which the expected statements below spell out.
  Input ToSnowflake(const TestDialect& source, std::string_view source_table) {
    Input input = MakeInput(source, source_table, kPostgresql, "sfdst");
    input.target_info.connection_info = {
        .name = "dst",
        .type = "snowflake",
        .connection_string = "Driver=SnowflakeDSIIDriver;Server=acme.snowflakecomputing.com;Uid=u;Pwd=p",
        .schema = "PUBLIC"};
    return input;
  }

  // The target table as the catalog reports it.
  void ScriptTargetColumns() {
    // The text is matched against part of the statement, so any query that reads
    // INFORMATION_SCHEMA.COLUMNS gets these rows. -1 fills the precision, scale or length that a
    // type does not have. The names and their order are those of the source tables in kSources, so
    // a column added there is needed here too.
    database_->Answer("INFORMATION_SCHEMA.COLUMNS",
                      ScriptedAnswer::Texts({"col_name", "col_type", "col_precision", "col_scale", "col_length",
                                             "is_primary_key"},
                                            {{"id", "NUMBER", 38, 0, -1, false},
                                             {"name", "TEXT", -1, -1, 16777216, false},
                                             {"amount", "NUMBER", 12, 4, -1, false},
                                             {"at", "TIMESTAMP_NTZ", -1, -1, -1, false},
                                             {"flag", "BOOLEAN", -1, -1, -1, false},
                                             {"doc", "VARIANT", -1, -1, -1, false}}));
  }
  // The COPY answer reports one row of one, which fits a transfer that writes a file for each row.
  // A test that puts more rows in a file has to script its own COPY answer, because a count below
  // the file's rows fails the transfer.
  void ScriptLoads() {
    database_->Answer("PUT 'file://", PutAnswer());
    database_->Answer("COPY INTO ", Copied("LOADED", 1, 1, 0));
  }

  // Returns a copy made under the lock, so the caller can go through it without holding the mutex.
  std::vector<std::string> UploadedFiles() const {
    std::lock_guard lock(mutex_);
    return uploaded_;
  }
  std::vector<std::string> Staged() const {
    std::lock_guard lock(mutex_);
    return staged_;
  }

  // Mutable so that the const readers above can lock it as well.
  mutable std::mutex mutex_;
  std::vector<std::string> uploaded_;
  std::vector<std::string> staged_;
  // Expected to stay empty in the main test, which prints the first entry when it is not.
  std::vector<std::string> malformed_puts_;
};

// One server as the source of the same logical table. The statements in create also drop the old
// table, so they can run before each test.
struct SourceTable {
  const TestDialect* dialect;
  const char* create;
};

// Each row has its own purpose: 1 is ordinary, 2 has an empty string beside a NULL and the
// earliest date, 3 is all NULL but for its key, and 4 has quotes, a comma, a line break, the null
// marker and a backslash N inside one text. That text passes through two layers of escapes: \\\\N
// in this source is \\N in the SQL and \N in the table. The earliest dates differ because
// MariaDB's datetime range begins at the year 1000.
const SourceTable kSources[] = {
    {&kPostgresql,
     "DROP TABLE IF EXISTS public.sfsrc; "
     "CREATE TABLE public.sfsrc (id int PRIMARY KEY, name text, amount numeric(12,4), at timestamp, flag boolean, "
     "doc jsonb); "
     "INSERT INTO public.sfsrc VALUES (1, 'plain', 1.5, '2024-03-01 10:00:00.123456', true, '{\"a\": 1}'), "
     "(2, '', -0.0001, '0001-01-01 00:00:00', false, NULL), (3, NULL, NULL, NULL, NULL, NULL), "
     "(4, E'say \"hi\",\\nthen {nll} \\\\N ünï', 12345678.1234, '9999-12-31 23:59:59.999999', true, '[1, 2]')"},
    {&kMysql,
     "DROP TABLE IF EXISTS sfsrc; "
     "CREATE TABLE sfsrc (id int PRIMARY KEY, name text, amount decimal(12,4), at datetime(6), flag boolean, "
     "doc json) DEFAULT CHARSET = utf8mb4; "
     "INSERT INTO sfsrc VALUES (1, 'plain', 1.5, '2024-03-01 10:00:00.123456', true, '{\"a\": 1}'), "
     "(2, '', -0.0001, '1000-01-01 00:00:00', false, NULL), (3, NULL, NULL, NULL, NULL, NULL), "
     "(4, 'say \"hi\",\\nthen {nll} \\\\N ünï', 12345678.1234, '9999-12-31 23:59:59.999999', true, '[1, 2]')"},
};

class IntoSnowflake : public SnowflakeFakeTransfer, public ::testing::WithParamInterface<SourceTable> {};

TEST_P(IntoSnowflake, CreatesTheTableUploadsEachFileAndCopiesItWithItsOwnFormat) {
  const SourceTable& source = GetParam();
  Sql(*source.dialect, source.create);
  // The answers have to be in place before Run, since the executor is asked for the catalog and
  // for the loads during the transfer.
  ScriptTargetColumns();
  ScriptLoads();
  Input input = ToSnowflake(*source.dialect, "sfsrc");
  input.target_info.create_table_if_not_exists = true;
  auto ran = Run(input, options_);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(RecordedStatus(), "complete");

  const std::vector<std::string> creates = database_->LogContaining("create table");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_THAT(creates[0], StartsWith("create table if not exists \"PUBLIC\".\"sfdst\" (\"id\" number"));
  // MariaDB's boolean is a tinyint and its json a longtext.
  const bool mysql = source.dialect == &kMysql;
  EXPECT_THAT(creates[0], HasSubstr(std::string(", \"amount\" number(12,4), \"at\" datetime, \"flag\" ") +
                                    (mysql ? "number, \"doc\" text" : "boolean, \"doc\" variant")));
  // Four files share one stage, so it is created once and not before each upload.
  EXPECT_EQ(database_->LogContaining("CREATE STAGE").size(), 1u);
  EXPECT_EQ(database_->LogContaining("CREATE STAGE")[0], "CREATE STAGE if not exists \"PUBLIC\".ravlen_stage;");
  // No named file format is created. The format is written out in each COPY, as the long
  // comparison below shows.
  EXPECT_TRUE(database_->LogContaining("FILE FORMAT").empty());

  // A file per row, each under a name of its own, copied after its upload and in file order.
  EXPECT_TRUE(malformed_puts_.empty()) << malformed_puts_.front();
  const std::vector<std::string> staged = Staged();
  // Four rows make four files under the options of this fixture. The count is checked before
  // staged[i] is indexed with the positions of the copies.
  ASSERT_EQ(staged.size(), 4u);
  // A set drops duplicates, so a size of four means that no two uploads shared a name and none
  // could overwrite another in the stage.
  EXPECT_EQ(std::set<std::string>(staged.begin(), staged.end()).size(), 4u);
  const std::vector<std::string> log = database_->Log();
  std::vector<std::string> copies;
  for (const std::string& text : log) {
    if (text.starts_with("COPY INTO ")) copies.push_back(text);
  }
  ASSERT_EQ(copies.size(), 4u);
  for (size_t i = 0; i < copies.size(); ++i) {
    // The character after the name is part of the check. With a json column the path ends a
    // subquery and a bracket follows; for MariaDB the path stands alone and a blank comes before
    // FILE_FORMAT. Copy i has to name upload i, which is how the file order is tested.
    EXPECT_THAT(copies[i], HasSubstr("@\"PUBLIC\".ravlen_stage/" + staged[i] + (mysql ? " " : ")")));
  }
  // A json column goes through PARSE_JSON, which takes a transformation of the staged file.
  const std::string from = mysql ? "@\"PUBLIC\".ravlen_stage/" + staged[0]
                                 : "(SELECT $1, $2, $3, $4, $5, PARSE_JSON($6) FROM @\"PUBLIC\".ravlen_stage/" +
                                       staged[0] + ")";
  // Every file is copied into one transient work table; one INSERT ... SELECT after the last moves
  // every row into the target.
  EXPECT_EQ(NormalizedWorkTables(copies[0]),
            "COPY INTO \"PUBLIC\".\"sfdstTemp#\" (\"id\", \"name\", \"amount\", \"at\", \"flag\", \"doc\") FROM " + from +
                " FILE_FORMAT = (TYPE = CSV FIELD_DELIMITER = ',' RECORD_DELIMITER = '\\n' "
                "FIELD_OPTIONALLY_ENCLOSED_BY = '\"' ESCAPE = NONE ESCAPE_UNENCLOSED_FIELD = NONE EMPTY_FIELD_AS_NULL "
                "= TRUE NULL_IF = () ERROR_ON_COLUMN_COUNT_MISMATCH = TRUE ENCODING = 'UTF8' BINARY_FORMAT = HEX "
                "DATE_FORMAT = 'YYYY-MM-DD' TIME_FORMAT = 'HH24:MI:SS.FF9' TIMESTAMP_FORMAT = 'YYYY-MM-DD "
                "HH24:MI:SS.FF9 TZH:TZM') ON_ERROR = ABORT_STATEMENT PURGE = TRUE");

  // NULL is an empty unquoted field and the empty string "", so no NULL_IF is needed; a text equal to
  // the null marker, or to \N, is text.
  const std::string earliest = mysql ? "1000-01-01" : "0001-01-01";
  // The amount is written with the four decimals of its column, so 1.5 becomes 1.5000, and the
  // timestamp has nine decimals and an offset to fit the TIMESTAMP_FORMAT above. A field that
  // holds a quote, a comma or a line break is enclosed and its quotes are doubled: {"a": 1}
  // becomes "{""a"": 1}". Row 4 spans two lines of its file for that reason.
  const std::vector<std::string> expected = {
      std::string("1,plain,1.5000,2024-03-01 10:00:00.123456000 +00:00,") + (mysql ? "1" : "true") +
          ",\"{\"\"a\"\": 1}\"\n",
      "2,\"\",-0.0001," + earliest + " 00:00:00.000000000 +00:00," + (mysql ? "0" : "false") + ",\n",
      "3,,,,,\n",
      std::string("4,\"say \"\"hi\"\",\nthen {nll} \\N ünï\",12345678.1234,9999-12-31 23:59:59.999999000 +00:00,") +
          (mysql ? "1" : "true") + ",\"[1, 2]\"\n",
  };
  EXPECT_EQ(UploadedFiles(), expected);
  const std::vector<std::string> moves = database_->LogContaining("INSERT INTO ");
  // One move for four files: rows reach the target together after the last copy, so a failed copy
  // leaves the target as it was.
  ASSERT_EQ(moves.size(), 1u);
  // NormalizedWorkTables turns the changing end of a work table's name into #, which lets the
  // statement be compared as a whole. Both column lists are written out, so the move does not
  // depend on the order of columns in either table.
  EXPECT_EQ(NormalizedWorkTables(moves[0]),
            "INSERT INTO \"PUBLIC\".\"sfdst\" (\"id\", \"name\", \"amount\", \"at\", \"flag\", \"doc\") SELECT "
            "\"id\", \"name\", \"amount\", \"at\", \"flag\", \"doc\" FROM \"PUBLIC\".\"sfdstTemp#\"");
  EXPECT_THAT(database_->LogContaining("CREATE TRANSIENT TABLE"), ::testing::SizeIs(1));
  // The drop has to be the last statement of all, after the move that still reads the work table.
  EXPECT_THAT(database_->Log().back(), StartsWith("DROP TABLE IF EXISTS \"PUBLIC\".\"sfdstTemp"));
  // The local files go once copied; the staged ones with their copy (PURGE).
  EXPECT_TRUE(database_->LogContaining("REMOVE").empty());
  // The folder itself stays while its files go, so the check is for an empty folder and not for a
  // missing one.
  EXPECT_TRUE(std::filesystem::is_empty(transfer_.final_csv_dir));
}

INSTANTIATE_TEST_SUITE_P(FromEachServer, IntoSnowflake, ::testing::ValuesIn(kSources),
                         [](const ::testing::TestParamInfo<SourceTable>& param_info) {
                           return std::string(param_info.param.dialect->name);
                         });

// A table of one column: its null, its empty string and its text stay apart, though a lone empty
// field would be an empty line.
TEST_F(SnowflakeFakeTransfer, ALoneColumnKeepsNullEmptyAndTextApart) {
  Sql(kPostgresql,
      "DROP TABLE IF EXISTS public.sfsrc1; CREATE TABLE public.sfsrc1 (name text); "
      "INSERT INTO public.sfsrc1 VALUES (NULL), (''), ('x')");
  database_->Answer("INFORMATION_SCHEMA.COLUMNS",
                    ScriptedAnswer::Texts({"col_name", "col_type", "col_precision", "col_scale", "col_length",
                                           "is_primary_key"},
                                          {{"name", "TEXT", -1, -1, 16777216, false}}));
  // Scripted ahead of ScriptLoads, which also answers COPY but with one row. The single file here
  // holds three rows, and a smaller count would fail the transfer.
  database_->Answer("COPY INTO ", Copied("LOADED", 3, 3, 0));
  ScriptLoads();
  options_.pipe_file_rotation_bytes = 1 << 20;  // one file
  auto ran = Run(ToSnowflake(kPostgresql, "sfsrc1"), options_);
  ASSERT_TRUE(ran) << ran.error().message();
  // Each row ends with an extra comma, which adds an empty second field. NULL is then the line ","
  // and not a blank line, the empty string is "\"\"," and x is "x,". The COPY below selects $1
  // alone, so the extra field does not reach the table.
  EXPECT_EQ(UploadedFiles(), (std::vector<std::string>{",\n\"\",\nx,\n"}));
  const std::vector<std::string> copies = database_->LogContaining("COPY INTO ");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_THAT(NormalizedWorkTables(copies[0]),
              StartsWith("COPY INTO \"PUBLIC\".\"sfdstTemp#\" (\"name\") FROM (SELECT $1 FROM @\"PUBLIC\"."));
}

// PUT reads its local path as a quoted URI: a folder with a blank or a quote in its name works.
TEST_F(SnowflakeFakeTransfer, UploadsFromAFolderWhoseNameHoldsABlankAndAQuote) {
  Sql(kPostgresql, kSources[0].create);
  ScriptTargetColumns();
  ScriptLoads();
  // Set before Run, which creates its working folders below this root.
  runtime_.tmp_root = tmp_.Sub("it's a folder");
  auto ran = Run(ToSnowflake(kPostgresql, "sfsrc"), options_);
  ASSERT_TRUE(ran) << ran.error().message();
  const std::vector<std::string> puts = database_->LogContaining("PUT ");
  // The log is read here and not UploadedFiles, because kPutPattern does not accept a path with a
  // quote and records nothing for these statements.
  ASSERT_EQ(puts.size(), 4u);
  // Inside the quoted URI the quote of the folder's name is doubled, as in any SQL string, and the
  // blank is left as it is.
  EXPECT_THAT(puts[0], StartsWith("PUT 'file://" + tmp_.path() + "/it''s a folder/"));
}

// Prepares the PostgreSQL source and the catalog and leaves PUT and COPY without an answer, so
// that each test can script the failure it is about.
class FailingIntoSnowflake : public SnowflakeFakeTransfer {
 protected:
  void SetUp() override {
    // Runs first because it builds the scripted database on which ScriptTargetColumns sets its
    // answer.
    SnowflakeFakeTransfer::SetUp();
    Sql(kPostgresql, kSources[0].create);
    ScriptTargetColumns();
  }
  // Every staged file of the transfer is removed once it failed, copied or not.
  void ExpectEveryStagedFileRemoved() {
    // Compares two sets in both directions: a staged file without a REMOVE fails, and so does a
    // REMOVE of a name that was not uploaded. Repeated removals of one file count once.
    const std::vector<std::string> removes = database_->LogContaining("REMOVE ");
    std::set<std::string> removed;
    for (const std::string& remove : removes) {
      EXPECT_THAT(remove, StartsWith("REMOVE @\"PUBLIC\".ravlen_stage/"));
      // Takes what follows the last slash, so @"PUBLIC".ravlen_stage/<name>.csv gives <name>.csv,
      // the form in which Staged lists it. The statement must therefore end with the name.
      removed.insert(remove.substr(remove.rfind('/') + 1));
    }
    const std::vector<std::string> staged = Staged();
    EXPECT_EQ(removed, std::set<std::string>(staged.begin(), staged.end()));
  }
};

TEST_F(FailingIntoSnowflake, AFileThatLoadedFewerRowsThanItHoldsFailsTheTransferWithTheFirstError) {
  database_->Answer("PUT 'file://", PutAnswer());
  // The COPY statement succeeds and the failure is in its answer alone: one row parsed, none
  // loaded, one error. The transfer has to read the row of results and not just the outcome of the
  // statement.
  database_->Answer("COPY INTO ", Copied("PARTIALLY_LOADED", 1, 0, 1, "Numeric value 'x' is not recognized"));
  auto ran = Run(ToSnowflake(kPostgresql, "sfsrc"), options_);
  ASSERT_FALSE(ran);
  // The message is a chain from the outer step to the inner one. Its end is put together from the
  // answer: the status, the counts 0 of 1, the first error, and the line and column set by Copied.
  EXPECT_THAT(ran.error().message(),
              AllOf(HasSubstr("error inserting final csvs :: error inserting final csv :: error loading work table "
                              "(sfdstTemp"),
                    HasSubstr("was not loaded: status PARTIALLY_LOADED, 0 of 1 rows loaded, 1 errors seen :: first "
                              "error: Numeric value 'x' is not recognized (line 2, column \"T\"[\"AMOUNT\":3])")));
  // The first bad answer ends the loading, so the files after it are not copied.
  EXPECT_EQ(database_->LogContaining("COPY INTO ").size(), 1u);
  ExpectEveryStagedFileRemoved();
}

// Answers that do not say the file's rows are in the table, though the statement succeeded.
struct ShortCopy {
  // Becomes the name of the test case, so it must be made of letters, digits and underscores.
  const char* name;
  ScriptedAnswer answer;
  // A part of the error that tells this case from the others. The full message also holds names
  // that change with each run.
  const char* message;
};

class ShortCopyIntoSnowflake : public FailingIntoSnowflake, public ::testing::WithParamInterface<ShortCopy> {};

TEST_P(ShortCopyIntoSnowflake, FailsTheTransfer) {
  database_->Answer("PUT 'file://", PutAnswer());
  // Set for each case in place of a good COPY answer; the uploads before it succeed, so there are
  // staged files to remove.
  database_->Answer("COPY INTO ", GetParam().answer);
  auto ran = Run(ToSnowflake(kPostgresql, "sfsrc"), options_);
  ASSERT_FALSE(ran);
  EXPECT_THAT(ran.error().message(), HasSubstr(GetParam().message));
  ExpectEveryStagedFileRemoved();
}

// The cases fail at different checks. NoFile answers with a lone status column and no row for a
// file, as when the stage held nothing to load. TooFewRows says LOADED but counts 0 rows where the
// file has 1, so the status alone is not enough. Skipped has a status that is not a success.
// Aborted is an error of the statement itself, so its message carries the SQL and not a summary of
// the answer.
INSTANTIATE_TEST_SUITE_P(
    Answers, ShortCopyIntoSnowflake,
    ::testing::Values(ShortCopy{"NoFile", ScriptedAnswer::Texts({"status"}, {{"Copy executed with 0 files processed."}}),
                                "the copy loaded no file from the stage for "},
                      ShortCopy{"TooFewRows", Copied("LOADED", 0, 0, 0), "the copy loaded 0 of the 1 rows of "},
                      ShortCopy{"Skipped", Copied("LOAD_SKIPPED", 1, 0, 0), "was not loaded: status LOAD_SKIPPED"},
                      // ON_ERROR = ABORT_STATEMENT: a bad row fails the statement itself.
                      ShortCopy{"Aborted", ScriptedAnswer::Failing("Numeric value 'abc' is not recognized"),
                                ") :: error running dql on dst :: COPY INTO \"PUBLIC\".\"sfdstTemp"}),
    [](const ::testing::TestParamInfo<ShortCopy>& param_info) { return std::string(param_info.param.name); });

TEST_F(FailingIntoSnowflake, AFailedUploadStopsTheTransferAfterTheFilesBeforeIt) {
  // Atomic because the uploads may run on another thread than the test that reads the count.
  std::atomic<int> puts = 0;
  database_->Observe("PUT 'file://", [&](std::string_view) -> std::optional<std::string> {
    // The first PUT passes, and the second fails with this text as the driver's error. With four
    // rows there would be four uploads, so a count that stays at 2 shows that the failure stopped
    // the rest.
    if (++puts == 2) return "Failure using stage area. Cause: [Access Denied (Status Code: 403)]";
    return std::nullopt;
  });
  database_->Answer("PUT 'file://", PutAnswer());
  database_->Answer("COPY INTO ", Copied("LOADED", 1, 1, 0));
  auto ran = Run(ToSnowflake(kPostgresql, "sfsrc"), options_);
  ASSERT_FALSE(ran);
  // Checked in two parts: the step that failed with the start of its statement, and then the
  // driver's own words, since the path between them changes with each run.
  EXPECT_THAT(ran.error().message(),
              HasSubstr("error putting csv into snowflake :: error running dql on dst :: PUT 'file://"));
  EXPECT_THAT(ran.error().message(), HasSubstr("Access Denied"));
  EXPECT_EQ(RecordedStatus(), "running");  // the caller records the end
  // The third file is neither uploaded nor copied; the first may have been copied before the
  // failure stopped the loader.
  EXPECT_EQ(puts.load(), 2);
  // Zero or one, because the copy of the first file runs beside the second upload and may or may
  // not have begun when that upload fails.
  EXPECT_LE(database_->LogContaining("COPY INTO ").size(), 1u);
  ExpectEveryStagedFileRemoved();
}

// The two flags form a handshake. The upload sets uploading and then waits; the test sees it,
// cancels the transfer, and sets cancelled to let the upload end. The cancel thus falls inside a
// running PUT and not before or after it.
TEST_F(FailingIntoSnowflake, CancellingDuringAnUploadEndsCancelledAndEmptiesTheStage) {
  std::atomic<bool> uploading = false;
  std::atomic<bool> cancelled = false;
  database_->Observe("PUT 'file://", [&](std::string_view) -> std::optional<std::string> {
    uploading = true;
    // A slow upload: the driver's PUT cannot be interrupted, so it ends after the cancel.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop normally ends with the flag. The deadline of 20 seconds keeps a test that went
    // wrong from holding the transfer forever.
    while (!cancelled && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  });
  ScriptLoads();
  // Written by the thread and read after the join, which is what makes the access without a lock
  // correct.
  Status ran;
  std::thread run([&] { ran = Run(ToSnowflake(kPostgresql, "sfsrc"), options_); });
  // Waits for the PUT to start. A cancel before that would end the transfer with nothing in the
  // stage, and the clean-up would have nothing to do.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!uploading && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(uploading);
  // Comes before the flag is set. In the other order the upload could finish and its file be
  // copied before the transfer learned of the cancel.
  runtime_.registry.CancelAndSetStatus(transfer_.id, "cancelled", *runtime_.registry.Get(transfer_.id));
  cancelled = true;
  run.join();
  ASSERT_FALSE(ran);
  EXPECT_THAT(ran.error().message(), HasSubstr("context cancelled"));
  EXPECT_EQ(RecordedStatus(), "cancelled");
  // The upload itself succeeded, so this shows that the cancel is noticed between the upload and
  // its copy.
  EXPECT_TRUE(database_->LogContaining("COPY INTO ").empty());
  ExpectEveryStagedFileRemoved();
  // Just the upload that was under way reached the stage. It also keeps the comparison of sets
  // above from passing with two empty ones.
  EXPECT_EQ(Staged().size(), 1u);
}

// The target's key as SHOW PRIMARY KEYS lists it, one row per column.
ScriptedAnswer KeyColumns(std::vector<std::vector<Cell>> rows) {
  // key_sequence gives the place of a column within its key. No rows at all means that the table
  // declares no key of that kind.
  return ScriptedAnswer::Texts({"created_on", "database_name", "schema_name", "table_name", "column_name",
                                "key_sequence", "constraint_name", "rely", "comment"},
                               std::move(rows));
}

// Has every load succeed, so what remains for each test to set is the answer to SHOW PRIMARY KEYS.
class MergeIntoSnowflake : public FailingIntoSnowflake {
 protected:
  void SetUp() override {
    FailingIntoSnowflake::SetUp();
    ScriptLoads();
    // Without unique keys the outcome depends on the primary key alone, so a test can choose
    // between a key and no key with one answer.
    database_->Answer("SHOW UNIQUE KEYS", KeyColumns({}));
  }

  Input MergeInput(bool delete_unmatched) {
    Input input = ToSnowflake(kPostgresql, "sfsrc");
    // amount is left out when a matched row is updated but is still written when a new row is
    // inserted, so the expected MERGE has it in the INSERT list and not in the UPDATE SET. The
    // condition for deletes uses the alias t, which the statements give to the target.
    input.merge_info = std::make_shared<MergeInfo>(MergeInfo{.columns_excluded_on_update = "amount",
                                                             .update = true,
                                                             .delete_ = delete_unmatched,
                                                             .delete_when_not_matched = "t.flag = TRUE"});
    return input;
  }
};

TEST_F(MergeIntoSnowflake, CopiesEachFileIntoAWorkTableMergesItAndDeletesOnlyAfterTheLast) {
  // A key of one column, id, which becomes the ON condition of the merge and the column of the key
  // table.
  database_->Answer("SHOW PRIMARY KEYS",
                    KeyColumns({{"2024-01-01", "DB", "PUBLIC", "sfdst", "id", 1, "SYS_CONSTRAINT_1", "false", nullptr}}));
  auto ran = Run(MergeInput(true), options_);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(RecordedStatus(), "complete");

  const std::vector<std::string> log = database_->Log();
  // Names of the work tables in the order of their creation. The other vectors hold positions in
  // the log, which the checks after the loop compare to prove the order.
  std::vector<std::string> works;
  std::vector<size_t> merges;
  std::vector<size_t> deletes;
  std::vector<size_t> drops;
  // WHERE 1 = 0 selects no rows, so the new table takes the columns and types of the target and
  // starts empty. The pattern asks for all six columns, which is why the key table, made from id
  // alone, is not counted among the works.
  const std::regex work_pattern(R"(^CREATE TRANSIENT TABLE ("PUBLIC"\."sfdstTemp[^"]+") AS SELECT "id", "name", )"
                                R"("amount", "at", "flag", "doc" FROM "PUBLIC"\."sfdst" WHERE 1 = 0;$)");
  // One pass over the log in the order the statements were sent. A COPY or MERGE is compared with
  // the work table created last, so each file must be created, copied and merged before the next
  // one's table is made.
  for (size_t i = 0; i < log.size(); ++i) {
    std::smatch match;
    if (std::regex_match(log[i], match, work_pattern)) {
      works.push_back(match[1].str());
      ASSERT_LT(i + 1, log.size());
    } else if (log[i].starts_with("MERGE INTO ")) {
      merges.push_back(i);
      // Guards works.back(), which must not be called on an empty vector.
      ASSERT_FALSE(works.empty());
      EXPECT_EQ(log[i], "MERGE INTO \"PUBLIC\".\"sfdst\" AS t USING " + works.back() +
                            " AS s ON t.\"id\" = s.\"id\" WHEN MATCHED THEN UPDATE SET \"name\" = s.\"name\", \"at\" "
                            "= s.\"at\", \"flag\" = s.\"flag\", \"doc\" = s.\"doc\" WHEN NOT MATCHED THEN INSERT "
                            "(\"id\", \"name\", \"amount\", \"at\", \"flag\", \"doc\") VALUES (s.\"id\", s.\"name\", "
                            "s.\"amount\", s.\"at\", s.\"flag\", s.\"doc\");");
    } else if (log[i].starts_with("COPY INTO ")) {
      ASSERT_FALSE(works.empty());
      EXPECT_THAT(log[i], StartsWith("COPY INTO " + works.back() + " (\"id\", \"name\", "));
    } else if (log[i].starts_with("DELETE")) {
      deletes.push_back(i);
    } else if (log[i].starts_with("DROP TABLE IF EXISTS \"PUBLIC\".\"sfdstTemp")) {
      // The prefix fits the key table as well as the four work tables, so five drops are expected
      // in all.
      drops.push_back(i);
    }
  }
  ASSERT_EQ(works.size(), 4u);
  ASSERT_EQ(merges.size(), 4u);
  ASSERT_EQ(deletes.size(), 1u);
  // A delete before the last merge would take rows whose keys are only in a later file, because
  // they would still look unmatched.
  EXPECT_GT(deletes[0], merges.back());
  // Each file's keys go into one key table and its work table goes; the delete reads the key table
  // alone, and the key table goes last.
  const std::vector<std::string> key_tables = database_->LogContaining("AS SELECT \"id\" FROM");
  ASSERT_EQ(key_tables.size(), 1u);
  const std::string prefix = "CREATE TRANSIENT TABLE ";
  // Cuts the name out of the statement: it starts after the prefix and runs up to " AS SELECT",
  // and the length is that position less the length of the prefix.
  const std::string key_table = key_tables[0].substr(prefix.size(), key_tables[0].find(" AS SELECT") - prefix.size());
  // Deletes target rows whose id is not among the keys, and of those just the ones that meet the
  // condition of MergeInput. The brackets keep a condition with an OR in it from widening the
  // delete.
  EXPECT_EQ(log[deletes[0]], "DELETE FROM \"PUBLIC\".\"sfdst\" t WHERE NOT EXISTS (SELECT 1 FROM " + key_table +
                                 " AS s WHERE s.\"id\" = t.\"id\") AND (t.flag = TRUE);");
  ASSERT_EQ(drops.size(), 5u);
  // drops[3] is the fourth drop, the work table of the last file, gone before the delete. The
  // fifth is the key table, which must outlive the delete that reads it.
  EXPECT_LT(drops[3], deletes[0]);
  EXPECT_GT(drops.back(), deletes[0]);
}

TEST_F(MergeIntoSnowflake, ATargetThatDeclaresNoKeyIsRefusedBeforeAnythingIsUploaded) {
  // The fixture has already answered that there are no unique keys, so the target now has no key
  // of either kind.
  database_->Answer("SHOW PRIMARY KEYS", KeyColumns({}));
  auto ran = Run(MergeInput(false), options_);
  ASSERT_FALSE(ran);
  EXPECT_THAT(ran.error().message(),
              AllOf(HasSubstr("error upserting pipe files :: error merging into table (sfdst) :: a merge into "
                              "snowflake matches rows by the primary or unique key the target table declares, and "
                              "\"PUBLIC\".\"sfdst\" declares none"),
                    HasSubstr("no primary key found for table PUBLIC.sfdst")));
  // Refused before a row was read.
  EXPECT_EQ(transfer_.progress->Snapshot().rows_read, 0);
  // No stage and no upload: the refusal comes from the catalog alone and leaves nothing in
  // Snowflake to clean up.
  EXPECT_TRUE(database_->LogContaining("CREATE STAGE").empty());
  EXPECT_TRUE(Staged().empty());
}

// A dry run reads the catalogs and sends nothing else; what it shows of the load is what the run
// then sends, but for each upload's fresh name and each work table's.
TEST_F(MergeIntoSnowflake, ADryRunShowsWhatTheRunSendsAndSendsNothing) {
  database_->Answer("SHOW PRIMARY KEYS",
                    KeyColumns({{"2024-01-01", "DB", "PUBLIC", "sfdst", "id", 1, "SYS_CONSTRAINT_1", "false", nullptr}}));
  // Replaces the parts that are new in each run with #: the end of a work table's name, the 36
  // characters of a staged file, and the <uuid>.csv that the plan writes in its place. A described
  // statement and a sent one can then be compared as text.
  const auto normalized = [](const std::string& text) {
    static const std::regex kFreshNames(R"((sfdstTemp[0-9A-Za-z]+|[0-9a-f-]{36}\.csv|<uuid>\.csv))");
    return std::regex_replace(text, kFreshNames, "#");
  };
  // Gives the statements logged from position from onwards, normalized and without the catalog
  // reads, which a dry run may make. The log is not cleared between the runs, so each part of the
  // test notes where it starts.
  const auto sent = [&](size_t from) {
    std::vector<std::string> statements;
    const std::vector<std::string> log = database_->Log();
    for (size_t i = from; i < log.size(); ++i) {
      const bool catalog = log[i].find("INFORMATION_SCHEMA.COLUMNS") != std::string::npos ||
                           log[i].starts_with("SHOW ");
      if (!catalog) statements.push_back(normalized(log[i]));
    }
    return statements;
  };
  // The insert and the merge describe different statements after the upload, so both are planned
  // and then run, one after the other on the same scripted database.
  for (const bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "insert");
    const Input input = merge ? MergeInput(false) : ToSnowflake(kPostgresql, "sfsrc");
    const size_t before = database_->Log().size();
    // Plans with a transfer object of its own and the same tools and options as the run that
    // follows, so that a difference comes from the planning and not from the setup.
    const TransferPlan plan = PlanTransfer(NewTransfer(input), runtime_.tools, options_);
    ASSERT_TRUE(plan.CouldRun()) << plan.failed_checks.front();
    EXPECT_THAT(sent(before), ::testing::IsEmpty());
    ASSERT_TRUE(plan.load);
    EXPECT_TRUE(plan.load->argv.empty());
    // The key in the plan comes from the scripted primary key. A plain insert has none to show.
    EXPECT_EQ(plan.load->merge_key, merge ? std::vector<std::string>{"id"} : std::vector<std::string>{});
    // Makes sure that at least one statement follows the stage and the PUT, or the loop at the end
    // would compare nothing.
    ASSERT_GE(plan.load->statements.size(), 3u);
    EXPECT_EQ(plan.load->statements[0], "CREATE STAGE if not exists \"PUBLIC\".ravlen_stage;");
    EXPECT_THAT(plan.load->statements[1], ::testing::MatchesRegex(R"(PUT 'file://.*/0+\.csv' @"PUBLIC"\.ravlen_stage/<uuid>\.csv)"));

    const size_t run_start = database_->Log().size();
    auto ran = Run(input, options_);
    ASSERT_TRUE(ran) << ran.error().message();
    // Uploads run beside the copies, so the run's statements interleave; each described one is sent.
    const std::vector<std::string> run_sent = sent(run_start);
    std::vector<std::string> described;
    for (const std::string& statement : plan.load->statements) described.push_back(normalized(statement));
    // Starts at 2 because the first statement was compared exactly and the PUT holds a local path
    // that the plan cannot share with the run. Contains checks that each statement was sent, not
    // in which order.
    for (size_t i = 2; i < described.size(); ++i) EXPECT_THAT(run_sent, ::testing::Contains(described[i]));
  }
}

// A Snowflake source as the driver delivers its values: NUMBER as text, FLOAT as a double, DATE and
// TIMESTAMP_NTZ as timestamps without a zone; TIME and the zoned timestamp as the table source
// selects them (their full text, and the instant's reading in UTC).
class FromSnowflake : public SnowflakeFakeTransfer, public ::testing::WithParamInterface<const TestDialect*> {
 protected:
  // Sets two answers: the catalog's columns and the rows of the table. The cells of a row follow
  // the order of the columns listed here, so both must change together.
  void ScriptSource() {
    database_->Answer("INFORMATION_SCHEMA.COLUMNS",
                      ScriptedAnswer::Texts({"col_name", "col_type", "col_precision", "col_scale", "col_length",
                                             "is_primary_key"},
                                            {{"ID", "NUMBER", 38, 0, -1, false},
                                             {"AMOUNT", "NUMBER", 12, 4, -1, false},
                                             {"RATIO", "FLOAT", -1, -1, -1, false},
                                             {"NAME", "TEXT", -1, -1, 100, false},
                                             {"AT", "TIMESTAMP_NTZ", -1, -1, -1, false},
                                             {"ATZ", "TIMESTAMP_TZ", -1, -1, -1, false},
                                             {"D", "DATE", -1, -1, -1, false},
                                             {"T", "TIME", -1, -1, -1, false},
                                             {"B", "BINARY", -1, -1, 16, false},
                                             {"FLAG", "BOOLEAN", -1, -1, -1, false}}));
    // The two timestamps differ by two hours on purpose, 10:00 and 08:00, so a mix-up of the
    // columns or a shift by a zone would show. The offset of each is 0.
    TimeWithOffset at;
    ASSERT_TRUE(MakeTime({.year = 2024, .month = 3, .day = 1, .hour = 10, .minute = 0, .second = 0,
                          .nanos = 123456000}, 0, at));
    TimeWithOffset atz;
    ASSERT_TRUE(MakeTime({.year = 2024, .month = 3, .day = 1, .hour = 8, .minute = 0, .second = 0,
                          .nanos = 123456000}, 0, atz));
    TimeWithOffset day;
    ASSERT_TRUE(MakeTime({.year = 1999, .month = 12, .day = 31}, 0, day));
    // Picks the data query by its FROM clause. "-.0001" has no digit before the point, and the
    // target must still hold -0.0001. The binary value gets an explicit length of 2, since its
    // first byte is zero and would end a C string. In row 2 the name is empty while its neighbours
    // are NULL, so the two must stay apart.
    database_->Answer("FROM \"PUBLIC\".\"SFSRC\"",
                      ScriptedAnswer{.types = {},
                                     .rows = {{"1", "-.0001", 0.1, "plain", at, atz, day, "23:59:59.123456000",
                                               Cell::Bytes(std::string("\x00\xff", 2)), true},
                                              {"2", nullptr, nullptr, "", nullptr, nullptr, nullptr, nullptr, nullptr,
                                               false}}});
  }
};

TEST_P(FromSnowflake, EveryValueArrivesAsItLeft) {
  const TestDialect& target = *GetParam();
  ASSERT_NO_FATAL_FAILURE(ScriptSource());
  // The test server is given for both ends to get a complete input, and the next statement then
  // replaces the source connection with the Snowflake one.
  Input input = MakeInput(target, "SFSRC", target, "sf_from");
  input.source_info.connection_info = {.name = "src", .type = "snowflake",
                                       .connection_string = "Driver=SnowflakeDSIIDriver", .schema = "PUBLIC"};
  input.target_info.drop_table_if_exists = true;
  input.target_info.create_table_if_not_exists = true;
  auto ran = Run(input, options_);
  ASSERT_TRUE(ran) << ran.error().message();
  // The zoned timestamp and the time are selected in the forms that keep every digit.
  const std::vector<std::string> selects = database_->LogContaining("FROM \"PUBLIC\".\"SFSRC\"");
  // One query for the whole table, which is the statement that the next check examines.
  ASSERT_EQ(selects.size(), 1u);
  EXPECT_THAT(selects[0], AllOf(HasSubstr("CONVERT_TIMEZONE('UTC', \"ATZ\")"), HasSubstr("TO_VARCHAR(\"T\", ")));

  using ::ravlen::testing::ComparedColumn;
  using ::ravlen::testing::Kind;
  // The kind says how a value is turned into its canonical text, which makes one list of expected
  // rows serve both servers in spite of their different types.
  const std::vector<ComparedColumn> columns = {
      {"\"ID\"", Kind::kExact},     {"\"AMOUNT\"", Kind::kExact}, {"\"RATIO\"", Kind::kDouble},
      {"\"NAME\"", Kind::kText},    {"\"AT\"", Kind::kTimestamp}, {"\"ATZ\"", Kind::kTimestamp},
      {"\"D\"", Kind::kDate},       {"\"T\"", Kind::kTime},       {"\"B\"", Kind::kBytes},
      {"\"FLAG\"", Kind::kBool},
  };
  // Reads the copy back from the real server, ordered by ID, so that the rows line up with the
  // expected ones.
  const auto rows = ::ravlen::testing::DecodeListing(
      ::ravlen::testing::CanonicalListing(target, target.Qualified("sf_from"), columns, "\"ID\""));
  // The nine decimals of the source end as six, 23:59:59.123456000 as 23:59:59.123456, and nothing
  // is lost because the last three are zero. The boolean reads as 1 or 0 and the bytes as hex,
  // 00ff, on both servers.
  const std::vector<::ravlen::testing::CanonicalRow> expected = {
      {"1", "-0.0001", "0.1", "plain", "2024-03-01 10:00:00.123456", "2024-03-01 08:00:00.123456", "1999-12-31",
       "23:59:59.123456", "00ff", "1"},
      {"2", std::nullopt, std::nullopt, "", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "0"},
  };
  ::ravlen::testing::ExpectSameCanonicalRows(rows, expected, columns);
}

INSTANTIATE_TEST_SUITE_P(IntoEachServer, FromSnowflake, ::testing::Values(&kPostgresql, &kMysql),
                         [](const ::testing::TestParamInfo<const TestDialect*>& param_info) {
                           return std::string(param_info.param->name);
                         });

}  // namespace
}  // namespace ravlen
