#include "executors/odbc_pool.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "common/interruptible.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time_text.h"
#include "executors/connection_pool.h"
#include "executors/open_connection_pool.h"

namespace ravlen {

// unixODBC's SQLWCHAR is UTF-16; a build with a 4-byte SQLWCHAR would need other conversions.
static_assert(sizeof(SQLWCHAR) == 2);

namespace {

// ---------------------------------------------------------------------------------------------
// Diagnostics

struct Diagnostics {
  std::string text;
  // An 08xxx state: the link is gone or unusable, so the connection must not go back to the pool.
  bool connection_lost = false;
};

Diagnostics ReadDiagnostics(SQLSMALLINT handle_type, SQLHANDLE handle) {
  Diagnostics out;
  std::vector<SQLWCHAR> message(1024);
  std::string utf8;
  for (SQLSMALLINT record = 1;; ++record) {
    SQLWCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    SQLRETURN rc = SQLGetDiagRecW(handle_type, handle, record, state, &native, message.data(),
                                  static_cast<SQLSMALLINT>(message.size()), &length);
    if (rc == SQL_SUCCESS_WITH_INFO && static_cast<size_t>(length) >= message.size()) {
      message.resize(static_cast<size_t>(length) + 1);
      rc = SQLGetDiagRecW(handle_type, handle, record, state, &native, message.data(),
                          static_cast<SQLSMALLINT>(message.size()), &length);
    }
    if (!SQL_SUCCEEDED(rc)) break;
    const size_t units = std::min(static_cast<size_t>(std::max<SQLSMALLINT>(length, 0)), message.size() - 1);

    if (!out.text.empty()) out.text += "; ";
    out.text += '[';
    AppendUtf16AsUtf8(out.text, std::span<const SQLWCHAR>(state, SQL_SQLSTATE_SIZE));
    out.text += "] ";
    if (state[0] == '0' && state[1] == '8') out.connection_lost = true;

    // Drivers break messages over indented lines; a log line must stay one line.
    utf8.clear();
    AppendUtf16AsUtf8(utf8, std::span<const SQLWCHAR>(message.data(), units));
    const size_t message_start = out.text.size();
    for (char c : utf8) {
      const bool line_break = c == '\n' || c == '\r' || c == '\t';
      if (!line_break) {
        out.text += c;
      } else if (out.text.size() > message_start && out.text.back() != ' ') {
        out.text += ' ';
      }
    }
    while (out.text.size() > message_start && out.text.back() == ' ') out.text.pop_back();
  }
  if (out.text.empty()) out.text = "the driver gave no diagnostics";
  return out;
}

std::unexpected<Error> FailWith(const Diagnostics& diagnostics) { return Fail(diagnostics.text); }

// ---------------------------------------------------------------------------------------------
// Environment and connections

// One environment per process, never freed: connections of pools that outlive main's locals still
// need it while static objects are destroyed.
Result<SQLHENV> Environment() {
  static const Result<SQLHENV> environment = []() -> Result<SQLHENV> {
    SQLHENV handle = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle))) {
      return Fail("cannot allocate an ODBC environment");
    }
    if (!SQL_SUCCEEDED(SQLSetEnvAttr(handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
      std::string text = ReadDiagnostics(SQL_HANDLE_ENV, handle).text;
      SQLFreeHandle(SQL_HANDLE_ENV, handle);
      return Fail("cannot select ODBC 3 behaviour :: {}", text);
    }
    return handle;
  }();
  return environment;
}

// Disconnect failures seen while the executor closes its pool; the deleters of connections have no
// other way to report them.
class CloseProblems {
 public:
  void Begin() {
    std::lock_guard lock(mutex_);
    recording_ = true;
    text_.clear();
  }
  std::string End() {
    std::lock_guard lock(mutex_);
    recording_ = false;
    return std::move(text_);
  }
  void Record(std::string_view problem) {
    std::lock_guard lock(mutex_);
    if (!recording_) return;
    if (!text_.empty()) text_ += "; ";
    text_ += problem;
  }

