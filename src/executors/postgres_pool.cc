#include "executors/postgres_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "common/interruptible.h"
#include "common/log.h"
#include "common/scope_exit.h"
#include "common/text.h"
#include "common/time_text.h"
#include "executors/connection_pool.h"
#include "executors/open_connection_pool.h"
#include "executors/postgres_executor.h"

namespace ravlen {
namespace {

// Type identifiers the executor reads into native values.
enum : uint32_t {
  kBoolOid = 16,
  kByteaOid = 17,
  kInt8Oid = 20,
  kInt2Oid = 21,
  kInt4Oid = 23,
  kOidOid = 26,
  kFloat4Oid = 700,
  kFloat8Oid = 701,
  kBpcharOid = 1042,
  kVarcharOid = 1043,
  kDateOid = 1082,
  kTimestampOid = 1114,
  kTimestamptzOid = 1184,
  kNumericOid = 1700,
};

struct ConnCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnCloser>;

struct ResultCloser {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

using Pool = ConnectionPool<Connection>;

std::string TrimmedMessage(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// libpq's reading of whole numbers: blanks around, an optional sign, decimal digits.
bool ParseLibpqInt(std::string_view text, int& value) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::vector<std::string_view> SplitText(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t end = text.find(separator);
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

// The wordings of libpq's parse messages that quote texts of their own before the part taken from
// the connection string; everything quoted after them may hold any part of it.
constexpr std::string_view kWordingsWithQuotes[] = {
    "missing \"=\" after ",
    "missing key/value separator \"=\" in URI query parameter: ",
    "extra key/value separator \"=\" in URI query parameter: ",
    "end of string reached when looking for matching \"]\" in IPv6 host address in URI: ",
};

std::string MaskParseMessage(std::string_view message) {
  for (const std::string_view wording : kWordingsWithQuotes) {
    if (message.starts_with(wording)) {
      return std::string(wording) + MaskQuotedParts(message.substr(wording.size()), nullptr);
    }
  }
  return MaskQuotedParts(message, nullptr);
}

// "ERROR: relation \"x\" does not exist (SQLSTATE 42P01)": one line, with the code a user can look up.
std::string ResultError(const PGresult* result, PGconn* connection) {
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (!primary) return TrimmedMessage(PQerrorMessage(connection));
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  std::string text = fmt::format("{}: {}", severity ? severity : "ERROR", primary);
  if (state) fmt::format_to(std::back_inserter(text), " (SQLSTATE {})", state);
  return text;
}

// libpq's connect messages quote what the connection was made for. Host names, the user, the
// database and the socket paths made of host directories pass; ParsePostgresConnectionString has
// refused host names that swallowed part of a password. Anything else (a value of another setting,
// a client address) is masked.
std::string ConnectFailure(PGconn* connection) {
  std::vector<std::string> known;
  bool host_given = false;
  if (PQconninfoOption* options = PQconninfo(connection)) {
    for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
      const std::string_view keyword = option->keyword;
      known.emplace_back(keyword);
      if (option->val == nullptr) continue;
      const std::string_view value = option->val;
      if (keyword == "host" || keyword == "hostaddr") {
        for (const std::string_view entry : SplitText(value, ',')) {
          if (entry.empty()) continue;
          known.emplace_back(entry);
          host_given |= keyword == "host";
        }
      } else if (keyword == "user" || (keyword == "dbname" && value.find('@') == std::string_view::npos)) {
        known.emplace_back(value);
      }
    }
    PQconninfoFree(options);
  }
  const auto is_known = [&](std::string_view text) { return std::ranges::find(known, text) != known.end(); };
  return MaskQuotedParts(TrimmedMessage(PQerrorMessage(connection)), [&](std::string_view quoted) {
    if (is_known(quoted)) return true;
    // "<directory>/.s.PGSQL.<port>"; without a host, the directory is the built-in one.
    constexpr std::string_view kSocketName = "/.s.PGSQL.";
    const size_t socket = quoted.rfind(kSocketName);
    if (socket == std::string_view::npos) return false;
    const std::string_view port = quoted.substr(socket + kSocketName.size());
    if (port.empty() || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) return false;
    return !host_given || is_known(quoted.substr(0, socket));
  });
}

// What one connection of the pool is opened with.
struct ConnectTarget {
  std::string conninfo;
  std::string fallback_password;  // used when the conninfo names none
  std::chrono::seconds limit;
  bool libpq_times_out;  // the conninfo sets connect_timeout
  std::stop_token stop;
};

// libpq reads its keywords in order, and the later of a repeated one wins: the expanded conninfo
// comes after the fallback password, so that a password it names overrides that one.
struct ConnectParams {
  explicit ConnectParams(const ConnectTarget& target) {
    if (!target.fallback_password.empty()) {
      keywords.push_back("password");
      values.push_back(target.fallback_password.c_str());
    }
    keywords.push_back("dbname");
    values.push_back(target.conninfo.c_str());
    keywords.push_back(nullptr);
    values.push_back(nullptr);
  }
  std::vector<const char*> keywords;
  std::vector<const char*> values;
};

// What every connection is set up with once it is open.
Result<Connection> PrepareSession(Connection connection) {
  // Server notices ("relation already exists, skipping") would go to standard error unasked.
  PQsetNoticeProcessor(connection.get(), [](void*, const char*) {}, nullptr);
  if (PQsetClientEncoding(connection.get(), "UTF8") != 0) {
    return Fail("setting client encoding: {}", TrimmedMessage(PQerrorMessage(connection.get())));
  }
  // Values are read back from their text form: dates must come in ISO order whatever the server's
  // default, and floating-point numbers with every digit they have.
  ResultPtr setup(PQexec(connection.get(), "SET DateStyle TO 'ISO, YMD'; SET extra_float_digits TO 3"));
  if (PQresultStatus(setup.get()) != PGRES_COMMAND_OK) {
    return Fail("setting session options: {}", ResultError(setup.get(), connection.get()));
  }
  return connection;
}

// With connect_timeout, libpq's own blocking connect does the waiting: the limit counts per host and
// address, and only that waiting moves on to the next host when one stays silent ("The
// connect_timeout connection parameter is ignored when using PQconnectPoll", libpq's documentation
// says). It runs beside the caller, so that a cancel does not wait for it.
Result<Connection> ConnectBlocking(const ConnectTarget& target) {
  return ConnectUnlessStopped<Connection>(target.stop, [target]() -> Result<Connection> {
    const ConnectParams params(target);
    Connection connection(PQconnectdbParams(params.keywords.data(), params.values.data(), 1));
    if (!connection) return Fail("out of memory");
    if (PQstatus(connection.get()) != CONNECTION_OK) return Fail(ConnectFailure(connection.get()));
    return PrepareSession(std::move(connection));
  });
}

// Without connect_timeout, the ping limit bounds the whole attempt, kept here around libpq's
// non-blocking connect, whose waits also end at once on a cancel.
Result<Connection> Connect(const ConnectTarget& target) {
  if (target.libpq_times_out) return ConnectBlocking(target);
  const std::stop_token stop = StopForConnect(target.stop);
  const auto deadline = std::chrono::steady_clock::now() + target.limit;
  const ConnectParams params(target);
  Connection connection(PQconnectStartParams(params.keywords.data(), params.values.data(), 1));
  if (!connection) return Fail("out of memory");
  if (PQstatus(connection.get()) == CONNECTION_BAD) return Fail(ConnectFailure(connection.get()));
  PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
  while (polling != PGRES_POLLING_OK) {
    if (polling == PGRES_POLLING_FAILED) return Fail(ConnectFailure(connection.get()));
    const short events = polling == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    auto waited = WaitForSocket(PQsocket(connection.get()), events, deadline, stop);
    if (!waited) return Fail("{} while connecting", waited.error().message());
    switch (*waited) {
      case SocketWait::kStopped: return Fail(Error::Cancelled());
      case SocketWait::kTimedOut: return Fail("timeout: could not connect within {} seconds", target.limit.count());
      case SocketWait::kReady: polling = PQconnectPoll(connection.get()); break;
    }
  }
  return PrepareSession(std::move(connection));
}

// Parameters as libpq wants them: NUL-terminated texts.
std::vector<const char*> ParamPointers(BindValues params) {
  std::vector<const char*> pointers;
  pointers.reserve(params.size());
  for (const std::string& param : params) pointers.push_back(param.c_str());
  return pointers;
}

bool ParseDigits(std::string_view text, size_t& pos, size_t min_count, size_t max_count, int& value) {
  value = 0;
  size_t count = 0;
  while (pos < text.size() && count < max_count && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos;
    ++count;
  }
  return count >= min_count;
}

// Reads the ISO output of date, timestamp and timestamptz: "2024-05-01", "2024-05-01 12:00:00.5",
// "2024-05-01 12:00:00.5+02" (offsets may carry minutes and seconds), each optionally followed by " BC".
bool ParsePostgresTime(std::string_view text, bool with_clock, bool with_offset, TimeWithOffset& out) {
  CivilFields fields;
  size_t pos = 0;
  int month = 0;
  int day = 0;
  if (!ParseDigits(text, pos, 4, 9, fields.year) || pos >= text.size() || text[pos++] != '-' ||
      !ParseDigits(text, pos, 2, 2, month) || pos >= text.size() || text[pos++] != '-' ||
      !ParseDigits(text, pos, 2, 2, day)) {
    return false;
  }
  fields.month = month;
  fields.day = day;
  if (with_clock) {
    if (pos >= text.size() || text[pos++] != ' ' || !ParseDigits(text, pos, 2, 2, fields.hour) ||
        pos >= text.size() || text[pos++] != ':' || !ParseDigits(text, pos, 2, 2, fields.minute) ||
        pos >= text.size() || text[pos++] != ':' || !ParseDigits(text, pos, 2, 2, fields.second)) {
      return false;
    }
    if (pos < text.size() && text[pos] == '.' && !ReadFraction(text, pos, fields.nanos)) return false;
  }
  int32_t offset = 0;
  if (with_offset) {
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return false;
    const int sign = text[pos++] == '-' ? -1 : 1;
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
    if (!ParseDigits(text, pos, 2, 2, hours)) return false;
    if (pos < text.size() && text[pos] == ':') {
      ++pos;
      if (!ParseDigits(text, pos, 2, 2, minutes)) return false;
      if (pos < text.size() && text[pos] == ':') {
        ++pos;
        if (!ParseDigits(text, pos, 2, 2, seconds)) return false;
      }
    }
    offset = sign * (hours * 3600 + minutes * 60 + seconds);
  }
  if (text.substr(pos) == " BC") {
    fields.year = 1 - fields.year;  // 1 BC is year 0 in the proleptic calendar
    pos = text.size();
  }
  return pos == text.size() && MakeTime(fields, offset, out);
}

// Hexadecimal digit values, 0xff for anything else; a table because bytea values are decoded on
// the hot path.
constexpr std::array<uint8_t, 256> kHexValues = [] {
  std::array<uint8_t, 256> values{};
  values.fill(0xff);
  for (int i = 0; i < 10; ++i) values['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    values['a' + i] = static_cast<uint8_t>(10 + i);
    values['A' + i] = static_cast<uint8_t>(10 + i);
  }
  return values;
}();

// bytea's hex output "\x0102ff" into raw bytes, reusing `out`.
bool DecodeByteaHex(std::string_view text, std::string& out) {
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0) return false;
  bool valid = true;
  const size_t length = (text.size() - 2) / 2;
  // The callback's second argument is not always the requested length: when the string grows,
  // g++ 12's library passes the new capacity. Only `length` bytes are decoded and kept.
  out.resize_and_overwrite(length, [&](char* dest, size_t) {
    const auto* digits = reinterpret_cast<const unsigned char*>(text.data()) + 2;
    for (size_t j = 0; j < length; ++j) {
      const uint8_t high = kHexValues[digits[2 * j]];
      const uint8_t low = kHexValues[digits[2 * j + 1]];
      valid &= (high | low) != 0xff;
      dest[j] = static_cast<char>(high << 4 | (low & 0x0f));
    }
    return length;
  });
  return valid;
}

constexpr std::string_view kNullableQuery =
    "SELECT attnotnull\n"
    "         FROM pg_attribute\n"
    "         WHERE attrelid = $1 AND attnum = $2 AND NOT attisdropped";

// How a query's rows arrive. Through a cursor they come in batches of many rows, each one result:
// libpq's single-row mode makes a result per row, copying the column descriptions into each, which
// cost more than the rest of reading a row. The next batch is asked for as soon as one arrives, so
// that the server produces it while the rows before it are written.
enum class RowDelivery { kSingleRow, kCursor };

constexpr std::string_view kCursorName = "ravlen_rows";
constexpr int kFirstBatchRows = 256;
// What a batch may hold: the batch in hand and the next one on its way stay well under the memory
// a transfer may take, whatever the width of the rows.
constexpr size_t kBatchBytes = size_t{4} << 20;
constexpr int kMaxBatchRows = 50'000;

bool SendFetch(PGconn* connection, int rows) {
  const std::string fetch = fmt::format("FETCH FORWARD {} FROM {}", rows, kCursorName);
  return PQsendQuery(connection, fetch.c_str()) == 1;
}

class PostgresRows final : public RowsScanner {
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

// A copy's failure names the line and column of the file it stopped at, which the server gives as
// the error's context ("COPY orders, line 2, column id: \"x\"").
std::string CopyError(const PGresult* result, PGconn* connection) {
  std::string text = ResultError(result, connection);
  if (const char* context = result ? PQresultErrorField(result, PG_DIAG_CONTEXT) : nullptr) {
    fmt::format_to(std::back_inserter(text), " at {}", TrimmedMessage(context));
  }
  return text;
}

struct CancelFreer {
  void operator()(PGcancel* cancel) const { PQfreeCancel(cancel); }
};

// One CopyData message per this many bytes of a file: large enough that the per-message cost
// vanishes, small enough that a cancellation is noticed between two of them at once.
constexpr size_t kCopyChunkBytes = size_t{1} << 20;

class PostgresPoolSession final : public PostgresSession {
 public:
  explicit PostgresPoolSession(Pool::Lease lease) : lease_(std::move(lease)) {}

