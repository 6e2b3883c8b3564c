// Copies within one system create each column with the source's own type (an enum, an array, an
// extension's type, a YEAR, a SET...), and every value arrives as the text the source gives for it;
// a type the target database lacks becomes what its pipe type maps to, with a warning. Across
// systems, PostgreSQL types without a pipe type of their own arrive as their text.
#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/dialects.h"
#include "support/transfer_fixture.h"

namespace ravlen {
namespace {

using ::ravlen::testing::CommandResult;
using ::ravlen::testing::Direction;
using ::ravlen::testing::DirectionsAcrossSystems;
using ::ravlen::testing::EntryFor;
using ::ravlen::testing::kMysql;
using ::ravlen::testing::kPostgresql;
using ::ravlen::testing::PostgresUri;
using ::ravlen::testing::QueryMariadb;
using ::ravlen::testing::RunCommand;
using ::ravlen::testing::Sql;
using ::ravlen::testing::TestDialect;
using ::ravlen::testing::TestDialects;
using ::testing::HasSubstr;
using ::testing::Not;
using SameSystemTypesTest = ::ravlen::testing::TransferFixture;

// One source column: its type as CREATE TABLE writes it and the literals of the first two rows (the
// third row is all NULL).
struct TypedColumn {
  // Goes unquoted into the CREATE TABLE, into the reading queries and into the catalog comparison,
  // so it has to be a lower-case plain identifier that both systems list back unchanged.
  std::string name;
  std::string type;
  // Spliced into the INSERT exactly as written, so a string brings its own quotes and a number has
  // none: 'ab' for a text, 12.5 for a money.
  std::string first;
  std::string second;
  // When set, the copy across systems must create this column with the other system's text type.
  // When unset, that test compares the values alone and leaves the type open.
  bool travels_as_text = false;    // no pipe type of its own
  bool made_by_the_source = false;  // an enum or an extension's type, which another database may lack
};

// The order of the entries is the column order of the table, and the tests pair catalog lines with
// entries by position. The enum columns need public.st_mood, and hstore and citext need their
// extensions, so CreatePostgresSource has to make those first. The text array tests two layers of
// escaping: the E string turns c\\"d into c\"d, which the array parser reads as c"d, and x\\\\y
// ends as x\y. Its last element holds a real line break, which a listing of plain text could not
// carry on one line.
const std::vector<TypedColumn> kPostgresColumns = {
    {"c_interval", "interval", "'1 year 2 mons 3 days 04:05:06.789'", "'-1 days'", true},
    {"c_inet", "inet", "'192.168.0.1/24'", "'::1'", true},
    {"c_cidr", "cidr", "'10.0.0.0/8'", "'2001:db8::/32'", true},
    {"c_macaddr", "macaddr", "'08:00:2b:01:02:03'", "'ff:ff:ff:ff:ff:ff'", true},
    {"c_macaddr8", "macaddr8", "'08:00:2b:01:02:03:04:05'", "'00:00:00:00:00:00:00:00'", true},
    {"c_point", "point", "'(1.5,-2)'", "'(0,0)'", true},
    {"c_tsvector", "tsvector", "'a fat cat'", "''", true},
    {"c_tsquery", "tsquery", "'fat & (rat | !cat)'", "'x:*'", true},
    {"c_timetz", "timetz", "'08:00:00.5+05:30'", "'23:59:59-08'", true},
    {"c_char", "character(5)", "'ab'", "''", true},
    {"c_bit", "bit(4)", "B'1010'", "B'0000'"},
    {"c_varbit", "bit varying(8)", "B'101'", "B''"},
    {"c_numeric", "numeric(12,2)", "1234567890.12", "-0.01"},
    {"c_int_array", "integer[]", "'{1,NULL,3}'", "'{}'", true},
    {"c_text_array", "text[]", R"(E'{"a,b","c\\"d",NULL,"","x\\\\y","line\nbreak"}')", "'{{x,y},{z,w}}'", true},
    {"c_varchar_array", "character varying(7)[]", "'{abc,\"\"}'", "'{}'", true},
    {"c_enum", "public.st_mood", "'happy'", "'sad'", true, true},
    {"c_enum_array", "public.st_mood[]", "'{happy,sad}'", "'{}'", true, true},
    {"c_hstore", "hstore", R"('a=>1, "b c"=>NULL, "q\"t"=>"x,y"')", "''", true, true},
    {"c_citext", "citext", "'MiXeD Case'", "''", true, true},
    {"c_money", "money", "12.5", "-1234567.89", true},
    {"c_oid", "oid", "4294967295", "0", true},
    {"c_name", "name", "'a name'", "''", true},
    {"c_range", "int4range", "'[1,5)'", "'empty'", true},
    {"c_xid", "xid", "'12345'", "'0'", true},
};

// Both flags stay false here, so across systems these columns are checked by value and not by
// type. The literals sit at edges: 4294967295 is the largest INT UNSIGNED, and -128 shows that
// TINYINT(1) is a whole signed byte, since the 1 is a display width and no limit. c_latin1 and
// c_case_sensitive differ from the other texts in character set or collation, which MysqlTypes
// lists too.
const std::vector<TypedColumn> kMysqlColumns = {
    {"c_year", "YEAR", "2024", "1901"},
    {"c_enum", "ENUM('a','b')", "'b'", "'a'"},
    {"c_set", "SET('x','y')", "'x,y'", "''"},
    {"c_bit", "BIT(5)", "b'10101'", "b'00000'"},
    {"c_uint", "INT UNSIGNED", "4294967295", "0"},
    {"c_flag", "TINYINT(1)", "1", "-128"},
    {"c_varchar", "VARCHAR(20)", "'h\u00e9llo'", "''"},
    {"c_char", "CHAR(3)", "'ab'", "''"},
    {"c_decimal", "DECIMAL(12,2)", "1234567890.12", "-0.01"},
    {"c_latin1", "TEXT CHARACTER SET latin1", "'caf\u00e9'", "''"},
    {"c_case_sensitive", "VARCHAR(10) COLLATE utf8mb4_bin", "'Abc'", "'abc'"},
    {"c_uuid", "UUID", "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'", "'00000000-0000-0000-0000-000000000000'"},
    {"c_inet6", "INET6", "'::1'", "'2001:db8::ff00:42:8329'"},
};

// The id comes first, as in CreateSource, so entry i of a column list is name i + 1 here. The
// checks of catalog types below use the same offset.
std::vector<std::string> Names(const std::vector<TypedColumn>& columns) {
  std::vector<std::string> names = {"id"};
  for (const TypedColumn& column : columns) names.push_back(column.name);
  return names;
}

// Makes `table` with an id and the columns, holding rows 1 and 2 and a row 3 of NULLs.
void CreateSource(const TestDialect& dialect, std::string_view table, const std::vector<TypedColumn>& columns) {
  // The three lists grow in step, one entry a column after the id, because the INSERT names no
  // columns and pairs its values with the definitions by position.
  std::vector<std::string> definitions = {"id int PRIMARY KEY"};
  std::vector<std::string> first = {"1"};
  std::vector<std::string> second = {"2"};
  for (const TypedColumn& column : columns) {
    definitions.push_back(column.name + " " + column.type);
    first.push_back(column.first);
    second.push_back(column.second);
  }
  // With the single column c_year YEAR this makes a table of (id int PRIMARY KEY, c_year YEAR),
  // inserts (id) VALUES (3), and then VALUES (1, 2024), (2, 1901). The DROP in front lets a test
  // start over from a table that an earlier one left.
  Sql(dialect, fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} ({1}){2}; INSERT INTO {0} (id) VALUES (3); "
                           "INSERT INTO {0} VALUES ({3}), ({4})",
                           dialect.Qualified(table), fmt::join(definitions, ", "), dialect.table_options,
                           fmt::join(first, ", "), fmt::join(second, ", ")));
}

// Several tests call this, so it has to work on a database where it already ran. CASCADE is what
// lets the enum be dropped while tables still use it: PostgreSQL then removes the columns of that
// type from those tables, the old source and earlier copies included. The source is therefore
// rebuilt after the type and not before.
void CreatePostgresSource() {
  Sql(kPostgresql,
      "CREATE EXTENSION IF NOT EXISTS hstore SCHEMA public; CREATE EXTENSION IF NOT EXISTS citext SCHEMA public; "
      "DROP TYPE IF EXISTS public.st_mood CASCADE; CREATE TYPE public.st_mood AS ENUM ('sad', 'happy')");
  CreateSource(kPostgresql, "st_pg_types", kPostgresColumns);
}

// Needs no setup of types, since an ENUM or a SET is declared inside the column itself and UUID
// and INET6 come with the MariaDB server.
void CreateMysqlSource() { CreateSource(kMysql, "st_my_types", kMysqlColumns); }

// psql's bare output of `sql` in the database of `uri`.
std::string QueryPsqlAt(const std::string& uri, std::string_view sql) {
  // -A and -t leave out the alignment, the headings and the row count, so the output is one line a
  // row, as Lines expects. -X keeps a psqlrc on the machine from changing that format.
  const CommandResult result =
      RunCommand({"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", uri, "-c", std::string(sql)});
  // An EXPECT, since a function that returns a value cannot use ASSERT. After a failed query the
  // caller goes on with whatever was printed, and the size checks further on stop the test.
  EXPECT_EQ(result.exit_status, 0) << sql << "\n" << result.err;
  return result.out;
}

// The counterpart of QueryPsqlAt for MariaDB, with the same rule: a failure is recorded with its
// statement and the output is returned anyway.
std::string QueryMysql(std::string_view sql) {
  const CommandResult result = QueryMariadb(sql);
  EXPECT_EQ(result.exit_status, 0) << sql << "\n" << result.err;
  return result.out;
}

// A line counts once its newline is there: "a\nb\n" gives a and b, while "a\nb" gives a alone.
// Empty output gives no lines and not one empty line, so a query without rows yields an empty
// list.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The condition sets end before the body reads it, and the step then moves start just past the
  // newline that was found.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// Keeps the piece after the last separator, unlike Lines, so n separators give n + 1 fields:
// "31,," becomes 31 and two empty fields. An empty string travels as an empty field, and losing
// the last one would make the row too short.
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end; (end = line.find(separator, start)) != std::string::npos; start = end + 1) {
    fields.push_back(line.substr(start, end - start));
  }
  fields.push_back(line.substr(start));
  return fields;
}

