// A query's rows as Connector/C streams them, each value read from the text the server sent.
#include "executors/mysql_pool_internal.h"

#include <mysql.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time_text.h"

namespace ravlen::mysql_pool_internal {
namespace {

class MysqlRows final : public RowSet {
 public:
  MysqlRows(MysqlPool::Lease lease, MYSQL_RES* result, bool parse_time)
      : lease_(std::move(lease)), result_(result) {
    if (result_ == nullptr) {
      Finish();  // a statement without a result set
      return;
    }
    const unsigned count = mysql_num_fields(result_);
    const MYSQL_FIELD* fields = mysql_fetch_fields(result_);
    types_.reserve(count);
    reads_time_.reserve(count);
    for (unsigned column_idx = 0; column_idx < count; ++column_idx) {
      types_.push_back(DescribeField(fields[column_idx], parse_time));
      reads_time_.push_back(types_.back().scan_type == ValueKind::kTime);
    }
  }
  MysqlRows(const MysqlRows&) = delete;
  MysqlRows& operator=(const MysqlRows&) = delete;
  ~MysqlRows() override { (void)Close(); }

  Status Close() override {
    row_ = nullptr;
    if (result_ == nullptr) return {};
    // A row set read up to its last row (QueryRow reads just one) is one fetch from its end; that
    // fetch keeps the connection, and costs a single row when the end is farther.
    if (mysql_fetch_row(result_) == nullptr && mysql_errno(lease_.get()) == 0) {
      mysql_free_result(result_);
      result_ = nullptr;
      Finish();
    } else {
      Abandon();
    }
    return {};
  }

  const std::vector<ColumnType>& ColumnTypes() const override { return types_; }

  Result<std::vector<std::string>> Columns() const override {
    std::vector<std::string> names;
    names.reserve(types_.size());
    for (const ColumnType& type : types_) names.push_back(type.name);
    return names;
  }

  Status Err() const override { return err_; }

  bool Next() override {
    row_ = nullptr;
    if (result_ == nullptr) return false;
    row_ = mysql_fetch_row(result_);
    if (row_ != nullptr) {
      lengths_ = mysql_fetch_lengths(result_);
      return true;
    }
    MYSQL* connection = lease_.get();
    if (mysql_errno(connection) != 0) {
      err_ = std::unexpected(ServerError(connection));
      Abandon();
    } else {
      mysql_free_result(result_);  // every row was read: nothing left to skip
      result_ = nullptr;
      Finish();
    }
    return false;
  }

  Status Scan(std::span<Value> destinations) override {
    if (row_ == nullptr) return Fail("sql: Scan called without calling Next");
    if (destinations.size() < types_.size()) {
      return Fail("sql: expected {} destination arguments in Scan, not {}", types_.size(), destinations.size());
    }
    for (size_t column_idx = 0; column_idx < types_.size(); ++column_idx) {
      const char* data = row_[column_idx];
      if (data == nullptr) {
        destinations[column_idx] = Value::Null();
        continue;
      }
      const std::string_view text(data, lengths_[column_idx]);
      if (reads_time_[column_idx]) {
        // A zero date is no point in time: it goes on as the text the server printed.
        if (IsZeroDateText(text)) {
          destinations[column_idx] = Value::Text(text);
          continue;
        }
        auto time = ParseMysqlTime(text, absl::UTCTimeZone());
        if (!time) return std::unexpected(std::move(time).error());
        destinations[column_idx] = Value::Time(*time);
      } else {
        destinations[column_idx] = Value::Bytes(text);
      }
    }
    return {};
  }

 private:
  // Gives the connection up without reading the rest: mysql_free_result would otherwise read every
  // remaining row of a streaming result, and closing the connection is far cheaper than that.
  void Abandon() {
    result_->handle = nullptr;
    mysql_free_result(result_);
    result_ = nullptr;
    lease_.MarkBroken();
    lease_ = {};
  }

  // Reads the results that may follow the first (a CALL ends with one), then hands the connection back.
  void Finish() {
    MYSQL* connection = lease_.get();
    while (connection != nullptr && mysql_more_results(connection)) {
      const int next = mysql_next_result(connection);
      if (next < 0) break;
      if (next > 0) {
        if (err_.has_value()) err_ = std::unexpected(ServerError(connection));  // keeps an earlier failure
        lease_.MarkBroken();
        break;
      }
      if (MYSQL_RES* extra = mysql_use_result(connection)) mysql_free_result(extra);
    }
    lease_ = {};
  }

  MysqlPool::Lease lease_;
  MYSQL_RES* result_;  // null once the rows ended or were abandoned
  std::vector<ColumnType> types_;
  std::vector<bool> reads_time_;
  MYSQL_ROW row_ = nullptr;
  unsigned long* lengths_ = nullptr;
  Status err_;
};

}  // namespace

std::unique_ptr<RowSet> MakeMysqlRows(MysqlPool::Lease lease, MYSQL_RES* result, bool parse_time) {
  return std::make_unique<MysqlRows>(std::move(lease), result, parse_time);
}

}  // namespace ravlen::mysql_pool_internal