  ~PostgresPoolSession() override {
    PGconn* connection = lease_.get();
    const PGTransactionStatusType state = PQtransactionStatus(connection);
    if (state == PQTRANS_IDLE) return;
    if (state == PQTRANS_INTRANS || state == PQTRANS_INERROR) {
      ResultPtr undone(PQexec(connection, "ROLLBACK"));
      if (PQresultStatus(undone.get()) == PGRES_COMMAND_OK) return;
    }
    // Closing the connection ends whatever it was doing, and the server rolls its transaction back.
    lease_.MarkBroken();
  }

  Result<int64_t> Exec(std::string_view sql) override {
    PGconn* connection = lease_.get();
    const std::string statement(sql);
    ResultPtr result(PQexec(connection, statement.c_str()));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      if (PQstatus(connection) != CONNECTION_OK) lease_.MarkBroken();
      return Fail(ResultError(result.get(), connection));
    }
    return AffectedRowsFromCommandTag(PQcmdStatus(result.get()));
  }

  Status Commit() override {
    PGconn* connection = lease_.get();
    ResultPtr result(PQexec(connection, "COMMIT"));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      if (PQstatus(connection) != CONNECTION_OK) lease_.MarkBroken();
      return Fail(ResultError(result.get(), connection));
    }
    // A transaction that failed earlier answers COMMIT with the tag ROLLBACK, and no error.
    if (std::string_view(PQcmdStatus(result.get())) != "COMMIT") {
      return Fail("the server rolled the transaction back instead of committing it");
    }
    return {};
  }

