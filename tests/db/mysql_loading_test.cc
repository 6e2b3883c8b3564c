// Loading final CSV files into MySQL and merging them, against the real test server. The files are
// written by hand in the form the converter writes them.
#include "mysql/loading.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/csv.h"
#include "support/dialects.h"
#include "support/fakes.h"
#include "support/test_servers.h"
#include "transfers/model.h"

namespace ravlen {
namespace {

using ::testing::HasSubstr;
using ::ravlen::testing::Job;

// The server's view of a query: tab-separated values, NULL for a null, one line per row.
std::string Query(std::string_view sql) {
  // The check is an EXPECT because a function that returns a value cannot use ASSERT. After a
  // failed query the caller still gets whatever output there was, so its own comparison usually
  // fails as well.
  const auto result = ravlen::testing::QueryMariadb(sql);
  EXPECT_TRUE(result.ok()) << sql << "\n" << result.err;
  return result.out;
}

// An ASSERT here ends only this helper, not the test that called it. The failure is still
// recorded, with the statement and the server's error text.
void RunSql(std::string_view sql) {
  const auto result = ravlen::testing::RunMariadb(sql);
  ASSERT_TRUE(result.ok()) << sql << "\n" << result.err;
}

// Each transfer gets a fresh ChannelInfo, which is where merges record their work tables. Tests
// that count those tables therefore start from none. Without a `merge` argument, `merge_info`
// stays null.
Transfer MakeTransfer(std::string null_marker, std::shared_ptr<MergeInfo> merge = nullptr) {
  Transfer transfer;
  transfer.id = "t1";
  transfer.ch_info = std::make_shared<ChannelInfo>();
  transfer.null = std::move(null_marker);
  transfer.merge_info = std::move(merge);
  return transfer;
}

ColumnInfo Field(std::string name, PipeType type) { return {.name = std::move(name), .pipe_type = type}; }

// Gives each test a connected MySQL system and a private directory for its files. The directory is
// made after the base class's setup and removed before the base class's teardown.
class MysqlLoading : public ravlen::testing::DialectTest {
 protected:
  void SetUp() override {
    DialectTest::SetUp();
    // mkdtemp needs the six X's at the end of the name and overwrites them in place, so the
    // pattern has to be a writable string. It becomes `dir_` only once the directory exists.
    std::string pattern = (std::filesystem::temp_directory_path() / "ravlen-mysql-loading-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of the teardown or failing
    // the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    DialectTest::TearDown();
  }
  std::unique_ptr<System> OpenForTest() override {
    return ravlen::testing::OpenSystem("my", "mysql", ravlen::testing::MysqlDsn());
  }

  // Gives access to what only the MySQL dialect has, such as `Escape`, `RunInsertCmd` and the
  // executor. The cast is to a reference, so a system of another type would throw std::bad_cast
  // instead of yielding a null.
  const Mysql& mysql() const { return dynamic_cast<const Mysql&>(*system_); }

  // The tests write their files as CSV whose unquoted NULL is a null, for readability; the file
  // loaded is that content in the final file form the converter writes for MySQL.
  std::string WriteCsv(std::string_view name, std::string_view content) const {
    // Two files come out of one call: the readable CSV under the name plus ".written", and the
    // converted one under the plain name. Only the path of the second is returned, so a load never
    // sees the first.
    const std::string csv = (std::filesystem::path(dir_) / name).string() + ".written";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the reader opens the same file.
    std::ofstream(csv, std::ios::binary) << content;
    const std::string path = (std::filesystem::path(dir_) / name).string();
    // Layout and null text are asked of the dialect, not spelled out here, so the files keep
    // matching what the load statement declares: tab between fields, backslash as escape, newline
    // after each record.
    const FinalFileFormat format = mysql().GetFinalFileFormat(Job(Transfer{}));
    auto reader = CsvFileReader::Open(csv);
    auto writer = CsvFileWriter::Create(path, format.layout);
    EXPECT_TRUE(reader && writer);
    // ASSERT is not possible in a function that returns a string, so the failure is recorded above
    // and this return keeps the null reader or writer from being used.
    if (!reader || !writer) return path;
    // `Next` returns a result that holds a bool: the first test asks whether the read worked, the
    // second whether there was a record.
    for (auto more = reader->Next(); more && *more; more = reader->Next()) {
      for (size_t i = 0; i < reader->field_count(); ++i) {
        // Both conditions matter. In the row 3,"NULL",plain the second field is quoted, so it goes
        // out as the four-letter text; the unquoted one in 2,NULL,"" goes out as a null.
        if (reader->field(i) == Mysql::kFinalNull && !reader->field_quoted(i)) {
          writer->AppendNull(format.null_text);
        } else {
          writer->AppendField(reader->field(i));
        }
      }
      EXPECT_TRUE(writer->EndRecord());
    }
    // The file has to be complete on disk before its path is handed out, because the load reads it
    // through another handle.
    EXPECT_TRUE(writer->FlushAndClose());
    return path;
  }

  // Drops what the merges of `transfer` recorded, as the loader does after the last file.
  void DropWorkTables(const Transfer& transfer) const {
    // Names and drop statements are parallel lists, the statement at index i belonging to the name
    // at index i. The sizes are compared with ASSERT first, so the loop cannot run past the
    // shorter list. With no work tables it does nothing.
    const std::vector<std::string> names = transfer.ch_info->TempTableNames();
    const std::vector<std::string> drops = transfer.ch_info->TempTableDrops();
    ASSERT_EQ(drops.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(drops[i], fmt::format("DROP TABLE IF EXISTS {};", mysql().Escape(names[i])));
      EXPECT_TRUE(system_->Exec(drops[i]));
    }
  }

  std::string dir_;
};

// One input of `BuildMysqlLoadFieldClause` with the text it must give. No table is created for it:
// `table_columns` stands in for what the server would report.
struct StatementCase {
  std::string name;
  std::vector<ColumnInfo> fields;
  std::vector<MysqlTableColumn> table_columns;
  std::string null_marker;
  // Starts with a space when it is a clause, because the clause is put straight behind the line
  // terminator of the load statement.
  std::string field_clause;  // or the failure
};

// A field that needs no conversion is named directly; one that does is read into a variable and
// converted in SET. The number of the variable is the field's position in the file counted from 1,
// so with seven typed fields the last is @v7 although @v1, @v5 and @v6 are not used.
std::vector<StatementCase> StatementCases() {
  // The column's type decides together with the field's: a uuid going into `u` (binary) loses its
  // dashes and is unhexed, while one going into `ut` (char) is loaded as it stands. The same split
  // holds for the flags `f` and `ft`.
  const std::vector<MysqlTableColumn> typed = {
      {.name = "id", .data_type = "int"},      {.name = "b", .data_type = "blob"},
      {.name = "u", .data_type = "binary"},    {.name = "f", .data_type = "tinyint"},
      {.name = "ut", .data_type = "char"},     {.name = "ft", .data_type = "varchar"},
      {.name = "bits", .data_type = "bit"},
  };
  const std::vector<ColumnInfo> typed_fields = {
      Field("id", PipeType::kInt32), Field("b", PipeType::kBlob), Field("u", PipeType::kUuid),
      Field("f", PipeType::kBool),   Field("ut", PipeType::kUuid), Field("ft", PipeType::kBool),
      Field("bits", PipeType::kVarbit),
  };
  // Names match without regard to case, so field "B" fills column `b`, and a table column with no
  // field, such as `extra`, is left out of the clause. With a marker other than NULL each field
  // passes through a variable and NULLIF, even a plain int, and a quote in the marker is doubled.
  return {
      {"plain_fields_are_named",
       {Field("id", PipeType::kInt32), Field("s", PipeType::kNvarchar)},
       {{.name = "id", .data_type = "int"}, {.name = "s", .data_type = "varchar"}},
       "NULL",
       " (`id`, `s`)"},
      {"uuid_and_flag_into_text_columns_stay_texts",
       {Field("ut", PipeType::kUuid), Field("ft", PipeType::kBool)},
       {{.name = "ut", .data_type = "char"}, {.name = "ft", .data_type = "varchar"}},
       "NULL",
       " (`ut`, `ft`)"},
      {"fields_go_to_the_columns_of_their_names_whatever_the_order",
       {Field("B", PipeType::kBlob), Field("id", PipeType::kInt32)},
       {{.name = "id", .data_type = "int"}, {.name = "extra", .data_type = "int"}, {.name = "b", .data_type = "blob"}},
       "NULL",
       " (@v1, `id`) SET `b` = UNHEX(@v1)"},
      {"typed_fields_convert",
       typed_fields,
       typed,
       "NULL",
       " (`id`, @v2, @v3, @v4, `ut`, `ft`, @v7) SET `b` = UNHEX(@v2), `u` = UNHEX(REPLACE(@v3, '-', '')), "
       "`f` = CASE @v4 WHEN 'true' THEN 1 WHEN 'false' THEN 0 ELSE @v4 END, `bits` = CAST(CONV(@v7, 2, 10) AS "
       "UNSIGNED)"},
      {"another_null_marker_is_compared_in_every_field",
       {Field("id", PipeType::kInt32), Field("b", PipeType::kBlob)},
       {{.name = "id", .data_type = "int"}, {.name = "b", .data_type = "blob"}, {.name = "rest", .data_type = "int"}},
       "it's",
       " (@v1, @v2) SET `id` = NULLIF(@v1, 'it''s'), `b` = UNHEX(NULLIF(@v2, 'it''s'))"},
      {"no_field_descriptions_take_the_table_columns",
       {},
       {{.name = "a`b", .data_type = "int"}},
       "{nll}",
       " (@v1) SET `a``b` = NULLIF(@v1, '{nll}')"},
      {"a_field_the_table_lacks",
       {Field("id", PipeType::kInt32), Field("b", PipeType::kBlob)},
       {{.name = "id", .data_type = "int"}},
       "NULL",
       "the target table `t` has no column \"b\" of the source"},
  };
}

TEST_F(MysqlLoading, BuildsTheLoadStatement) {
  // Quote and backslash in the path are doubled for the SQL string, and the backtick in the table
  // name for the quoted identifier. The C++ literal doubles each backslash once more, so four here
  // are two in the statement.
  EXPECT_EQ(BuildMysqlLoadStatement("/tmp/a'b\\c.csv", "x`y", "", mysql()),
            "load data local infile '/tmp/a''b\\\\c.csv' into table `x``y` character set utf8mb4 fields terminated by "
            "'\\t' escaped by '\\\\'\n\t\tlines terminated by '\\n';");
  // The field clause lands between the line terminator and the closing semicolon, unchanged.
  EXPECT_EQ(BuildMysqlLoadStatement("/f.csv", "t", " (@v1) SET `a` = UNHEX(@v1)", mysql()),
            "load data local infile '/f.csv' into table `t` character set utf8mb4 fields terminated by '\\t' escaped "
            "by '\\\\'\n\t\tlines terminated by '\\n' (@v1) SET `a` = UNHEX(@v1);");

  for (const StatementCase& test : StatementCases()) {
    SCOPED_TRACE(test.name);
    // Clause and error message are compared with the same expected string, so a case that must
    // fail fits in the same table as those that succeed.
    auto clause = BuildMysqlLoadFieldClause(test.fields, "t", test.table_columns, test.null_marker, mysql());
    EXPECT_EQ(clause ? *clause : clause.error().message(), test.field_clause);
  }
}

// One table, one file and one query. `table` is the raw name, which the test escapes itself;
// `select` is sent as written and has to quote an unusual name on its own, as the backtick case
// does.
struct InsertCase {
  std::string name;
  std::string table;
  std::string columns_ddl;
  std::vector<ColumnInfo> fields;
  std::string null_marker;
  std::string file_name;
  std::string content;
  std::string select;
  std::string expected;
};

// The queries turn values that are hard to see into plain text: IS NULL tells a null from an empty
// string, REPLACE makes a newline visible as |, HEX shows bytes, and adding 0 prints a bit column
// as a number.
std::vector<InsertCase> InsertCases() {
  // In the types case the bit text 101 is read as binary and comes back as 5. Row 3 gives the
  // flags as 1 and 0 instead of true and false; they take the ELSE branch of the conversion and
  // are stored unchanged. The empty blob in row 2 stays empty and does not become a null.
  return {
      {"quotes_commas_newlines_and_null",
       "ld_plain",
       "id int, name varchar(50), note text",
       {Field("id", PipeType::kInt32), Field("name", PipeType::kNvarchar), Field("note", PipeType::kNtext)},
       "NULL",
       "plain.csv",
       "1,\"a \"\"quoted\"\", with comma\",\"line1\nline2\"\n2,NULL,\"\"\n3,\"NULL\",plain\n",
       "SELECT id, name IS NULL, COALESCE(name, '-'), REPLACE(note, '\\n', '|') FROM ld_plain ORDER BY id",
       "1\t0\ta \"quoted\", with comma\tline1|line2\n2\t1\t-\t\n3\t0\tNULL\tplain\n"},
      {"path_with_a_quote_and_a_backslash",
       "ld_path",
       "id int, name varchar(10)",
       {Field("id", PipeType::kInt32), Field("name", PipeType::kNvarchar)},
       "NULL",
       "it's a \\ file.csv",
       "1,x\n",
       "SELECT id, name FROM ld_path",
       "1\tx\n"},
      {"backtick_in_the_table_name",
       "ld_`tick",
       "id int, name varchar(10)",
       {Field("id", PipeType::kInt32), Field("name", PipeType::kNvarchar)},
       "NULL",
       "tick.csv",
       "1,y\n",
       "SELECT id, name FROM `ld_``tick`",
       "1\ty\n"},
      {"hex_uuid_flag_and_bit_values",
       "ld_types",
       "id int, b blob, u binary(16), ut char(36), f tinyint(1), fb bit(1), vb bit(8)",
       {Field("id", PipeType::kInt32), Field("b", PipeType::kBlob), Field("u", PipeType::kUuid),
        Field("ut", PipeType::kUuid), Field("f", PipeType::kBool), Field("fb", PipeType::kBool),
        Field("vb", PipeType::kVarbit)},
       "NULL",
       "types.csv",
       "1,00ff10,123e4567-e89b-12d3-a456-426614174000,123e4567-e89b-12d3-a456-426614174000,true,false,101\n"
       "2,,00000000-0000-0000-0000-000000000001,00000000-0000-0000-0000-000000000001,false,true,0\n"
       "3,NULL,NULL,NULL,1,0,NULL\n",
       "SELECT id, HEX(b), HEX(u), ut, f, fb + 0, vb + 0 FROM ld_types ORDER BY id",
       "1\t00FF10\t123E4567E89B12D3A456426614174000\t123e4567-e89b-12d3-a456-426614174000\t1\t0\t5\n"
       "2\t\t00000000000000000000000000000001\t00000000-0000-0000-0000-000000000001\t0\t1\t0\n"
       "3\tNULL\tNULL\tNULL\t1\t0\tNULL\n"},
      // Final files for MySQL hold every null as \N, whatever the transfer's marker: the server
      // reads that as a null before any SET clause sees it, and "NULL" or a text equal to the
      // marker as text.
      {"nulls_are_one_marker_whatever_the_transfers",
       "ld_marker",
       "id int, a varchar(10), b varchar(10), c int, d blob, e varchar(10)",
       {Field("id", PipeType::kInt32), Field("a", PipeType::kNvarchar), Field("b", PipeType::kNvarchar),
        Field("c", PipeType::kInt32), Field("d", PipeType::kBlob), Field("e", PipeType::kNvarchar)},
       "{nll}",
       "marker.csv",
       "1,NULL,\"NULL\",NULL,NULL,\"{nll}\"\n2,x,\"\",5,6869,{nl}\n",
       "SELECT id, a IS NULL, b IS NULL, COALESCE(b, '-'), c, HEX(d), e IS NULL, COALESCE(e, '-') FROM ld_marker "
       "ORDER BY id",
       "1\t1\t0\tNULL\tNULL\tNULL\t0\t{nll}\n2\t0\t0\t\t5\t6869\t0\t{nl}\n"},
  };
}

TEST_F(MysqlLoading, InsertsFinalCsvs) {
  for (const InsertCase& test : InsertCases()) {
    SCOPED_TRACE(test.name);
    const std::string table = mysql().Escape(test.table);
    // The table is dropped first so that one left by an earlier run can neither keep its rows nor
    // impose other columns.
    RunSql(fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} ({1})", table, test.columns_ddl));
    const std::string path = WriteCsv(test.file_name, test.content);
    const Transfer transfer = MakeTransfer(test.null_marker);
    // The schema argument names a schema this test never creates. The load still has to reach the
    // table, which lies in the connection's own database.
    auto inserted = mysql().RunInsertCmd({.file_path = path, .insert_info = path}, Job(transfer), test.fields,
                                          "ignored_schema", test.table);
    // An ASSERT in the loop ends the whole test, so the cases after a failed load are not run.
    ASSERT_TRUE(inserted) << inserted.error().message();
    EXPECT_EQ(Query(test.select), test.expected);
  }
}

// The final files are UTF-8 whatever the target database's default character set, which the
// server would otherwise read them in.
TEST_F(MysqlLoading, ReadsTheFilesAsUtf8InADatabaseOfAnotherCharacterSet) {
  // Only the database is latin1; the table itself is utf8mb4 and can hold all the characters. A
  // wrong result can then come only from how the file is read, not from what the column can store.
  RunSql("CREATE DATABASE IF NOT EXISTS ravlen_latin1 CHARACTER SET latin1; "
         "DROP TABLE IF EXISTS ravlen_latin1.ld_utf8; "
         "CREATE TABLE ravlen_latin1.ld_utf8 (id int, v text) CHARACTER SET utf8mb4");
  std::string dsn = ravlen::testing::MysqlDsn();
  // Replaces the database name between ")/" and the parameters. In "x)/db?p" the name starts at 3
  // and the question mark is at 5, so two characters are replaced. Without a question mark the
  // length is huge and `replace` cuts it at the end of the string. The DSN must contain ")/".
  const size_t database = dsn.find(")/") + 2;
  dsn.replace(database, dsn.find_first_of("?", database) - database, "ravlen_latin1");
  const std::unique_ptr<System> latin1 = ravlen::testing::OpenSystem("my_latin1", "mysql", dsn);
  ASSERT_NE(latin1, nullptr);
  const std::string path = WriteCsv("utf8.csv", "1,naïve ☃ 日本 😀\n");
  const std::vector<ColumnInfo> fields = {Field("id", PipeType::kInt32), Field("v", PipeType::kNvarchar)};
  auto inserted = static_cast<const Mysql&>(*latin1).RunInsertCmd({.file_path = path, .insert_info = path},
                                                                  Job(MakeTransfer("NULL")), fields, "", "ld_utf8");
  ASSERT_TRUE(inserted) << inserted.error().message();
  // Bytes are compared instead of text, so the character set of the client that prints the result
  // plays no part. C3AF is the two-byte ï and F09F9880 the four-byte emoji, which needs utf8mb4
  // rather than the three-byte form.
  EXPECT_EQ(Query("SELECT HEX(v) FROM ravlen_latin1.ld_utf8"), "6E61C3AF766520E2988320E697A5E69CAC20F09F9880\n");
  RunSql("DROP DATABASE ravlen_latin1");
}

// Each row is one value an int column cannot take and so raises one warning. Fifteen of them
// exceed the ten the message lists, which leaves the "and 5 more".
std::string ManyBadRows() {
  std::string rows;
  for (int row = 0; row < 15; ++row) rows += "x\n";
  return rows;
}

// A load that must fail, with the pieces its message must contain. Pieces are used because the
// full message also holds the path of the temporary file. The last two members have defaults, so
// that most cases can leave them out.
struct RefusedLoadCase {
  std::string name;
  std::string table;
  std::string columns_ddl;  // empty: the table does not exist
  std::vector<ColumnInfo> fields;
  std::string content;
  std::vector<std::string> message_parts;
  std::string table_options = "";
  // The count after the refusal, in the form `Query` returns. The default of no rows means the
  // load was rolled back, good rows included: in the first case the row 1,5 is undone because of
  // 2,abc.
  std::string rows_left = "0\n";
};

std::vector<RefusedLoadCase> RefusedLoadCases() {
  // The value "maybe" is neither true nor false, so the conversion passes it on as it is and the
  // tinyint column raises the warning. In the MyISAM case nothing can be rolled back, so both rows
  // remain and the count is 2.
  return {
      {"text_into_an_int_column",
       "ld_bad_int",
       "id int, n int",
       {Field("id", PipeType::kInt32), Field("n", PipeType::kInt32)},
       "1,5\n2,abc\n",
       {"error inserting csv into mysql :: loading ", " into `ld_bad_int` left 1 warning and its rows were rolled back",
        ":: Warning 1366: Incorrect integer value: 'abc' for column"}},
      {"text_too_long_for_its_column",
       "ld_bad_length",
       "id int, s varchar(3)",
       {Field("id", PipeType::kInt32), Field("s", PipeType::kNvarchar)},
       "1,abcdef\n",
       {"left 1 warning", "Warning 1265: Data truncated for column 's' at row 1"}},
      {"converted_field_with_a_bad_value",
       "ld_bad_flag",
       "f tinyint",
       {Field("f", PipeType::kBool)},
       "true\nmaybe\n",
       {"left 1 warning", "Warning 1366"}},
      {"ten_warnings_shown_of_fifteen",
       "ld_bad_many",
       "n int",
       {Field("n", PipeType::kInt32)},
       ManyBadRows(),
       {"left 15 warnings", "at row 10; and 5 more"}},
      // Such a table keeps what it took, and the message does not claim otherwise.
      {"table_without_transactions",
       "ld_bad_myisam",
       "n int",
       {Field("n", PipeType::kInt32)},
       "1\nabc\n",
       {"into `ld_bad_myisam` left 1 warning :: Warning 1366"},
       "ENGINE=MyISAM",
       "2\n"},
      {"missing_table",
       "ld_missing",
       "",
       {Field("n", PipeType::kInt32)},
       "1\n",
       {"error inserting csv into mysql :: error reading the columns to load into :: no columns found for table "
        "ld_missing"}},
      {"a_field_the_table_lacks",
       "ld_narrow",
       "id int, b blob",
       {Field("id", PipeType::kInt32), Field("b", PipeType::kBlob), Field("c", PipeType::kNvarchar)},
       "1,00,x\n",
       {"error inserting csv into mysql :: the target table `ld_narrow` has no column \"c\" of the source"}},
  };
}

TEST_F(MysqlLoading, RefusesLoadsThatWouldAlterValues) {
  for (const RefusedLoadCase& test : RefusedLoadCases()) {
    SCOPED_TRACE(test.name);
    // Dropped even when no table is created afterwards, so that the missing-table case really
    // finds none.
    RunSql(fmt::format("DROP TABLE IF EXISTS {}", test.table));
    if (!test.columns_ddl.empty()) {
      RunSql(fmt::format("CREATE TABLE {} ({}) {}", test.table, test.columns_ddl, test.table_options));
    }
    const std::string path = WriteCsv(test.table + ".csv", test.content);
    auto inserted = mysql().RunInsertCmd({.file_path = path, .insert_info = path}, Job(MakeTransfer("NULL")),
                                          test.fields, "", test.table);
    // The error may only be read from a failed result, so this has to stop the test before the
    // message is looked at.
    ASSERT_FALSE(inserted);
    for (const std::string& part : test.message_parts) EXPECT_THAT(inserted.error().message(), HasSubstr(part));
    // The case with no column definition has no table to count.
    if (!test.columns_ddl.empty()) {
      EXPECT_EQ(Query(fmt::format("SELECT COUNT(*) FROM {}", test.table)), test.rows_left);
    }
  }
}

// Runs one statement three times: with permission for another file, with permission for its own
// file, and with no permission. Only the second run may add a row.
TEST_F(MysqlLoading, SendsOnlyTheAllowedFileAndOnlyForThatStatement) {
  RunSql("DROP TABLE IF EXISTS ld_refused; CREATE TABLE ld_refused (id int)");
  const std::string named = WriteCsv("named.csv", "1\n");
  const std::string allowed = WriteCsv("allowed.csv", "2\n");
  // The statement asks for `named`. The permission is a separate argument of the executor, which
  // is what lets the two disagree below.
  const std::string sql = BuildMysqlLoadStatement(named, "ld_refused", "", mysql());
  MysqlExecutor& executor = mysql().mysql_connection();

  auto refused = executor.ExecWithLocalFile(sql, allowed);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr(fmt::format("refused to send local file '{}': only '{}' may be sent", named, allowed)));
  // The count shows that neither file was loaded: the allowed one is not sent in place of the one
  // the statement names.
  EXPECT_EQ(Query("SELECT COUNT(*) FROM ld_refused"), "0\n");

