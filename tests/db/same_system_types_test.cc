// Copies within one system create each column with the source's own type (an enum, an array, an
// extension's type, a YEAR, a SET...), and every value arrives as the text the source gives for it;
// a type the target database lacks becomes what its pipe type maps to, with a warning. Across
// systems, PostgreSQL types without a pipe type of their own arrive as their text.
#include <algorithm>
#include <optional>
#include <string>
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
using ::ravlen::testing::kMysql;
using ::ravlen::testing::kPostgres;
using ::ravlen::testing::PostgresUri;
using ::ravlen::testing::QueryMariadb;
using ::ravlen::testing::RunCommand;
using ::ravlen::testing::Side;
using ::ravlen::testing::Sql;
using ::testing::HasSubstr;
using ::testing::Not;
using SameSystemTypesTest = ::ravlen::testing::TransferFixture;

// One source column: its type as CREATE TABLE writes it and the literals of the first two rows (the
// third row is all NULL).
struct TypedColumn {
  std::string name;
  std::string type;
  std::string first;
  std::string second;
  bool travels_as_text = false;    // no pipe type of its own
  bool made_by_the_source = false;  // an enum or an extension's type, which another database may lack
};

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

std::vector<std::string> Names(const std::vector<TypedColumn>& columns) {
  std::vector<std::string> names = {"id"};
  for (const TypedColumn& column : columns) names.push_back(column.name);
  return names;
}

// Makes `table` on `side` with an id and the columns, holding rows 1 and 2 and a row 3 of NULLs.
void CreateSource(const Side& side, std::string_view table, const std::vector<TypedColumn>& columns) {
  std::vector<std::string> definitions = {"id int PRIMARY KEY"};
  std::vector<std::string> first = {"1"};
  std::vector<std::string> second = {"2"};
  for (const TypedColumn& column : columns) {
    definitions.push_back(column.name + " " + column.type);
    first.push_back(column.first);
    second.push_back(column.second);
  }
  Sql(side, fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} ({1}){2}; INSERT INTO {0} (id) VALUES (3); "
                        "INSERT INTO {0} VALUES ({3}), ({4})",
                        side.Qualified(table), fmt::join(definitions, ", "), side.postgres ? "" : " DEFAULT CHARSET = utf8mb4",
                        fmt::join(first, ", "), fmt::join(second, ", ")));
}

void CreatePostgresSource() {
  Sql(kPostgres,
      "CREATE EXTENSION IF NOT EXISTS hstore SCHEMA public; CREATE EXTENSION IF NOT EXISTS citext SCHEMA public; "
      "DROP TYPE IF EXISTS public.st_mood CASCADE; CREATE TYPE public.st_mood AS ENUM ('sad', 'happy')");
  CreateSource(kPostgres, "st_pg_types", kPostgresColumns);
}

// psql's bare output of `sql` in the database of `uri`.
std::string QueryPsqlAt(const std::string& uri, std::string_view sql) {
  const CommandResult result =
      RunCommand({"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", uri, "-c", std::string(sql)});
  EXPECT_EQ(result.exit_status, 0) << sql << "\n" << result.err;
  return result.out;
}

std::string QueryMysql(std::string_view sql) {
  const CommandResult result = QueryMariadb(sql);
  EXPECT_EQ(result.exit_status, 0) << sql << "\n" << result.err;
  return result.out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t end; (end = line.find(separator, start)) != std::string::npos; start = end + 1) {
    fields.push_back(line.substr(start, end - start));
  }
  fields.push_back(line.substr(start));
  return fields;
}

std::optional<std::string> Unhex(const std::string& field) {
  if (field == "-") return std::nullopt;
  std::string out;
  for (size_t i = 0; i + 1 < field.size(); i += 2) {
    out += static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16));
  }
  return out;
}

using Rows = std::vector<std::vector<std::optional<std::string>>>;

// Every row in id order, each value the text its system gives for it (hex on the wire, so that no
// text can break the listing), nullopt for NULL. A MySQL BIT reads as its binary digits.
Rows ReadTexts(const Side& side, std::string_view table, const std::vector<std::string>& columns,
               const std::string& postgres_uri = PostgresUri()) {
  std::vector<std::string> parts;
  std::string out;
  if (side.postgres) {
    for (const std::string& column : columns) {
      // format() writes the type's own output (a cast to text would trim a character(n) and add the
      // netmask to an inet).
      parts.push_back(fmt::format(
          "CASE WHEN {0} IS NULL THEN '-' ELSE encode(convert_to(format('%s', {0}), 'UTF8'), 'hex') END", column));
    }
    out = QueryPsqlAt(postgres_uri, fmt::format("SELECT {} FROM {} ORDER BY id", fmt::join(parts, " || ',' || "),
                                                side.Qualified(table)));
  } else {
    // Which columns are BITs comes from the catalog, so that either side of a copy reads alike.
    const std::vector<std::string> bits = Lines(QueryMysql(fmt::format(
        "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '{}' "
        "AND DATA_TYPE = 'bit'",
        table)));
    for (const std::string& column : columns) {
      const bool bit = std::ranges::find(bits, column) != bits.end();
      const std::string text = bit ? fmt::format("BIN({})", column) : fmt::format("CAST({} AS CHAR)", column);
      parts.push_back(fmt::format("COALESCE(LOWER(HEX({})), '-')", text));
    }
    out = QueryMysql(fmt::format("SELECT CONCAT_WS(',', {}) FROM {} ORDER BY id", fmt::join(parts, ", "), table));
  }
  Rows rows;
  for (const std::string& line : Lines(out)) {
    std::vector<std::optional<std::string>> row;
    for (const std::string& field : Split(line, ',')) row.push_back(Unhex(field));
    rows.push_back(std::move(row));
  }
  return rows;
}

