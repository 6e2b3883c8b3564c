// Whole transfers between the real test servers, run in-process through RunTransfer: rows compared
// value by value between source and target, merge mode, and the failure paths.
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/uuid.h"
#include "pipeline/final_csvs.h"
#include "dialects/dialects.h"
#include "support/fakes.h"
#include "support/late_failures.h"
#include "support/test_servers.h"
#include "support/transfer_fixture.h"
#include "transfers/run.h"
#include "transfers/runtime.h"
#include "transfers/tmp_dirs.h"
#include "transfers/validation.h"

namespace ravlen {
namespace {

using ::ravlen::testing::CanonicalListing;
using ::ravlen::testing::DirectionFixture;
using ::ravlen::testing::DirectionName;
using ::ravlen::testing::Directions;
using ::ravlen::testing::DirectionsFrom;
using ::ravlen::testing::EntryFor;
using ::ravlen::testing::Kind;
using ::ravlen::testing::kMysql;
using ::ravlen::testing::kPostgresql;
using ::ravlen::testing::MysqlDsn;
using ::ravlen::testing::PrepareForMerges;
using ::ravlen::testing::Scalar;
using ::ravlen::testing::Sql;
using ::ravlen::testing::TestDialect;
using Column = ::ravlen::testing::ComparedColumn;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The table's rows in canonical form, one line per row in key order, each value in hex so that no
// value can look like another; NULL reads "-".
std::string Rows(const TestDialect& dialect, std::string_view table, const std::vector<Column>& columns,
                 std::string_view key = "id") {
  return CanonicalListing(dialect, dialect.Qualified(table), columns, key);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// A canonical line with its hex fields decoded, for failure messages.
std::string Decoded(const std::string& line) {
  std::string out;
  for (const auto& field : ::ravlen::testing::DecodeListing(line + "\n").front()) {
    if (!out.empty()) out += " | ";
    out += field.value_or("NULL");
  }
  return out;
}

// Compares two tables' canonical rows, reporting the first rows that differ rather than all of them.
void ExpectSameRows(const std::string& actual, const std::string& expected) {
  const std::vector<std::string> got = Lines(actual);
  const std::vector<std::string> want = Lines(expected);
  EXPECT_EQ(got.size(), want.size());
  int reported = 0;
  for (size_t i = 0; i < std::min(got.size(), want.size()) && reported < 3; ++i) {
    if (got[i] == want[i]) continue;
    ++reported;
    ADD_FAILURE() << "row " << i << " differs\n  target: " << Decoded(got[i]) << "\n  source: " << Decoded(want[i]);
  }
}

// Texts that exercise the CSV quoting on the way: separators, quotes, line feeds, blanks, unicode.
constexpr std::string_view kPostgresTexts =
    "(array['plain ', 'comma, ', 'quote \"q\" ', 'new' || chr(10) || 'line ', 'unicode ñ日本🙂 ', ' leading blank ', "
    "'back\\slash '])[1 + i % 7] || i";
constexpr std::string_view kMysqlTexts =
    "CONCAT(ELT(1 + seq % 7, 'plain ', 'comma, ', 'quote \"q\" ', 'new\\nline ', 'unicode ñ日本🙂 ', ' leading blank ', "
    "'back\\\\slash '), seq)";

const std::vector<Column> kPostgresColumns = {
    {"id", Kind::kInt},      {"i2", Kind::kInt},     {"i4", Kind::kInt},      {"i8", Kind::kInt},
    {"dec", Kind::kRounded}, {"f8", Kind::kRounded}, {"f4", Kind::kRounded},  {"vc", Kind::kText},
    {"tx", Kind::kText},     {"d", Kind::kDate},     {"ts", Kind::kDateTime}, {"tz", Kind::kDateTime},
    {"bin", Kind::kBytes},   {"u", Kind::kUuid},     {"b", Kind::kBool},      {"js", Kind::kJson},
};

void CreatePostgresSource(std::string_view table, int rows) {
  Sql(kPostgresql, fmt::format(
                       "DROP TABLE IF EXISTS public.{0}; "
                       "CREATE TABLE public.{0} (id bigint PRIMARY KEY, i2 smallint, i4 integer, i8 bigint, "
                       "dec numeric(20,6), f8 double precision, f4 real, vc varchar(60), tx text, d date, ts timestamp, "
                       "tz timestamptz, bin bytea, u uuid, b boolean, js json); "
                       "INSERT INTO public.{0} SELECT i, (i % 30000) - 15000, i * 7919 - 1000000, i::bigint * 1000000007, "
                       "(i * 13 + (i % 1000) / 1000.0) * (1 - 2 * (i % 2)), i * 0.25, i * 0.5, {1}, "
                       "CASE WHEN i % 5 = 0 THEN '' ELSE repeat('long text, ', i % 40) END, date '2000-01-01' + i, "
                       "timestamp '2020-02-29 12:34:56' + i * interval '1 hour 1 second', "
                       "timestamptz '2021-06-01 10:00:00+02' + i * interval '1 minute', "
                       "decode(lpad(to_hex(i), 8, '0') || '00ff2c22' || repeat('0d0a', i % 30), 'hex'), md5(i::text)::uuid, i % 2 = 0, "
                       "('{{\"k\": ' || i || ', \"s\": \"a,b\"}}')::json FROM generate_series(1, {2}) i; "
                       "INSERT INTO public.{0} (id) VALUES (0)",
                       table, kPostgresTexts, rows));
}

const std::vector<Column> kMysqlColumns = {
    {"id", Kind::kInt},      {"i1", Kind::kInt},      {"i2", Kind::kInt},     {"i4", Kind::kInt},
    {"i8", Kind::kInt},      {"dec", Kind::kRounded}, {"f8", Kind::kRounded}, {"f4", Kind::kRounded},
    {"vc", Kind::kText},     {"tx", Kind::kText},     {"d", Kind::kDate},     {"ts", Kind::kDateTime},
    {"tz", Kind::kDateTime}, {"bin", Kind::kBytes},   {"bl", Kind::kBytes},   {"js", Kind::kJson},
};

void CreateMysqlSource(std::string_view table, int rows) {
  Sql(kMysql, fmt::format(
                  "SET time_zone = '+00:00'; DROP TABLE IF EXISTS {0}; "
                  "CREATE TABLE {0} (id bigint PRIMARY KEY, i1 tinyint, i2 smallint, i4 int, i8 bigint, "
                  "`dec` decimal(20,6), f8 double, f4 float, vc varchar(60), tx text, d date, ts datetime, "
                  "tz timestamp NULL, bin varbinary(16), bl blob, js json) DEFAULT CHARSET = utf8mb4; "
                  "INSERT INTO {0} SELECT seq, seq % 100 - 50, seq % 30000 - 15000, seq * 7919 - 1000000, "
                  "seq * 1000000007, (seq * 13 + (seq % 1000) / 1000) * (1 - 2 * (seq % 2)), seq * 0.25, seq * 0.5, "
                  "{1}, IF(seq % 5 = 0, '', REPEAT('long text, ', seq % 40)), DATE '2000-01-01' + INTERVAL seq DAY, "
                  "TIMESTAMP '2020-02-29 12:34:56' + INTERVAL seq * 3601 SECOND, "
                  "TIMESTAMP '2021-06-01 08:00:00' + INTERVAL seq MINUTE, UNHEX(CONCAT(LPAD(HEX(seq), 8, '0'), "
                  "'00ff2c22')), UNHEX(REPEAT('0a0d22', seq % 9)), JSON_OBJECT('k', seq, 's', 'a,b') "
                  "FROM (SELECT CAST(seq AS SIGNED) AS seq FROM seq_1_to_{2}) numbers; "
                  "INSERT INTO {0} (id) VALUES (0)",
                  table, kMysqlTexts, rows));
}

// The MySQL names of the columns need quoting where they are keywords.
std::vector<Column> Quoted(std::vector<Column> columns) {
  for (Column& column : columns) column.name = "\"" + column.name + "\"";
  return columns;
}

using TransferTest = ::ravlen::testing::TransferFixture;

// Each system's table of every common type, 300 rows and one of NULLs.
struct Source {
  const TestDialect* dialect;
  const char* table;
  void (*create)(std::string_view table, int rows);
  const std::vector<Column>* columns;
};

const Source kSources[] = {
    {&kPostgresql, "xfer_src_pg", CreatePostgresSource, &kPostgresColumns},
    {&kMysql, "xfer_src_my", CreateMysqlSource, &kMysqlColumns},
};

class CommonTypesTest : public DirectionFixture {};

TEST_P(CommonTypesTest, EveryValueArrivesAndTheCopyCanBeMadeAgain) {
  const Source* values = EntryFor(kSources, source());
  ASSERT_NE(values, nullptr);
  ASSERT_NO_FATAL_FAILURE(values->create(values->table, 300));
  const std::string target_table = fmt::format("xfer_dst_{}", GetParam().Name());
  Input input = MakeInput(source(), values->table, target(), target_table);
  input.target_info.drop_table_if_exists = true;
  input.target_info.create_table_if_not_exists = true;
  input.target_info.create_schema_if_not_exists = true;
  // Twice: the second run drops and creates the table again.
  for (int round = 0; round < 2; ++round) {
    auto ran = Run(input);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(RecordedStatus(), "complete");
    EXPECT_FALSE(std::filesystem::exists(transfer_.pipe_file_dir + "/" + "00000000000000000000000000000001.pipe"));
  }
  const std::string expected = Rows(source(), values->table, Quoted(*values->columns));
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 301);
  ExpectSameRows(Rows(target(), target_table, Quoted(*values->columns)), expected);
}

INSTANTIATE_TEST_SUITE_P(AllDirections, CommonTypesTest, ::testing::ValuesIn(Directions()), DirectionName);

TEST_F(TransferTest, AQuerySourceTakesItsColumnsFromTheResult) {
  CreatePostgresSource("xfer_query_src", 20);
  Input input = MakeInput(kPostgresql, "", kMysql, "xfer_query_dst");
  input.source_info.connection_info.schema.clear();
  input.source_info.query = "SELECT id, vc AS renamed, i8 * 2 AS doubled FROM public.xfer_query_src WHERE id > 10";
  input.target_info.drop_table_if_exists = true;
  input.target_info.create_table_if_not_exists = true;
  auto ran = Run(input);
  ASSERT_TRUE(ran) << ran.error().message();
  // ids 11 to 20 sum to 155.
  EXPECT_EQ(Scalar(kMysql, "SELECT COUNT(*), SUM(doubled) FROM xfer_query_dst"), "10\t310000002170");
  EXPECT_EQ(Scalar(kMysql, "SELECT renamed FROM xfer_query_dst WHERE id = 11"), "unicode ñ日本🙂 11");
  // A query's size is unknown until it has run.
  const ProgressSnapshot figures = transfer_.progress->Snapshot();
  EXPECT_EQ(figures.estimated_rows, std::nullopt);
  EXPECT_EQ(figures.rows_loaded, 10);
  EXPECT_TRUE(figures.verified);
}

// The last guard against a lost chunk: a whole file that never reaches the loader passes every
// per-file check, and only the count over the whole transfer (rows read against rows loaded) sees it.
TEST_F(TransferTest, AFileLostBetweenTheStagesFailsTheTransferWithBothCounts) {
  CreatePostgresSource("xfer_lost_src", 30);
  RunOptions options;
  options.pipe_file_rotation_bytes = 1000;  // several files of a few rows
  options.open_system = [](const ConnectionInfo& connection) -> Result<std::unique_ptr<System>> {
    if (connection.name != "dst") return NewSystem(connection);
    auto target = std::make_unique<::ravlen::testing::BareDialect>();
    target->lost_pipe_file = 1;
    return target;
  };
  Input input = MakeInput(kPostgresql, "xfer_lost_src", kPostgresql, "xfer_lost_dst");
  auto ran = Run(input, options);
  ASSERT_FALSE(ran);
  const ProgressSnapshot figures = transfer_.progress->Snapshot();
  EXPECT_EQ(std::to_string(figures.rows_read), Scalar(kPostgresql, "SELECT count(*) FROM public.xfer_lost_src"));
  EXPECT_LT(figures.rows_loaded, figures.rows_read);
  EXPECT_GT(figures.rows_loaded, 0);
  EXPECT_EQ(ran.error().message(), fmt::format("error verifying transfer :: {} rows were loaded of the {} rows read",
                                               figures.rows_loaded, figures.rows_read));
  EXPECT_FALSE(figures.verified);
  EXPECT_EQ(RecordedStatus(), "running");  // the caller records the end
}

// A merge that deletes the target rows no file held would, with a file lost on the way, delete rows
// the source still has: the count is checked first, and the delete never runs.
TEST_F(TransferTest, AFileLostOnTheWayOfAMergeDeletesNothing) {
  CreatePostgresSource("xfer_lost_merge_src", 30);
  auto database = std::make_shared<::ravlen::testing::FakeDatabase>();
  RunOptions options;
  options.pipe_file_rotation_bytes = 1000;
  options.open_system = [database](const ConnectionInfo& connection) -> Result<std::unique_ptr<System>> {
    if (connection.name != "dst") return NewSystem(connection);
    auto target = std::make_unique<::ravlen::testing::BareDialect>(database);
    target->lost_pipe_file = 1;
    return target;
  };
  Input input = MakeInput(kPostgresql, "xfer_lost_merge_src", kPostgresql, "xfer_lost_merge_dst");
  input.merge_info = std::make_shared<MergeInfo>(MergeInfo{.delete_ = true});
  auto ran = Run(input, options);
  ASSERT_FALSE(ran);
  const ProgressSnapshot figures = transfer_.progress->Snapshot();
  EXPECT_THAT(ran.error().message(),
              HasSubstr(fmt::format("error merge deleting unmatched target rows :: error verifying transfer :: {} "
                                    "rows were loaded of the {} rows read",
                                    figures.rows_loaded, figures.rows_read)));
  EXPECT_THAT(database->statements, Not(Contains("delete unmatched")));
  EXPECT_THAT(database->statements, Contains(StartsWith("drop ")));  // its work tables still go
}

// PostgreSQL's dates and timestamps go on far past the year 9999 (and back before year 1): they
// arrive exactly in PostgreSQL, and a target whose dates stop at 9999 refuses them naming the column.
TEST_F(TransferTest, DatesPastTheYear9999ArriveExactlyOrAreRefusedNamingTheColumn) {
  Sql(kPostgresql,
      "DROP TABLE IF EXISTS public.far_src; "
      "CREATE TABLE public.far_src (id int, d date, ts timestamp, tz timestamptz); "
      "INSERT INTO public.far_src VALUES "
      "(1, '10000-01-01', '12345-06-07 08:09:10.123456', '99999-12-31 23:59:59+02'), "
      "(2, '5874897-12-31', '294276-12-31 23:59:59.999999', '4713-01-01 00:00:00+00 BC'), "
      "(3, '4713-01-01 BC', '9999-12-31 23:59:59.999999', '9999-12-31 23:00:00-05')");
  const std::string listing = "SELECT string_agg(format('%s|%s|%s|%s', id, d, ts, tz), ';' ORDER BY id) FROM ";
  const struct {
    const TestDialect* target;
    std::string refusal;  // empty: arrives exactly
  } cases[] = {
      {&kPostgresql, ""},
      {&kMysql, "error formatting final csv :: column d :: error writing date value to mysql csv :: "
                "10000-01-01T00:00:00Z is after the year 9999, which the target cannot store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target->type);
    Input input = MakeInput(kPostgresql, "far_src", *c.target, "far_dst");
    input.target_info.drop_table_if_exists = true;
    input.target_info.create_table_if_not_exists = true;
    auto ran = Run(input);
    if (c.refusal.empty()) {
      ASSERT_TRUE(ran) << ran.error().message();
      EXPECT_EQ(Scalar(kPostgresql, listing + "public.far_dst"), Scalar(kPostgresql, listing + "public.far_src"));
    } else {
      ASSERT_FALSE(ran);
      EXPECT_THAT(ran.error().message(), ::testing::HasSubstr(c.refusal));
    }
  }
}

// MySQL's spatial columns travel as their standard text (WKT): into MySQL they keep their types,
// into PostgreSQL they arrive as that text. A query's spatial column is refused with the way out.
TEST_F(TransferTest, SpatialValuesArriveAsTheirTypeOrTheirStandardText) {
  Sql(kMysql,
      "DROP TABLE IF EXISTS geo_src; "
      "CREATE TABLE geo_src (id int PRIMARY KEY, g geometry, p point, poly polygon, ml multilinestring, "
      "gc geometrycollection); "
      "INSERT INTO geo_src VALUES (1, ST_GeomFromText('POINT(1.5 -2.25)'), ST_GeomFromText('POINT(0 0)'), "
      "ST_GeomFromText('POLYGON((0 0,4 0,4 4,0 4,0 0),(1 1,2 1,2 2,1 1))'), "
      "ST_GeomFromText('MULTILINESTRING((0 0,1 1),(2 2,3 3))'), "
      "ST_GeomFromText('GEOMETRYCOLLECTION(POINT(1 1),LINESTRING(0 0,1 1))')), (2, NULL, NULL, NULL, NULL, NULL)");
  const std::string expected =
      "1|POINT(1.5 -2.25)|POINT(0 0)|POLYGON((0 0,4 0,4 4,0 4,0 0),(1 1,2 1,2 2,1 1))|"
      "MULTILINESTRING((0 0,1 1),(2 2,3 3))|GEOMETRYCOLLECTION(POINT(1 1),LINESTRING(0 0,1 1));2|-|-|-|-|-";
  const struct {
    const TestDialect* target;
    std::string listing;
    std::string types;
    std::string expected_types;
  } cases[] = {
      {&kMysql,
       "SELECT GROUP_CONCAT(CONCAT_WS('|', id, IFNULL(ST_AsText(g), '-'), IFNULL(ST_AsText(p), '-'), "
       "IFNULL(ST_AsText(poly), '-'), IFNULL(ST_AsText(ml), '-'), IFNULL(ST_AsText(gc), '-')) ORDER BY id "
       "SEPARATOR ';') FROM geo_dst",
       "SELECT GROUP_CONCAT(DATA_TYPE ORDER BY ORDINAL_POSITION) FROM information_schema.columns WHERE "
       "table_schema = DATABASE() AND table_name = 'geo_dst'",
       "int,geometry,point,polygon,multilinestring,geometrycollection"},
      {&kPostgresql,
       "SELECT string_agg(concat_ws('|', id, coalesce(g, '-'), coalesce(p, '-'), coalesce(poly, '-'), "
       "coalesce(ml, '-'), coalesce(gc, '-')), ';' ORDER BY id) FROM public.geo_dst",
       "SELECT string_agg(data_type, ',' ORDER BY ordinal_position) FROM information_schema.columns WHERE "
       "table_name = 'geo_dst'",
       "integer,text,text,text,text,text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target->type);
    Input input = MakeInput(kMysql, "geo_src", *c.target, "geo_dst");
    input.target_info.drop_table_if_exists = true;
    input.target_info.create_table_if_not_exists = true;
    auto ran = Run(input);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(Scalar(*c.target, c.listing), expected);
    EXPECT_EQ(Scalar(*c.target, c.types), c.expected_types);
  }

  Input query = MakeInput(kMysql, "", kPostgresql, "geo_dst");
  query.source_info.query = "SELECT id, p FROM geo_src";
  auto refused = Run(query);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("select ST_AsText(`p`) AS `p` to copy its standard text"));
  // The way out works.
  query.source_info.query = "SELECT id, ST_AsText(p) AS p FROM geo_src";
  query.target_info.drop_table_if_exists = true;
  query.target_info.create_table_if_not_exists = true;
  auto taken = Run(query);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(Scalar(kPostgresql, "SELECT string_agg(coalesce(p, '-'), ';' ORDER BY id) FROM public.geo_dst"),
            "POINT(0 0);-");
}

// An array's text, backslashes and quotes of its json elements included, arrives in MySQL exactly as
// PostgreSQL prints it, from a table and from a query.
TEST_F(TransferTest, ArraysOfJsonArriveInMysqlAsPostgresqlPrintsThem) {
  Sql(kPostgresql,
      "DROP TABLE IF EXISTS public.arr_src; CREATE TABLE public.arr_src (id int, j json[], jb jsonb[], t text[]); "
      "INSERT INTO public.arr_src VALUES (1, ARRAY['{\"a\":\"x\\\\y\"}'::json, '\"q\\\"uote\"'], "
      "ARRAY['{\"a\":\"x\\\\y\", \"n\": \"\\n\"}'::jsonb], ARRAY['back\\slash', 'q\"uote', NULL])");
  const std::string printed = Scalar(kPostgresql, "SELECT concat_ws('|', j, jb, t) FROM public.arr_src");
  ASSERT_THAT(printed, ::testing::HasSubstr("\\\\"));  // the array's text escapes a json backslash twice
  for (const bool query : {false, true}) {
    SCOPED_TRACE(query ? "query" : "table");
    Input input = MakeInput(kPostgresql, "arr_src", kMysql, "arr_dst");
    if (query) {
      input.source_info.table.clear();
      input.source_info.connection_info.schema.clear();
      input.source_info.query = "SELECT id, j, jb, t FROM public.arr_src";
    }
    input.target_info.drop_table_if_exists = true;
    input.target_info.create_table_if_not_exists = true;
    auto ran = Run(input);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(Scalar(kMysql, "SELECT HEX(CONCAT_WS('|', j, jb, t)) FROM arr_dst"),
              Scalar(kPostgresql, "SELECT upper(encode(convert_to(concat_ws('|', j, jb, t), 'UTF8'), 'hex')) FROM "
                                  "public.arr_src"));
  }
}

// MySQL keeps its estimate in information_schema.tables (InnoDB's after ANALYZE TABLE is close).
TEST_F(TransferTest, AMysqlTableSourceShowsTheServersRowEstimate) {
  Sql(kMysql, "DROP TABLE IF EXISTS estimate_src; CREATE TABLE estimate_src (id int PRIMARY KEY); "
              "INSERT INTO estimate_src SELECT seq FROM seq_1_to_500; ANALYZE TABLE estimate_src");
  Input input = MakeInput(kMysql, "estimate_src", kPostgresql, "estimate_dst");
  input.target_info.drop_table_if_exists = true;
  input.target_info.create_table_if_not_exists = true;
  auto ran = Run(input);
  ASSERT_TRUE(ran) << ran.error().message();
  const ProgressSnapshot figures = transfer_.progress->Snapshot();
  ASSERT_TRUE(figures.estimated_rows.has_value());
  EXPECT_NEAR(static_cast<double>(*figures.estimated_rows), 500, 50);
  EXPECT_EQ(figures.rows_loaded, 500);
}

class MultiFileTest : public DirectionFixture {
 protected:
  // About 30 MB of pipe-file text: three or four files.
  static void SetUpTestSuite() {
    Sql(kPostgresql,
        "DROP TABLE IF EXISTS public.xfer_big_src; CREATE TABLE public.xfer_big_src (id int PRIMARY KEY, t text); "
        "INSERT INTO public.xfer_big_src SELECT i, repeat(md5(i::text), 30) || ',\"' FROM generate_series(1, 30000) i; "
        "ANALYZE public.xfer_big_src");
  }
};

TEST_P(MultiFileTest, ATransferArrivesComplete) {
  Input input = MakeInput(source(), "xfer_big_src", target(), "xfer_big_dst");
  input.target_info.drop_table_if_exists = true;
  input.target_info.create_table_if_not_exists = true;
  auto ran = Run(input);
  ASSERT_TRUE(ran) << ran.error().message();
  const std::vector<Column> columns = {{"id", Kind::kInt}, {"t", Kind::kText}};
  ExpectSameRows(Rows(target(), "xfer_big_dst", columns), Rows(source(), "xfer_big_src", columns));

  const ProgressSnapshot figures = transfer_.progress->Snapshot();
  EXPECT_EQ(figures.rows_read, 30000);
  EXPECT_EQ(figures.rows_loaded, 30000);
  EXPECT_TRUE(figures.verified);
  EXPECT_GE(figures.pipe_files, 3);
  EXPECT_EQ(figures.final_files, figures.pipe_files);
  EXPECT_EQ(figures.files_loaded, figures.pipe_files);
  EXPECT_GT(figures.pipe_file_bytes, 25'000'000);
  EXPECT_EQ(figures.estimated_rows, 30000);  // ANALYZE read every row
  EXPECT_TRUE(figures.ended_at.has_value());
}

// A file holding a value PostgreSQL's binary COPY form cannot carry exactly (NaN, an infinity, a
// far-off time) goes in the text form, and the files around it stay binary; every value arrives.
TEST_F(TransferTest, AFileWithoutABinaryFormGoesInTheTextForm) {
  Sql(kPostgresql,
      "DROP TABLE IF EXISTS public.bin_src; CREATE TABLE public.bin_src (id int PRIMARY KEY, f float8, ts timestamp); "
      "INSERT INTO public.bin_src VALUES (1, 1.5, '2001-02-03 04:05:06'), (2, 'NaN', '2001-02-03 04:05:06'), "
      "(3, 2.5, 'infinity'), (4, -0.25, '294276-12-31 23:59:59.999999'), (5, 1e-300, NULL)");
  Input input = MakeInput(kPostgresql, "bin_src", kPostgresql, "bin_dst");
  input.target_info.drop_table_if_exists = true;
  input.target_info.create_table_if_not_exists = true;
  input.keep_files = true;
  auto ran = Run(input, RunOptions{.pipe_file_rotation_bytes = 1});  // a file per row
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(RecordedStatus(), "complete");
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(transfer_.final_csv_dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  std::vector<std::string> expected;
  for (const int64_t number : {0, 1, 2, 3, 4}) {
    std::string name = FinalCsvName(number);
    if (number == 0 || number == 4) name.replace(name.rfind('.'), std::string::npos, ".pgcopy");
    expected.push_back(name);
  }
  EXPECT_EQ(names, expected);
  EXPECT_EQ(Scalar(kPostgresql,
                   "SELECT string_agg(format('%s %s %s', id, f, ts), ', ' ORDER BY id) FROM public.bin_dst"),
            "1 1.5 2001-02-03 04:05:06, 2 NaN 2001-02-03 04:05:06, 3 2.5 infinity, "
            "4 -0.25 294276-12-31 23:59:59.999999, 5 1e-300 ");
  Sql(kPostgresql, "DROP TABLE public.bin_src; DROP TABLE public.bin_dst");
}

// A target that silently drops rows (here a trigger that skips every even id) takes fewer rows than
// the file holds; COPY's count says so, through the client library and through psql alike, and the
// transfer fails naming the file and both numbers rather than ending complete.
TEST_F(TransferTest, ATargetThatDropsRowsFailsTheTransferWithBothCounts) {
  Sql(kPostgresql,
      "DROP TABLE IF EXISTS public.drop_src; CREATE TABLE public.drop_src (id int, v text); "
      "INSERT INTO public.drop_src SELECT i, 'v' || i FROM generate_series(1, 10) i; "
      "DROP TABLE IF EXISTS public.drop_dst; CREATE TABLE public.drop_dst (id int, v text); "
      "CREATE OR REPLACE FUNCTION public.drop_even() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN IF NEW.id % 2 = 0 THEN RETURN NULL; END IF; RETURN NEW; END $$; "
      "CREATE TRIGGER drop_even BEFORE INSERT ON public.drop_dst FOR EACH ROW EXECUTE FUNCTION public.drop_even()");
  for (const bool use_loader_program : {false, true}) {
    SCOPED_TRACE(use_loader_program ? "psql" : "client library");
    Input input = MakeInput(kPostgresql, "drop_src", kPostgresql, "drop_dst");
    input.target_info.use_loader_program = use_loader_program;
    input.keep_files = true;
    auto ran = Run(input);
    ASSERT_FALSE(ran);
    // The client library reads the file in COPY's binary form.
    std::string file = FinalCsvName(0);
    if (!use_loader_program) file.replace(file.rfind('.'), std::string::npos, ".pgcopy");
    EXPECT_EQ(ran.error().message(),
              fmt::format("error inserting pipe files :: error inserting final csvs :: error inserting final csv :: "
                          "the loader took 5 of the 10 rows of {}/{}",
                          transfer_.final_csv_dir, file));
    const ProgressSnapshot figures = transfer_.progress->Snapshot();
    EXPECT_EQ(figures.rows_read, 10);
    EXPECT_EQ(figures.rows_loaded, 0);
    EXPECT_FALSE(figures.verified);
  }
  Sql(kPostgresql, "DROP TABLE public.drop_dst; DROP FUNCTION public.drop_even()");
}

INSTANTIATE_TEST_SUITE_P(FromPostgresql, MultiFileTest, ::testing::ValuesIn(DirectionsFrom(kPostgresql)),
                         DirectionName);

struct MergeCase {
  const char* name;
  MergeInfo merge;
  std::string current_time_columns;
  // id:v:n of every target row after the merge, in key order; "now" stands for a fresh time.
  std::string expected;
};

// How each system makes the merge tables and lists a merged target.
struct MergeTables {
  const TestDialect* dialect;
  const char* make_source;
  const char* make_target;  // ids 4 to 8
  const char* fresh;        // ":now" for a time of the last hour
  const char* listing;      // {0}: fresh, {1}: the table
  const char* work_tables;  // how many of the target's work tables are left
};

const MergeTables kMergeTables[] = {
    {&kPostgresql,
     "DROP TABLE IF EXISTS public.merge_src; "
     "CREATE TABLE public.merge_src (id int PRIMARY KEY, v text, n int, at timestamp); "
     "INSERT INTO public.merge_src SELECT i, 's' || i, i * 10 FROM generate_series(1, 5) i",
     "DROP TABLE IF EXISTS public.merge_dst; "
     "CREATE TABLE public.merge_dst (id int PRIMARY KEY, v text, n int, at timestamp); "
     "INSERT INTO public.merge_dst SELECT i, 't' || i, i FROM generate_series(4, 8) i",
     "CASE WHEN at > now() - interval '1 hour' THEN ':now' END",
     "SELECT string_agg(id || ':' || v || ':' || n || coalesce({0}, ''), ' ' ORDER BY id) FROM {1}",
     "SELECT count(*) FROM pg_tables WHERE tablename LIKE 'merge_dstTemp%'"},
    {&kMysql,
     "DROP TABLE IF EXISTS merge_src; "
     "CREATE TABLE merge_src (id int PRIMARY KEY, v varchar(10), n int, at datetime); "
     "INSERT INTO merge_src SELECT seq, CONCAT('s', seq), seq * 10, NULL FROM seq_1_to_5",
     "DROP TABLE IF EXISTS merge_dst; "
     "CREATE TABLE merge_dst (id int PRIMARY KEY, v varchar(10), n int, at datetime); "
     "INSERT INTO merge_dst SELECT seq, CONCAT('t', seq), seq, NULL FROM seq_4_to_8",
     "IF(at > NOW() - INTERVAL 1 HOUR, ':now', NULL)",
     "SELECT GROUP_CONCAT(CONCAT(id, ':', v, ':', n, COALESCE({0}, '')) ORDER BY id SEPARATOR ' ') FROM {1}",
     "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name LIKE "
     "'merge_dstTemp%'"},
};

class MergeTest : public DirectionFixture {};

// The target starts with ids 4 to 8; the source brings ids 1 to 5, so 4 and 5 are matched.
TEST_P(MergeTest, UpsertsByKeyWithTheMergeSettings) {
  const std::vector<MergeCase> cases = {
      {"insert new keys only", MergeInfo{}, "", "1:s1:10 2:s2:20 3:s3:30 4:t4:4 5:t5:5 6:t6:6 7:t7:7 8:t8:8"},
      {"update matched", MergeInfo{.update = true}, "", "1:s1:10 2:s2:20 3:s3:30 4:s4:40 5:s5:50 6:t6:6 7:t7:7 8:t8:8"},
      {"excluded column kept", MergeInfo{.columns_excluded_on_update = "n", .update = true}, "",
       "1:s1:10 2:s2:20 3:s3:30 4:s4:4 5:s5:5 6:t6:6 7:t7:7 8:t8:8"},
      {"update filter", MergeInfo{.update = true, .update_when_matched = "v = 't4'"}, "",
       "1:s1:10 2:s2:20 3:s3:30 4:s4:40 5:t5:5 6:t6:6 7:t7:7 8:t8:8"},
      {"delete unmatched", MergeInfo{.update = true, .delete_ = true}, "", "1:s1:10 2:s2:20 3:s3:30 4:s4:40 5:s5:50"},
      {"delete filter", MergeInfo{.delete_ = true, .delete_when_not_matched = "t.id > 7"}, "",
       "1:s1:10 2:s2:20 3:s3:30 4:t4:4 5:t5:5 6:t6:6 7:t7:7"},
      {"current time on insert", MergeInfo{}, "at", "1:s1:10:now 2:s2:20:now 3:s3:30:now 4:t4:4 5:t5:5 6:t6:6 "
                                                     "7:t7:7 8:t8:8"},
  };
  const MergeTables* from = EntryFor(kMergeTables, source());
  const MergeTables* into = EntryFor(kMergeTables, target());
  ASSERT_TRUE(from && into);
  PrepareForMerges(target());
  Sql(source(), from->make_source);
  for (const MergeCase& test : cases) {
    SCOPED_TRACE(test.name);
    Sql(target(), into->make_target);
    Input input = MakeInput(source(), "merge_src", target(), "merge_dst");
    input.merge_info = std::make_shared<MergeInfo>(test.merge);
    input.target_info.columns_current_date_time_on_insert = test.current_time_columns;
    auto ran = Run(input);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(RecordedStatus(), "complete");
    EXPECT_EQ(Scalar(target(), fmt::format(fmt::runtime(into->listing), into->fresh, target().Qualified("merge_dst"))),
              test.expected);
    // Work tables are dropped after the merge.
    EXPECT_EQ(Scalar(target(), into->work_tables), "0");
  }
}

// A merge that cannot match rows (a target without a key, a key the source does not fill) is refused
// before a row is read, not after the first chunks have gone by.
TEST_P(MergeTest, ARefusedMergeFailsBeforeReadingARow) {
  const MergeTables* from = EntryFor(kMergeTables, source());
  ASSERT_TRUE(from);
  PrepareForMerges(target());
  Sql(source(), from->make_source);
  const struct {
    std::string label;
    std::string target_table;
    std::string source_query;  // empty: the whole source table
  } cases[] = {
      {"no key", "CREATE TABLE " + target().Qualified("merge_nokey") + " (id int, v varchar(10), n int)", ""},
      {"key not filled", "CREATE TABLE " + target().Qualified("merge_nokey") + " (id int PRIMARY KEY, v varchar(10))",
       "SELECT v FROM " + source().Qualified("merge_src")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sql(target(), "DROP TABLE IF EXISTS " + target().Qualified("merge_nokey"));
    Sql(target(), c.target_table);
    Input input = MakeInput(source(), "merge_src", target(), "merge_nokey");
    if (!c.source_query.empty()) {
      input.source_info.table.clear();
      input.source_info.connection_info.schema.clear();
      input.source_info.query = c.source_query;
    }
    input.merge_info = std::make_shared<MergeInfo>(MergeInfo{.update = true});
    auto ran = Run(input);
    ASSERT_FALSE(ran);
    EXPECT_THAT(ran.error().message(), ::testing::StartsWith("error upserting pipe files :: "));
    ASSERT_TRUE(transfer_.progress);
    EXPECT_EQ(transfer_.progress->Snapshot().rows_read, 0);
    EXPECT_EQ(Scalar(target(), "SELECT COUNT(*) FROM " + target().Qualified("merge_nokey")), "0");
  }
}

INSTANTIATE_TEST_SUITE_P(AllDirections, MergeTest, ::testing::ValuesIn(Directions()), DirectionName);

// An existing target whose columns stand in another order, with a column the source lacks: every
// value lands in the column of its name and the extra column takes its default, inserting or merging.
class ColumnsByNameTest : public DirectionFixture {};

TEST_P(ColumnsByNameTest, ArriveWhateverTheTargetsOrder) {
  PrepareForMerges(target());
  Sql(source(), fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} (id int PRIMARY KEY, name varchar(10), "
                            "qty int); INSERT INTO {0} VALUES (1, 'a', 10), (2, 'b', 20)",
                            source().Qualified("shape_src")));
  struct Case {
    const char* name;
    bool merge;
    std::string expected;  // id:name:qty:extra
  };
  const std::vector<Case> cases = {{"insert", false, "1:a:10:7 2:b:20:7"}, {"merge", true, "1:a:10:9 2:b:20:7"}};
  const std::string dst = target().Qualified("shape_dst");
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Sql(target(), fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} (qty int, extra int NOT NULL DEFAULT 7, "
                              "name varchar(10), id int PRIMARY KEY)",
                              dst));
    if (test.merge) Sql(target(), fmt::format("INSERT INTO {} VALUES (0, 9, 'old', 1)", dst));
    Input input = MakeInput(source(), "shape_src", target(), "shape_dst");
    if (test.merge) input.merge_info = std::make_shared<MergeInfo>(MergeInfo{.update = true});
    auto ran = Run(input);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(Scalar(target(), fmt::format("SELECT {} FROM {}",
                                           target().joined("concat_ws(':', id, name, qty, extra)", "id"), dst)),
              test.expected);
  }
  SCOPED_TRACE("a source column the target lacks");
  Sql(target(), fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} (id int, name varchar(10))",
                            target().Qualified("shape_narrow")));
  auto ran = Run(MakeInput(source(), "shape_src", target(), "shape_narrow"));
  ASSERT_FALSE(ran);
  EXPECT_THAT(ran.error().message(), ::testing::HasSubstr("has no column \"qty\" of the source"));
}

