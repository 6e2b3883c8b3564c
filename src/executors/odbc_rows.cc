// The row sets of queries: each row fetched, and each of its values read once into a Value.
#include "executors/odbc_pool_internal.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/time_text.h"

namespace ravlen::odbc_pool_internal {
namespace {

// Reads a character or binary value whole into `storage`, calling SQLGetData as often as the
// value needs. `storage` only grows, so that after the first long values a row set reads without
// allocating. Answers the number of units read, or nullopt for NULL.
template <typename Buffer>
Result<std::optional<size_t>> GetPieces(SQLHSTMT statement, SQLUSMALLINT column, SQLSMALLINT c_type, Buffer& storage) {
  using Unit = typename Buffer::value_type;
  constexpr size_t kFirstSize = 512;
  // Character pieces each end with a terminator that is not part of the value.
  const size_t terminator = c_type == SQL_C_BINARY ? 0 : 1;
  if (storage.size() < kFirstSize) storage.resize(kFirstSize);
  size_t used = 0;
  for (bool first = true;; first = false) {
    const size_t available = storage.size() - used;
    SQLLEN indicator = 0;
    const SQLRETURN rc = SQLGetData(statement, column, c_type, storage.data() + used,
                                    static_cast<SQLLEN>(available * sizeof(Unit)), &indicator);
    if (rc == SQL_NO_DATA && !first) return used;
    if (!SQL_SUCCEEDED(rc)) return FailWith(ReadDiagnostics(SQL_HANDLE_STMT, statement));
    if (indicator == SQL_NULL_DATA) return std::nullopt;
    const size_t fits = available - terminator;
    bool truncated = false;
    if (rc == SQL_SUCCESS_WITH_INFO) {
      if (indicator == SQL_NO_TOTAL || static_cast<size_t>(indicator) > fits * sizeof(Unit)) {
        truncated = true;
      } else {
        // A driver that counts the remaining length in other units still says 01004.
        const Diagnostics diagnostics = ReadDiagnostics(SQL_HANDLE_STMT, statement);
        truncated = diagnostics.text.starts_with("[01004]");
      }
    }
    if (!truncated) return used + static_cast<size_t>(indicator) / sizeof(Unit);
    size_t wanted = storage.size() + storage.size() / 2;
    if (indicator != SQL_NO_TOTAL) {
      wanted = std::max(wanted, used + static_cast<size_t>(indicator) / sizeof(Unit) + terminator);
    }
    used += fits;
    storage.resize(wanted);
  }
}

class OdbcRowSet final : public OdbcRows {
 public:
  explicit OdbcRowSet(Execution execution) : execution_(std::move(execution)) {}
  OdbcRowSet(const OdbcRowSet&) = delete;
  OdbcRowSet& operator=(const OdbcRowSet&) = delete;
  ~OdbcRowSet() override { Release(/*abandoned=*/true); }

  Status Describe(const OdbcTypeNamer& type_namer) {
    SQLSMALLINT count = 0;
    if (execution_.has_result && !SQL_SUCCEEDED(SQLNumResultCols(statement(), &count))) {
      return FailWith(ReadDiagnostics(SQL_HANDLE_STMT, statement()));
    }
    const size_t columns = static_cast<size_t>(std::max<SQLSMALLINT>(count, 0));
    descriptions_.reserve(columns);
    column_types_.reserve(columns);
    fetches_.reserve(columns);
    for (size_t column_idx = 0; column_idx < columns; ++column_idx) {
      auto description = DescribeColumn(statement(), static_cast<SQLUSMALLINT>(column_idx + 1), wide_);
      if (!description) {
        return WrapError(std::move(description).error(), fmt::format("error describing column {}", column_idx + 1));
      }
      column_types_.push_back(OdbcColumnType(*description, type_namer));
      fetches_.push_back(FetchFor(*description));
      descriptions_.push_back(std::move(*description));
    }
    buffers_.resize(columns);
    current_.resize(columns);
    return {};
  }