  Result<int64_t> CopyFromFile(std::string_view copy_statement, const std::string& path,
                               std::stop_token stop) override {
    if (stop.stop_requested()) return std::unexpected(Error::Cancelled());
    const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0) return Fail("open {}: {}", path, std::strerror(errno));
    ScopeExit close_file([opened] { ::close(opened); });
    (void)posix_fadvise(opened, 0, 0, POSIX_FADV_SEQUENTIAL);

    PGconn* connection = lease_.get();
    const std::unique_ptr<PGcancel, CancelFreer> canceller(PQgetCancel(connection));
    if (!canceller) return Fail("error preparing the copy's cancellation: {}", TrimmedMessage(PQerrorMessage(connection)));
    // The server is told over a link of its own, which reaches it whatever this thread is blocked
    // in: a lock wait before the copy starts, sending, or waiting for the copy's end.
    std::stop_callback cancel_on_stop(stop, [&canceller] {
      std::array<char, 256> ignored{};
      PQcancel(canceller.get(), ignored.data(), static_cast<int>(ignored.size()));
    });

    const std::string statement(copy_statement);
    ResultPtr started(PQexec(connection, statement.c_str()));
    if (PQresultStatus(started.get()) != PGRES_COPY_IN) {
      if (PQstatus(connection) != CONNECTION_OK) lease_.MarkBroken();
      if (stop.stop_requested()) return std::unexpected(Error::Cancelled());
      return Fail(CopyError(started.get(), connection));
    }
    started.reset();

    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kCopyChunkBytes);
    std::optional<std::string> abandoned;
    for (;;) {
      if (stop.stop_requested()) {
        abandoned = "cancelled";
        break;
      }
      const ssize_t got = ::read(opened, buffer_.get(), kCopyChunkBytes);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        abandoned = fmt::format("read {}: {}", path, std::strerror(errno));
        break;
      }
      if (got == 0) break;
      // A refused send means a lost connection, which the copy's result reports.
      if (PQputCopyData(connection, buffer_.get(), static_cast<int>(got)) != 1) break;
    }
    // With a reason the server aborts the copy and stores none of its rows.
    (void)PQputCopyEnd(connection, abandoned ? abandoned->c_str() : nullptr);
    ResultPtr finished(PQgetResult(connection));
    while (ResultPtr rest{PQgetResult(connection)}) {
    }
    if (PQstatus(connection) != CONNECTION_OK) lease_.MarkBroken();
    if (stop.stop_requested()) return std::unexpected(Error::Cancelled());
    if (abandoned) return Fail(std::move(*abandoned));
    if (PQresultStatus(finished.get()) != PGRES_COMMAND_OK) return Fail(CopyError(finished.get(), connection));
    return AffectedRowsFromCommandTag(PQcmdStatus(finished.get()));
  }

 private:
  Pool::Lease lease_;
  std::unique_ptr<char[]> buffer_;  // reused for every file of the session
};

