// A query's rows as they arrive, one at a time or in batches through a cursor, read into values.
#include "executors/postgres_pool_internal.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "common/text.h"
#include "common/time_text.h"

namespace ravlen::postgres_pool_internal {
namespace {

// What a batch may hold, counted as libpq keeps it (its values and their per-value overhead): the
// reader's memory then stays near this, whatever the width of the rows, and no faster with more:
// the next batch's FETCH goes out before a batch is read, so the server is never kept waiting.
constexpr size_t kBatchBytes = size_t{1} << 20;
constexpr int kMaxBatchRows = 50'000;

class PostgresRows final : public RowSet {
 public:
  PostgresRows(Pool::Lease lease, ResultPtr first, std::vector<ColumnType> fields, RowDelivery delivery)
      : lease_(std::move(lease)), fields_(std::move(fields)), delivery_(delivery) {
    const int count = PQnfields(first.get());
    oids_.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) oids_.push_back(PQftype(first.get(), i));
    byte_buffers_.resize(static_cast<size_t>(count));
    const ExecStatusType status = PQresultStatus(first.get());
    if (status == PGRES_SINGLE_TUPLE || (delivery_ == RowDelivery::kCursor && PQntuples(first.get()) > 0)) {
      if (delivery_ == RowDelivery::kCursor) AskForNextBatch(first.get());
      pending_ = std::move(first);
    } else {
      // No row at all: the first result already ends the set.
      Finish();
    }
  }

  ~PostgresRows() override { (void)Close(); }

  Status Close() override {
    if (closed_) return {};
    closed_ = true;
    current_.reset();
    pending_.reset();
    // An unfinished result would have to be read to its end before the connection could serve
    // again; closing the connection is quicker and the server stops the query.
    if (!done_) lease_.MarkBroken();
    lease_ = Pool::Lease();
    return {};
  }

  const std::vector<ColumnType>& ColumnTypes() const override { return fields_; }

  Result<std::vector<std::string>> Columns() const override {
    std::vector<std::string> names;
    names.reserve(fields_.size());
    for (const ColumnType& field : fields_) names.push_back(field.name);
    return names;
  }

  Status Err() const override {
    if (error_) return std::unexpected(*error_);
    return {};
  }

  bool Next() override {
    if (current_ && ++row_ < rows_in_batch_) return true;
    current_.reset();
    if (closed_) return false;
    if (pending_) return TakeBatch(std::move(pending_));
    if (done_) return false;
    ResultPtr result(PQgetResult(lease_.get()));
    if (!result) {
      done_ = true;
      return false;
    }
    switch (PQresultStatus(result.get())) {
      case PGRES_SINGLE_TUPLE: return TakeBatch(std::move(result));
      case PGRES_TUPLES_OK:
        if (delivery_ == RowDelivery::kCursor && PQntuples(result.get()) > 0) {
          // The batch's result is followed by the null result that ends its FETCH.
          while (ResultPtr rest{PQgetResult(lease_.get())}) {
          }
          AskForNextBatch(result.get());
          return TakeBatch(std::move(result));
        }
        Finish();
        return false;
      default:
        error_ = Error(ResultError(result.get(), lease_.get()));
        Finish();
        return false;
    }
  }

  Status Scan(std::span<Value> destinations) override {
    if (!current_) return Fail("sql: Scan called without calling Next");
    const size_t count = oids_.size();
    if (destinations.size() != count) {
      return Fail("sql: expected {} destination arguments in Scan, not {}", count, destinations.size());
    }
    for (size_t i = 0; i < count; ++i) {
      const int column = static_cast<int>(i);
      if (PQgetisnull(current_.get(), row_, column)) {
        destinations[i] = Value::Null();
        continue;
      }
      const std::string_view text(PQgetvalue(current_.get(), row_, column),
                                  static_cast<size_t>(PQgetlength(current_.get(), row_, column)));
      if (auto converted = Convert(i, text, destinations[i]); !converted) return converted;
    }
    return {};
  }

 private:
  bool TakeBatch(ResultPtr batch) {
    current_ = std::move(batch);
    row_ = 0;
    rows_in_batch_ = PQntuples(current_.get());
    return rows_in_batch_ > 0;
  }

