// The system-neutral column model: every column that moves through a transfer is described once by
// a ColumnInfo whose pipe type keys every formatter table and create-type choice.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_writer.h"
#include "executors/executor.h"

namespace ravlen {

// Tables keyed by pipe type (PipeTypeTable) are arrays indexed by the enumerator's value, and
// kPipeTypeNames is in this order.
enum class PipeType : uint8_t {
  kNvarchar,
  kVarchar,
  kNtext,
  kText,
  kInt64,
  kInt32,
  kInt16,
  kFloat64,
  kFloat32,
  kDecimal,
  kMoney,
  kDatetime,
  kDatetimetz,
  kDate,
  kTime,
  kVarbinary,
  kBlob,
  kUuid,
  kBool,
  kJson,
  kXml,
  kVarbit,
};

inline constexpr size_t kPipeTypeCount = 22;
// A pipe type inserted without raising the count would push the last one outside every table, where
// no check looks for its entry.
static_assert(static_cast<size_t>(PipeType::kVarbit) + 1 == kPipeTypeCount, "kPipeTypeCount follows the last pipe type");

inline constexpr std::array<std::string_view, kPipeTypeCount> kPipeTypeNames = {
    "nvarchar", "varchar",  "ntext", "text",  "int64",     "int32", "int16", "float64",
    "float32",  "decimal",  "money", "datetime", "datetimetz", "date", "time", "varbinary",
    "blob",     "uuid",     "bool",  "json",  "xml",       "varbit",
};

inline constexpr std::string_view PipeTypeName(PipeType type) {
  const auto index = static_cast<size_t>(type);
  return index < kPipeTypeCount ? kPipeTypeNames[index] : std::string_view("unknown");
}

inline constexpr size_t PipeTypeIndex(PipeType type) { return static_cast<size_t>(type); }

std::optional<PipeType> ParsePipeType(std::string_view name);


// The pipe-level description of one column.
struct ColumnInfo {
  std::string name;  // unescaped
  PipeType pipe_type = PipeType::kNvarchar;
  std::string scan_type;  // informational; empty for catalog columns
  bool decimal_ok = false;
  int64_t precision = 0;
  int64_t scale = 0;
  bool length_ok = false;
  int64_t length = 0;
  bool nullable_ok = false;
  bool nullable = false;
  bool is_primary_key = false;
  // The column's own type as its system writes it in a CREATE TABLE ("numeric(12,2)",
  // "enum('a','b')"), so that a copy within one system can keep it; empty when unknown.
  std::string declared_type;

  friend bool operator==(const ColumnInfo&, const ColumnInfo&) = default;
};

// One unique index or primary key, as the dialect's catalog query reports it.
struct IndexInfo {
  std::string table_name;
  std::string index_name;
  std::string index_columns;  // already joined by the catalog query

  friend bool operator==(const IndexInfo&, const IndexInfo&) = default;
};

Json ToJson(const ColumnInfo& column);
Json ToJson(const IndexInfo& index);

}  // namespace ravlen