class PostgresPool final : public PostgresExecutor {
 public:
  PostgresPool(std::string name, std::shared_ptr<Pool> pool) : name_(std::move(name)), pool_(std::move(pool)) {}
  ~PostgresPool() override { pool_->Close(); }

  Status Close(bool /*log_errors*/) override {
    pool_->Close();
    return {};
  }

 protected:
  Result<int64_t> DoExec(std::string_view sql, BindValues params) override {
    auto lease = pool_->Acquire();
    if (!lease) return std::unexpected(std::move(lease).error());
    const std::string statement(sql);
    ResultPtr result;
    if (params.empty()) {
      // The simple protocol, so that a text holding several statements runs as one.
      result.reset(PQexec(lease->get(), statement.c_str()));
    } else {
      const auto pointers = ParamPointers(params);
      result.reset(PQexecParams(lease->get(), statement.c_str(), static_cast<int>(pointers.size()), nullptr,
                                pointers.data(), nullptr, nullptr, 0));
    }
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      if (PQstatus(lease->get()) != CONNECTION_OK) lease->MarkBroken();
      return Fail(ResultError(result.get(), lease->get()));
    }
    return AffectedRowsFromCommandTag(PQcmdStatus(result.get()));
  }

  Result<std::unique_ptr<PostgresSession>> DoOpenSession() override {
    auto lease = pool_->Acquire();
    if (!lease) return std::unexpected(std::move(lease).error());
    return std::make_unique<PostgresPoolSession>(std::move(*lease));
  }

  Result<std::unique_ptr<RowsScanner>> DoQuery(std::string_view sql, BindValues params) override {
    auto lease = pool_->Acquire();
    if (!lease) return std::unexpected(std::move(lease).error());
    const std::string statement(sql);
    const auto pointers = ParamPointers(params);
    if (auto through_cursor = QueryThroughCursor(*lease, statement, pointers); !through_cursor || *through_cursor) {
      return through_cursor;
    }
    if (!PQsendQueryParams(lease->get(), statement.c_str(), static_cast<int>(pointers.size()), nullptr,
                           pointers.data(), nullptr, nullptr, 0)) {
      lease->MarkBroken();
      return Fail(TrimmedMessage(PQerrorMessage(lease->get())));
    }
    // Rows arrive one at a time, so a table of any size streams through a fixed amount of memory.
    PQsetSingleRowMode(lease->get());
    ResultPtr first(PQgetResult(lease->get()));
    const ExecStatusType status = PQresultStatus(first.get());
    if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      std::string message = ResultError(first.get(), lease->get());
      while (ResultPtr rest{PQgetResult(lease->get())}) {
      }
      if (PQstatus(lease->get()) != CONNECTION_OK) lease->MarkBroken();
      return Fail(std::move(message));
    }
    auto fields = Describe(first.get());
    if (!fields) {
      lease->MarkBroken();
      return std::unexpected(std::move(fields).error());
    }
    return std::make_unique<PostgresRows>(std::move(*lease), std::move(first), std::move(*fields),
                                          RowDelivery::kSingleRow);
  }

 private:
  // Rows of a query that a cursor can be declared for (a SELECT, VALUES or TABLE) come through one,
  // in a transaction of their own; null when the statement cannot be declared as a cursor, and the
  // caller runs it in single-row mode, which also reports its errors in their own words. The
  // declaration goes through the extended protocol, which runs one statement and no more.
  Result<std::unique_ptr<RowsScanner>> QueryThroughCursor(Pool::Lease& lease, const std::string& statement,
                                                           const std::vector<const char*>& pointers) {
    PGconn* connection = lease.get();
    ResultPtr begun(PQexec(connection, "BEGIN"));
    if (PQresultStatus(begun.get()) != PGRES_COMMAND_OK) return nullptr;
    const std::string declare = fmt::format("DECLARE {} NO SCROLL CURSOR FOR {}", kCursorName, statement);
    ResultPtr declared(PQexecParams(connection, declare.c_str(), static_cast<int>(pointers.size()), nullptr,
                                    pointers.data(), nullptr, nullptr, 0));
    if (PQresultStatus(declared.get()) != PGRES_COMMAND_OK || !SendFetch(connection, kFirstBatchRows)) {
      ResultPtr undone(PQexec(connection, "ROLLBACK"));
      if (PQresultStatus(undone.get()) != PGRES_COMMAND_OK) lease.MarkBroken();
      return nullptr;
    }
    ResultPtr first(PQgetResult(connection));
    if (PQresultStatus(first.get()) != PGRES_TUPLES_OK) {
      std::string message = ResultError(first.get(), connection);
      while (ResultPtr rest{PQgetResult(connection)}) {
      }
      ResultPtr undone(PQexec(connection, "ROLLBACK"));
      if (PQresultStatus(undone.get()) != PGRES_COMMAND_OK) lease.MarkBroken();
      return Fail(std::move(message));
    }
    while (ResultPtr rest{PQgetResult(connection)}) {
    }
    auto fields = Describe(first.get());
    if (!fields) {
      lease.MarkBroken();
      return std::unexpected(std::move(fields).error());
    }
    return std::make_unique<PostgresRows>(std::move(lease), std::move(first), std::move(*fields), RowDelivery::kCursor);
  }

  Result<std::vector<ColumnType>> Describe(const PGresult* result) {
    const int count = PQnfields(result);
    std::vector<ColumnType> fields;
    fields.reserve(static_cast<size_t>(count));
    // One catalog lookup per table attribute per query; the query's own connection is busy
    // streaming, so lookups use another one from the pool.
    std::map<std::pair<uint32_t, int>, bool> nullable_cache;
    std::optional<Pool::Lease> lookup;
    for (int i = 0; i < count; ++i) {
      ColumnType field = DescribePostgresColumn(PQfname(result, i), PQftype(result, i), PQfsize(result, i),
                                                PQfmod(result, i));
      const uint32_t table = PQftable(result, i);
      const int attribute = PQftablecol(result, i);
      if (table != 0 && attribute != 0) {
        const auto key = std::pair{table, attribute};
        auto cached = nullable_cache.find(key);
        if (cached == nullable_cache.end()) {
          if (!lookup) {
            auto acquired = pool_->Acquire();
            if (!acquired) {
              return WrapError(std::move(acquired).error(), fmt::format("fetch nullable for {} failed", field.name));
            }
            lookup.emplace(std::move(*acquired));
          }
          auto not_null = LookUpNotNull(lookup->get(), table, attribute);
          if (!not_null) {
            return WrapError(std::move(not_null).error(), fmt::format("fetch nullable for {} failed", field.name));
          }
          cached = nullable_cache.emplace(key, !*not_null).first;
        }
        field.has_nullable = true;
        field.nullable = cached->second;
      }
      fields.push_back(std::move(field));
    }
    return fields;
  }

  static Result<bool> LookUpNotNull(PGconn* connection, uint32_t table, int attribute) {
    const std::string table_text = std::to_string(table);
    const std::string attribute_text = std::to_string(attribute);
    const char* values[] = {table_text.c_str(), attribute_text.c_str()};
    const std::string query(kNullableQuery);
    ResultPtr result(PQexecParams(connection, query.c_str(), 2, nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return Fail(ResultError(result.get(), connection));
    if (PQntuples(result.get()) == 0) return Fail("no rows in result set");
    return std::string_view(PQgetvalue(result.get(), 0, 0)) == "t";
  }

  std::string name_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::string PostgresDriverTypeName(uint32_t type_oid) {
  static const std::map<uint32_t, std::string_view> kNames = {
      {16, "BOOL"},         {17, "BYTEA"},      {18, "CHAR"},      {19, "NAME"},         {20, "INT8"},
      {21, "INT2"},         {23, "INT4"},       {25, "TEXT"},      {26, "OID"},          {27, "TID"},
      {28, "XID"},          {29, "CID"},        {114, "JSON"},     {600, "POINT"},       {601, "LSEG"},
      {602, "PATH"},        {603, "BOX"},       {604, "POLYGON"},  {628, "LINE"},        {650, "CIDR"},
      {700, "FLOAT4"},      {701, "FLOAT8"},    {705, "UNKNOWN"},  {718, "CIRCLE"},      {829, "MACADDR"},
      {869, "INET"},        {1042, "BPCHAR"},   {1043, "VARCHAR"}, {1082, "DATE"},       {1083, "TIME"},
      {1114, "TIMESTAMP"},  {1184, "TIMESTAMPTZ"}, {1186, "INTERVAL"}, {1560, "BIT"},    {1562, "VARBIT"},
      {1700, "NUMERIC"},    {2249, "RECORD"},   {2950, "UUID"},    {3802, "JSONB"},      {3904, "INT4RANGE"},
      {3906, "NUMRANGE"},   {3908, "TSRANGE"},  {3910, "TSTZRANGE"}, {3912, "DATERANGE"}, {3926, "INT8RANGE"},
      {4072, "JSONPATH"},
  };
  if (auto found = kNames.find(type_oid); found != kNames.end()) return std::string(found->second);
  return std::to_string(type_oid);
}

ColumnType DescribePostgresColumn(std::string name, uint32_t type_oid, int type_size, int type_modifier) {
  ColumnType column{.name = std::move(name), .database_type = PostgresDriverTypeName(type_oid)};
  column.type_id = type_oid;
  column.type_modifier = type_modifier;
  switch (type_oid) {
    case kBoolOid: column.scan_type = ValueKind::kBool; break;
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: column.scan_type = ValueKind::kInt; break;
    case kFloat4Oid:
    case kFloat8Oid: column.scan_type = ValueKind::kFloat; break;
    case kByteaOid: column.scan_type = ValueKind::kBytes; break;
    case kDateOid:
    case kTimestampOid:
    case kTimestamptzOid: column.scan_type = ValueKind::kTime; break;
    default: column.scan_type = ValueKind::kText; break;
  }
  if (type_modifier <= 0) return column;
  const bool sized_string = type_oid == kByteaOid || type_oid == kBpcharOid || type_oid == kVarcharOid;
  if (sized_string && type_modifier > 4) {
    column.has_length = true;
    column.length = type_modifier - 4;
  } else if (type_oid == kNumericOid && type_modifier >= 4) {
    const auto packed = static_cast<uint32_t>(type_modifier - 4);
    column.has_precision_scale = true;
    column.precision = (packed >> 16) & 0xffff;
    column.scale = packed & 0xffff;
  } else if (type_size > 0) {
    column.has_length = true;
    column.length = type_size;
  }
  return column;
}

int64_t AffectedRowsFromCommandTag(std::string_view tag) {
  size_t start = tag.size();
  while (start > 0 && tag[start - 1] >= '0' && tag[start - 1] <= '9') --start;
  int64_t count = 0;
  std::from_chars(tag.data() + start, tag.data() + tag.size(), count);
  return count;
}

Result<std::vector<PostgresSetting>> ParsePostgresConnectionString(std::string_view connection_string) {
  const std::string text(connection_string);
  char* parse_error = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfoParse(text.c_str(), &parse_error),
                                                                        &PQconninfoFree);
  if (!options) {
    std::string message =
        parse_error != nullptr ? MaskParseMessage(TrimmedMessage(parse_error)) : "cannot parse the connection string";
    PQfreemem(parse_error);
    return Fail(std::move(message));
  }
  std::vector<PostgresSetting> settings;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val != nullptr) settings.push_back({.keyword = option->keyword, .value = option->val});
  }

  const bool uri = connection_string.starts_with("postgresql://") || connection_string.starts_with("postgres://");
  const std::string_view hint =
      uri ? " (in a URI, a password holding '/' or '@' must be percent-encoded as %2F or %40)" : "";
  for (const PostgresSetting& setting : settings) {
    if (setting.keyword == "port") {
      for (const std::string_view entry : SplitText(setting.value, ',')) {
        int port = 0;
        if (!entry.empty() && (!ParseLibpqInt(entry, port) || port < 1 || port > 65535)) {
          return Fail("the port is not a number from 1 to 65535{}", hint);
        }
      }
    } else if (setting.keyword == "host") {
      // Socket directories start with '/', abstract socket names with '@'; a host name never holds one.
      for (const std::string_view entry : SplitText(setting.value, ',')) {
        if (!entry.empty() && entry.front() != '/' && entry.front() != '@' && entry.find('@') != std::string_view::npos) {
          return Fail("a host name holds an '@'{}", hint);
        }
      }
    } else if (setting.keyword == "connect_timeout") {
      int seconds = 0;
      if (!ParseLibpqInt(setting.value, seconds)) return Fail("connect_timeout is not a whole number of seconds");
    }
  }
  return settings;
}

