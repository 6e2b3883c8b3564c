// The same rows arrive whatever size the pipe files are cut at: no row is lost, doubled or split
// where one file ends and the next begins, and a file of one row loads like a file of thousands.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/transfer_fixture.h"
#include "transfers/run.h"

namespace ravlen {
namespace {

using ::ravlen::testing::CanonicalListing;
using ::ravlen::testing::DecodeListing;
using ::ravlen::testing::Direction;
using ::ravlen::testing::Directions;
using ::ravlen::testing::ExpectSameCanonicalRows;
using ::ravlen::testing::Kind;
using ::ravlen::testing::Sql;
using ::ravlen::testing::TestDialect;
using ::ravlen::testing::TransferFixture;
using Column = ::ravlen::testing::ComparedColumn;

constexpr int kRows = 60;  // one psql per file makes many more slow for the cut-at-one-byte case

const std::vector<Column> kColumns = {
    {"id", Kind::kInt}, {"t", Kind::kText},       {"n", Kind::kExact}, {"f", Kind::kDouble},
    {"d", Kind::kDate}, {"ts", Kind::kTimestamp}, {"b", Kind::kBytes},
};

// Texts that the pipe and CSV files must quote or escape, and some long enough to fill a small
// file on their own.
std::string TextOfRow(int i) {
  switch (i % 10) {
    case 0: return "";
    case 1: return fmt::format("comma, {}, comma,", i);
    case 2: return fmt::format("\"double\" and 'single' quotes {}", i);
    case 3: return fmt::format("line\nbreak {}\n", i);
    case 4: return fmt::format("carriage\r\nreturn {}\r", i);
    case 5: return fmt::format("back\\slash \\N \\. {}", i);
    case 6: return fmt::format("unicode ñ日本🙂 {}", i);
    case 7: return fmt::format(" {} blanks ", i);
    case 8: {
      std::string text;
      for (int k = 0; k < i % 40; ++k) text += "long, \"text\"\n";
      return text;
    }
    default: return fmt::format("plain {}", i);
  }
}

std::string HexOfRow(int i) {
  if (i % 10 == 1) return "";
  std::string hex;
  for (int k = 0; k <= i % 6; ++k) hex += fmt::format("{:02x}000d0a2c225c", (i * 37 + k) % 256);
  return hex;
}

// Row i's values as their canonical texts (the numbers only as literals, since each system prints
// them its own way), nullopt for NULL: each column NULL in its own rhythm, all of them in some rows.
std::vector<std::optional<std::string>> Row(int i) {
  const std::chrono::year_month_day day{std::chrono::sys_days(std::chrono::year(1990) / 1 / 1) +
                                        std::chrono::days(i * 53)};
  const std::string date = fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()),
                                       static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
  const auto null_when = [&](bool is_null, std::string text) {
    return is_null || i % 50 == 49 ? std::nullopt : std::optional<std::string>(std::move(text));
  };
  return {
      std::to_string(i),
      null_when(i % 17 == 5, TextOfRow(i)),
      null_when(i % 7 == 3, fmt::format("{}{}.{:010}", i % 2 == 0 ? "-" : "", int64_t{i} * 7919 * 7919, i * 1234567)),
      null_when(i % 9 == 4, fmt::format("{}", (i - 150) * 0.375)),
      null_when(i % 11 == 6, date),
      null_when(i % 13 == 7,
                fmt::format("{} {:02}:{:02}:{:02}.{:06}", date, i % 24, i % 60, (i * 7) % 60, i * 3331 % 1000000)),
      null_when(i % 19 == 8, HexOfRow(i)),
  };
}

// hx_rotation_src on the dialect's server, made afresh with the kRows rows.
void MakeSource(const TestDialect& dialect) {
  std::vector<std::string> definitions;
  for (const Column& column : kColumns) {
    const auto type = dialect.ColumnType(column.kind);
    ASSERT_TRUE(type) << dialect.type << " has no column type for " << column.name;
    definitions.push_back(fmt::format("{} {}", dialect.Quote(column.name), *type));
  }
  const std::string table = dialect.Qualified("hx_rotation_src");
  Sql(dialect, fmt::format("DROP TABLE IF EXISTS {0}; CREATE TABLE {0} ({1}, PRIMARY KEY ({2})){3}", table,
                           fmt::join(definitions, ", "), dialect.Quote("id"), dialect.table_options));
  // In batches, so that no statement comes near the limit of a command line's argument.
  constexpr int kBatch = 50;
  for (int first = 1; first <= kRows; first += kBatch) {
    std::vector<std::string> rows;
    for (int i = first; i < first + kBatch && i <= kRows; ++i) {
      std::vector<std::string> literals;
      const auto values = Row(i);
      for (size_t c = 0; c < kColumns.size(); ++c) {
        literals.push_back(values[c] ? dialect.literal(kColumns[c].kind, *values[c]) : "NULL");
      }
      rows.push_back(fmt::format("({})", fmt::join(literals, ", ")));
    }
    ASSERT_NO_FATAL_FAILURE(Sql(dialect, fmt::format("INSERT INTO {} VALUES {}", table, fmt::join(rows, ", "))));
  }
}

struct Rotation {
  const char* name;
  int64_t bytes;
  int min_files;  // how many files the rows fill, at least and at most
  int max_files;
};

const Rotation kRotations[] = {
    {"every_row_its_own_file", 1, kRows, kRows},
    {"a_few_rows_a_file", 300, 2, kRows - 1},
    {"the_default_size", RunOptions{}.pipe_file_rotation_bytes, 1, 1},
};

void PrintTo(const Rotation& rotation, std::ostream* out) { *out << rotation.bytes << " bytes"; }

// In the target's text layout or (PostgreSQL's) binary COPY form.
int CountFinalCsvs(const std::string& dir) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    count += entry.path().extension() == ".csv" || entry.path().extension() == ".pgcopy";
  }
  return count;
}

