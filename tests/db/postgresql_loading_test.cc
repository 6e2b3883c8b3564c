// Loading final CSV files into PostgreSQL through the client library's COPY and through psql, and
// merging them through work tables, against the real test server.
#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/csv.h"
#include "postgresql/postgresql.h"
#include "support/dialects.h"
#include "support/fakes.h"
#include "support/test_servers.h"
#include "transfers/model.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::ravlen::testing::Job;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kSchema = "pgload";

// psql's bare output of one query, without its final line break.
std::string QueryText(std::string_view sql) {
  const auto result = ravlen::testing::QueryPsql(sql);
  EXPECT_EQ(result.exit_status, 0) << sql << "\n" << result.out << result.err;
  std::string text = result.out;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void RunSql(std::string_view sql) {
  const auto result = ravlen::testing::RunPsql(sql);
  EXPECT_EQ(result.exit_status, 0) << sql << "\n" << result.out << result.err;
}

// The rows of a test table as PostgreSQL writes records, sorted and joined by ';': a NULL field is
// empty, an empty text is "".
std::string Rows(std::string_view table, std::string_view columns = "*") {
  return QueryText(fmt::format("SELECT coalesce(string_agg(r::text, ';' ORDER BY r::text), '') FROM "
                               "(SELECT {} FROM {}.{}) r",
                               columns, kSchema, table));
}

bool WorkTableExists(std::string_view name) {
  return QueryText(fmt::format("SELECT to_regclass('{}.\"{}\"') IS NOT NULL", kPostgresWorkSchema, name)) == "t";
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "ravlen-pgload-XXXXXX").string();
    EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  std::string Write(std::string_view name, std::string_view content) const {
    const fs::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }
  std::string Read(std::string_view name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Transfer MakeTransfer(std::string connection_string, std::shared_ptr<MergeInfo> merge_info = nullptr) {
  Transfer transfer;
  transfer.id = "pgload";
  transfer.null = std::string(kDefaultNull);
  transfer.context = transfer.cancel.get_token();
  transfer.ch_info = std::make_shared<ChannelInfo>();
  transfer.target_info.connection_info.connection_string = std::move(connection_string);
  transfer.merge_info = std::move(merge_info);
  return transfer;
}

// A built statement, or its error, in a form a failed comparison shows readably.
std::string TextOf(const Result<std::string>& built) {
  return built ? *built : "error: " + built.error().message();
}

FinalCsvInfo Csv(std::string path) { return {.file_path = path, .insert_info = path}; }

// The two ways a file reaches the server: COPY ... FROM STDIN on the client library's connection,
// or one psql process with \copy.
struct Loader {
  std::string name;
  bool use_loader_program;
};
const Loader kLoaders[] = {{"client_library", false}, {"psql", true}};

class PostgresLoading : public ravlen::testing::DialectTest {
 protected:
  // Work tables that an earlier, failed run left behind are dropped with the test tables.
  static void SetUpTestSuite() {
    RunSql(fmt::format("CREATE SCHEMA IF NOT EXISTS {0}; DROP SCHEMA IF EXISTS {1} CASCADE; CREATE SCHEMA {1};",
                       kPostgresWorkSchema, kSchema));
    RunSql(fmt::format(R"sql(DO $$ DECLARE work record; BEGIN
        FOR work IN SELECT tablename FROM pg_tables WHERE schemaname = '{0}' AND tablename LIKE 'pgl\_%' LOOP
          EXECUTE format('DROP TABLE {0}.%I', work.tablename);
        END LOOP;
      END $$)sql",
                       kPostgresWorkSchema));
  }

  std::unique_ptr<System> OpenForTest() override {
    return ravlen::testing::OpenSystem("pg", "postgresql", ravlen::testing::PostgresConninfo());
  }

  const Postgresql& pg() const { return static_cast<const Postgresql&>(*system_); }

  // The files these tests load hold the table's columns in the table's order, unless a test says
  // otherwise.
  std::vector<ColumnInfo> FieldsOf(std::string_view table) const {
    std::vector<ColumnInfo> fields;
    if (auto columns = pg().ReadTableColumns(kSchema, table)) {
      for (const PostgresTableColumn& column : *columns) fields.push_back({.name = column.name});
    }
    return fields;
  }
  // The tests write their files as CSV with an unquoted null marker, the form psql's \copy reads. The
  // client library's COPY reads the text form the converter writes for it, so for that path the file
  // is rewritten into it first, as the converter would write it (a missing file stays missing).
  FinalCsvInfo Final(const Transfer& transfer, const std::string& path) const {
    const FinalFileFormat format = pg().GetFinalFileFormat(Job(transfer));
    if (!format.layout.backslash_escaped || !fs::exists(path)) return Csv(path);
    const std::string rewritten = path + ".copy";
    auto reader = CsvFileReader::Open(path);
    auto writer = CsvFileWriter::Create(rewritten, format.layout);
    EXPECT_TRUE(reader && writer);
    if (!reader || !writer) return Csv(path);
    for (auto more = reader->Next(); more && *more; more = reader->Next()) {
      for (size_t i = 0; i < reader->field_count(); ++i) {
        if (reader->field(i) == transfer.null && !reader->field_quoted(i)) {
          writer->AppendNull(format.null_text);
        } else {
          writer->AppendField(reader->field(i));
        }
      }
      EXPECT_TRUE(writer->EndRecord());
    }
    EXPECT_TRUE(writer->FlushAndClose());
    return Csv(rewritten);
  }
  Result<int64_t> Insert(const Transfer& transfer, std::string_view table, std::string path) const {
    return pg().RunInsertCmd(Final(transfer, path), Job(transfer), FieldsOf(table), kSchema, table);
  }
  void StopAWaitingCopy(const Loader& loader);
  Status Merge(const Transfer& transfer, std::string_view table, std::string path) const {
    return MergeThroughWorkTable(pg(), Final(transfer, path), Job(transfer), FieldsOf(table), kSchema, table);
  }

  void DropWorkTables(const Transfer& transfer) const {
    for (const std::string& name : transfer.ch_info->TempTableNames()) {
      const std::string drop = pg().BuildDropWorkTableStatement(kSchema, name);
      EXPECT_TRUE(pg().Exec(drop)) << drop;
    }
  }

  TempDir files_;
};

// Every field form the final CSV writer produces: commas, doubled quotes and line breaks inside a
// quoted field, the null marker bare (NULL) and quoted (text), and an empty quoted field.
constexpr std::string_view kFinalCsv =
    "1,\"a, b\",\"say \"\"hi\"\"\"\n"
    "2,\"line1\nline2\",{0}\n"
    "3,\"{0}\",\"\"\n";

TEST_F(PostgresLoading, InsertLoadsEveryFieldFormOfAFinalCsv) {
  struct Case {
    std::string name;
    std::string connection_string;
    std::string null_marker;
    std::string file_name;
  };
  const std::vector<Case> cases = {
      {"conninfo", ravlen::testing::PostgresConninfo(), "{nll}", "plain.csv"},
      // Values that must be escaped when psql's conninfo is rebuilt without the password.
      {"escaped_conninfo", ravlen::testing::PostgresConninfo() + R"( application_name='it\'s a \\ test')", "{nll}",
       "plain.csv"},
      // Single quotes in the marker and in the path must be doubled inside the copy command.
      {"uri", ravlen::testing::PostgresUri() + "?application_name=loader", "it's", "it's here.csv"},
  };
  for (const Loader& loader : kLoaders) {
  for (const Case& c : cases) {
    SCOPED_TRACE(loader.name + " " + c.name);
    const std::string table = "pgl_insert_" + loader.name + "_" + c.name;
    RunSql(fmt::format("CREATE TABLE {}.{} (id int, txt text, note text)", kSchema, table));
    Transfer transfer = MakeTransfer(c.connection_string);
    transfer.target_info.use_loader_program = loader.use_loader_program;
    transfer.null = c.null_marker;
    const std::string path = files_.Write(c.file_name, fmt::format(fmt::runtime(kFinalCsv), c.null_marker));

    auto inserted = Insert(transfer, table, path);
    ASSERT_TRUE(inserted) << inserted.error().message();
    EXPECT_EQ(*inserted, 3);  // the rows COPY reported taking
    EXPECT_EQ(Rows(table), fmt::format("(1,\"a, b\",\"say \"\"hi\"\"\");(2,\"line1\nline2\",);(3,{},\"\")",
                                       c.null_marker));
  }
  }
}

// Every value the binary form takes lands exactly as its text form lands: the same rows loaded once
// from a binary file and once from a text file, as the converter writes each, are the same rows in
// the server's own output of every column, the columns' type modifiers included.
TEST_F(PostgresLoading, TheBinaryFormStoresWhatTheTextFormStores) {
  struct Column {
    std::string_view name;
    std::string_view type;
    PipeType pipe_type;
    std::vector<std::string_view> texts;  // one per row; rows past the end hold NULL
  };
  const std::vector<Column> table = {
      {"i2", "smallint", PipeType::kInt16, {"0", "-32768", "32767", "007", "-0"}},
      {"i4", "integer", PipeType::kInt32, {"-2147483648", "2147483647", "12"}},
      {"i8", "bigint", PipeType::kInt64, {"-9223372036854775808", "9223372036854775807"}},
      {"f8", "double precision", PipeType::kFloat64,
       {"0.1", "-0", "5e-324", "2.2250738585072014e-308", "1.7976931348623157e308", "1E+300", "3.14159265358979",
        "-1.5e-10", "16777217", "4.9406564584124654e-324", "0.30000000000000004"}},
      {"f4", "real", PipeType::kFloat32,
       {"3.4028235e38", "1.17549435e-38", "5e-45", "0.1", "16777217", "-0", "3.4028235677973366e38", "7.1e-46"}},
      {"f4_from_f8", "real", PipeType::kFloat64, {"0.1", "3.141592653589793", "1e-40"}},
      {"n", "numeric", PipeType::kDecimal,
       {"0", "-0.00", "0.000000000000000000000000000001", "-12345678901234567890.123456789", "10000", "9999.9999",
        "0.0001", "1.50", "00012.3400"}},
      {"n102", "numeric(10,2)", PipeType::kDecimal, {"1.005", "-1.005", "12345678.994", "0.001", "-0.004"}},
      {"n_from_int", "numeric(20,0)", PipeType::kInt64, {"-9223372036854775808", "42"}},
      {"b", "boolean", PipeType::kBool, {"true", "false", "t", "f", "1", "0"}},
      {"by", "bytea", PipeType::kBlob, {"", "00ff", "DEADbeef", "5c2e0d0a"}},
      {"u", "uuid", PipeType::kUuid,
       {"a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11", "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11"}},
      {"u_from_text", "uuid", PipeType::kNvarchar, {"00000000-0000-0000-0000-000000000000"}},
      {"d", "date", PipeType::kDate,
       {"2000-01-01T00:00:00Z", "1999-12-31T00:00:00Z", "0001-01-01T00:00:00Z", "-0044-03-15T00:00:00Z",
        "9999-12-31T00:00:00Z", "12345-06-07T00:00:00Z", "2021-06-01T23:30:00-05:00", "1600-02-29T00:00:00Z"}},
      {"ts", "timestamp", PipeType::kDatetime,
       {"2000-01-01T00:00:00Z", "1969-12-31T23:59:59.9999999Z", "2021-03-28T02:30:00.5+02:00",
        "-4000-01-01T12:00:00Z", "0001-01-01T00:00:00Z", "100000-01-01T00:00:00.000001Z"}},
      {"ts3", "timestamp(3)", PipeType::kDatetime,
       {"2000-01-01T00:00:00.0005Z", "2000-01-01T00:00:00.9999Z", "1999-12-31T23:59:59.9995Z"}},
      {"tz", "timestamptz", PipeType::kDatetimetz,
       {"2021-06-01T10:00:00-09:30", "1900-01-01T00:00:00Z", "2038-01-19T03:14:08.123456789+14:00"}},
      {"t", "time", PipeType::kTime, {"00:00:00", "23:59:59.999999", "24:00:00", "12:34:56.1234569"}},
      {"t2", "time(2)", PipeType::kTime, {"12:34:56.125", "23:59:59.999"}},
      {"j", "json", PipeType::kJson, {"{\"a\": [1, \"\u00fc\"]}", " {\"b\":2} ", "[]"}},
      {"jb", "jsonb", PipeType::kJson, {"{\"b\": 2, \"a\": 1}", "\"ünï\""}},
      {"tx", "text", PipeType::kText, {"", "a\tb\nc\\d\r", "ünï 日本 🙂", "\\N", "\\."}},
      {"tx_from_int", "text", PipeType::kInt64, {"-12"}},
      {"vc", "varchar(5)", PipeType::kNvarchar, {"abcde", "abc", "ab   "}},
      {"bc", "char(4)", PipeType::kNvarchar, {"ab", "abcd", ""}},
  };
  size_t rows = 0;
  std::string definition = "id int";
  std::vector<ColumnInfo> columns = {{.name = "id", .pipe_type = PipeType::kInt32}};
  for (const Column& column : table) {
    rows = std::max(rows, column.texts.size());
    definition += fmt::format(", {} {}", column.name, column.type);
    columns.push_back({.name = std::string(column.name), .pipe_type = column.pipe_type});
  }
  for (std::string_view copy : {"pgl_binary", "pgl_text"}) {
    RunSql(fmt::format("CREATE TABLE {}.{} ({})", kSchema, copy, definition));
  }
  Transfer transfer = MakeTransfer(ravlen::testing::PostgresConninfo());
  auto planned = pg().PlanFinalFileEncoder(Job(transfer), columns, kSchema, "pgl_binary");
  ASSERT_TRUE(planned) << planned.error().message();
  ASSERT_NE(*planned, nullptr);
  const FinalFileEncoder& encoder = **planned;
  const FinalFileFormat format = pg().GetFinalFileFormat(Job(transfer));
  const FinalCsvFormatters formatters = pg().GetFinalCsvFormatters();

  const std::string binary_path = (files_.path() / "values.pgcopy").string();
  const std::string text_path = (files_.path() / "values.csv").string();
  auto binary = CsvFileWriter::Create(binary_path);
  auto text = CsvFileWriter::Create(text_path, format.layout);
  ASSERT_TRUE(binary && text);
  encoder.AppendFileStart(binary->raw_buffer());
  for (size_t row = 0; row < rows; ++row) {
    encoder.AppendRecordStart(binary->raw_buffer());
    const std::string id = std::to_string(row + 1);
    ASSERT_TRUE(encoder.AppendField(0, id, binary->raw_buffer()));
    text->AppendField(id);
    for (size_t i = 0; i < table.size(); ++i) {
      const Column& column = table[i];
      if (row >= column.texts.size()) {
        encoder.AppendNull(binary->raw_buffer());
        text->AppendNull(format.null_text);
        continue;
      }
      const std::string_view value = column.texts[row];
      ASSERT_TRUE(encoder.AppendField(i + 1, value, binary->raw_buffer())) << column.name << " " << value;
      std::string final_text;
      ASSERT_TRUE(formatters[column.pipe_type](value, final_text)) << column.name << " " << value;
      text->AppendField(final_text);
    }
    ASSERT_TRUE(binary->EndRawRecord());
    ASSERT_TRUE(text->EndRecord());
  }
  encoder.AppendFileEnd(binary->raw_buffer());
  ASSERT_TRUE(binary->FlushAndClose());
  ASSERT_TRUE(text->FlushAndClose());

  const auto count = static_cast<int64_t>(rows);
  for (const auto& [path, copy, encoded] :
       {std::tuple{binary_path, "pgl_binary", true}, std::tuple{text_path, "pgl_text", false}}) {
    SCOPED_TRACE(copy);
    auto loaded = pg().RunInsertCmd({.file_path = path, .insert_info = path, .row_count = count, .encoded = encoded},
                                    Job(transfer), columns, kSchema, copy);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(*loaded, count);
  }
  EXPECT_EQ(Rows("pgl_binary"), Rows("pgl_text"));
  // Not vacuous: the rows hold what the literals say (a few of them, in the server's words).
  EXPECT_EQ(QueryText(fmt::format("SELECT f4, n102, ts3, t2, bc FROM {}.pgl_binary WHERE id = 1", kSchema)),
            "3.4028235e+38|1.01|2000-01-01 00:00:00.001|12:34:56.13|ab  ");
}

TEST_F(PostgresLoading, InsertFailuresCarryPsqlsOutput) {
  struct Case {
    std::string name;
    std::string connection_string;
    std::optional<std::string> final_csv;  // absent: the file does not exist
    std::string want_start;
    std::string want_inside;
  };
  const std::string wrong_password = ravlen::testing::PostgresConninfo() + "-wrong";
  const std::vector<Case> cases = {
      {"bad_value", ravlen::testing::PostgresConninfo(), "1,a\nx,b\n",
       "failed to upload csv to postgresql :: stderr exit status 1 :: stdout ",
       "invalid input syntax for type integer: \"x\""},
      {"wrong_password", wrong_password, "1,a\n", "failed to upload csv to postgresql :: stderr exit status 2 :: stdout ",
       "password authentication failed"},
      {"missing_file", ravlen::testing::PostgresConninfo(), std::nullopt,
       "failed to upload csv to postgresql :: stderr exit status 1 :: stdout ", "No such file or directory"},
      {"unparsable_connection_string", "host='unclosed", "1,a\n",
       "failed to upload csv to postgresql :: error parsing postgresql connection string :: ", "unterminated"},
  };
  RunSql(fmt::format("CREATE TABLE {}.pgl_insert_failures (id int, txt text)", kSchema));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer transfer = MakeTransfer(c.connection_string);
    transfer.target_info.use_loader_program = true;
    const std::string path = c.final_csv ? files_.Write(c.name + ".csv", *c.final_csv)
                                         : (files_.path() / "never_written.csv").string();
    auto inserted = Insert(transfer, "pgl_insert_failures", path);
    ASSERT_FALSE(inserted);
    EXPECT_THAT(inserted.error().message(), StartsWith(c.want_start));
    EXPECT_THAT(inserted.error().message(), HasSubstr(c.want_inside));
    EXPECT_THAT(inserted.error().message(), Not(HasSubstr("ravlen-test-pw")));
    EXPECT_FALSE(inserted.error().IsCancelled());
  }
  EXPECT_EQ(Rows("pgl_insert_failures"), "");
}