std::optional<std::chrono::seconds> PostgresConnectTimeout(const std::vector<PostgresSetting>& settings) {
  for (const PostgresSetting& setting : settings) {
    int seconds = 0;
    if (setting.keyword != "connect_timeout" || !ParseLibpqInt(setting.value, seconds) || seconds <= 0) continue;
    return std::chrono::seconds(std::max(seconds, 2));
  }
  return std::nullopt;
}

std::string MaskQuotedParts(std::string_view message, const std::function<bool(std::string_view)>& keep) {
  constexpr std::string_view kMasked = "\"***\"";
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t open = message.find('"', pos);
    if (open == std::string_view::npos) {
      out += message.substr(pos);
      return out;
    }
    const size_t close = message.find('"', open + 1);
    if (close != std::string_view::npos && keep && keep(message.substr(open + 1, close - open - 1))) {
      out += message.substr(pos, close + 1 - pos);
      pos = close + 1;
      continue;
    }
    out += message.substr(pos, open - pos);
    out += kMasked;
    if (close != std::string_view::npos) out += message.substr(message.rfind('"') + 1);
    return out;
  }
}

Result<std::unique_ptr<PostgresExecutor>> OpenPostgresPool(std::string_view name, std::string_view conninfo,
                                                           const ConnectOptions& options) {
  auto settings = ParsePostgresConnectionString(conninfo);
  if (!settings) return WrapError(std::move(settings).error(), fmt::format("error opening connection to {}", name));
  const ConnectTarget target{.conninfo = std::string(conninfo),
                             .fallback_password = options.password,
                             .limit = options.ping_limit,
                             .libpq_times_out = PostgresConnectTimeout(*settings).has_value(),
                             .stop = options.stop};
  auto pool = Pool::Make([target] { return Connect(target); });
  auto first = pool->Acquire();
  if (!first) return WrapError(std::move(first).error(), fmt::format("error pinging {}", name));
  return std::make_unique<PostgresPool>(std::string(name), std::move(pool));
}

}  // namespace ravlen