  auto loaded = executor.ExecWithLocalFile(sql, named);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->affected_rows, 1);
  EXPECT_EQ(loaded->warning_count, 0u);
  EXPECT_FALSE(loaded->rolled_back);

  // The permission ended with the statement: the same text through the plain path is refused.
  auto unallowed = executor.Exec(sql);
  ASSERT_FALSE(unallowed);
  EXPECT_THAT(unallowed.error().message(), HasSubstr("forbidden"));
  // The value 1 is the content of `named`, and a single row means that the two refused runs added
  // nothing.
  EXPECT_EQ(Query("SELECT id FROM ld_refused"), "1\n");
}

// Goes straight to the executor, because `RunInsertCmd` refuses a load with warnings, as the
// refused cases above show. The empty field clause loads the file's only field into the table's
// only column.
TEST_F(MysqlLoading, KeepsTheRowsOfALoadWithWarningsWhenAskedTo) {
  RunSql("DROP TABLE IF EXISTS ld_kept; CREATE TABLE ld_kept (n int)");
  const std::string path = WriteCsv("kept.csv", "1\nabc\n");
  auto outcome = mysql().mysql_connection().ExecWithLocalFile(BuildMysqlLoadStatement(path, "ld_kept", "", mysql()), path,
                                                        OnLoadWarnings::kKeep);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // The bad row counts as loaded. Under `kKeep` the server's replacement for abc, which is 0,
  // stays in the table, so the query at the end returns 0 and 1.
  EXPECT_EQ(outcome->affected_rows, 2);
  EXPECT_EQ(outcome->warning_count, 1u);
  ASSERT_EQ(outcome->warnings.size(), 1u);
  EXPECT_EQ(outcome->warnings[0].level, "Warning");
  EXPECT_EQ(outcome->warnings[0].code, 1366u);
  EXPECT_FALSE(outcome->rolled_back);
  EXPECT_EQ(Query("SELECT n FROM ld_kept ORDER BY n"), "0\n1\n");
}

// `seed_values` are the rows already in the target, so each case can show a matched row, an
// unmatched one and a new one. `current_time_columns` belongs to the transfer's target and not to
// `merge`, and is therefore set separately.
struct MergeCase {
  std::string name;
  std::string table;
  std::string columns_ddl;
  std::string seed_values;
  MergeInfo merge;
  std::string current_time_columns;
  std::string null_marker;
  std::vector<ColumnInfo> fields;
  std::string content;
  std::string select;
  std::string expected;
};

std::vector<ColumnInfo> IdAndText() { return {Field("id", PipeType::kInt32), Field("v", PipeType::kNvarchar)}; }

// The expected rows follow from the key. With the unique index on `code`, file row 10,a,100
// matches seeded row 1, whose id stays 1 while v becomes 100; matched on the primary key, id 10
// would have been a new row.
std::vector<MergeCase> MergeCases() {
  // With the condition v < excluded.v, the stored 5 gives way to 10 but 50 stays, and row 3 is
  // inserted without being tested. In the current-time case, row 1 keeps its created_at of 2000,
  // because that column is excluded on update, and takes a new updated_at; row 2 is new and gets
  // the current time in both. The 1999 values of the file are never stored.
  return {
      {"without_update_matched_rows_stay",
       "ld_m_off",
       "id int PRIMARY KEY, v varchar(10)",
       "(1, 'old'), (2, 'old')",
       {.update = false},
       "",
       "NULL",
       IdAndText(),
       "1,new\n3,new\n",
       "SELECT id, v FROM ld_m_off ORDER BY id",
       "1\told\n2\told\n3\tnew\n"},
      {"with_update_matched_rows_change",
       "ld_m_on",
       "id int PRIMARY KEY, v varchar(10)",
       "(1, 'old'), (2, 'old')",
       {.update = true},
       "",
       "NULL",
       IdAndText(),
       "1,new\n3,new\n",
       "SELECT id, v FROM ld_m_on ORDER BY id",
       "1\tnew\n2\told\n3\tnew\n"},
      {"excluded_columns_are_whole_names",
       "ld_m_excl",
       "id int PRIMARY KEY, v varchar(10), created varchar(10), created_at varchar(10)",
       "(1, 'old', 'c0', 'ca0')",
       {.columns_excluded_on_update = "created_at", .update = true},
       "",
       "NULL",
       {Field("id", PipeType::kInt32), Field("v", PipeType::kNvarchar), Field("created", PipeType::kNvarchar),
        Field("created_at", PipeType::kNvarchar)},
       "1,new,c1,ca1\n",
       "SELECT id, v, created, created_at FROM ld_m_excl",
       "1\tnew\tc1\tca0\n"},
      {"update_when_matched_reads_target_and_excluded",
       "ld_m_when",
       "id int PRIMARY KEY, v int",
       "(1, 5), (2, 50)",
       {.update = true, .update_when_matched = "v < excluded.v"},
       "",
       "NULL",
       {Field("id", PipeType::kInt32), Field("v", PipeType::kInt32)},
       "1,10\n2,10\n3,10\n",
       "SELECT id, v FROM ld_m_when ORDER BY id",
       "1\t10\n2\t50\n3\t10\n"},
      {"current_time_columns_on_insert_and_update",
       "ld_m_now",
       "id int PRIMARY KEY, v varchar(10), created_at datetime, updated_at datetime",
       "(1, 'old', '2000-01-01', '2000-01-01')",
       {.columns_excluded_on_update = "created_at", .update = true},
       "created_at,updated_at",
       "NULL",
       {Field("id", PipeType::kInt32), Field("v", PipeType::kNvarchar), Field("created_at", PipeType::kDatetime),
        Field("updated_at", PipeType::kDatetime)},
       "1,new,1999-01-01 00:00:00,1999-01-01 00:00:00\n2,new,1999-01-01 00:00:00,1999-01-01 00:00:00\n",
       "SELECT id, v, created_at > '2020-01-01', updated_at > '2020-01-01' FROM ld_m_now ORDER BY id",
       "1\tnew\t0\t1\n2\tnew\t1\t1\n"},
      {"unique_index_wins_over_the_primary_key",
       "ld_m_uniq",
       "id int PRIMARY KEY, code varchar(5) UNIQUE, v int",
       "(1, 'a', 1), (2, 'b', 2)",
       {.update = true},
       "",
       "NULL",
       {Field("id", PipeType::kInt32), Field("code", PipeType::kNvarchar), Field("v", PipeType::kInt32)},
       "10,a,100\n11,c,3\n",
       "SELECT id, code, v FROM ld_m_uniq ORDER BY id",
       "1\ta\t100\n2\tb\t2\n11\tc\t3\n"},
      {"two_column_key_with_converted_values",
       "ld_m_pair",
       "a int, b varchar(5), data blob, PRIMARY KEY (a, b)",
       "(1, 'x', x'00')",
       {.update = true},
       "",
       "{nll}",
       {Field("a", PipeType::kInt32), Field("b", PipeType::kNvarchar), Field("data", PipeType::kBlob)},
       "1,x,ff\n1,y,{nll}\n",
       "SELECT a, b, HEX(data) FROM ld_m_pair ORDER BY a, b",
       "1\tx\tFF\n1\ty\tNULL\n"},
  };
}

TEST_F(MysqlLoading, MergesEachFileThroughAWorkTable) {
  for (const MergeCase& test : MergeCases()) {
    SCOPED_TRACE(test.name);
    RunSql(fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} ({1}); INSERT INTO {0} VALUES {2}", test.table,
                    test.columns_ddl, test.seed_values));
    // The merge settings are copied into an object of the transfer's own, which leaves the case
    // table untouched.
    Transfer transfer = MakeTransfer(test.null_marker, std::make_shared<MergeInfo>(test.merge));
    transfer.target_info.columns_current_date_time_on_insert = test.current_time_columns;
    const std::string path = WriteCsv(test.table + ".csv", test.content);