 private:
  std::mutex mutex_;
  bool recording_ = false;
  std::string text_;
};

class OdbcConnection {
 public:
  OdbcConnection(SQLHDBC handle, std::shared_ptr<CloseProblems> problems)
      : handle_(handle), problems_(std::move(problems)) {}
  OdbcConnection(const OdbcConnection&) = delete;
  OdbcConnection& operator=(const OdbcConnection&) = delete;

  ~OdbcConnection() {
    if (connected_ && !SQL_SUCCEEDED(SQLDisconnect(handle_))) {
      problems_->Record(ReadDiagnostics(SQL_HANDLE_DBC, handle_).text);
      // A driver refuses to disconnect inside an open transaction (25000); without the rollback the
      // handle could not be freed either.
      SQLEndTran(SQL_HANDLE_DBC, handle_, SQL_ROLLBACK);
      SQLDisconnect(handle_);
    }
    SQLFreeHandle(SQL_HANDLE_DBC, handle_);
  }

  SQLHDBC handle() const { return handle_; }
  void SetConnected() { connected_ = true; }

 private:
  SQLHDBC handle_;
  std::shared_ptr<CloseProblems> problems_;
  bool connected_ = false;
};

using ConnectionHandle = std::unique_ptr<OdbcConnection>;
using Pool = ConnectionPool<ConnectionHandle>;

struct ConnectSettings {
  SQLHENV environment = SQL_NULL_HENV;
  std::string connection_string;      // kept only to keep passwords out of messages
  std::vector<SQLWCHAR> wide_string;  // NUL-terminated; SQLDriverConnectW wants it writable
  SQLUINTEGER login_timeout_seconds = 0;
  std::shared_ptr<CloseProblems> close_problems;
};

Result<ConnectionHandle> Connect(ConnectSettings& settings) {
  SQLHDBC raw = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, settings.environment, &raw))) {
    return Fail(
        RedactPasswords(ReadDiagnostics(SQL_HANDLE_ENV, settings.environment).text, settings.connection_string));
  }
  auto connection = std::make_unique<OdbcConnection>(raw, settings.close_problems);
  // The standard way to bound the login. psqlODBC honours it (as libpq's connect_timeout, so a
  // pqopt connect_timeout that differs is refused); MariaDB Connector/ODBC 3.1 ignores it and reads
  // only its own CONN_TIMEOUT attribute.
  SQLSetConnectAttrW(raw, SQL_ATTR_LOGIN_TIMEOUT,
                     reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(settings.login_timeout_seconds)),
                     SQL_IS_UINTEGER);
  SQLSMALLINT out_length = 0;
  const SQLRETURN rc = SQLDriverConnectW(raw, nullptr, settings.wide_string.data(), SQL_NTS, nullptr, 0, &out_length,
                                         SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    return Fail(RedactPasswords(ReadDiagnostics(SQL_HANDLE_DBC, raw).text, settings.connection_string));
  }
  connection->SetConnected();
  return connection;
}

// ---------------------------------------------------------------------------------------------
// Statements

struct StatementFree {
  void operator()(SQLHSTMT handle) const { SQLFreeHandle(SQL_HANDLE_STMT, handle); }
};
using StatementHandle = std::unique_ptr<void, StatementFree>;

// Parameter texts must stay where the driver was told they are until the statement has run.
struct BoundParams {
  std::vector<std::vector<SQLWCHAR>> texts;
  std::vector<SQLLEN> lengths;
};

struct Execution {
  Pool::Lease lease;
  StatementHandle statement;
  BoundParams params;
  bool has_result = true;  // false when the statement answered SQL_NO_DATA
};