  Status Close() override {
    Release(/*abandoned=*/!done_);
    return {};
  }

  const std::vector<ColumnType>& ColumnTypes() const override { return column_types_; }
  const std::vector<OdbcColumnDescription>& Descriptions() const override { return descriptions_; }

  Result<std::vector<std::string>> Columns() const override {
    std::vector<std::string> names;
    names.reserve(descriptions_.size());
    for (const auto& description : descriptions_) names.push_back(description.name);
    return names;
  }

  Status Err() const override { return err_; }

  bool Next() override {
    scanned_ = false;
    on_row_ = false;
    if (!execution_.statement) return false;
    if (descriptions_.empty()) {
      // Nothing to fetch: the statement made no result set.
      Finish();
      return false;
    }
    const SQLRETURN rc = SQLFetch(statement());
    if (rc == SQL_NO_DATA) {
      Finish();
      return false;
    }
    if (!SQL_SUCCEEDED(rc)) {
      Diagnostics diagnostics = ReadDiagnostics(SQL_HANDLE_STMT, statement());
      if (diagnostics.connection_lost) execution_.lease.MarkBroken();
      err_ = FailWith(diagnostics);
      Release(/*abandoned=*/true);
      return false;
    }
    on_row_ = true;
    return true;
  }

  Status Scan(std::span<Value> destinations) override {
    if (destinations.size() != descriptions_.size()) {
      return Fail("sql: expected {} destination arguments in Scan, not {}", descriptions_.size(), destinations.size());
    }
    if (!on_row_) return Fail("sql: Scan called without calling Next");
    // SQLGetData hands each column out once, so a second Scan of a row repeats the first.
    if (!scanned_) {
      for (size_t column_idx = 0; column_idx < descriptions_.size(); ++column_idx) {
        if (auto read = ReadColumn(column_idx); !read) {
          return WrapError(std::move(read).error(),
                           fmt::format("error reading column {}", descriptions_[column_idx].name));
        }
      }
      scanned_ = true;
    }
    std::copy(current_.begin(), current_.end(), destinations.begin());
    return {};
  }

 private:
  SQLHSTMT statement() const { return execution_.statement.get(); }

  Status ReadColumn(size_t column_idx) {
    SQLHSTMT stmt = statement();
    const auto column = static_cast<SQLUSMALLINT>(column_idx + 1);
    Value& value = current_[column_idx];
    SQLLEN indicator = 0;
    const auto get = [&](SQLSMALLINT c_type, SQLPOINTER target, SQLLEN size) -> Status {
      if (!SQL_SUCCEEDED(SQLGetData(stmt, column, c_type, target, size, &indicator))) {
        return FailWith(ReadDiagnostics(SQL_HANDLE_STMT, stmt));
      }
      return {};
    };
    switch (fetches_[column_idx]) {
      case Fetch::kInt: {
        int64_t number = 0;
        if (auto status = get(SQL_C_SBIGINT, &number, sizeof number); !status) return status;
        value = indicator == SQL_NULL_DATA ? Value::Null() : Value::Int(number);
        return {};
      }
      case Fetch::kFloat: {
        double number = 0;
        if (auto status = get(SQL_C_DOUBLE, &number, sizeof number); !status) return status;
        value = indicator == SQL_NULL_DATA ? Value::Null() : Value::Float(number);
        return {};
      }
      case Fetch::kBool: {
        unsigned char bit = 0;
        if (auto status = get(SQL_C_BIT, &bit, sizeof bit); !status) return status;
        value = indicator == SQL_NULL_DATA ? Value::Null() : Value::Bool(bit != 0);
        return {};
      }
      case Fetch::kTimestamp: {
        SQL_TIMESTAMP_STRUCT stamp{};
        if (auto status = get(SQL_C_TYPE_TIMESTAMP, &stamp, sizeof stamp); !status) return status;
        if (indicator == SQL_NULL_DATA) {
          value = Value::Null();
          return {};
        }
        return SetTime(value, CivilFields{.year = stamp.year,
                                          .month = stamp.month,
                                          .day = stamp.day,
                                          .hour = stamp.hour,
                                          .minute = stamp.minute,
                                          .second = stamp.second,
                                          .nanos = static_cast<int32_t>(stamp.fraction)});
      }
      case Fetch::kDate: {
        SQL_DATE_STRUCT date{};
        if (auto status = get(SQL_C_TYPE_DATE, &date, sizeof date); !status) return status;
        if (indicator == SQL_NULL_DATA) {
          value = Value::Null();
          return {};
        }
        return SetTime(value, CivilFields{.year = date.year, .month = date.month, .day = date.day});
      }
      case Fetch::kBytes: {
        std::string& buffer = buffers_[column_idx];
        auto size = GetPieces(stmt, column, SQL_C_BINARY, buffer);
        if (!size) return std::unexpected(std::move(size).error());
        value = *size ? Value::Bytes(std::string_view(buffer.data(), **size)) : Value::Null();
        return {};
      }
      case Fetch::kText: {
        auto size = GetPieces(stmt, column, SQL_C_WCHAR, wide_);
        if (!size) return std::unexpected(std::move(size).error());
        if (!*size) {
          value = Value::Null();
          return {};
        }
        std::string& buffer = buffers_[column_idx];
        buffer.clear();
        AppendUtf16AsUtf8(buffer, std::span<const SQLWCHAR>(wide_.data(), **size));
        value = Value::Text(buffer);
        return {};
      }
    }
    return Fail("unknown fetch kind");
  }