    auto merged = MergeThroughWorkTable(*system_, {.file_path = path, .insert_info = path}, Job(transfer), test.fields, "", test.table);
    EXPECT_TRUE(merged) << merged.error().message();
    EXPECT_EQ(Query(test.select), test.expected);

    // The merge leaves its work table in place and only records it. A later delete statement needs
    // its keys, so dropping it is a separate step.
    const std::vector<std::string> work_tables = transfer.ch_info->TempTableNames();
    ASSERT_EQ(work_tables.size(), 1u);
    // Only the start of the name is fixed; what follows "Temp" is not known to the test.
    EXPECT_TRUE(work_tables[0].starts_with(test.table + "Temp")) << work_tables[0];
    DropWorkTables(transfer);
    // Asks the server itself, since the recorded drop statements would look just as right if a
    // work table had been left unrecorded.
    EXPECT_EQ(Query(fmt::format("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                                "AND TABLE_NAME LIKE '{}Temp%'",
                                test.table)),
              "0\n");
  }
}

// `work_tables` tells how far a merge got. It is 0 when the check of key or columns fails first,
// and 1 when the work table was made and the load into it failed.
struct FailedMergeCase {
  std::string name;
  std::string table;
  std::string columns_ddl;
  std::string content;
  std::string message;  // a part of it
  size_t work_tables;   // made before it failed
  std::string excluded_on_update;
};