Result<Execution> Execute(Pool& pool, std::string_view sql, BindValues params) {
  auto lease = pool.Acquire();
  if (!lease) return std::unexpected(std::move(lease).error());
  SQLHDBC connection = lease->get()->handle();
  SQLHSTMT raw = SQL_NULL_HSTMT;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &raw))) {
    Diagnostics diagnostics = ReadDiagnostics(SQL_HANDLE_DBC, connection);
    if (diagnostics.connection_lost) lease->MarkBroken();
    return FailWith(diagnostics);
  }
  Execution execution{.lease = std::move(*lease), .statement = StatementHandle(raw)};

  // Texts travel as UTF-16 so that no driver code page can change them on the way.
  BoundParams& bound = execution.params;
  bound.texts.resize(params.size());
  bound.lengths.resize(params.size());
  for (size_t param_idx = 0; param_idx < params.size(); ++param_idx) {
    std::vector<SQLWCHAR>& text = bound.texts[param_idx];
    AppendUtf8AsUtf16(text, params[param_idx]);
    const size_t units = text.size();
    text.push_back(0);  // a valid pointer even for the empty text
    bound.lengths[param_idx] = static_cast<SQLLEN>(units * sizeof(SQLWCHAR));
    const SQLRETURN rc = SQLBindParameter(raw, static_cast<SQLUSMALLINT>(param_idx + 1), SQL_PARAM_INPUT, SQL_C_WCHAR,
                                          SQL_WVARCHAR, std::max<SQLULEN>(units, 1), 0, text.data(),
                                          bound.lengths[param_idx], &bound.lengths[param_idx]);
    if (!SQL_SUCCEEDED(rc)) {
      return WrapError(Error(ReadDiagnostics(SQL_HANDLE_STMT, raw).text),
                       fmt::format("error binding parameter {}", param_idx + 1));
    }
  }

  std::vector<SQLWCHAR> wide_sql;
  AppendUtf8AsUtf16(wide_sql, sql);
  wide_sql.push_back(0);
  const SQLRETURN rc = SQLExecDirectW(raw, wide_sql.data(), static_cast<SQLINTEGER>(wide_sql.size() - 1));
  if (rc == SQL_NO_DATA) {
    execution.has_result = false;
  } else if (!SQL_SUCCEEDED(rc)) {
    Diagnostics diagnostics = ReadDiagnostics(SQL_HANDLE_STMT, raw);
    if (diagnostics.connection_lost) execution.lease.MarkBroken();
    return FailWith(diagnostics);
  }
  return execution;
}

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

// ---------------------------------------------------------------------------------------------
// Row sets

enum class Fetch : uint8_t { kInt, kFloat, kBool, kBytes, kTimestamp, kDate, kText };

Fetch FetchFor(const OdbcColumnDescription& description) {
  switch (description.sql_type) {
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
      return Fetch::kInt;
    // Unsigned BIGINT values above INT64_MAX would not survive SQL_C_SBIGINT.
    case SQL_BIGINT:
      return description.is_unsigned ? Fetch::kText : Fetch::kInt;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return Fetch::kFloat;
    case SQL_BIT:
      return Fetch::kBool;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return Fetch::kBytes;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
      return Fetch::kTimestamp;
    case SQL_TYPE_DATE:
    case SQL_DATE:
      return Fetch::kDate;
    default:
      return Fetch::kText;
  }
}

bool IsCharacterType(SQLSMALLINT sql_type) {
  switch (sql_type) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
      return true;
    default:
      return false;
  }
}

bool IsBinaryType(SQLSMALLINT sql_type) {
  return sql_type == SQL_BINARY || sql_type == SQL_VARBINARY || sql_type == SQL_LONGVARBINARY;
}