// The server's own words, with the line and column of the file where the copy stopped.
TEST_F(PostgresLoading, ClientLibraryInsertFailuresCarryTheServersWords) {
  struct Case {
    std::string name;
    std::optional<std::string> final_csv;  // absent: the file does not exist
    std::string table;
    std::string want;
  };
  const std::string missing = (files_.path() / "never_written.csv").string();
  const std::vector<Case> cases = {
      {"bad_value", "1,a\nx,b\n", "pgl_copy_failures",
       "failed to upload csv to postgresql :: ERROR: invalid input syntax for type integer: \"x\" (SQLSTATE 22P02) "
       "at COPY pgl_copy_failures, line 2, column id: \"x\""},
      {"short_row", "1\n", "pgl_copy_failures",
       "failed to upload csv to postgresql :: ERROR: missing data for column \"txt\" (SQLSTATE 22P04) at COPY "
       "pgl_copy_failures, line 1: \"1\""},
      {"missing_file", std::nullopt, "pgl_copy_failures",
       "failed to upload csv to postgresql :: open " + missing + ": No such file or directory"},
      {"missing_table", "1,a\n", "pgl_no_such_table",
       "failed to upload csv to postgresql :: no columns found for table pgload.pgl_no_such_table"},
  };
  RunSql(fmt::format("CREATE TABLE {}.pgl_copy_failures (id int, txt text)", kSchema));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transfer transfer = MakeTransfer(ravlen::testing::PostgresConninfo());
    const std::string path = c.final_csv ? files_.Write(c.name + ".csv", *c.final_csv) : missing;
    const std::vector<ColumnInfo> fields = {{.name = "id"}, {.name = "txt"}};
    auto inserted = pg().RunInsertCmd(Final(transfer, path), Job(transfer), fields, kSchema, c.table);
    ASSERT_FALSE(inserted);
    EXPECT_EQ(inserted.error().message(), c.want);
    EXPECT_FALSE(inserted.error().IsCancelled());
  }
  EXPECT_EQ(Rows("pgl_copy_failures"), "");
}