TEST_F(MysqlLoading, ReturnsMergeFailuresAndRecordsTheWorkTable) {
  // The duplicate case fails in the work table, not in the target: rows 1,1 and 1,2 share a key
  // within one file, which the work table's own primary key reports as a warning. The excluded
  // list "v, w" is split at the comma and trimmed, so the message names "w" alone.
  const FailedMergeCase cases[] = {
      {"no_key", "ld_m_nokey", "id int, v int", "1,2\n",
       "error scanning table primary index infos rows :: no primary key found for table ld_m_nokey", 0},
      {"bad_value", "ld_m_badval", "id int PRIMARY KEY, v int", "1,abc\n",
       "error loading work table (ld_m_badvalTemp", 1},
      {"duplicate_key_in_one_file", "ld_m_dup", "id int PRIMARY KEY, v int", "1,1\n1,2\n",
       "Warning 1062: Duplicate entry '1' for key 'PRIMARY'", 1},
      {"unknown_excluded_column", "ld_m_unknown", "id int PRIMARY KEY, v int", "1,2\n",
       "the columns excluded on update names \"w\", which is not a column of the target table `ld_m_unknown`", 0,
       "v, w"},
      {"key_the_source_does_not_fill", "ld_m_unfilled", "id int PRIMARY KEY, v int, k int UNIQUE", "1,2\n",
       "the source fills no column \"k\" of the merge key of the target table `ld_m_unfilled`", 0},
  };
  const std::vector<ColumnInfo> fields = {Field("id", PipeType::kInt32), Field("v", PipeType::kInt32)};
  for (const FailedMergeCase& test : cases) {
    SCOPED_TRACE(test.name);
    RunSql(fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} ({1})", test.table, test.columns_ddl));
    const Transfer transfer = MakeTransfer(
        "NULL", std::make_shared<MergeInfo>(MergeInfo{.columns_excluded_on_update = test.excluded_on_update,
                                                      .update = true}));
    const std::string path = WriteCsv(test.table + ".csv", test.content);
    auto merged = MergeThroughWorkTable(*system_, {.file_path = path, .insert_info = path}, Job(transfer), fields, "", test.table);
    ASSERT_FALSE(merged);
    EXPECT_THAT(merged.error().message(), HasSubstr(test.message));
    // Whatever the point of failure, the target has to be as empty as it was created.
    EXPECT_EQ(Query(fmt::format("SELECT COUNT(*) FROM {}", test.table)), "0\n");
    // A work table made before the failure must still be recorded, or the clean-up after the last
    // file would not find it.
    EXPECT_EQ(transfer.ch_info->TempTableNames().size(), test.work_tables);
    DropWorkTables(transfer);
  }
}