// Reads a string attribute of a column; SQLColAttributeW counts its length in bytes.
Result<std::string> ColumnTextAttribute(SQLHSTMT statement, SQLUSMALLINT column, SQLUSMALLINT field,
                                        std::vector<SQLWCHAR>& scratch) {
  std::fill(scratch.begin(), scratch.end(), 0);
  SQLSMALLINT length = 0;
  SQLRETURN rc = SQLColAttributeW(statement, column, field, scratch.data(),
                                  static_cast<SQLSMALLINT>(scratch.size() * sizeof(SQLWCHAR)), &length, nullptr);
  if (SQL_SUCCEEDED(rc) && static_cast<size_t>(length) >= scratch.size() * sizeof(SQLWCHAR)) {
    scratch.assign(static_cast<size_t>(length) / sizeof(SQLWCHAR) + 1, 0);
    rc = SQLColAttributeW(statement, column, field, scratch.data(),
                          static_cast<SQLSMALLINT>(scratch.size() * sizeof(SQLWCHAR)), &length, nullptr);
  }
  if (!SQL_SUCCEEDED(rc)) return FailWith(ReadDiagnostics(SQL_HANDLE_STMT, statement));
  // Some drivers count characters instead of bytes; the terminator settles it.
  const size_t units = std::find(scratch.begin(), scratch.end() - 1, 0) - scratch.begin();
  std::string out;
  AppendUtf16AsUtf8(out, std::span<const SQLWCHAR>(scratch.data(), units));
  return out;
}

Result<OdbcColumnDescription> DescribeColumn(SQLHSTMT statement, SQLUSMALLINT column, std::vector<SQLWCHAR>& scratch) {
  OdbcColumnDescription description;
  std::vector<SQLWCHAR> name(256);
  SQLSMALLINT name_length = 0;
  SQLRETURN rc = SQL_SUCCESS;
  for (int attempt = 0; attempt < 2; ++attempt) {
    rc = SQLDescribeColW(statement, column, name.data(), static_cast<SQLSMALLINT>(name.size()), &name_length,
                         &description.sql_type, &description.column_size, &description.decimal_digits,
                         &description.nullable);
    if (!SQL_SUCCEEDED(rc) || static_cast<size_t>(name_length) < name.size()) break;
    name.assign(static_cast<size_t>(name_length) + 1, 0);
  }
  if (!SQL_SUCCEEDED(rc)) return FailWith(ReadDiagnostics(SQL_HANDLE_STMT, statement));
  const size_t units = std::min(static_cast<size_t>(std::max<SQLSMALLINT>(name_length, 0)), name.size() - 1);
  AppendUtf16AsUtf8(description.name, std::span<const SQLWCHAR>(name.data(), units));

  auto type_name = ColumnTextAttribute(statement, column, SQL_DESC_TYPE_NAME, scratch);
  if (!type_name) return std::unexpected(std::move(type_name).error());
  description.type_name = std::move(*type_name);

  SQLLEN is_unsigned = SQL_FALSE;
  if (!SQL_SUCCEEDED(SQLColAttributeW(statement, column, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &is_unsigned))) {
    return FailWith(ReadDiagnostics(SQL_HANDLE_STMT, statement));
  }
  description.is_unsigned = is_unsigned == SQL_TRUE;
  return description;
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

// ---------------------------------------------------------------------------------------------
// The executor

class OdbcExecutor final : public DbExecutor {
 public:
  OdbcExecutor(std::string name, std::shared_ptr<Pool> pool, std::shared_ptr<CloseProblems> close_problems,
               OdbcTypeNamer type_namer)
      : name_(std::move(name)),
        pool_(std::move(pool)),
        close_problems_(std::move(close_problems)),
        type_namer_(std::move(type_namer)) {}

  Status Close(bool log_errors) override {
    close_problems_->Begin();
    pool_->Close();
    const std::string problems = close_problems_->End();
    if (problems.empty()) return {};
    if (log_errors) LogError("error closing {} connection pool :: {}", name_, problems);
    return Fail("error closing {} connection pool :: {}", name_, problems);
  }

 protected:
  Result<int64_t> DoExec(std::string_view sql, BindValues params) override {
    auto execution = Execute(*pool_, sql, params);
    if (!execution) return std::unexpected(std::move(execution).error());
    if (!execution->has_result) return 0;
    SQLHSTMT stmt = execution->statement.get();
    SQLLEN count = 0;
    if (!SQL_SUCCEEDED(SQLRowCount(stmt, &count))) return FailWith(ReadDiagnostics(SQL_HANDLE_STMT, stmt));
    // The later statements of a batch report their failures only when their results are asked for.
    for (;;) {
      const SQLRETURN rc = SQLMoreResults(stmt);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) {
        Diagnostics diagnostics = ReadDiagnostics(SQL_HANDLE_STMT, stmt);
        if (diagnostics.connection_lost) execution->lease.MarkBroken();
        return FailWith(diagnostics);
      }
    }
    return std::max<int64_t>(count, 0);
  }

  Result<std::unique_ptr<RowsScanner>> DoQuery(std::string_view sql, BindValues params) override {
    auto execution = Execute(*pool_, sql, params);
    if (!execution) return std::unexpected(std::move(execution).error());
    auto rows = std::make_unique<OdbcRowSet>(std::move(*execution));
    if (auto described = rows->Describe(type_namer_); !described) return std::unexpected(std::move(described).error());
    return rows;
  }

 private:
  std::string name_;
  std::shared_ptr<Pool> pool_;
  std::shared_ptr<CloseProblems> close_problems_;
  OdbcTypeNamer type_namer_;
};