TEST_F(PostgresLoading, InsertIsNotStartedOnceTheTransferIsCancelled) {
  RunSql(fmt::format("CREATE TABLE {}.pgl_cancelled_before (id int)", kSchema));
  const std::string want[] = {"failed to upload csv to postgresql :: context cancelled",
                              "failed to upload csv to postgresql :: stderr context cancelled :: stdout "};
  for (size_t i = 0; i < std::size(kLoaders); ++i) {
    SCOPED_TRACE(kLoaders[i].name);
    Transfer transfer = MakeTransfer(ravlen::testing::PostgresConninfo());
    transfer.target_info.use_loader_program = kLoaders[i].use_loader_program;
    transfer.cancel.request_stop();
    auto inserted = Insert(transfer, "pgl_cancelled_before", files_.Write("one.csv", "1\n"));
    ASSERT_FALSE(inserted);
    EXPECT_TRUE(inserted.error().IsCancelled());
    EXPECT_EQ(inserted.error().message(), want[i]);
  }
  EXPECT_EQ(Rows("pgl_cancelled_before"), "");
}

// Polls the server until `sql` answers `want`; the bound only keeps a broken run from hanging.
bool AwaitAnswer(std::string_view sql, std::string_view want) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (QueryText(sql) == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Cancelling ends a copy that waits on the server for a lock: psql's process is killed, the client
// library's copy is cancelled on the server.
TEST_F(PostgresLoading, CancellingTheTransferStopsAWaitingCopy) {
  for (const Loader& loader : kLoaders) {
    SCOPED_TRACE(loader.name);
    StopAWaitingCopy(loader);
  }
}

void PostgresLoading::StopAWaitingCopy(const Loader& loader) {
  RunSql(fmt::format("DROP TABLE IF EXISTS {0}.pgl_locked; CREATE TABLE {0}.pgl_locked (id int)", kSchema));
  // A second session holds the table so that the copy waits on the server until it is stopped.
  PGconn* holder = PQconnectdb(ravlen::testing::PostgresConninfo().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  auto holder_exec = [holder](const char* sql) {
    PGresult* result = PQexec(holder, sql);
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    return ok;
  };
  ASSERT_TRUE(holder_exec("BEGIN"));
  ASSERT_TRUE(holder_exec("LOCK TABLE pgload.pgl_locked IN ACCESS EXCLUSIVE MODE"));

  Transfer transfer = MakeTransfer(ravlen::testing::PostgresConninfo());
  transfer.target_info.use_loader_program = loader.use_loader_program;
  const std::string path = files_.Write("locked.csv", "1\n2\n");
  Result<int64_t> inserted;
  std::thread loading([&] { inserted = Insert(transfer, "pgl_locked", path); });
  // Active ones only: the client library's connection stays in its pool, idle, after the copy.
  constexpr std::string_view kWaitingCopies =
      "SELECT count(*) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND query LIKE 'COPY %pgl_locked%' "
      "AND state = 'active'";
  EXPECT_TRUE(AwaitAnswer(fmt::format("{} AND wait_event_type = 'Lock'", kWaitingCopies), "1"));
  transfer.cancel.request_stop();
  loading.join();

  ASSERT_FALSE(inserted);
  EXPECT_TRUE(inserted.error().IsCancelled());
  EXPECT_THAT(inserted.error().message(), StartsWith("failed to upload csv to postgresql :: "));
  EXPECT_THAT(inserted.error().message(), HasSubstr("context cancelled"));
  EXPECT_TRUE(holder_exec("ROLLBACK"));
  PQfinish(holder);
  // The orphaned server session ends once it gets the lock and finds its client gone.
  EXPECT_TRUE(AwaitAnswer(kWaitingCopies, "0"));
  EXPECT_EQ(Rows("pgl_locked"), "");
}

// An insert session loads every file on one connection; in one transaction unless the transfer
// commits per file. The second file fails, and the session ends without its commit.
TEST_F(PostgresLoading, AnInsertSessionCommitsEveryFileOrNone) {
  struct Case {
    std::string name;
    bool commit_per_file;
    std::string seen_before_commit;  // from another connection, after both files
    std::string after_failure;
  };
  const std::vector<Case> cases = {
      {"one_transaction", false, "", ""},
      {"commit_per_file", true, "(1);(2)", "(1);(2)"},
  };
  const std::string good = files_.Write("good.csv", "1\n2\n");
  const std::string also_good = files_.Write("also_good.csv", "3\n");
  const std::string bad = files_.Write("bad.csv", "4\nx\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = "pgl_session_" + c.name;
    RunSql(fmt::format("CREATE TABLE {}.{} (id int)", kSchema, table));
    Transfer transfer = MakeTransfer(ravlen::testing::PostgresConninfo());
    transfer.target_info.commit_per_file = c.commit_per_file;
    const TransferJob job = Job(transfer);
    {
      auto session = pg().OpenInsertSession(job);
      ASSERT_TRUE(session && *session);
      ASSERT_TRUE((*session)->Insert(Final(transfer, good), FieldsOf(table), kSchema, table));
      EXPECT_EQ(Rows(table), c.seen_before_commit);
      auto failed = (*session)->Insert(Final(transfer, bad), FieldsOf(table), kSchema, table);
      ASSERT_FALSE(failed);
      EXPECT_THAT(failed.error().message(), HasSubstr("line 2, column id"));
    }
    EXPECT_EQ(Rows(table), c.after_failure);

    // A session that reaches its commit keeps every file.
    RunSql(fmt::format("TRUNCATE {}.{}", kSchema, table));
    auto session = pg().OpenInsertSession(job);
    ASSERT_TRUE(session && *session);
    ASSERT_TRUE((*session)->Insert(Final(transfer, good), FieldsOf(table), kSchema, table));
    ASSERT_TRUE((*session)->Insert(Final(transfer, also_good), FieldsOf(table), kSchema, table));
    ASSERT_TRUE((*session)->Commit());
    EXPECT_EQ(Rows(table), "(1);(2);(3)");
  }
}

TEST_F(PostgresLoading, TheLoaderProgramLoadsFileByFile) {
  Transfer transfer = MakeTransfer(ravlen::testing::PostgresConninfo());
  transfer.target_info.use_loader_program = true;
  auto session = pg().OpenInsertSession(Job(transfer));
  ASSERT_TRUE(session);
  EXPECT_TRUE((*session)->CommitsEachFile());
}

std::shared_ptr<MergeInfo> Merging(MergeInfo info) {
  if (info.target_alias.empty()) info.target_alias = "t";
  return std::make_shared<MergeInfo>(std::move(info));
}

TEST_F(PostgresLoading, MergeUpsertsEachFileThroughAWorkTable) {
  struct Case {
    std::string name;
    std::string columns;
    std::string seed;  // VALUES rows
    std::string final_csv;
    MergeInfo merge_info;
    std::string current_time_columns;
    std::string shown_columns;
    std::string want_rows;
  };
  const std::vector<Case> cases = {
      {"keep_matched", "id int PRIMARY KEY, qty int, note text", "(1, 10, 'old')", "1,99,new\n2,20,{nll}\n",
       {.update = false}, "", "*", "(1,10,old);(2,20,)"},
      {"update_matched", "id int PRIMARY KEY, qty int, note text", "(1, 10, 'old')", "1,99,new\n2,20,{nll}\n",
       {.update = true}, "", "*", "(1,99,new);(2,20,)"},
      {"update_when_matched", "id int PRIMARY KEY, qty int, note text", "(1, 10, 'a'), (2, 50, 'b')",
       "1,99,x\n2,5,y\n", {.update = true, .update_when_matched = R"("qty" < excluded."qty")"}, "", "*",
       "(1,99,x);(2,50,b)"},
      // Whole names: naming note_text keeps note_text only, and a blank around a name does not matter.
      {"excluded_on_update", "id int PRIMARY KEY, qty int, note text, note_text text", "(1, 10, 'old', 'old text')",
       "1,99,new,new text\n", {.columns_excluded_on_update = " note_text ", .update = true}, "", "*",
       "(1,99,new,\"old text\")"},
      // A key column named i is not the column id, and unquoted names fold to lower case.
      {"whole_names_and_folding", "i int PRIMARY KEY, id int, at int, updated_at timestamp",
       "(1, 10, 5, '2000-01-01')", "1,99,6,2001-01-01 00:00:00\n",
       {.columns_excluded_on_update = "AT", .update = true}, "Updated_At", "i, id, at, updated_at > '2020-01-01'",
       "(1,99,5,t)"},
      // With the primary key as conflict key, row 7 would break the unique code and fail the merge.
      {"unique_index_wins", "id int PRIMARY KEY, code text UNIQUE, qty int", "(1, 'a', 10)", "7,a,99\n8,b,20\n",
       {.update = true}, "", "*", "(1,a,99);(8,b,20)"},
      {"nothing_to_update", "id int PRIMARY KEY, note text", "(1, 'old')", "1,new\n2,b\n",
       {.columns_excluded_on_update = "note", .update = true}, "", "*", "(1,old);(2,b)"},
      {"current_time_on_insert", "id int PRIMARY KEY, qty int, stamp timestamp", "(1, 10, '2000-01-01')",
       "1,99,2001-01-01 00:00:00\n2,20,2001-01-01 00:00:00\n", {.update = true}, "stamp",
       "id, qty, stamp > '2020-01-01'", "(1,99,t);(2,20,t)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = "pgl_merge_" + c.name;
    RunSql(fmt::format("CREATE TABLE {0}.{1} ({2}); INSERT INTO {0}.{1} VALUES {3};", kSchema, table, c.columns,
                       c.seed));
    Transfer transfer = MakeTransfer(ravlen::testing::PostgresConninfo(), Merging(c.merge_info));
    transfer.target_info.columns_current_date_time_on_insert = c.current_time_columns;

    auto merged = Merge(transfer, table, files_.Write(table + ".csv", c.final_csv));
    ASSERT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(Rows(table, c.shown_columns), c.want_rows);

    const std::vector<std::string> work_tables = transfer.ch_info->TempTableNames();
    ASSERT_EQ(work_tables.size(), 1u);
    EXPECT_THAT(work_tables[0], StartsWith(table + "Temp"));
    EXPECT_EQ(QueryText(fmt::format("SELECT count(*) FROM {}.\"{}\"", kPostgresWorkSchema, work_tables[0])),
              std::to_string(std::ranges::count(c.final_csv, '\n')));
    DropWorkTables(transfer);
    EXPECT_FALSE(WorkTableExists(work_tables[0]));
  }
}

TEST_F(PostgresLoading, MergeFailuresAreReturned) {
  struct Case {
    std::string name;
    std::string columns;  // empty: the target does not exist
    std::string final_csv;
    MergeInfo merge_info;
    size_t want_work_tables;
    // "{work}" stands for the work table's name.
    std::string want_start;
    std::string want_inside;
  };
  const std::vector<Case> cases = {
      {"no_key", "id int, qty int", "1,2\n", {.update = true}, 0,
       "error merging into table (pgl_mfail_no_key) :: error scanning table primary index infos rows :: "
       "no primary key found for table pgload.pgl_mfail_no_key",
       ""},
      {"unknown_excluded_column", "id int PRIMARY KEY, qty int", "1,2\n",
       {.columns_excluded_on_update = "qty, quantity", .update = true}, 0,
       "error merging into table (pgl_mfail_unknown_excluded_column) :: the columns excluded on update names "
       "\"quantity\", which is not a column of the target table \"pgload\".\"pgl_mfail_unknown_excluded_column\"",
       ""},
      {"failing_statement", "id int PRIMARY KEY, qty int", "1,2\n",
       {.update = true, .update_when_matched = R"("nope" = 1)"}, 1,
       "error merging work table ({work}) into table (pgl_mfail_failing_statement) :: error running ddl/dml on pg :: ",
       "column pgl_mfail_failing_statement.nope does not exist"},
      {"bad_value", "id int PRIMARY KEY, qty int", "1,x\n", {.update = true}, 1,
       "error loading work table ({work}) :: failed to upload csv to postgresql :: ERROR: invalid input syntax for "
       "type integer: \"x\" (SQLSTATE 22P02) at COPY {work}, line 1, column qty",
       ""},
      {"missing_target", "", "1,2\n", {.update = true}, 0,
       "error merging into table (pgl_mfail_missing_target) :: error scanning table primary index infos rows :: "
       "no primary key found for table pgload.pgl_mfail_missing_target",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = "pgl_mfail_" + c.name;
    if (!c.columns.empty()) RunSql(fmt::format("CREATE TABLE {}.{} ({})", kSchema, table, c.columns));
    const Transfer transfer = MakeTransfer(ravlen::testing::PostgresConninfo(), Merging(c.merge_info));

    auto merged = Merge(transfer, table, files_.Write(table + ".csv", c.final_csv));
    ASSERT_FALSE(merged);
    const std::vector<std::string> work_tables = transfer.ch_info->TempTableNames();
    ASSERT_EQ(work_tables.size(), c.want_work_tables);
    std::string want_start = c.want_start;
    for (size_t work = want_start.find("{work}"); work != std::string::npos && !work_tables.empty();
         work = want_start.find("{work}", work)) {
      want_start.replace(work, std::string_view("{work}").size(), work_tables[0]);
    }
    EXPECT_THAT(merged.error().message(), StartsWith(want_start));
    EXPECT_THAT(merged.error().message(), HasSubstr(c.want_inside));
    if (!c.columns.empty()) {
      EXPECT_EQ(Rows(table), "");
    }
    DropWorkTables(transfer);
  }
}

TEST_F(PostgresLoading, DeleteRemovesTheRowsNoMergedFileHolds) {
  struct Case {
    std::string name;
    std::string columns;
    std::string seed;
    std::vector<std::string> final_csvs;  // one work table each
    std::string delete_when_not_matched;
    std::string shown_columns;
    std::string want_rows;
  };
  const std::vector<Case> cases = {
      {"two_work_tables", "id int PRIMARY KEY, v text", "(1,'a'), (2,'b'), (3,'c'), (4,'d'), (5,'e')",
       {"1,a\n2,b\n", "4,d\n"}, "", "id", "(1);(2);(4)"},
      {"when_not_matched", "id int PRIMARY KEY, v text", "(1,'a'), (2,'b'), (3,'c'), (4,'d'), (5,'e')",
       {"1,a\n2,b\n", "4,d\n"}, R"(t."id" <> 5)", "id", "(1);(2);(4);(5)"},
      {"no_work_table", "id int PRIMARY KEY, v text", "(1,'a'), (2,'b'), (3,'c')", {}, R"(t."id" > 1)", "id",
       "(1)"},
      // Keys (1,'23') and (12,'3') read the same when their texts are joined.
      {"two_column_key", "a int, b text, v text, PRIMARY KEY (a, b)", "(1,'23','x'), (12,'3','y')", {"1,23,x\n"}, "",
       "a, b", "(1,23)"},
      {"two_column_key_two_work_tables", "a int, b text, v text, PRIMARY KEY (a, b)",
       "(1,'23','x'), (12,'3','y'), (2,'2','z')", {"1,23,x\n", "12,3,y\n"}, "", "a, b", "(1,23);(12,3)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string table = "pgl_delete_" + c.name;
    RunSql(fmt::format("CREATE TABLE {0}.{1} ({2}); INSERT INTO {0}.{1} VALUES {3};", kSchema, table, c.columns,
                       c.seed));
    const Transfer transfer = MakeTransfer(
        ravlen::testing::PostgresConninfo(),
        Merging({.update = false, .delete_ = true, .delete_when_not_matched = c.delete_when_not_matched}));
    for (size_t i = 0; i < c.final_csvs.size(); ++i) {
      auto merged = Merge(transfer, table, files_.Write(fmt::format("{}_{}.csv", table, i), c.final_csvs[i]));
      ASSERT_TRUE(merged) << merged.error().message();
    }
    ASSERT_EQ(transfer.ch_info->TempTableNames().size(), c.final_csvs.size());

    auto delete_query = pg().BuildMergeDeleteStatement(Job(transfer), kSchema, table);
    ASSERT_TRUE(delete_query) << delete_query.error().message();
    auto deleted = pg().Exec(*delete_query);
    EXPECT_TRUE(deleted) << deleted.error().message();
    EXPECT_EQ(Rows(table, c.shown_columns), c.want_rows);
    DropWorkTables(transfer);
  }
}

TEST_F(PostgresLoading, DeleteStatementIsEmptyWithoutDeleteAndUsesTheMergeKey) {
  RunSql(fmt::format("CREATE TABLE {0}.pgl_keyed (id int PRIMARY KEY); CREATE TABLE {0}.pgl_unique (id int UNIQUE);"
                     "CREATE TABLE {0}.pgl_unkeyed (id int);",
                     kSchema));
  const Transfer not_deleting = MakeTransfer(ravlen::testing::PostgresConninfo(), Merging({.update = true}));
  EXPECT_EQ(TextOf(pg().BuildMergeDeleteStatement(Job(not_deleting), kSchema, "pgl_keyed")), "");

  // A table the merge matches by its unique index deletes by it too.
  Transfer deleting = MakeTransfer(ravlen::testing::PostgresConninfo(), Merging({.delete_ = true}));
  deleting.ch_info->AddTempTableName("pgl_uniqueTempW1");
  EXPECT_THAT(TextOf(pg().BuildMergeDeleteStatement(Job(deleting), kSchema, "pgl_unique")),
              HasSubstr("SELECT \"id\" FROM \"ravlen\".\"pgl_uniqueTempW1\"         WHERE  \"id\" = t.\"id\""));
  auto unkeyed = pg().BuildMergeDeleteStatement(Job(deleting), kSchema, "pgl_unkeyed");
  ASSERT_FALSE(unkeyed);
  EXPECT_EQ(unkeyed.error().message(),
            "error scanning table primary key index infos :: no primary key found for table pgload.pgl_unkeyed");
}

// A table of the same name in another schema, and names holding LIKE's wildcards, must not lend
// their keys.
TEST_F(PostgresLoading, KeysComeFromTheAddressedTableOnly) {
  RunSql(fmt::format("CREATE SCHEMA IF NOT EXISTS pgload_other;"
                     "DROP TABLE IF EXISTS pgload_other.pgl_same; CREATE TABLE pgload_other.pgl_same (a int PRIMARY KEY,"
                     " b int UNIQUE);"
                     "CREATE TABLE {0}.pgl_same (a int, b int PRIMARY KEY);"
                     "CREATE TABLE {0}.\"pgl_w_ld\" (c int PRIMARY KEY); CREATE TABLE {0}.\"pgl_wild\" (d int PRIMARY KEY);"
                     "CREATE TABLE {0}.\"pgl_q\"\"uote\" (\"k\"\"ey\" int PRIMARY KEY, v int);",
                     kSchema));
  struct Case {
    std::string table;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"pgl_same", "\"b\""}, {"pgl_w_ld", "\"c\""}, {"pgl_q\"uote", "\"k\"\"ey\""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.table);
    Transfer transfer = MakeTransfer(ravlen::testing::PostgresConninfo(), Merging({.update = true}));
    const TransferJob job = Job(transfer);
    const std::vector<ColumnInfo> fields = FieldsOf(c.table);
    auto plan = pg().PlanWorkTableLoad(job, fields, kSchema, c.table);
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_THAT((*plan)->MoveStatements("w").at(0), HasSubstr(fmt::format("ON CONFLICT ({})", c.key)));
  }
}

TEST_F(PostgresLoading, BuildsTheExactStatements) {
  RunSql(fmt::format("CREATE TABLE {0}.pgl_exact (id int PRIMARY KEY, code text UNIQUE, qty int, stamp timestamp);"
                     "CREATE TABLE {0}.pgl_exact_pair (a int, b text, PRIMARY KEY (a, b));",
                     kSchema));
  Transfer transfer = MakeTransfer(ravlen::testing::PostgresConninfo(),
                                   Merging({.update = true,
                                            .update_when_matched = R"("qty" < excluded."qty")",
                                            .delete_ = true,
                                            .delete_when_not_matched = R"(t."qty" > 0)"}));
  transfer.target_info.columns_current_date_time_on_insert = "stamp";
  transfer.ch_info->AddTempTableName("pgl_exactTempW1");
  transfer.ch_info->AddTempTableName("pgl_exactTempW2");

  // The source names its columns in another order and lacks stamp, which takes the current time.
  const std::vector<ColumnInfo> source = {{.name = "qty"}, {.name = "CODE"}, {.name = "id"}};
  const TransferJob job = Job(transfer);
  auto plan = pg().PlanWorkTableLoad(job, source, kSchema, "pgl_exact");
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ((*plan)->CreateStatements("pgl_exactTempW1"),
            std::vector<std::string>{
                R"(CREATE TABLE IF NOT EXISTS "ravlen"."pgl_exactTempW1" AS SELECT "qty", "code", "id" FROM )"
                R"("pgload"."pgl_exact" WITH NO DATA; CREATE INDEX ON "ravlen"."pgl_exactTempW1" ("code");)"});
  EXPECT_EQ((*plan)->MoveStatements("pgl_exactTempW1").at(0),
            "\nINSERT INTO \"pgload\".\"pgl_exact\" (\"qty\", \"code\", \"id\", \"stamp\")"
            "\n(SELECT \"qty\", \"code\", \"id\", current_timestamp as \"stamp\" FROM \"ravlen\".\"pgl_exactTempW1\")"
            "\n    ON CONFLICT (\"code\")"
            "\n    DO UPDATE SET \"qty\" = excluded.\"qty\", \"stamp\" = excluded.\"stamp\""
            "\n    WHERE \"pgload\".\"pgl_exact\".\"qty\" < excluded.\"qty\";\n");
  EXPECT_EQ(TextOf(pg().BuildMergeDeleteStatement(Job(transfer), kSchema, "pgl_exact")),
            "\n DELETE FROM \"pgload\".\"pgl_exact\" t"
            "\n  WHERE 1=1  AND NOT EXISTS ("
            "\n        SELECT \"code\" FROM \"ravlen\".\"pgl_exactTempW1\"         WHERE  \"code\" = t.\"code\" "
            "\n        UNION ALL"
            "\n        SELECT \"code\" FROM \"ravlen\".\"pgl_exactTempW2\"         WHERE  \"code\" = t.\"code\" "
            "\n )"
            "\n   AND t.\"qty\" > 0;\n");
  EXPECT_EQ(pg().BuildDropWorkTableStatement(kSchema, "pgl_exactTempW2"),
            R"(DROP TABLE IF EXISTS "ravlen"."pgl_exactTempW2";)");

  Transfer pair = MakeTransfer(ravlen::testing::PostgresConninfo(), Merging({.delete_ = true}));
  pair.ch_info->AddTempTableName("pgl_exact_pairTempW1");
  EXPECT_EQ(TextOf(pg().BuildMergeDeleteStatement(Job(pair), kSchema, "pgl_exact_pair")),
            "\n DELETE FROM \"pgload\".\"pgl_exact_pair\" t"
            "\n  WHERE 1=1  AND NOT EXISTS ("
            "\n        SELECT \"ravlen\".\"pgl_exact_pairTempW1\".\"a\", \"ravlen\".\"pgl_exact_pairTempW1\".\"b\" "
            "FROM \"ravlen\".\"pgl_exact_pairTempW1\"         WHERE  \"ravlen\".\"pgl_exact_pairTempW1\".\"a\" = t.\"a\" "
            "AND \"ravlen\".\"pgl_exact_pairTempW1\".\"b\" = t.\"b\" "
            "\n )"
            ";\n");
}

// Restores an environment variable when the test ends.
class EnvOverride {
 public:
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;
  ~EnvOverride() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<std::string> SplitAtNul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t nul = text.find('\0'); nul != std::string::npos; nul = text.find('\0', start)) {
    parts.push_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  return parts;
}

// The password must reach psql through its environment only: a stand-in psql first on PATH records
// what it was given.
TEST(PostgresLoadingPsqlCommand, PasswordTravelsOutsideTheArguments) {
  const TempDir bin;
  const std::string script = bin.Write("psql", fmt::format("#!/bin/sh\n"
                                                           "printf '%s\\0' \"$@\" > '{0}/argv'\n"
                                                           "printf '%s' \"${{PGPASSWORD-<unset>}}\" > '{0}/password'\n"
                                                           "echo 'COPY 1'\n",
                                                           bin.path().string()));
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  const EnvOverride path("PATH", (bin.path().string() + ":" + std::getenv("PATH")).c_str());
  const EnvOverride no_inherited_password("PGPASSWORD", nullptr);

  struct Case {
    std::string name;
    std::string connection_string;
    std::string want_conninfo;
    std::string want_password;
  };
  const std::vector<Case> cases = {
      {"conninfo", R"(host=db.example port=5433 dbname=sales user=loader password='p\'w \\x' application_name='a b')",
       "user='loader' dbname='sales' host='db.example' port='5433' application_name='a b'", R"(p'w \x)"},
      {"uri", "postgres://loader:p%40ss%27@db.example:5433/it's?sslmode=disable",
       R"(user='loader' dbname='it\'s' host='db.example' port='5433' sslmode='disable')", "p@ss'"},
      {"no_password", "host=db.example dbname=sales", "dbname='sales' host='db.example'", "<unset>"},
      {"empty_password", "host=db.example password=''", "host='db.example'", ""},
  };
  // The catalog answers one column, id (an integer), for the column list.
  auto catalog = std::make_shared<ravlen::testing::FakeDatabase>();
  catalog->query_rows = {{Value::Text("id"), Value::Bool(false), Value::Int(23)}};
  const Postgresql pg("pg", std::make_unique<ravlen::testing::FakeExecutor>(catalog));
  const TempDir files;
  const std::string csv = files.Write("it's.csv", "1\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer transfer = MakeTransfer(c.connection_string);
    transfer.target_info.use_loader_program = true;
    transfer.null = "it's";
    const std::vector<ColumnInfo> fields = {{.name = "id"}};
    auto inserted = pg.RunInsertCmd(Csv(csv), Job(transfer), fields, "public", "orders");
    ASSERT_TRUE(inserted) << inserted.error().message();
    EXPECT_THAT(SplitAtNul(bin.Read("argv")),
                ElementsAre(c.want_conninfo, "-c",
                            fmt::format("\\copy \"public\".\"orders\" (\"id\") FROM '{}' WITH \n\t(FORMAT csv, HEADER false, "
                                        "DELIMITER ',', QUOTE '\"', ESCAPE '\"', NULL 'it''s', ENCODING 'UTF8')",
                                        (files.path() / "it''s.csv").string())));
    EXPECT_EQ(bin.Read("password"), c.want_password);
  }
}

}  // namespace
}  // namespace ravlen