TEST_F(MysqlLoading, DeletesTargetRowsThatNoWorkTableHolds) {
  RunSql(R"sql(
    DROP TABLE IF EXISTS ld_m_del;
    CREATE TABLE ld_m_del (a int, b varchar(5), v varchar(10), PRIMARY KEY (a, b));
    INSERT INTO ld_m_del VALUES (1, 'x', 'old'), (1, 'y', 'old'), (2, 'x', 'old'), (3, 'z', 'keep'), (4, 'w', 'old');
  )sql");
  // The condition can write `t.v` because t is the alias the delete statement uses when the merge
  // sets none.
  auto merge = std::make_shared<MergeInfo>(
      MergeInfo{.update = true, .delete_ = true, .delete_when_not_matched = "t.v <> 'keep'"});
  const Transfer transfer = MakeTransfer("NULL", merge);
  const std::vector<ColumnInfo> fields = {Field("a", PipeType::kInt32), Field("b", PipeType::kNvarchar),
                                          Field("v", PipeType::kNvarchar)};
  // Both files are merged with the same transfer, so their work tables gather in one ChannelInfo,
  // which the delete statement below reads.
  for (const auto& [name, content] : {std::pair{"first.csv", "1,x,new\n"}, std::pair{"second.csv", "2,x,new\n5,v,new\n"}}) {
    const std::string path = WriteCsv(name, content);
    auto merged = MergeThroughWorkTable(*system_, {.file_path = path, .insert_info = path}, Job(transfer), fields, "", "ld_m_del");
    ASSERT_TRUE(merged) << merged.error().message();
  }
  const std::vector<std::string> work = transfer.ch_info->TempTableNames();
  ASSERT_EQ(work.size(), 2u);

  auto delete_sql = system_->BuildMergeDeleteStatement(Job(transfer), "ignored", "ld_m_del");
  ASSERT_TRUE(delete_sql) << delete_sql.error().message();
  // A row goes only if it is in none of the work tables, hence one NOT EXISTS per table joined
  // with AND. Only the key columns a and b are compared, with the null-safe <=>, and the condition
  // stands in parentheses of its own.
  EXPECT_EQ(*delete_sql,
            fmt::format("DELETE `t` FROM `ld_m_del` AS `t` WHERE NOT EXISTS (SELECT 1 FROM `{0}` WHERE `{0}`.`a` <=> "
                        "`t`.`a` AND `{0}`.`b` <=> `t`.`b`) AND NOT EXISTS (SELECT 1 FROM `{1}` WHERE `{1}`.`a` <=> "
                        "`t`.`a` AND `{1}`.`b` <=> `t`.`b`) AND (t.v <> 'keep');",
                        work[0], work[1]));
  ASSERT_TRUE(system_->Exec(*delete_sql));
  // Of the seeded rows, (1, y) and (4, w) are in neither file and go; (3, z) is in neither file
  // too but is kept by the condition. (2, x) is found only in the second work table, so testing
  // against the first alone would have deleted it.
  EXPECT_EQ(Query("SELECT a, b, v FROM ld_m_del ORDER BY a, b"), "1\tx\tnew\n2\tx\tnew\n3\tz\tkeep\n5\tv\tnew\n");

  DropWorkTables(transfer);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME "
                  "LIKE 'ld_m_delTemp%'"),
            "0\n");
}