// One attribute of an ODBC connection string: `key=value` or `key={value with ;}}}`.
struct Attribute {
  std::string_view key;
  std::string value;  // braces and doubled closing braces undone
  std::string_view raw_value;
};

std::vector<Attribute> ParseAttributes(std::string_view text) {
  std::vector<Attribute> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t equals = text.find('=', pos);
    if (equals == std::string_view::npos) break;
    Attribute attribute;
    attribute.key = text.substr(pos, equals - pos);
    while (!attribute.key.empty() && attribute.key.front() == ' ') attribute.key.remove_prefix(1);
    while (!attribute.key.empty() && attribute.key.back() == ' ') attribute.key.remove_suffix(1);
    size_t value_start = equals + 1;
    while (value_start < text.size() && text[value_start] == ' ') ++value_start;
    size_t end = value_start;
    if (value_start < text.size() && text[value_start] == '{') {
      end = value_start + 1;
      while (end < text.size()) {
        if (text[end] == '}') {
          if (end + 1 < text.size() && text[end + 1] == '}') {
            attribute.value += '}';
            end += 2;
            continue;
          }
          ++end;
          break;
        }
        attribute.value += text[end++];
      }
      attribute.raw_value = text.substr(value_start, end - value_start);
      end = text.find(';', end);
      if (end == std::string_view::npos) end = text.size();
    } else {
      end = text.find(';', value_start);
      if (end == std::string_view::npos) end = text.size();
      attribute.raw_value = text.substr(value_start, end - value_start);
      attribute.value = std::string(attribute.raw_value);
    }
    out.push_back(std::move(attribute));
    pos = end + 1;
  }
  return out;
}