class PipeFileSizeTest : public TransferFixture,
                         public ::testing::WithParamInterface<std::tuple<Direction, Rotation>> {};

TEST_P(PipeFileSizeTest, TheSameRowsArriveWhateverTheFileSize) {
  const auto& [direction, rotation] = GetParam();
  const TestDialect& source = *direction.source;
  const TestDialect& target = *direction.target;
  ASSERT_NO_FATAL_FAILURE(MakeSource(source));
  const std::string target_table = fmt::format("hx_rotation_{}", direction.Name());
  Input input = MakeInput(source, "hx_rotation_src", target, target_table);
  input.target_info.drop_table_if_exists = true;
  input.target_info.create_table_if_not_exists = true;
  // The final CSVs stay, to be counted: the rows must really have been cut at that size.
  input.keep_files = true;
  auto ran = Run(input, RunOptions{.pipe_file_rotation_bytes = rotation.bytes});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(RecordedStatus(), "complete");
  const int files = CountFinalCsvs(transfer_.final_csv_dir);
  EXPECT_GE(files, rotation.min_files);
  EXPECT_LE(files, rotation.max_files);

  const auto source_rows =
      DecodeListing(CanonicalListing(source, source.Qualified("hx_rotation_src"), kColumns, source.Quote("id")));
  ASSERT_EQ(source_rows.size(), static_cast<size_t>(kRows));
  // The source holds the awkward values meant for it (numbers aside, whose canonical texts differ
  // from the literals), or the copy would test less than it seems to.
  for (size_t r = 0; r < source_rows.size(); ++r) {
    const auto meant = Row(static_cast<int>(r) + 1);
    for (size_t c = 0; c < kColumns.size(); ++c) {
      if (kColumns[c].kind == Kind::kExact || kColumns[c].kind == Kind::kDouble) continue;
      ASSERT_EQ(source_rows[r][c], meant[c]) << "source row " << r + 1 << " column " << kColumns[c].name;
    }
  }
  ExpectSameCanonicalRows(
      DecodeListing(CanonicalListing(target, target.Qualified(target_table), kColumns, target.Quote("id"))),
      source_rows, kColumns);
}

INSTANTIATE_TEST_SUITE_P(AllDirections, PipeFileSizeTest,
                         ::testing::Combine(::testing::ValuesIn(Directions()), ::testing::ValuesIn(kRotations)),
                         [](const auto& param_info) {
                           return fmt::format("{}_{}", std::get<0>(param_info.param).Name(),
                                              std::get<1>(param_info.param).name);
                         });

}  // namespace
}  // namespace ravlen
