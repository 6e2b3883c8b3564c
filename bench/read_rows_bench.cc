// Rows per second read through each executor and formatted into pipe-file text: the source side of
// every transfer. Needs the test servers (scripts/test-servers.sh) and their environment.
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "core/readers.h"
#include "dialects/dialects.h"
#include "executors/open_connection_pool.h"
#include "transfers/model.h"

namespace ravlen {
namespace {

// IF NOT EXISTS makes the 200,000 rows a one-time cost per server, but it also means that a
// changed query takes effect only after the old table is dropped. The float8 divisor makes `ratio`
// a float8 instead of a numeric.
constexpr std::string_view kPostgresSetup = R"sql(
  CREATE TABLE IF NOT EXISTS bench_mixed AS
  SELECT g::bigint AS id, (g * 2)::int AS n32, g / 7.0::float8 AS ratio, (g * 1.25)::numeric(12,2) AS amount,
         md5(g::text) AS label, timestamptz '2024-01-01' + g * interval '1 second' AS at,
         date '2024-01-01' + (g % 365) AS day, (g % 2 = 0) AS flag, decode(md5(g::text), 'hex') AS payload
    FROM generate_series(1, 200000) g)sql";

// Keeps the column names and order of the PostgreSQL table so that both servers deliver rows of
// the same shape. seq_1_to_200000 is a virtual table of MariaDB's Sequence engine, and 7e0 is a
// double literal, where a plain 7 would give a decimal ratio.
constexpr std::string_view kMysqlSetup = R"sql(
  CREATE TABLE IF NOT EXISTS bench_mixed AS
  SELECT CAST(seq AS SIGNED) AS id, CAST(seq * 2 AS INT) AS n32, seq / 7e0 AS ratio,
         CAST(seq * 1.25 AS DECIMAL(12,2)) AS amount, md5(seq) AS label,
         TIMESTAMP '2024-01-01 00:00:00' + INTERVAL seq SECOND AS at, DATE '2024-01-01' + INTERVAL (seq % 365) DAY AS day,
         CAST(seq % 2 AS UNSIGNED) AS flag, UNHEX(md5(seq)) AS payload
    FROM seq_1_to_200000)sql";

// std::getenv returns null for an unset variable, and a std::string must not be built from null;
// an unset variable therefore becomes an empty connection string.
const char* Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Reads the whole table once per iteration, through the dialect's own formatters when `format` is
// set; without, the figure is the executor's share of the cost.
void ReadThroughDialect(benchmark::State& state, std::string type, const char* env, std::string_view setup,
                        bool format) {
  auto system = NewSystem(ConnectionInfo{.name = "bench", .type = type, .connection_string = Env(env)});
  if (!system) {
    // SkipWithError only marks the run as failed and does not leave the function, so the return
    // has to follow it.
    state.SkipWithError(system.error().message().c_str());
    return;
  }
  // The setup runs before the timed loop, so creating the table never counts towards the reading
  // figures.
  if (auto created = (*system)->Exec(setup); !created) {
    state.SkipWithError(created.error().message().c_str());
    return;
  }
  const PipeFileFormatters formatters = (*system)->GetPipeFileFormatters();
  std::string out;
  int64_t rows_read = 0;
  for (auto _ : state) {
    auto rows = (*system)->Query("SELECT * FROM bench_mixed");
    if (!rows) {
      // Breaking out instead of returning lets the code after the loop still report the rows and
      // close the pool.
      state.SkipWithError(rows.error().message().c_str());
      break;
    }
    // The column infos come from the open result, so they are fetched again for each query and are
    // part of the timed work.
    auto columns = GetQueryColumnInfos(**rows, **system);
    if (!columns) {
      state.SkipWithError(columns.error().message().c_str());
      break;
    }
    std::vector<Value> row(columns->size());
    while ((*rows)->Next()) {
      (void)(*rows)->Scan(row);
      out.clear();
      // When `format` is false the condition fails at once, so neither formatters nor commas run
      // and `out` stays empty.
      for (size_t i = 0; format && i < row.size(); ++i) {
        // A null calls no formatter but still gets its comma, so the values 1, null, 3 become
        // "1,,3,".
        if (!row[i].IsNull()) (void)formatters[(*columns)[i].pipe_type](row[i], out);
        out += ',';
      }
      benchmark::DoNotOptimize(out.data());
      ++rows_read;
    }
    (void)(*rows)->Close();
  }
  // The rows are counted as they are read, so an item is one row: three full iterations over the
  // table report 600,000 items.
  state.SetItemsProcessed(rows_read);
  (void)(*system)->CloseConnectionPool(false);
}

// The ODBC executor has no dialect of its own here: values are written in their natural text.
void ReadThroughOdbc(benchmark::State& state, const char* env) {
  auto executor = OpenConnectionPool("bench", Env(env), ClientLibrary::kOdbc);
  if (!executor) {
    state.SkipWithError(executor.error().message().c_str());
    return;
  }
  std::string out;
  int64_t rows_read = 0;
  for (auto _ : state) {
    auto rows = (*executor)->Query("SELECT * FROM bench_mixed");
    if (!rows) {
      state.SkipWithError(rows.error().message().c_str());
      break;
    }
    // Only the number of columns is needed here, since no formatter has to be picked by column
    // type.
    std::vector<Value> row((*rows)->ColumnTypes().size());
    while ((*rows)->Next()) {
      (void)(*rows)->Scan(row);
      out.clear();
      for (const Value& value : row) {
        // Nulls are passed on too, unlike in ReadThroughDialect, which tests for them before it
        // formats.
        AppendNaturalText(out, value);
        out += ',';
      }
      benchmark::DoNotOptimize(out.data());
      ++rows_read;
    }
    (void)(*rows)->Close();
  }
  state.SetItemsProcessed(rows_read);
  (void)(*executor)->Close(false);
}

BENCHMARK_CAPTURE(ReadThroughDialect, postgresql_libpq, std::string("postgresql"), "RAVLEN_TEST_PG_CONNINFO",
                  kPostgresSetup, true)
    ->Unit(benchmark::kMillisecond);
// Same query and table as the run above without the formatting, so the difference between the two
// is what the formatters cost.
BENCHMARK_CAPTURE(ReadThroughDialect, postgresql_libpq_read_only, std::string("postgresql"),
                  "RAVLEN_TEST_PG_CONNINFO", kPostgresSetup, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadThroughDialect, mysql_connector_c, std::string("mysql"), "RAVLEN_TEST_MYSQL_DSN", kMysqlSetup,
                  true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ReadThroughDialect, mysql_connector_c_read_only, std::string("mysql"), "RAVLEN_TEST_MYSQL_DSN",
                  kMysqlSetup, false)
    ->Unit(benchmark::kMillisecond);
// The ODBC runs read the tables the dialect runs made.
BENCHMARK_CAPTURE(ReadThroughOdbc, postgresql_odbc, "RAVLEN_TEST_PG_ODBC")->Unit(benchmark::kMillisecond);
// Benchmarks run in the order they are registered, so these come last. If a filter selects only
// them on a server that has no bench_mixed table, the query fails and the run is reported as
// skipped with that error.
BENCHMARK_CAPTURE(ReadThroughOdbc, mariadb_odbc, "RAVLEN_TEST_MYSQL_ODBC")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ravlen
