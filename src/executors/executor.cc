/*
 * Scans a query's single row, telling a failed query, a failed read and an empty result apart.
 */
#include "executors/executor.h"

namespace ravlen {

SingleRow::~SingleRow() {
  // After a move, rows_ still holds a value, but a null pointer, hence both checks.
  if (rows_ && *rows_) (void)(*rows_)->Close();
}

Status SingleRow::Scan(std::span<Value> destinations) & {
  if (!rows_) return std::unexpected(rows_.error());
  RowSet& rows = **rows_;
  if (!rows.Next()) {
    if (auto err = rows.Err(); !err) return err;
    return Fail("sql: no rows in result set");
  }
  return rows.Scan(destinations);
}

}  // namespace ravlen
