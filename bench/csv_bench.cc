// Writing and reading pipe-file CSV: every value of a transfer is written twice and read once this
// way. Records mix short fields, long text and fields that need quotes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "model/csv.h"

namespace ravlen {
namespace {

// The static local is built on the first call and handed out by reference, so later records in the
// timed loops reuse the same ten strings.
const std::vector<std::string>& SampleRecord() {
  static const std::vector<std::string> record = {
      "123456",
      "-4500000000000000",
      "1234.5678",
      "2024-05-01T12:34:56.123456+02:00",
      "name-42",
      "Zeile 42, \"zitiert\", naïve café ☃ 日本 😀\nzweite Zeile lorem ipsum, dolor; lorem ipsum, dolor; lorem ipsum",
      "lorem ipsum dolor sit amet consectetur adipiscing elit sed do eiusmod tempor incididunt ut labore",
      "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
      "true",
      "{nll}",
  };
  return record;
}

constexpr int kRecords = 20'000;

// Both benchmarks use this one path, so two runs of this program at the same time would write over
// each other's file.
std::string BenchPath() { return (std::filesystem::temp_directory_path() / "ravlen-csv-bench.csv").string(); }

void WriteRecords(benchmark::State& state) {
  const std::string path = BenchPath();
  size_t bytes = 0;
  for (auto _ : state) {
    // Creating and closing the file stay inside the timed loop, so their cost is part of each
    // iteration.
    auto writer = CsvFileWriter::Create(path);
    for (int i = 0; i < kRecords; ++i) {
      for (const std::string& field : SampleRecord()) writer->AppendField(field);
      benchmark::DoNotOptimize(writer->EndRecord());
    }
    benchmark::DoNotOptimize(writer->FlushAndClose());
    // The size is taken after the close, when buffered data has been written out. Each iteration
    // writes the same records, so the last size stands for all of them.
    bytes = std::filesystem::file_size(path);
  }
  // An item is a record, not a field: one iteration counts 20,000 items but appends 200,000
  // fields.
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(WriteRecords);

void ReadRecords(benchmark::State& state) {
  const std::string path = BenchPath();
  {
    // The input is written here, before timing starts, so this benchmark does not depend on
    // WriteRecords having run. The inner scope destroys the writer before the size is read.
    auto writer = CsvFileWriter::Create(path);
    for (int i = 0; i < kRecords; ++i) {
      for (const std::string& field : SampleRecord()) writer->AppendField(field);
      (void)writer->EndRecord();
    }
    (void)writer->FlushAndClose();
  }
  const auto bytes = static_cast<int64_t>(std::filesystem::file_size(path));
  for (auto _ : state) {
    auto reader = CsvFileReader::Open(path);
    size_t fields = 0;
    // `more` tells whether the read succeeded and `*more` whether it found a record, so the loop
    // ends on a failure as well as at the end of the file.
    for (auto more = reader->Next(); more && *more; more = reader->Next()) fields += reader->field_count();
    benchmark::DoNotOptimize(fields);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(ReadRecords);

}  // namespace
}  // namespace ravlen
