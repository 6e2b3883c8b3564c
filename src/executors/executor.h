// The executor interface every dialect talks to its database through: an open, pinged connection
// pool whose queries answer with row sets that carry their column descriptions from the start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "executors/value.h"

namespace ravlen {

// What a database client reports about one result column.
struct ColumnType {
  std::string name;
  std::string database_type;
  std::optional<ValueKind> scan_type;  // the kind of value the executor delivers; absent when unknown
  bool has_length = false;
  int64_t length = 0;
  bool has_precision_scale = false;
  int64_t precision = 0;
  int64_t scale = 0;
  bool has_nullable = false;
  bool nullable = false;
  // The client's own number for the type and its modifier, for clients that have them (0 and -1
  // otherwise); the dialect can ask its catalog about them.
  int64_t type_id = 0;
  int64_t type_modifier = -1;

  friend bool operator==(const ColumnType&, const ColumnType&) = default;
};

// How the first contact with the server may take until it counts as failed.
inline constexpr std::chrono::seconds kPingLimit{420};

// How an executor opens its connections.
struct ConnectOptions {
  ConnectOptions() = default;
  // A bare limit reads as the options with that limit.
  ConnectOptions(std::chrono::seconds limit) : ping_limit(limit) {}  // NOLINT(google-explicit-constructor)

  std::chrono::seconds ping_limit = kPingLimit;
  // Every connect of the executor, the first and any later one, ends at once with "context cancelled"
  // when this is signalled, whatever the server does.
  std::stop_token stop;
  // The password of a connection string that names none: one kept in a file of its own, or given
  // apart from the string. A password in the string wins.
  std::string password;
  // A snapshot another session exported (PostgreSQL's pg_export_snapshot): every query then reads
  // in a REPEATABLE READ transaction on it, so that separate readers see one state of the database.
  std::string snapshot;
};

// Parameters bound to $1, $2, ... (or ?) of a statement, as texts.
using BindValues = std::span<const std::string>;

class RowSet {
 public:
  virtual ~RowSet() = default;

  // Releases the row set; a row set abandoned before its end gives its connection up rather than
  // reading the remaining rows.
  virtual Status Close() = 0;
  // Captured when the query was opened, one per column.
  virtual const std::vector<ColumnType>& ColumnTypes() const = 0;
  virtual Result<std::vector<std::string>> Columns() const = 0;
  // The failure that ended iteration, if any.
  virtual Status Err() const = 0;
  virtual bool Next() = 0;
  // Fills one destination per column from the current row. Text and byte views stay valid until
  // the next call of Next or Close, so a caller reuses one span of Values for every row.
  virtual Status Scan(std::span<Value> destinations) = 0;
};

// The single row of a QueryRow call; keeps the row set open so that the scanned views stay valid.
class SingleRow {
 public:
  explicit SingleRow(Result<std::unique_ptr<RowSet>> rows) : rows_(std::move(rows)) {}
  SingleRow(SingleRow&&) = default;
  SingleRow& operator=(SingleRow&&) = default;
  ~SingleRow();

  // Scanned text and bytes are views into the row this object keeps, so scanning a temporary (whose
  // row would be gone before the values are read) does not compile.
  Status Scan(std::span<Value> destinations) &;
  Status Scan(std::span<Value> destinations) && = delete;

 private:
  Result<std::unique_ptr<RowSet>> rows_;
};

class DbExecutor {
 public:
  virtual ~DbExecutor() = default;

  // Closes every connection of the pool. With `log_errors`, a failure is also written to the error log.
  virtual Status Close(bool log_errors) = 0;

  // Runs a statement and answers the number of rows it affected.
  Result<int64_t> Exec(std::string_view sql, BindValues params = {}) { return DoExec(sql, params); }
  Result<std::unique_ptr<RowSet>> Query(std::string_view sql, BindValues params = {}) {
    return DoQuery(sql, params);
  }
  SingleRow QueryRow(std::string_view sql, BindValues params = {}) { return SingleRow(DoQuery(sql, params)); }

 protected:
  virtual Result<int64_t> DoExec(std::string_view sql, BindValues params) = 0;
  virtual Result<std::unique_ptr<RowSet>> DoQuery(std::string_view sql, BindValues params) = 0;
};

}  // namespace ravlen