INSTANTIATE_TEST_SUITE_P(AllDirections, ColumnsByNameTest, ::testing::ValuesIn(Directions()), DirectionName);

// A table of the same name in another database the login can see must not lend its columns.
TEST_F(TransferTest, AMysqlSourceTableIsReadFromTheConnectionsDatabaseOnly) {
  Sql(kMysql,
      "CREATE DATABASE IF NOT EXISTS ravlen_other; DROP TABLE IF EXISTS ravlen_other.dup_src; "
      "CREATE TABLE ravlen_other.dup_src (v text, id int PRIMARY KEY, extra int); "
      "DROP TABLE IF EXISTS dup_src; CREATE TABLE dup_src (id int, v text); INSERT INTO dup_src VALUES (1, 'x')");
  Input input = MakeInput(kMysql, "dup_src", kPostgresql, "dup_dst");
  input.target_info.drop_table_if_exists = true;
  input.target_info.create_table_if_not_exists = true;
  auto ran = Run(input);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(Scalar(kPostgresql,
                   "SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM "
                   "information_schema.columns WHERE table_schema = 'public' AND table_name = 'dup_dst'"),
            "id,v");
  EXPECT_EQ(Scalar(kPostgresql, "SELECT id || ':' || v FROM public.dup_dst"), "1:x");
}