void ExpectSameTexts(const Rows& target, const Rows& source, const std::vector<std::string>& columns) {
  ASSERT_EQ(target.size(), 3u);
  ASSERT_EQ(target.size(), source.size());
  for (size_t row = 0; row < source.size(); ++row) {
    ASSERT_EQ(target[row].size(), columns.size());
    ASSERT_EQ(source[row].size(), columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      EXPECT_EQ(target[row][i], source[row][i]) << "row " << row + 1 << ", column " << columns[i];
    }
  }
}

// Each column's name and type as the target's catalog writes it, in column order.
std::vector<std::string> PostgresTypes(std::string_view table, const std::string& uri = PostgresUri()) {
  return Lines(QueryPsqlAt(uri, fmt::format("SELECT attname || ' ' || format_type(atttypid, atttypmod) FROM "
                                            "pg_attribute WHERE attrelid = 'public.{}'::regclass AND attnum > 0 AND "
                                            "NOT attisdropped ORDER BY attnum",
                                            table)));
}

// The full COLUMN_TYPE, with the collation where a column has one.
std::vector<std::string> MysqlTypes(std::string_view table) {
  return Lines(QueryMysql(fmt::format(
      "SELECT CONCAT_WS(' ', COLUMN_NAME, COLUMN_TYPE, COLLATION_NAME) FROM information_schema.COLUMNS WHERE "
      "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '{}' ORDER BY ORDINAL_POSITION",
      table)));
}

TEST(DeclaredTypes, EachDialectKnowsWhichTypesItsDatabaseHas) {
  Sql(kPostgres, "DROP TYPE IF EXISTS public.st_known CASCADE; CREATE TYPE public.st_known AS ENUM ('x')");
  struct Case {
    bool postgres;
    const char* declared_type;
    bool exists;
  };
  const Case cases[] = {
      {true, "numeric(12,2)", true},
      {true, "timestamp(3) with time zone", true},
      {true, "character varying(7)[]", true},
      {true, "public.st_known[]", true},
      {true, "public.st_unknown", false},
      {true, "st_no_schema.st_known", false},
      {false, "int(10) unsigned", true},
      {false, "enum('a COLLATE b','c')", true},
      {false, "text CHARACTER SET latin1 COLLATE latin1_swedish_ci", true},
      {false, "text CHARACTER SET utf8mb4 COLLATE utf8mb4_st_unknown_ci", false},
      {false, "uuid", true},  // a data type plugin of MariaDB
      {false, "st_unknown(3)", false},
  };
  const auto postgres = ::ravlen::testing::OpenSystem("pg", "postgresql", PostgresUri());
  const auto mysql = ::ravlen::testing::OpenSystem("my", "mysql", ::ravlen::testing::MysqlDsn());
  ASSERT_TRUE(postgres && mysql);
  for (const Case& c : cases) {
    auto exists = (c.postgres ? *postgres : *mysql).HasDeclaredType(c.declared_type);
    ASSERT_TRUE(exists) << c.declared_type << ": " << exists.error().message();
    EXPECT_EQ(*exists, c.exists) << c.declared_type;
  }
  EXPECT_TRUE(postgres->CloseConnectionPool(true));
  EXPECT_TRUE(mysql->CloseConnectionPool(true));
}

TEST_F(SameSystemTypesTest, PostgresqlCopiesOfATableOrAQueryKeepEveryColumnTypeAndValue) {
  CreatePostgresSource();
  const std::vector<std::string> columns = Names(kPostgresColumns);
  const std::vector<std::string> source_types = PostgresTypes("st_pg_types");
  ASSERT_EQ(source_types.size(), columns.size());
  for (const bool from_query : {false, true}) {
    SCOPED_TRACE(from_query ? "query" : "table");
    const std::string target = from_query ? "st_pg_types_query_copy" : "st_pg_types_copy";
    Input input = MakeInput(kPostgres, from_query ? "" : "st_pg_types", kPostgres, target);
    if (from_query) {
      input.source_info.connection_info.schema.clear();
      input.source_info.query = "SELECT * FROM public.st_pg_types";
    }
    input.target_info.drop_table_if_exists = true;
    input.target_info.create_table_if_not_exists = true;
    auto ran = Run(input);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(PostgresTypes(target), source_types);
    ExpectSameTexts(ReadTexts(kPostgres, target, columns), ReadTexts(kPostgres, "st_pg_types", columns), columns);
  }
}