// Where a braced value ends is left to guessing when its brace is never closed or text follows the
// closing brace: unixODBC then takes the rest of the string, password and all, as the name of a
// driver and quotes it in its complaint. Such strings are refused before any of that.
Status CheckBracedValues(std::string_view text) {
  size_t pos = 0;
  int number = 0;
  while (pos < text.size()) {
    const size_t equals = text.find('=', pos);
    const size_t semicolon = text.find(';', pos);
    if (equals == std::string_view::npos || (semicolon != std::string_view::npos && semicolon < equals)) {
      pos = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
      continue;
    }
    ++number;
    size_t value_start = equals + 1;
    while (value_start < text.size() && text[value_start] == ' ') ++value_start;
    if (value_start >= text.size() || text[value_start] != '{') {
      pos = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
      continue;
    }
    size_t end = value_start + 1;
    bool closed = false;
    while (end < text.size() && !closed) {
      if (text[end] == '}' && end + 1 < text.size() && text[end + 1] == '}') {
        end += 2;
      } else {
        closed = text[end++] == '}';
      }
    }
    if (!closed) return Fail("the value of attribute {} opens a brace that is never closed", number);
    while (end < text.size() && text[end] == ' ') ++end;
    if (end < text.size() && text[end] != ';') {
      return Fail("the value of attribute {} goes on after its closing brace", number);
    }
    pos = end + 1;
  }
  return {};
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public pure parts

ValueKind OdbcScanKind(const OdbcColumnDescription& description) {
  switch (FetchFor(description)) {
    case Fetch::kInt:
      return ValueKind::kInt;
    case Fetch::kFloat:
      return ValueKind::kFloat;
    case Fetch::kBool:
      return ValueKind::kBool;
    case Fetch::kBytes:
      return ValueKind::kBytes;
    case Fetch::kTimestamp:
    case Fetch::kDate:
      return ValueKind::kTime;
    case Fetch::kText:
      return ValueKind::kText;
  }
  return ValueKind::kText;
}

ColumnType OdbcColumnType(const OdbcColumnDescription& description, const OdbcTypeNamer& type_namer) {
  ColumnType type{
      .name = description.name,
      .database_type = type_namer ? type_namer(description) : description.type_name,
      .scan_type = OdbcScanKind(description),
  };
  if (IsCharacterType(description.sql_type) || IsBinaryType(description.sql_type)) {
    type.has_length = true;
    type.length = static_cast<int64_t>(description.column_size);
  }
  if (description.sql_type == SQL_DECIMAL || description.sql_type == SQL_NUMERIC) {
    type.has_precision_scale = true;
    type.precision = static_cast<int64_t>(description.column_size);
    type.scale = description.decimal_digits;
  }
  if (description.nullable == SQL_NO_NULLS || description.nullable == SQL_NULLABLE) {
    type.has_nullable = true;
    type.nullable = description.nullable == SQL_NULLABLE;
  }
  return type;
}

void AppendUtf16AsUtf8(std::string& out, std::span<const SQLWCHAR> text) {
  // Every unit becomes at most three bytes (a surrogate pair, two units, becomes four).
  const size_t start = out.size();
  out.resize(start + text.size() * 3);
  char* p = out.data() + start;
  for (size_t unit_idx = 0; unit_idx < text.size(); ++unit_idx) {
    char32_t code_point = text[unit_idx];
    if (code_point < 0x80) {
      *p++ = static_cast<char>(code_point);
      continue;
    }
    if (code_point >= 0xd800 && code_point <= 0xdfff) {
      const bool high = code_point <= 0xdbff;
      if (high && unit_idx + 1 < text.size() && text[unit_idx + 1] >= 0xdc00 && text[unit_idx + 1] <= 0xdfff) {
        code_point = 0x10000 + ((code_point - 0xd800) << 10) + (text[unit_idx + 1] - 0xdc00);
        ++unit_idx;
      } else {
        code_point = 0xfffd;
      }
    }
    if (code_point < 0x800) {
      *p++ = static_cast<char>(0xc0 | (code_point >> 6));
      *p++ = static_cast<char>(0x80 | (code_point & 0x3f));
    } else if (code_point < 0x10000) {
      *p++ = static_cast<char>(0xe0 | (code_point >> 12));
      *p++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
      *p++ = static_cast<char>(0x80 | (code_point & 0x3f));
    } else {
      *p++ = static_cast<char>(0xf0 | (code_point >> 18));
      *p++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3f));
      *p++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3f));
      *p++ = static_cast<char>(0x80 | (code_point & 0x3f));
    }
  }
  out.resize(static_cast<size_t>(p - out.data()));
}