// Undoes one field of the hex listing. A dash is no hex digit, so the NULL marker cannot be
// mistaken for a value, and an empty field is the empty string: "-" gives nullopt, "" gives "",
// and "6162" gives "ab".
std::optional<std::string> Unhex(const std::string& field) {
  if (field == "-") return std::nullopt;
  std::string out;
  // Takes two digits at a time, and the bound i + 1 keeps substr from reading half a pair at the
  // end.
  for (size_t i = 0; i + 1 < field.size(); i += 2) {
    // Works on bytes and not on characters: "c3a9" becomes the two bytes that are é in UTF-8. stoi
    // throws when a pair does not begin with a hex digit, so unexpected output ends the test with
    // an exception.
    out += static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16));
  }
  return out;
}

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// Expects one line a row with commas between the fields, which both readers produce. Hex digits
// and the dash contain neither a comma nor a newline, so the two splits cannot cut a value in
// half.
Rows DecodeTexts(const std::string& out) {
  Rows rows;
  for (const std::string& line : Lines(out)) {
    std::vector<std::optional<std::string>> row;
    for (const std::string& field : Split(line, ',')) row.push_back(Unhex(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Every row in id order, each value the text its system gives for it (hex on the wire, so that no
// text can break the listing), nullopt for NULL.
Rows ReadPostgresTexts(std::string_view table, const std::vector<std::string>& columns,
                       const std::string& postgres_uri = PostgresUri()) {
  // Holds one SQL expression a column, joined with || ',' || into a single text a row. In
  // PostgreSQL one NULL operand makes a whole || chain NULL, so each CASE turns NULL into '-'
  // before the pieces meet. An id of 1 reads as '31', the hex of its digit.
  std::vector<std::string> parts;
  for (const std::string& column : columns) {
    // format() writes the type's own output (a cast to text would trim a character(n) and add the
    // netmask to an inet).
    parts.push_back(fmt::format(
        "CASE WHEN {0} IS NULL THEN '-' ELSE encode(convert_to(format('%s', {0}), 'UTF8'), 'hex') END", column));
  }
  // ORDER BY id matters because ExpectSameTexts pairs rows by position, and a copied table need
  // not return its rows in the order of the source.
  return DecodeTexts(QueryPsqlAt(
      postgres_uri,
      fmt::format("SELECT {} FROM {} ORDER BY id", fmt::join(parts, " || ',' || "), kPostgresql.Qualified(table))));
}

// A BIT reads as its binary digits.
Rows ReadMysqlTexts(std::string_view table, const std::vector<std::string>& columns) {
  // Which columns are BITs comes from the catalog, so that either side of a copy reads alike.
  const std::vector<std::string> bits = Lines(QueryMysql(fmt::format(
      "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '{}' "
      "AND DATA_TYPE = 'bit'",
      table)));
  // The same wire format as ReadPostgresTexts, built with MariaDB's functions, so that one decoder
  // serves both.
  std::vector<std::string> parts;
  for (const std::string& column : columns) {
    const bool bit = std::ranges::find(bits, column) != bits.end();
    // BIN reads the column as a number, so leading zeros are lost: b'10101' gives 10101 and
    // b'00000' gives 0. A cast of a BIT to CHAR would give its raw bytes.
    const std::string text = bit ? fmt::format("BIN({})", column) : fmt::format("CAST({} AS CHAR)", column);
    // COALESCE is needed because CONCAT_WS skips NULL arguments along with their separator.
    // Without the dash, a NULL in the second of three columns would leave two fields and shift the
    // third one left.
    parts.push_back(fmt::format("COALESCE(LOWER(HEX({})), '-')", text));
  }
  return DecodeTexts(
      QueryMysql(fmt::format("SELECT CONCAT_WS(',', {}) FROM {} ORDER BY id", fmt::join(parts, ", "), table)));
}

// NULL and the empty string count as different, since nullopt does not equal an empty text. An
// ASSERT that fails in here leaves this function alone, and the calling test goes on with its next
// line.
void ExpectSameTexts(const Rows& target, const Rows& source, const std::vector<std::string>& columns) {
  // CreateSource makes three rows. Checking the number itself keeps two empty listings from
  // passing as equal.
  ASSERT_EQ(target.size(), 3u);
  ASSERT_EQ(target.size(), source.size());
  for (size_t row = 0; row < source.size(); ++row) {
    // The widths are checked before the inner loop indexes both rows by column number.
    ASSERT_EQ(target[row].size(), columns.size());
    ASSERT_EQ(source[row].size(), columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      EXPECT_EQ(target[row][i], source[row][i]) << "row " << row + 1 << ", column " << columns[i];
    }
  }
}

// Each column's name and type as the target's catalog writes it, in column order.
std::vector<std::string> PostgresTypes(std::string_view table, const std::string& uri = PostgresUri()) {
  // format_type puts the modifier back into the name, so a line reads "c_numeric numeric(12,2)"
  // and a lost precision shows up as a difference. attnum > 0 leaves out the system columns. The
  // cast to regclass makes the query fail for a missing table, where a plain filter would return
  // no lines.
  return Lines(QueryPsqlAt(uri, fmt::format("SELECT attname || ' ' || format_type(atttypid, atttypmod) FROM "
                                            "pg_attribute WHERE attrelid = 'public.{}'::regclass AND attnum > 0 AND "
                                            "NOT attisdropped ORDER BY attnum",
                                            table)));
}

// The full COLUMN_TYPE, with the collation where a column has one.
std::vector<std::string> MysqlTypes(std::string_view table) {
  // CONCAT_WS leaves out the collation where it is NULL, so a number column ends after its type,
  // while a text column goes on with a space and its collation. The text_type of MariaDB in
  // kOwnTypes relies on that space.
  return Lines(QueryMysql(fmt::format(
      "SELECT CONCAT_WS(' ', COLUMN_NAME, COLUMN_TYPE, COLLATION_NAME) FROM information_schema.COLUMNS WHERE "
      "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '{}' ORDER BY ORDINAL_POSITION",
      table)));
}

// Declared types each dialect's database has or lacks, after what the dialect's entry makes.
struct DeclaredTypes {
  const TestDialect* dialect;
  // Run before the checks. An empty text means that the types to look up need no preparation.
  const char* setup;
  // Each pair is a type as a column would declare it and whether the lookup must find it.
  std::vector<std::pair<const char*, bool>> exists;
};

// The entries cover the ways a declared type can mislead a lookup: a modifier in the middle of the
// name, as in timestamp(3) with time zone, an array of a user's own enum, and the word COLLATE
// inside an enum label, where it names no collation. st_no_schema.st_known has to be absent
// although public.st_known exists, so the schema counts. A known type with an unknown collation is
// absent as well.
const DeclaredTypes kDeclaredTypes[] = {
    {&kPostgresql,
     "DROP TYPE IF EXISTS public.st_known CASCADE; CREATE TYPE public.st_known AS ENUM ('x')",
     {
         {"numeric(12,2)", true},
         {"timestamp(3) with time zone", true},
         {"character varying(7)[]", true},
         {"public.st_known[]", true},
         {"public.st_unknown", false},
         {"st_no_schema.st_known", false},
     }},
    {&kMysql,
     "",
     {
         {"int(10) unsigned", true},
         {"enum('a COLLATE b','c')", true},
         {"text CHARACTER SET latin1 COLLATE latin1_swedish_ci", true},
         {"text CHARACTER SET utf8mb4 COLLATE utf8mb4_st_unknown_ci", false},
         {"uuid", true},  // a data type plugin of MariaDB
         {"st_unknown(3)", false},
     }},
};

class DeclaredTypesTest : public ::testing::TestWithParam<const TestDialect*> {};

TEST_P(DeclaredTypesTest, TheDialectKnowsWhichTypesItsDatabaseHas) {
  const TestDialect& dialect = *GetParam();
  // The table has to hold an entry for every dialect that TestDialects returns. A new dialect
  // without one fails at the next line.
  const DeclaredTypes* types = EntryFor(kDeclaredTypes, dialect);
  ASSERT_NE(types, nullptr);
  if (*types->setup != '\0') Sql(dialect, types->setup);
  const auto system =
      ::ravlen::testing::OpenSystem(std::string(dialect.name), std::string(dialect.type), dialect.connection());
  ASSERT_TRUE(system);
  for (const auto& [declared_type, expected] : types->exists) {
    // The answer has two levels: an error when the lookup itself failed, and otherwise true or
    // false. The ASSERT keeps a broken lookup from passing as "type not found".
    auto exists = system->HasDeclaredType(declared_type);
    ASSERT_TRUE(exists) << declared_type << ": " << exists.error().message();
    EXPECT_EQ(*exists, expected) << declared_type;
  }
  EXPECT_TRUE(system->CloseConnectionPool(true));
}

INSTANTIATE_TEST_SUITE_P(EachDialect, DeclaredTypesTest, ::testing::ValuesIn(TestDialects()),
                         [](const auto& param_info) { return std::string(param_info.param->type); });

// A query source is tried beside the table because the two reach the pipeline by different inputs,
// one by a table name and the other by a SELECT, and both must end with the same types and values.
TEST_F(SameSystemTypesTest, PostgresqlCopiesOfATableOrAQueryKeepEveryColumnTypeAndValue) {
  CreatePostgresSource();
  const std::vector<std::string> columns = Names(kPostgresColumns);
  // Read once and used for both copies. The size check after it makes sure the listing is complete
  // before a target is compared with it.
  const std::vector<std::string> source_types = PostgresTypes("st_pg_types");
  ASSERT_EQ(source_types.size(), columns.size());
  for (const bool from_query : {false, true}) {
    SCOPED_TRACE(from_query ? "query" : "table");
    const std::string target = from_query ? "st_pg_types_query_copy" : "st_pg_types_copy";
    Input input = MakeInput(kPostgresql, from_query ? "" : "st_pg_types", kPostgresql, target);
    if (from_query) {
      // The schema goes along with the table name, which MakeInput got empty, so the query text
      // alone says what is read.
      input.source_info.connection_info.schema.clear();
      input.source_info.query = "SELECT * FROM public.st_pg_types";
    }
    // Both flags are set so that a target left by an earlier run is dropped and created again. A
    // table that stayed would show its old types and not the ones this run chose.
    input.target_info.drop_table_if_exists = true;
    input.target_info.create_table_if_not_exists = true;
    auto ran = Run(input);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(PostgresTypes(target), source_types);
    ExpectSameTexts(ReadPostgresTexts(target, columns), ReadPostgresTexts("st_pg_types", columns), columns);
  }
}

// Has no variant with a query; the MariaDB entry of kOwnTypes leaves its query empty as well.
TEST_F(SameSystemTypesTest, MysqlCopiesKeepEveryColumnTypeCollationAndValue) {
  CreateMysqlSource();
  const std::vector<std::string> columns = Names(kMysqlColumns);
  Input input = MakeInput(kMysql, "st_my_types", kMysql, "st_my_types_copy");
  input.target_info.drop_table_if_exists = true;
  input.target_info.create_table_if_not_exists = true;
  auto ran = Run(input);
  ASSERT_TRUE(ran) << ran.error().message();
  const std::vector<std::string> source_types = MysqlTypes("st_my_types");
  ASSERT_EQ(source_types.size(), columns.size());
  // The lines hold the collation too, so the latin1 text and the utf8mb4_bin column must arrive
  // with the collations of the source and not with the defaults of the target.
  EXPECT_EQ(MysqlTypes("st_my_types_copy"), source_types);
  ExpectSameTexts(ReadMysqlTexts("st_my_types_copy", columns), ReadMysqlTexts("st_my_types", columns), columns);
}

TEST_F(SameSystemTypesTest, PostgresqlTypesTheTargetDatabaseLacksArriveAsTextWithAWarning) {
  CreatePostgresSource();
  // A second database, made from the template, has neither the enum nor the extensions.
  const std::string uri = PostgresUri();
  // The next line replaces what follows the last slash, turning .../ravlen_test into
  // .../st_other_db. This check makes sure that the piece being cut off is just the database name,
  // with no options after it.
  ASSERT_TRUE(uri.ends_with("/ravlen_test")) << uri;
  const std::string other_uri = uri.substr(0, uri.rfind('/')) + "/st_other_db";
  // Sent one at a time because PostgreSQL refuses to create or drop a database inside a
  // transaction, and statements sent together in one string share one. FORCE ends sessions that
  // are still open on the old database, which would otherwise block the drop.
  for (const char* statement : {"DROP DATABASE IF EXISTS st_other_db WITH (FORCE)", "CREATE DATABASE st_other_db"}) {
    Sql(kPostgresql, statement);
  }

  Input input = MakeInput(kPostgresql, "st_pg_types", kPostgresql, "st_pg_types_elsewhere");
  // Changes where the target connects and nothing else, so source and target are still the same
  // kind of system and the copy still tries to keep the source's types.
  input.target_info.connection_info.connection_string = other_uri;
  input.target_info.create_table_if_not_exists = true;
  ::testing::internal::CaptureStdout();
  auto ran = Run(input);
  // Fetched before the ASSERT on the result, so that the capture has ended and later output is
  // printed again even when the transfer failed.
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ran) << ran.error().message();

  const std::vector<std::string> source_types = PostgresTypes("st_pg_types");
  const std::vector<std::string> target_types = PostgresTypes("st_pg_types_elsewhere", other_uri);
  ASSERT_EQ(target_types.size(), source_types.size());
  for (size_t i = 0; i < kPostgresColumns.size(); ++i) {
    const TypedColumn& column = kPostgresColumns[i];
    // True for the enum, its array, hstore and citext. The arrays are no exception: c_enum_array
    // has to arrive as plain text and not as text[].
    if (column.made_by_the_source) {
      EXPECT_EQ(target_types[i + 1], column.name + " text");
      EXPECT_THAT(log, HasSubstr(fmt::format("column {} is created as text :: dst has no type ", column.name)));
    } else {
      EXPECT_EQ(target_types[i + 1], source_types[i + 1]);
      // The words after the name are part of the pattern, so a message about c_text_array could
      // not be taken for one about a column whose name merely begins the same way.
      EXPECT_THAT(log, Not(HasSubstr(fmt::format("column {} is created as", column.name))));
    }
  }
  const std::vector<std::string> columns = Names(kPostgresColumns);
  // The source is read from its own database and the target through other_uri. The text has to
  // match even where the type changed, so an enum value arrives as its label.
  ExpectSameTexts(ReadPostgresTexts("st_pg_types_elsewhere", columns, other_uri),
                  ReadPostgresTexts("st_pg_types", columns), columns);
  Sql(kPostgresql, "DROP DATABASE IF EXISTS st_other_db WITH (FORCE)");
}

// Each system's table of its own types, and how it reads them back.
struct OwnTypes {
  const TestDialect* dialect;
  const char* table;
  const std::vector<TypedColumn>* columns;
  // Builds the source table with whatever types it needs. The test calls it before the transfer
  // and again for each parameter.
  void (*create)();
  const char* query;  // of the whole table; empty where a query source is not tried
  Rows (*read)(std::string_view table, const std::vector<std::string>& columns);
  // Lists the id first and then the columns in order, as the i + 1 below expects.
  std::vector<std::string> (*types)(std::string_view table);
  const char* text_type;  // as the catalog listing shows a column made for a value that travels as text
};

// The PostgreSQL readers are wrapped in lambdas because a default argument is not part of a
// function's type: both functions take a connection URI as well and would not fit these pointers.
// The blanks in " longtext " are deliberate, the first ending the column name and the second
// standing before the collation.
const OwnTypes kOwnTypes[] = {
    {&kPostgresql, "st_pg_types", &kPostgresColumns, CreatePostgresSource, "SELECT * FROM public.st_pg_types",
     [](std::string_view table, const std::vector<std::string>& columns) { return ReadPostgresTexts(table, columns); },
     [](std::string_view table) { return PostgresTypes(table); }, " text"},
    {&kMysql, "st_my_types", &kMysqlColumns, CreateMysqlSource, "", ReadMysqlTexts, MysqlTypes, " longtext "},
};

// A copy across systems, from the source's table or from a query of it.
struct CrossSystemCopy {
  Direction direction;
  bool from_query;
};

// GoogleTest finds this by its name and argument type, and shows a failed parameter as a direction
// and a kind of source where it would otherwise dump the bytes of the struct.
void PrintTo(const CrossSystemCopy& copy, std::ostream* out) {
  *out << copy.direction.Name() << (copy.from_query ? " from a query" : " from a table");
}

// Each direction gives a copy from a table. A copy from a query is added where the source's entry
// in kOwnTypes has one, which today means a PostgreSQL source.
std::vector<CrossSystemCopy> CrossSystemCopies() {
  std::vector<CrossSystemCopy> copies;
  for (const Direction& direction : DirectionsAcrossSystems()) {
    copies.push_back({direction, false});
    for (const OwnTypes& own : kOwnTypes) {
      // Compares addresses, so an entry has to point at the same dialect object that the
      // directions use; an equal copy of it would not match.
      if (own.dialect == direction.source && *own.query != '\0') copies.push_back({direction, true});
    }
  }
  return copies;
}

// The fixture already brings its own test base class, so the parameter comes from
// WithParamInterface. TestWithParam would bring a second one.
class AcrossSystemsTest : public SameSystemTypesTest, public ::testing::WithParamInterface<CrossSystemCopy> {};

TEST_P(AcrossSystemsTest, TheSourcesOwnTypesArriveAsTheirText) {
  const TestDialect& source = *GetParam().direction.source;
  const TestDialect& target = *GetParam().direction.target;
  const OwnTypes* from = EntryFor(kOwnTypes, source);
  // The entry of the target is used for reading alone: its table and its create function play no
  // part in this direction.
  const OwnTypes* into = EntryFor(kOwnTypes, target);
  ASSERT_TRUE(from && into);
  // A failed ASSERT inside a helper returns from the helper only. This wrapper ends the test too,
  // before it copies a table that is not there.
  ASSERT_NO_FATAL_FAILURE(from->create());
  // The name carries the direction and the kind of source, so the parameters do not share a target
  // table.
  const std::string target_table =
      fmt::format("st_{}_{}", GetParam().direction.Name(), GetParam().from_query ? "query" : "table");
  Input input = MakeInput(source, GetParam().from_query ? "" : from->table, target, target_table);
  if (GetParam().from_query) {
    input.source_info.connection_info.schema.clear();
    input.source_info.query = from->query;
  }
  input.target_info.drop_table_if_exists = true;
  input.target_info.create_table_if_not_exists = true;
  auto ran = Run(input);
  ASSERT_TRUE(ran) << ran.error().message();
  const std::vector<std::string> columns = Names(*from->columns);
  // Each side is read with the functions of its own system, and what is compared is the decoded
  // text. A type may therefore change on the way as long as its text does not.
  ExpectSameTexts(into->read(target_table, columns), from->read(from->table, columns), columns);
  const std::vector<std::string> types = into->types(target_table);
  ASSERT_EQ(types.size(), columns.size());
  for (size_t i = 0; i < from->columns->size(); ++i) {
    // Columns without the flag, such as a numeric or a bit, may take whatever type the pipe maps
    // them to. From MariaDB no column has the flag, so there the values are the whole check.
    if ((*from->columns)[i].travels_as_text) {
      EXPECT_THAT(types[i + 1], HasSubstr(into->text_type)) << (*from->columns)[i].name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AcrossSystems, AcrossSystemsTest, ::testing::ValuesIn(CrossSystemCopies()),
                         [](const auto& param_info) {
                           // GoogleTest accepts letters, digits and underscores in a parameter's
                           // name, so the two parts are joined with an underscore and not with the
                           // blanks that PrintTo writes.
                           return fmt::format("{}_{}", param_info.param.direction.Name(),
                                              param_info.param.from_query ? "query" : "table");
                         });

}  // namespace
}  // namespace ravlen