  // Sizes the next batch after the one in hand, so that wide rows come in fewer per batch.
  void AskForNextBatch(const PGresult* batch) {
    const size_t rows = static_cast<size_t>(PQntuples(batch));
    const size_t bytes_per_row = std::max<size_t>(1, PQresultMemorySize(batch) / std::max<size_t>(1, rows));
    const int next = static_cast<int>(std::clamp<size_t>(kBatchBytes / bytes_per_row, 1, kMaxBatchRows));
    if (!SendFetch(lease_.get(), next)) {
      error_ = Error(TrimmedMessage(PQerrorMessage(lease_.get())));
      lease_.MarkBroken();
      done_ = true;
    }
  }

  void Finish() {
    // After the final result libpq hands out one null result; the connection is then idle.
    while (ResultPtr rest{PQgetResult(lease_.get())}) {
      if (PQresultStatus(rest.get()) == PGRES_FATAL_ERROR && !error_) error_ = Error(ResultError(rest.get(), lease_.get()));
    }
    done_ = true;
    if (delivery_ != RowDelivery::kCursor) return;
    // The cursor's transaction ends with its rows; a connection that cannot end it is not reused.
    ResultPtr ended(PQexec(lease_.get(), error_ ? "ROLLBACK" : "COMMIT"));
    if (PQresultStatus(ended.get()) != PGRES_COMMAND_OK) {
      if (!error_) error_ = Error(ResultError(ended.get(), lease_.get()));
      lease_.MarkBroken();
    }
  }

  Status Convert(size_t i, std::string_view text, Value& out) {
    switch (oids_[i]) {
      case kBoolOid: out = Value::Bool(text == "t"); return {};
      case kInt2Oid:
      case kInt4Oid:
      case kInt8Oid:
      case kOidOid: {
        int64_t number = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (ec != std::errc() || end != text.data() + text.size()) {
          return Fail("reading {} as a whole number in column {}", Quote(text), fields_[i].name);
        }
        out = Value::Int(number);
        return {};
      }
      case kFloat4Oid:
      case kFloat8Oid: {
        double number = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (ec != std::errc() || end != text.data() + text.size()) {
          return Fail("reading {} as a number in column {}", Quote(text), fields_[i].name);
        }
        out = Value::Float(number);
        return {};
      }
      case kByteaOid: {
        std::string& buffer = byte_buffers_[i];
        if (!DecodeByteaHex(text, buffer)) return Fail("reading bytea value in column {}", fields_[i].name);
        out = Value::Bytes(buffer);
        return {};
      }
      case kDateOid:
      case kTimestampOid:
      case kTimestamptzOid: {
        TimeWithOffset time;
        if (ParsePostgresTime(text, oids_[i] != kDateOid, oids_[i] == kTimestamptzOid, time)) {
          out = Value::Time(time);
        } else {
          // infinity and -infinity have no point in time; they travel as their text.
          out = Value::Text(text);
        }
        return {};
      }
      default: out = Value::Text(text); return {};
    }
  }

  Pool::Lease lease_;
  ResultPtr pending_;
  ResultPtr current_;
  int row_ = 0;
  int rows_in_batch_ = 0;
  std::vector<ColumnType> fields_;
  RowDelivery delivery_;
  std::vector<uint32_t> oids_;
  std::vector<std::string> byte_buffers_;
  std::optional<Error> error_;
  bool done_ = false;
  bool closed_ = false;
};

}  // namespace

bool SendFetch(PGconn* connection, int rows) {
  const std::string fetch = fmt::format("FETCH FORWARD {} FROM {}", rows, kCursorName);
  return PQsendQuery(connection, fetch.c_str()) == 1;
}

std::unique_ptr<RowSet> MakePostgresRows(Pool::Lease lease, ResultPtr first, std::vector<ColumnType> fields,
                                              RowDelivery delivery) {
  return std::make_unique<PostgresRows>(std::move(lease), std::move(first), std::move(fields), delivery);
}

}  // namespace ravlen::postgres_pool_internal