  static Status SetTime(Value& value, const CivilFields& fields) {
    TimeWithOffset time;
    if (!MakeTime(fields, 0, time)) {
      return Fail("{:04}-{:02}-{:02} {:02}:{:02}:{:02} is not a valid time", fields.year, fields.month, fields.day,
                  fields.hour, fields.minute, fields.second);
    }
    value = Value::Time(time);
    return {};
  }

  // The result was read to its end: the statement goes and the connection returns to the pool.
  void Finish() {
    done_ = true;
    Release(/*abandoned=*/false);
  }

  // Closing can fail when the link is in trouble; the connection is then dropped instead of reused,
  // which is all a caller could do about it.
  void Release(bool abandoned) {
    if (!execution_.statement) return;
    SQLHSTMT stmt = statement();
    bool clean = true;
    // Cancelling first stops servers that would otherwise send the rest of the result before the
    // cursor closes.
    if (abandoned && !SQL_SUCCEEDED(SQLCancel(stmt))) clean = false;
    if (!SQL_SUCCEEDED(SQLFreeStmt(stmt, SQL_CLOSE))) clean = false;
    if (!SQL_SUCCEEDED(SQLFreeHandle(SQL_HANDLE_STMT, execution_.statement.release()))) clean = false;
    if (!clean) execution_.lease.MarkBroken();
    execution_.lease = Pool::Lease();
    on_row_ = false;
  }

  Execution execution_;
  std::vector<OdbcColumnDescription> descriptions_;
  std::vector<ColumnType> column_types_;
  std::vector<Fetch> fetches_;
  std::vector<std::string> buffers_;  // per column: its UTF-8 text or its bytes
  std::vector<SQLWCHAR> wide_;        // the UTF-16 of the text being read, shared by all columns
  std::vector<Value> current_;        // the current row as the first Scan read it
  Status err_;
  bool on_row_ = false;
  bool scanned_ = false;
  bool done_ = false;
};

}  // namespace

Result<std::unique_ptr<RowSet>> MakeOdbcRows(Execution execution, const OdbcTypeNamer& type_namer) {
  auto rows = std::make_unique<OdbcRowSet>(std::move(execution));
  if (auto described = rows->Describe(type_namer); !described) return std::unexpected(std::move(described).error());
  return rows;
}

}  // namespace ravlen::odbc_pool_internal
