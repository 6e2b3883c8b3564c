// One large source read as N shares by N ordinary transfers: the statement that reads share I of
// the source's rows, and the range bounds every share agrees on. A share is either a contiguous
// range of an integer column's values (the first range also taking NULLs and everything below, the
// last everything above, so that no row falls between shares) or the rows whose value the
// database's own hash sends to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "model/transfer_job.h"

namespace ravlen {

class System;

struct PartitionBounds {
  int64_t low = 0;
  int64_t high = 0;
  friend bool operator==(const PartitionBounds&, const PartitionBounds&) = default;
};

// "lo,hi", two integers with lo <= hi.
Result<PartitionBounds> ParsePartitionBounds(std::string_view text);
std::string FormatPartitionBounds(const PartitionBounds& bounds);

// How a source is split.
struct PartitionSplit {
  std::string column;  // unescaped
  int count = 1;
  bool by_hash = false;
  // Range splits only; absent when the column holds no value at all (share 0 then takes every row).
  std::optional<PartitionBounds> bounds;
};

// The condition share `index` of `split` reads, on the column as `column_sql` names it.
std::string PartitionCondition(const System& system, const PartitionSplit& split, int index,
                               std::string_view column_sql);

// Reads the least and greatest value of the column over `source_sql`. Answers nothing when the
// source holds no value of it, and fails when its values are not integers (a hash split suits such
// a column).
Result<std::optional<PartitionBounds>> ReadPartitionBounds(const System& system, std::string_view source_sql,
                                                           std::string_view column);

// `source_sql` read as a subquery, narrowed to the rows that meet `condition`.
std::string SelectWhere(std::string_view source_sql, std::string_view condition);

// `source_sql` narrowed to the rows of share `index`.
std::string SelectPartition(const System& system, std::string_view source_sql, const PartitionSplit& split,
                            int index);

// Counts the rows `source_sql` answers.
Result<int64_t> CountRows(const System& system, std::string_view source_sql);

}  // namespace ravlen