// Work tables are named after the target: a target name at each system's length limit still gives
// names that fit and differ, over several files.
struct LongNamedWorkTables {
  const TestDialect* dialect;
  const char* left;  // counts the work tables left behind
};

const LongNamedWorkTables kLongNamedWorkTables[] = {
    {&kPostgresql, "SELECT count(*) FROM pg_tables WHERE schemaname = 'ravlen' AND tablename LIKE 'llllllll%'"},
    {&kMysql,
     "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name LIKE "
     "'llllllll%' AND LENGTH(table_name) <> 64"},
};

class LongestNamesTest : public DirectionFixture {
 protected:
  static void SetUpTestSuite() {
    Sql(kPostgresql,
        fmt::format("DROP TABLE IF EXISTS public.long_src; "
                    "CREATE TABLE public.long_src (id int PRIMARY KEY, t text); "
                    "INSERT INTO public.long_src SELECT i, repeat('y', 1000) FROM generate_series(1, {}) i",
                    ::ravlen::testing::kLateRows));
  }
};

TEST_P(LongestNamesTest, MergesIntoTablesWithTheLongestNames) {
  const LongNamedWorkTables* work_tables = EntryFor(kLongNamedWorkTables, target());
  ASSERT_NE(work_tables, nullptr);
  PrepareForMerges(target());
  const std::string name(target().max_identifier_length, 'l');
  Sql(target(),
      fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} (id int PRIMARY KEY, t text)", target().Qualified(name)));
  Input input = MakeInput(source(), "long_src", target(), name);
  input.merge_info = std::make_shared<MergeInfo>(MergeInfo{.update = true, .delete_ = true});
  auto ran = Run(input);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(Scalar(target(), fmt::format("SELECT count(*) FROM {}", target().Qualified(name))),
            std::to_string(::ravlen::testing::kLateRows));
  EXPECT_EQ(transfer_.ch_info->TempTableNames().size(), 3u);
  EXPECT_EQ(Scalar(target(), work_tables->left), "0");
}

