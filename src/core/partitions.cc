#include "core/partitions.h"

#include <charconv>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "common/text.h"
#include "core/system.h"

namespace ravlen {
namespace {

// The alias of the source statement where it is read as a subquery; every one of the five
// databases takes a subquery alias without AS.
constexpr std::string_view kSourceAlias = "ravlen_source";

std::optional<int64_t> ParseInteger(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first value of share `index` (1 <= index < count) of [low, high]. Unsigned arithmetic holds
// the width of the whole int64 range, which the signed difference would overflow.
int64_t ShareStart(const PartitionBounds& bounds, int count, int index) {
  const uint64_t range = static_cast<uint64_t>(bounds.high) - static_cast<uint64_t>(bounds.low);
  const uint64_t width = range / static_cast<uint64_t>(count) + 1;
  if (static_cast<uint64_t>(index) > range / width) return bounds.high;
  return static_cast<int64_t>(static_cast<uint64_t>(bounds.low) + width * static_cast<uint64_t>(index));
}

}  // namespace

Result<PartitionBounds> ParsePartitionBounds(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return Fail("{} is not lo,hi", Quote(text));
  const std::optional<int64_t> low = ParseInteger(text.substr(0, comma));
  const std::optional<int64_t> high = ParseInteger(text.substr(comma + 1));
  if (!low || !high) return Fail("{} is not two integers lo,hi", Quote(text));
  if (*low > *high) return Fail("{} has its low bound above its high one", Quote(text));
  return PartitionBounds{.low = *low, .high = *high};
}

std::string FormatPartitionBounds(const PartitionBounds& bounds) {
  return fmt::format("{},{}", bounds.low, bounds.high);
}

std::string PartitionCondition(const System& system, const PartitionSplit& split, int index,
                               std::string_view column_sql) {
  if (split.count <= 1) return "1=1";
  if (split.by_hash) {
    const std::string hash = system.PartitionHashExpression(column_sql, split.count);
    // A NULL has no hash: the first share takes them.
    if (index == 0) return fmt::format("({} = 0 OR {} IS NULL)", hash, column_sql);
    return fmt::format("{} = {}", hash, index);
  }
  if (!split.bounds) return index == 0 ? "1=1" : "1=0";
  const PartitionBounds& bounds = *split.bounds;
  if (index == 0) {
    return fmt::format("({} < {} OR {} IS NULL)", column_sql, ShareStart(bounds, split.count, 1), column_sql);
  }
  const int64_t start = ShareStart(bounds, split.count, index);
  if (index == split.count - 1) return fmt::format("{} >= {}", column_sql, start);
  return fmt::format("({} >= {} AND {} < {})", column_sql, start, column_sql,
                     ShareStart(bounds, split.count, index + 1));
}

Result<std::optional<PartitionBounds>> ReadPartitionBounds(const System& system, std::string_view source_sql,
                                                           std::string_view column) {
  const std::string column_sql = EscapeIfNeeded(column, system);
  const std::string sql = fmt::format("SELECT MIN({0}), MAX({0}) FROM ({1}) {2}", column_sql, source_sql, kSourceAlias);
  RAVLEN_ASSIGN_OR_RETURN(std::unique_ptr<RowSet> rows, system.Query(sql), "error reading the partition bounds");
  // Read before the row set closes: a value may point into its buffer.
  std::vector<Value> row(2);
  std::optional<PartitionBounds> bounds;
  Status read;
  if (rows->Next()) {
    read = rows->Scan(row);
    if (read && !row[0].IsNull() && !row[1].IsNull()) {
      // A driver may answer the aggregate as a number or as its text.
      const Result<int64_t> low = ValueToInt64(row[0]);
      const Result<int64_t> high = ValueToInt64(row[1]);
      if (!low || !high) {
        read = Fail("the partition column {} holds values that are not integers ({}): split it by hash instead",
                    Quote(column), (low ? high : low).error().message());
      } else {
        bounds = PartitionBounds{.low = *low, .high = *high};
      }
    }
  }
  if (read) read = rows->Err();
  (void)rows->Close();
  RAVLEN_RETURN_IF_ERROR(std::move(read), "error reading the partition bounds");
  return bounds;
}

std::string SelectWhere(std::string_view source_sql, std::string_view condition) {
  return fmt::format("SELECT * FROM ({}) {} WHERE {}", source_sql, kSourceAlias, condition);
}

std::string SelectPartition(const System& system, std::string_view source_sql, const PartitionSplit& split,
                            int index) {
  return SelectWhere(source_sql, PartitionCondition(system, split, index, EscapeIfNeeded(split.column, system)));
}

Result<int64_t> CountRows(const System& system, std::string_view source_sql) {
  RAVLEN_ASSIGN_OR_RETURN(std::unique_ptr<RowSet> rows,
                          system.Query(fmt::format("SELECT COUNT(*) FROM ({}) {}", source_sql, kSourceAlias)),
                          "error counting rows");
  std::vector<Value> row(1);
  Result<int64_t> count = 0;
  if (rows->Next()) {
    if (Status scanned = rows->Scan(row); !scanned) {
      count = std::unexpected(std::move(scanned).error());
    } else {
      count = ValueToInt64(row[0]);
    }
  }
  if (Status listed = rows->Err(); count && !listed) count = std::unexpected(std::move(listed).error());
  (void)rows->Close();
  RAVLEN_ASSIGN_OR_RETURN(const int64_t counted, std::move(count), "error counting rows");
  return counted;
}

}  // namespace ravlen