void AppendUtf8AsUtf16(std::vector<SQLWCHAR>& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  while (!text.empty()) {
    const size_t length = ValidUtf8SequenceLength(text);
    if (length == 0) {
      out.push_back(0xfffd);
      text.remove_prefix(1);
      continue;
    }
    const auto byte = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i])); };
    char32_t code_point = 0;
    switch (length) {
      case 1:
        code_point = byte(0);
        break;
      case 2:
        code_point = ((byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
        break;
      case 3:
        code_point = ((byte(0) & 0x0f) << 12) | ((byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
        break;
      default:
        code_point = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3f) << 12) | ((byte(2) & 0x3f) << 6) | (byte(3) & 0x3f);
    }
    if (code_point >= 0x10000) {
      code_point -= 0x10000;
      out.push_back(static_cast<SQLWCHAR>(0xd800 + (code_point >> 10)));
      out.push_back(static_cast<SQLWCHAR>(0xdc00 + (code_point & 0x3ff)));
    } else {
      out.push_back(static_cast<SQLWCHAR>(code_point));
    }
    text.remove_prefix(length);
  }
}

std::string RedactPasswords(std::string message, std::string_view connection_string) {
  for (const Attribute& attribute : ParseAttributes(connection_string)) {
    if (!EqualsIgnoreCase(attribute.key, "pwd") && !EqualsIgnoreCase(attribute.key, "password")) continue;
    ReplaceAll(message, attribute.raw_value, "***");
    ReplaceAll(message, attribute.value, "***");
  }
  return message;
}

// ---------------------------------------------------------------------------------------------
// Opening

std::string WithPasswordIfNone(std::string_view connection_string, std::string_view password) {
  std::string full(connection_string);
  if (password.empty()) return full;
  for (const Attribute& attribute : ParseAttributes(connection_string)) {
    if (EqualsIgnoreCase(attribute.key, "pwd") || EqualsIgnoreCase(attribute.key, "password")) return full;
  }
  // Braced, so that a ; or } in it cannot end the value early; a } inside is doubled.
  std::string braced = "{";
  for (const char c : password) {
    braced += c;
    if (c == '}') braced += '}';
  }
  braced += '}';
  if (!full.empty() && full.back() != ';') full += ';';
  return full + "PWD=" + braced + ";";
}

Result<std::unique_ptr<DbExecutor>> OpenOdbcPool(std::string_view name, std::string_view connection_string,
                                                 const ConnectOptions& options, OdbcTypeNamer type_namer) {
  const std::string opening = fmt::format("error opening connection to {}", name);
  if (connection_string.empty()) return Fail("{} :: the connection string is empty", opening);
  if (auto checked = CheckBracedValues(connection_string); !checked) return WrapError(std::move(checked).error(), opening);
  auto environment = Environment();
  if (!environment) return WrapError(environment.error(), opening);

  auto settings = std::make_shared<ConnectSettings>();
  settings->environment = *environment;
  settings->connection_string = WithPasswordIfNone(connection_string, options.password);
  AppendUtf8AsUtf16(settings->wide_string, settings->connection_string);
  settings->wide_string.push_back(0);
  settings->login_timeout_seconds = static_cast<SQLUINTEGER>(std::max<int64_t>(options.ping_limit.count(), 0));
  settings->close_problems = std::make_shared<CloseProblems>();

  // ODBC's asynchronous connect is optional for a driver (psqlODBC has none), so the blocking one
  // runs beside the caller, bounded by the login time-out, and a cancel does not wait for it.
  auto pool = Pool::Make([settings, stop = options.stop] {
    return ConnectUnlessStopped<ConnectionHandle>(stop, [settings] { return Connect(*settings); });
  });
  // The ping is the first connection; it stays in the pool for the first statement.
  if (auto lease = pool->Acquire(); !lease)
    return WrapError(std::move(lease).error(), fmt::format("error pinging {}", name));
  return std::make_unique<OdbcExecutor>(std::string(name), std::move(pool), settings->close_problems,
                                        std::move(type_namer));
}

Result<std::unique_ptr<DbExecutor>> OpenOdbcPool(std::string_view name, std::string_view connection_string,
                                                 const ConnectOptions& options) {
  return OpenOdbcPool(name, connection_string, options, nullptr);
}

}  // namespace ravlen