// Covers the text of the statement only; nothing here is executed.
struct DeleteTextCase {
  std::string name;
  std::string table;
  MergeInfo merge;
  // An empty string means that no delete was asked for. That is a success with no statement to
  // run, not a failure.
  std::string expected;  // the statement, or the failure
};

TEST_F(MysqlLoading, BuildsTheDeleteStatementOnlyWhenAskedFor) {
  RunSql(R"sql(
    DROP TABLE IF EXISTS ld_d_key, ld_d_nokey;
    CREATE TABLE ld_d_key (id int PRIMARY KEY, v varchar(10));
    CREATE TABLE ld_d_nokey (id int);
  )sql");
  // The condition with OR is wrapped in parentheses, so that it stays one unit when NOT EXISTS
  // tests are joined to it with AND. With neither work tables nor a condition there is no WHERE,
  // and the statement covers the whole table.
  const DeleteTextCase cases[] = {
      {"no_delete_asked", "ld_d_key", {.update = true, .delete_ = false}, ""},
      {"no_work_tables_and_no_condition", "ld_d_key", {.delete_ = true}, "DELETE `t` FROM `ld_d_key` AS `t`;"},
      {"own_alias_and_a_condition_with_or",
       "ld_d_key",
       {.target_alias = "tgt", .delete_ = true, .delete_when_not_matched = "tgt.v = 'x' OR tgt.v = 'y'"},
       "DELETE `tgt` FROM `ld_d_key` AS `tgt` WHERE (tgt.v = 'x' OR tgt.v = 'y');"},
      {"no_key",
       "ld_d_nokey",
       {.delete_ = true},
       "error scanning table primary key index infos :: no primary key found for table ld_d_nokey"},
  };
  for (const DeleteTextCase& test : cases) {
    SCOPED_TRACE(test.name);
    // The new transfer has recorded no work tables, which is why none of the expected statements
    // contains a NOT EXISTS.
    const Transfer transfer = MakeTransfer("NULL", std::make_shared<MergeInfo>(test.merge));
    auto built = system_->BuildMergeDeleteStatement(Job(transfer), "ignored", test.table);
    EXPECT_EQ(built ? *built : built.error().message(), test.expected);
  }
}

}  // namespace
}  // namespace ravlen
