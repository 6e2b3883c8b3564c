// Cost of formatting one value into a reused buffer, per pipe type family: the work done for every
// value of every row a transfer moves.
#include <benchmark/benchmark.h>

#include "mysql/mysql.h"
#include "postgresql/postgresql.h"

namespace ravlen {
namespace {

// The formatter is looked up once before the loop, so an iteration times the clear and the call
// through `format`, not the table lookup. `out` lives outside the loop because clearing a string
// normally keeps its capacity: after the first pass the buffer seldom has to grow.
void FormatPipeFile(benchmark::State& state, const System& system, PipeType type, Value value) {
  const PipeFileFormatters formatters = system.GetPipeFileFormatters();
  const PipeFileFormatter format = formatters[type];
  std::string out;
  for (auto _ : state) {
    out.clear();
    // Both the result and the buffer's address are handed to the benchmark library, or the
    // optimizer could drop formatting work whose output nobody reads.
    benchmark::DoNotOptimize(format(value, out));
    benchmark::DoNotOptimize(out.data());
  }
  // One iteration formats one value, so the reported items per second are values per second.
  state.SetItemsProcessed(state.iterations());
}

// Same loop as FormatPipeFile, but the input is the value's text form rather than a Value, so the
// cost includes whatever reading of that text the formatter does.
void FormatFinalCsv(benchmark::State& state, const System& system, PipeType type, std::string_view text) {
  const FinalCsvFormatters formatters = system.GetFinalCsvFormatters();
  const TextFormatter format = formatters[type];
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(format(text, out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// One value in PostgreSQL's binary COPY form, bound for a column of the built-in type `type_oid`.
void EncodeBinaryCopy(benchmark::State& state, PipeType type, uint32_t type_oid, std::string_view text) {
  const BinaryFieldEncoder encode = FindBinaryFieldEncoder(type, type_oid);
  // A pair without an encoder yields null. Returning before the loop reports the case as an error
  // instead of calling through a null pointer.
  if (encode == nullptr) {
    state.SkipWithError("no binary form for this pair");
    return;
  }
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(encode(text, out));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

const Postgresql kPostgresql("pg", nullptr);
const Mysql kMysql("my", nullptr);

TimeWithOffset SomeTime() {
  TimeWithOffset time;
  // 123'456'000 nanoseconds is .123456 s and 7200 seconds is two hours, so this is
  // 2024-05-01T12:34:56.123456+02:00, the same time the mysql_datetime case passes as text.
  MakeTime(CivilFields{2024, 5, 1, 12, 34, 56, 123'456'000}, 7200, time);
  return time;
}

// The argument expressions run when the benchmark function is entered, before its timed loop, so
// building a Value or calling SomeTime() is not measured.
BENCHMARK_CAPTURE(FormatPipeFile, postgresql_int64, kPostgresql, PipeType::kInt64, Value::Int(-1234567890123));
BENCHMARK_CAPTURE(FormatPipeFile, postgresql_float64, kPostgresql, PipeType::kFloat64, Value::Float(3.14159265));
BENCHMARK_CAPTURE(FormatPipeFile, postgresql_text, kPostgresql, PipeType::kNtext,
                  Value::Text("a moderately long text value of some forty bytes"));
BENCHMARK_CAPTURE(FormatPipeFile, postgresql_datetimetz, kPostgresql, PipeType::kDatetimetz, Value::Time(SomeTime()));
BENCHMARK_CAPTURE(FormatPipeFile, postgresql_blob, kPostgresql, PipeType::kBlob,
                  Value::Bytes("0123456789abcdef0123456789abcdef"));
BENCHMARK_CAPTURE(FormatPipeFile, mysql_time, kMysql, PipeType::kTime, Value::Bytes("13:45:30.250000"));
BENCHMARK_CAPTURE(FormatPipeFile, mysql_varbit, kMysql, PipeType::kVarbit, Value::Bytes("\x01\x02\x03\x04"));
BENCHMARK_CAPTURE(FormatFinalCsv, postgresql_time, kPostgresql, PipeType::kTime, "13:45:30.25");
BENCHMARK_CAPTURE(FormatFinalCsv, mysql_datetime, kMysql, PipeType::kDatetime, "2024-05-01T12:34:56.123456+02:00");
BENCHMARK_CAPTURE(FormatFinalCsv, postgresql_datetime, kPostgresql, PipeType::kDatetime, "2024-05-01T12:34:56.123456Z");
// The number is the column type's OID in PostgreSQL's catalog, for example 1700 for numeric. It
// must fit the pipe type, or the case ends in the error above.
BENCHMARK_CAPTURE(EncodeBinaryCopy, int64, PipeType::kInt64, 20, "-1234567890123");
BENCHMARK_CAPTURE(EncodeBinaryCopy, float64, PipeType::kFloat64, 701, "3.14159265");
// Binary numeric holds base-10000 digits aligned at the decimal point, so this value splits into
// 4, 9999, 9995 and 1729: a short leading group, full groups, a fraction and a negative sign in
// one input.
BENCHMARK_CAPTURE(EncodeBinaryCopy, numeric, PipeType::kDecimal, 1700, "-499999995.1729");
BENCHMARK_CAPTURE(EncodeBinaryCopy, timestamp, PipeType::kDatetime, 1114, "2024-05-01T12:34:56.123456Z");
BENCHMARK_CAPTURE(EncodeBinaryCopy, uuid, PipeType::kUuid, 2950, "c4ca4238-a0b9-2382-0dcc-509a6f75849b");
BENCHMARK_CAPTURE(EncodeBinaryCopy, bytea, PipeType::kBlob, 17, "0123456789abcdef0123456789abcdef");
BENCHMARK_CAPTURE(EncodeBinaryCopy, text, PipeType::kNtext, 25, "a moderately long text value of some forty bytes");

}  // namespace
}  // namespace ravlen