INSTANTIATE_TEST_SUITE_P(FromPostgresql, LongestNamesTest, ::testing::ValuesIn(DirectionsFrom(kPostgresql)),
                         DirectionName);

TEST_F(TransferTest, FailuresEndTheRunWithTheirCause) {
  Sql(kPostgresql,
      "DROP TABLE IF EXISTS public.fail_src, public.fail_dst, public.fail_inf; "
      "CREATE TABLE public.fail_src (id int, v text); INSERT INTO public.fail_src VALUES (1, 'not a number'); "
      "CREATE TABLE public.fail_dst (id int, v int); "
      "CREATE TABLE public.fail_inf (id int, at timestamp); "
      "INSERT INTO public.fail_inf SELECT i, now() FROM generate_series(1, 3) i; "
      "INSERT INTO public.fail_inf VALUES (4, 'infinity')");
  struct Case {
    const char* name;
    std::function<void(Input&)> change;
    std::string message_start;
    // What the registry holds when the run returns: its caller records the end, also after a stage
    // failed on a thread of its own.
    std::string recorded_status;
  };
  const std::vector<Case> cases = {
      {"wrong password",
       [](Input& input) {
         input.source_info.connection_info.connection_string = "postgres://ravlen:wrong@127.0.0.1:1/ravlen_test";
       },
       "error creating source system :: error opening postgresql db :: ", "running"},
      {"missing table", [](Input& input) { input.source_info.table = "no_such_table"; },
       "error getting source table column infos :: ", "running"},
      {"failing loader", [](Input&) {},
       "error inserting pipe files :: error inserting final csvs :: error inserting final csv :: failed to upload csv "
       "to postgresql :: ",
       "running"},
      // MySQL has no infinite timestamp: the conversion stage refuses it.
      {"stage failure",
       [](Input& input) {
         input.source_info.table = "fail_inf";
         input.target_info.connection_info = {.name = "dst", .type = "mysql", .connection_string = MysqlDsn()};
         input.target_info.table = "fail_inf_dst";
         input.target_info.drop_table_if_exists = true;
         input.target_info.create_table_if_not_exists = true;
       },
       "error inserting pipe files :: error inserting final csvs :: error formatting final csv :: column at :: ",
       "running"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Input input = MakeInput(kPostgresql, "fail_src", kPostgresql, "fail_dst");
    test.change(input);
    auto ran = Run(input);
    ASSERT_FALSE(ran);
    EXPECT_TRUE(ran.error().message().starts_with(test.message_start)) << ran.error().message();
    EXPECT_EQ(RecordedStatus(), test.recorded_status);
    EXPECT_TRUE(std::filesystem::exists(transfer_.tmp_dir));  // left for inspection
  }
}

// The server sessions copying into the table, waiting or working.
int CountActiveCopies(std::string_view table) {
  return std::stoi(Scalar(kPostgresql, fmt::format("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                                                   "AND query LIKE 'COPY %{}%'",
                                                   table)));
}

// Through the client library or psql, a cancel stops a copy that waits for a lock, before the lock
// is given up.
TEST_F(TransferTest, CancellingDuringALoadStopsTheLoader) {
  for (const bool use_loader_program : {false, true}) {
    SCOPED_TRACE(use_loader_program ? "psql" : "client library");
    Sql(kPostgresql,
        "DROP TABLE IF EXISTS public.cancel_src, public.cancel_dst; "
        "CREATE TABLE public.cancel_src (id int, v text); "
        "INSERT INTO public.cancel_src SELECT i, 'v' || i FROM generate_series(1, 100) i; "
        "CREATE TABLE public.cancel_dst (id int, v text)");
    // Another session holds the target locked, so the loader waits inside its COPY.
    PGconn* blocker = PQconnectdb(::ravlen::testing::PostgresConninfo().c_str());
    ASSERT_EQ(PQstatus(blocker), CONNECTION_OK);
    PQclear(PQexec(blocker, "BEGIN; LOCK TABLE public.cancel_dst IN ACCESS EXCLUSIVE MODE"));

    Input input = MakeInput(kPostgresql, "cancel_src", kPostgresql, "cancel_dst");
    input.target_info.use_loader_program = use_loader_program;
    Status ran;
    std::thread run([&] { ran = Run(input); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (CountActiveCopies("cancel_dst") == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(CountActiveCopies("cancel_dst"), 1);
    runtime_.registry.CancelAndSetStatus(transfer_.id, "cancelled", *runtime_.registry.Get(transfer_.id));
    run.join();
    PQclear(PQexec(blocker, "ROLLBACK"));
    PQfinish(blocker);

    ASSERT_FALSE(ran);
    EXPECT_NE(ran.error().message().find("context cancelled"), std::string::npos) << ran.error().message();
    EXPECT_EQ(RecordedStatus(), "cancelled");  // the run did not overwrite the client's status
    EXPECT_EQ(Scalar(kPostgresql, "SELECT count(*) FROM public.cancel_dst"), "0");
    // A killed psql's session ends with it.
    while (CountActiveCopies("cancel_dst") != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(CountActiveCopies("cancel_dst"), 0);
  }
}

// A source of 200 rows loaded in files of a few dozen rows into a target that already holds id 150,
// so that the file with that row fails on the key. By default nothing of the transfer stays; with a
// commit per file, the files before the failing one do.
class FailedInsertTest : public DirectionFixture {};

TEST_P(FailedInsertTest, LeavesTheTargetAsItWasUnlessCommittingPerFile) {
  constexpr int kRows = 200;
  if (source().name == kPostgresql.name) {
    Sql(source(), fmt::format("DROP TABLE IF EXISTS public.aon_src; CREATE TABLE public.aon_src (id int PRIMARY KEY, v "
                              "text); INSERT INTO public.aon_src SELECT i, 'v' || i FROM generate_series(1, {}) i",
                              kRows));
  } else {
    Sql(source(), fmt::format("DROP TABLE IF EXISTS aon_src; CREATE TABLE aon_src (id int PRIMARY KEY, v "
                              "varchar(10)); INSERT INTO aon_src SELECT seq, CONCAT('v', seq) FROM seq_1_to_{}",
                              kRows));
  }
  const std::string target_table = target().Qualified("aon_dst");
  for (const bool commit_per_file : {false, true}) {
    SCOPED_TRACE(commit_per_file ? "commit per file" : "one transaction");
    Sql(target(), fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} (id int PRIMARY KEY, v varchar(10)); "
                              "INSERT INTO {0} VALUES (150, 'kept')",
                              target_table));
    Input input = MakeInput(source(), "aon_src", target(), "aon_dst");
    input.target_info.commit_per_file = commit_per_file;
    auto ran = Run(input, RunOptions{.pipe_file_rotation_bytes = 400});
    ASSERT_FALSE(ran);
    EXPECT_FALSE(ran.error().IsCancelled());
    const int rows = std::stoi(Scalar(target(), fmt::format("SELECT COUNT(*) FROM {}", target_table)));
    EXPECT_EQ(Scalar(target(), fmt::format("SELECT v FROM {} WHERE id = 150", target_table)), "kept");
    // The figures tell what the target kept: the files before the failure, or none of them.
    const ProgressSnapshot figures = transfer_.progress->Snapshot();
    EXPECT_GT(figures.rows_loaded, 0);
    EXPECT_EQ(figures.rolled_back, !commit_per_file);
    EXPECT_FALSE(figures.verified);
    if (commit_per_file) {
      EXPECT_EQ(figures.rows_loaded, rows - 1);
    }
    if (commit_per_file) {
      EXPECT_GT(rows, 1);
      EXPECT_LT(rows, kRows);
    } else {
      EXPECT_EQ(rows, 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllDirections, FailedInsertTest, ::testing::ValuesIn(Directions()), DirectionName);

}  // namespace
}  // namespace ravlen
