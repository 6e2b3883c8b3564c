// A stand-in for a database server that cannot run here: an executor that records every statement
// and query in order and answers each query with the first scripted answer whose key text the query
// contains, so that a dialect's catalog queries, merges and source reads run end to end against it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "executors/executor.h"

namespace ravlen::testing {

// One field of a scripted row: text by default, or a value of another kind.
class Cell {
 public:
  Cell(std::nullptr_t) {}  // NOLINT: NULL
  Cell(const char* text) : kind_(ValueKind::kText), storage_(text) {}  // NOLINT
  Cell(std::string text) : kind_(ValueKind::kText), storage_(std::move(text)) {}  // NOLINT
  Cell(int value) : value_(Value::Int(value)), kind_(ValueKind::kInt) {}  // NOLINT
  Cell(int64_t value) : value_(Value::Int(value)), kind_(ValueKind::kInt) {}  // NOLINT
  Cell(double value) : value_(Value::Float(value)), kind_(ValueKind::kFloat) {}  // NOLINT
  Cell(bool value) : value_(Value::Bool(value)), kind_(ValueKind::kBool) {}  // NOLINT
  Cell(TimeWithOffset time) : value_(Value::Time(time)), kind_(ValueKind::kTime) {}  // NOLINT
  static Cell Bytes(std::string bytes) {
    Cell cell(std::move(bytes));
    cell.kind_ = ValueKind::kBytes;
    return cell;
  }

  // Text and bytes view this cell's own storage.
  Value value() const {
    if (kind_ == ValueKind::kText) return Value::Text(storage_);
    if (kind_ == ValueKind::kBytes) return Value::Bytes(storage_);
    return value_;
  }

 private:
  Value value_;
  ValueKind kind_ = ValueKind::kNull;
  std::string storage_;
};

// The row set a query gets: its columns and rows, or an error.
struct ScriptedAnswer {
  std::vector<ColumnType> types;
  std::vector<std::vector<Cell>> rows;
  std::optional<std::string> error;

  // Columns of text, by name.
  static ScriptedAnswer Texts(std::initializer_list<std::string_view> names,
                              std::vector<std::vector<Cell>> rows = {}) {
    ScriptedAnswer answer;
    for (std::string_view name : names) answer.types.push_back({.name = std::string(name), .database_type = "TEXT"});
    answer.rows = std::move(rows);
    return answer;
  }
  static ScriptedAnswer Failing(std::string error) {
    ScriptedAnswer answer;
    answer.error = std::move(error);
    return answer;
  }
};

class ScriptedDatabase {
 public:
  // Queries that contain `key` are answered with `answer`; earlier scripts win. A query no script
  // answers gets an empty row set without columns.
  void Answer(std::string key, ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.emplace_back(std::move(key), std::make_shared<const ScriptedAnswer>(std::move(answer)));
  }
  // Statements (Exec) that contain `key` fail with `error`.
  void FailStatements(std::string key, std::string error) {
    std::lock_guard lock(mutex_);
    failures_.emplace_back(std::move(key), std::move(error));
  }
  // Calls `observer` with every statement and query that contains `key`, before it is answered and
  // outside the database's lock, so that it may wait (a slow server) or look at the client's files.
  // An error it returns fails that one call.
  using Observer = std::function<std::optional<std::string>(std::string_view sql)>;
  void Observe(std::string key, Observer observer) {
    std::lock_guard lock(mutex_);
    observers_.emplace_back(std::move(key), std::move(observer));
  }
  // Every statement and query, in the order they came.
  std::vector<std::string> Log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // The logged texts that contain `key`.
  std::vector<std::string> LogContaining(std::string_view key) const {
    std::vector<std::string> found;
    for (std::string& text : Log()) {
      if (text.find(key) != std::string::npos) found.push_back(std::move(text));
    }
    return found;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  std::shared_ptr<const ScriptedAnswer> Query(std::string_view sql) {
    std::optional<std::string> observed = Notify(sql);
    std::lock_guard lock(mutex_);
    log_.emplace_back(sql);
    if (observed) return std::make_shared<const ScriptedAnswer>(ScriptedAnswer::Failing(std::move(*observed)));
    for (const auto& [key, answer] : answers_) {
      if (sql.find(key) != std::string_view::npos) return answer;
    }
    static const auto kEmpty = std::make_shared<const ScriptedAnswer>();
    return kEmpty;
  }
  std::optional<std::string> Exec(std::string_view sql) {
    std::optional<std::string> observed = Notify(sql);
    std::lock_guard lock(mutex_);
    log_.emplace_back(sql);
    if (observed) return observed;
    for (const auto& [key, error] : failures_) {
      if (sql.find(key) != std::string_view::npos) return error;
    }
    return std::nullopt;
  }
  void Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  // The first error an observer returns.
  std::optional<std::string> Notify(std::string_view sql) {
    std::vector<Observer> matching;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [key, observer] : observers_) {
        if (sql.find(key) != std::string_view::npos) matching.push_back(observer);
      }
    }
    std::optional<std::string> error;
    for (const auto& observer : matching) {
      if (auto failed = observer(sql); failed && !error) error = std::move(failed);
    }
    return error;
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Observer>> observers_;
  std::vector<std::pair<std::string, std::shared_ptr<const ScriptedAnswer>>> answers_;
  std::vector<std::pair<std::string, std::string>> failures_;
  std::vector<std::string> log_;
  bool closed_ = false;
};

class ScriptedRows final : public RowSet {
 public:
  explicit ScriptedRows(std::shared_ptr<const ScriptedAnswer> answer) : answer_(std::move(answer)) {}

  Status Close() override { return {}; }
  const std::vector<ColumnType>& ColumnTypes() const override { return answer_->types; }
  Result<std::vector<std::string>> Columns() const override {
    std::vector<std::string> names;
    for (const ColumnType& type : answer_->types) names.push_back(type.name);
    return names;
  }
  Status Err() const override { return {}; }
  bool Next() override { return ++position_ < answer_->rows.size(); }
  Status Scan(std::span<Value> destinations) override {
    const std::vector<Cell>& row = answer_->rows[position_];
    if (destinations.size() > row.size()) return Fail("expected at most {} destinations", row.size());
    for (size_t i = 0; i < destinations.size(); ++i) destinations[i] = row[i].value();
    return {};
  }

 private:
  std::shared_ptr<const ScriptedAnswer> answer_;
  size_t position_ = static_cast<size_t>(-1);
};

class ScriptedExecutor final : public DbExecutor {
 public:
  explicit ScriptedExecutor(std::shared_ptr<ScriptedDatabase> database) : database_(std::move(database)) {}
  Status Close(bool) override {
    database_->Close();
    return {};
  }

 protected:
  Result<int64_t> DoExec(std::string_view sql, BindValues) override {
    if (auto error = database_->Exec(sql)) return Fail(*error);
    return 0;
  }
  Result<std::unique_ptr<RowSet>> DoQuery(std::string_view sql, BindValues) override {
    auto answer = database_->Query(sql);
    if (answer->error) return Fail(*answer->error);
    return std::make_unique<ScriptedRows>(std::move(answer));
  }

 private:
  std::shared_ptr<ScriptedDatabase> database_;
};

}  // namespace ravlen::testing
