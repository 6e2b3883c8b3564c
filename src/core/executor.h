// The executor interface every dialect talks to its database through: an open, pinged connection
// pool whose queries answer with row sets that carry their column descriptions from the start.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "core/column.h"
#include "core/value.h"

namespace ravlen {

// Parameters bound to $1, $2, ... (or ?) of a statement, as texts.
using BindValues = std::span<const std::string>;

class RowsScanner {
 public:
  virtual ~RowsScanner() = default;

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
class RowScanner {
 public:
  explicit RowScanner(Result<std::unique_ptr<RowsScanner>> rows) : rows_(std::move(rows)) {}
  RowScanner(RowScanner&&) = default;
  RowScanner& operator=(RowScanner&&) = default;
  ~RowScanner();

  // Scanned text and bytes are views into the row this object keeps, so scanning a temporary (whose
  // row would be gone before the values are read) does not compile.
  Status Scan(std::span<Value> destinations) &;
  Status Scan(std::span<Value> destinations) && = delete;

 private:
  Result<std::unique_ptr<RowsScanner>> rows_;
};

// One message a statement left behind, as SHOW WARNINGS lists it.
struct StatementWarning {
  std::string level;
  unsigned code = 0;
  std::string message;
};

// What became of a statement that sent a local file. Such loads turn bad values into warnings
// instead of failing, so the warnings are the only verdict on the data.
struct LocalLoadOutcome {
  int64_t affected_rows = 0;
  uint64_t warning_count = 0;
  std::vector<StatementWarning> warnings;  // the first few of warning_count, in the server's order
  bool rolled_back = false;
};

enum class OnLoadWarnings {
  kKeep,      // the rows stay whatever the warnings
  kRollBack,  // the statement runs in its own transaction, undone when it leaves warnings
};

class DbExecutor {
 public:
  virtual ~DbExecutor() = default;

  // Closes every connection of the pool. With `log_errors`, a failure is also written to the error log.
  virtual Status Close(bool log_errors) = 0;

  // Runs a statement and answers the number of rows it affected.
  Result<int64_t> Exec(std::string_view sql, BindValues params = {}) { return DoExec(sql, params); }
  Result<std::unique_ptr<RowsScanner>> Query(std::string_view sql, BindValues params = {}) {
    return DoQuery(sql, params);
  }
  RowScanner QueryRow(std::string_view sql, BindValues params = {}) { return RowScanner(DoQuery(sql, params)); }

  // Runs a statement that makes the client send one local file (LOAD DATA LOCAL INFILE). Only
  // `allowed_path` may be sent: the server names the file it wants, and any other name is refused.
  // The permission lasts for this statement alone. When `stop` is signalled the statement is
  // stopped on the server, its rows are rolled back and the result is a cancellation.
  Result<LocalLoadOutcome> ExecWithLocalFile(std::string_view sql, std::string_view allowed_path,
                                             OnLoadWarnings on_warnings = OnLoadWarnings::kKeep,
                                             std::stop_token stop = {}) {
    return DoExecWithLocalFile(sql, allowed_path, on_warnings, std::move(stop));
  }

 protected:
  virtual Result<int64_t> DoExec(std::string_view sql, BindValues params) = 0;
  virtual Result<std::unique_ptr<RowsScanner>> DoQuery(std::string_view sql, BindValues params) = 0;
  // Clients without a local-file path keep this answer.
  virtual Result<LocalLoadOutcome> DoExecWithLocalFile(std::string_view /*sql*/, std::string_view /*allowed_path*/,
                                                       OnLoadWarnings /*on_warnings*/, std::stop_token /*stop*/) {
    return Fail("this client cannot send local files");
  }
};

}  // namespace ravlen