TEST_F(SameSystemTypesTest, MysqlCopiesKeepEveryColumnTypeCollationAndValue) {
  CreateSource(kMysql, "st_my_types", kMysqlColumns);
  const std::vector<std::string> columns = Names(kMysqlColumns);
  Input input = MakeInput(kMysql, "st_my_types", kMysql, "st_my_types_copy");
  input.target_info.drop_table_if_exists = true;
  input.target_info.create_table_if_not_exists = true;
  auto ran = Run(input);
  ASSERT_TRUE(ran) << ran.error().message();
  const std::vector<std::string> source_types = MysqlTypes("st_my_types");
  ASSERT_EQ(source_types.size(), columns.size());
  EXPECT_EQ(MysqlTypes("st_my_types_copy"), source_types);
  ExpectSameTexts(ReadTexts(kMysql, "st_my_types_copy", columns), ReadTexts(kMysql, "st_my_types", columns), columns);
}

TEST_F(SameSystemTypesTest, PostgresqlTypesTheTargetDatabaseLacksArriveAsTextWithAWarning) {
  CreatePostgresSource();
  // A second database, made from the template, has neither the enum nor the extensions.
  const std::string uri = PostgresUri();
  ASSERT_TRUE(uri.ends_with("/ravlen_test")) << uri;
  const std::string other_uri = uri.substr(0, uri.rfind('/')) + "/st_other_db";
  for (const char* statement : {"DROP DATABASE IF EXISTS st_other_db WITH (FORCE)", "CREATE DATABASE st_other_db"}) {
    Sql(kPostgres, statement);
  }

  Input input = MakeInput(kPostgres, "st_pg_types", kPostgres, "st_pg_types_elsewhere");
  input.target_info.connection_info.connection_string = other_uri;
  input.target_info.create_table_if_not_exists = true;
  ::testing::internal::CaptureStdout();
  auto ran = Run(input);
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ran) << ran.error().message();

  const std::vector<std::string> source_types = PostgresTypes("st_pg_types");
  const std::vector<std::string> target_types = PostgresTypes("st_pg_types_elsewhere", other_uri);
  ASSERT_EQ(target_types.size(), source_types.size());
  for (size_t i = 0; i < kPostgresColumns.size(); ++i) {
    const TypedColumn& column = kPostgresColumns[i];
    if (column.made_by_the_source) {
      EXPECT_EQ(target_types[i + 1], column.name + " text");
      EXPECT_THAT(log, HasSubstr(fmt::format("column {} is created as text :: dst has no type ", column.name)));
    } else {
      EXPECT_EQ(target_types[i + 1], source_types[i + 1]);
      EXPECT_THAT(log, Not(HasSubstr(fmt::format("column {} is created as", column.name))));
    }
  }
  const std::vector<std::string> columns = Names(kPostgresColumns);
  ExpectSameTexts(ReadTexts(kPostgres, "st_pg_types_elsewhere", columns, other_uri),
                  ReadTexts(kPostgres, "st_pg_types", columns), columns);
  Sql(kPostgres, "DROP DATABASE IF EXISTS st_other_db WITH (FORCE)");
}

TEST_F(SameSystemTypesTest, AcrossSystemsTheSourcesOwnTypesArriveAsTheirText) {
  CreatePostgresSource();
  CreateSource(kMysql, "st_my_types", kMysqlColumns);
  struct Case {
    const char* name;
    const Side& source;
    const char* table;  // empty: the query reads it
    const char* query;
    const std::vector<TypedColumn>& columns;
  };
  const Case cases[] = {
      {"pg_table_to_my", kPostgres, "st_pg_types", "", kPostgresColumns},
      {"pg_query_to_my", kPostgres, "", "SELECT * FROM public.st_pg_types", kPostgresColumns},
      {"my_table_to_pg", kMysql, "st_my_types", "", kMysqlColumns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Side& target = c.source.postgres ? kMysql : kPostgres;
    const std::string target_table = fmt::format("st_{}", c.name);
    Input input = MakeInput(c.source, c.table, target, target_table);
    if (*c.query != '\0') {
      input.source_info.connection_info.schema.clear();
      input.source_info.query = c.query;
    }
    input.target_info.drop_table_if_exists = true;
    input.target_info.create_table_if_not_exists = true;
    auto ran = Run(input);
    ASSERT_TRUE(ran) << ran.error().message();
    const std::vector<std::string> columns = Names(c.columns);
    const std::string source_table = c.source.postgres ? "st_pg_types" : "st_my_types";
    ExpectSameTexts(ReadTexts(target, target_table, columns), ReadTexts(c.source, source_table, columns), columns);
    if (target.postgres) continue;
    const std::vector<std::string> types = MysqlTypes(target_table);
    ASSERT_EQ(types.size(), columns.size());
    for (size_t i = 0; i < c.columns.size(); ++i) {
      if (c.columns[i].travels_as_text) {
        EXPECT_THAT(types[i + 1], HasSubstr(" longtext ")) << c.columns[i].name;
      }
    }
  }
}

}  // namespace
}  // namespace ravlen
