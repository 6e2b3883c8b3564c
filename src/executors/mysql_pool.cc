// The MySQL executor over MariaDB Connector/C. Every query streams its rows (mysql_use_result) and
// every value is delivered in the text form the server sends, viewed in place in the row buffer.
#include <errmsg.h>
#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "common/interruptible.h"
#include "common/log.h"
#include "common/text.h"
#include "executors/connection_pool.h"
#include "executors/mysql_dsn.h"
#include "executors/mysql_executor.h"
#include "executors/open_connection_pool.h"

namespace ravlen {
namespace {

constexpr unsigned kBinaryCharset = 63;
constexpr std::string_view kNoBindValues = "bind values are not supported by the mysql executor";

struct MysqlCloser {
  void operator()(MYSQL* connection) const noexcept { mysql_close(connection); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;
using MysqlPool = ConnectionPool<MysqlHandle>;

// Errors the client library raises itself (lost link, out of sync) rather than the server.
bool IsClientError(unsigned code) {
  return (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) || (code >= CER_MIN_ERROR && code <= CER_MAX_ERROR);
}

Error ServerError(MYSQL* connection) {
  return Error(
      fmt::format("Error {} ({}): {}", mysql_errno(connection), mysql_sqlstate(connection), mysql_error(connection)));
}

// A failed statement leaves the connection usable after a server error; after a client error its
// state is unknown, so it is closed instead of reused.
std::unexpected<Error> StatementFailure(MysqlPool::Lease& lease) {
  MYSQL* connection = lease.get();
  if (IsClientError(mysql_errno(connection))) lease.MarkBroken();
  return std::unexpected(ServerError(connection));
}

// Connector/C counts its timeouts in whole seconds, and 0 would mean none at all.
unsigned WholeSecondsAtLeastOne(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(duration).count();
  return static_cast<unsigned>(std::clamp<int64_t>(seconds, 1, std::numeric_limits<unsigned>::max()));
}

// Connector/C's non-blocking connect, waited for here, so that a cancel ends the wait at once. The
// library keeps its own time-out: it asks to be woken for MYSQL_WAIT_TIMEOUT, and fails the connect
// when it is. "It is also possible to mix blocking and non-blocking calls on the same connection"
// (MariaDB's documentation of the non-blocking library): every later call blocks as before.
Status RealConnectUnlessStopped(MYSQL* raw, const MysqlDsn& dsn, std::string_view password, std::stop_token stop) {
  const bool tcp = dsn.net == MysqlNet::kTcp;
  const std::string password_text(password);
  MYSQL* connected = nullptr;
  int waiting_for = mysql_real_connect_start(
      &connected, raw, tcp ? dsn.host.c_str() : "localhost", dsn.user.c_str(), password_text.c_str(),
      dsn.database.empty() ? nullptr : dsn.database.c_str(), tcp ? dsn.port : 0,
      tcp ? nullptr : dsn.socket_path.c_str(), CLIENT_MULTI_RESULTS);
  while (waiting_for != 0) {
    short events = 0;
    if ((waiting_for & MYSQL_WAIT_READ) != 0) events |= POLLIN;
    if ((waiting_for & MYSQL_WAIT_WRITE) != 0) events |= POLLOUT;
    if ((waiting_for & MYSQL_WAIT_EXCEPT) != 0) events |= POLLPRI;
    auto deadline = std::chrono::steady_clock::time_point::max();
    if ((waiting_for & MYSQL_WAIT_TIMEOUT) != 0) {
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mysql_get_timeout_value_ms(raw));
    }
    short revents = 0;
    auto waited = WaitForSocket(static_cast<int>(mysql_get_socket(raw)), events, deadline, stop, &revents);
    if (!waited) return Fail("{} while connecting", waited.error().message());
    int happened = 0;
    switch (*waited) {
      case SocketWait::kStopped: return Fail(Error::Cancelled());
      case SocketWait::kTimedOut: happened = MYSQL_WAIT_TIMEOUT; break;
      case SocketWait::kReady:
        if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) happened |= MYSQL_WAIT_READ;
        if ((revents & (POLLOUT | POLLERR)) != 0) happened |= MYSQL_WAIT_WRITE;
        if ((revents & POLLPRI) != 0) happened |= MYSQL_WAIT_EXCEPT;
        break;
    }
    waiting_for = mysql_real_connect_cont(&connected, raw, happened);
  }
  if (connected == nullptr) return Fail(std::string(mysql_error(raw)));
  return {};
}

Result<MysqlHandle> Connect(const MysqlDsn& dsn, unsigned connect_timeout_seconds, std::string_view fallback_password,
                            std::stop_token stop) {
  MysqlHandle connection(mysql_init(nullptr));
  if (!connection) return Fail("out of memory making a client handle");
  MYSQL* raw = connection.get();
  mysql_options(raw, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout_seconds);
  if (dsn.read_timeout) {
    const unsigned seconds = WholeSecondsAtLeastOne(*dsn.read_timeout);
    mysql_options(raw, MYSQL_OPT_READ_TIMEOUT, &seconds);
  }
  if (dsn.write_timeout) {
    const unsigned seconds = WholeSecondsAtLeastOne(*dsn.write_timeout);
    mysql_options(raw, MYSQL_OPT_WRITE_TIMEOUT, &seconds);
  }
  mysql_options(raw, MYSQL_SET_CHARSET_NAME, dsn.charset.c_str());
  // Without an explicit protocol, host "localhost" would silently use the default socket and ignore
  // the port.
  const unsigned protocol = dsn.net == MysqlNet::kTcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_options(raw, MYSQL_OPT_PROTOCOL, &protocol);

  // The server sends no file request to a client that did not announce local files when it
  // connected, so every connection announces them; the client itself refuses every request until
  // ExecWithLocalFile allows one file for one statement.
  const unsigned local_files_on = 1;
  mysql_options(raw, MYSQL_OPT_LOCAL_INFILE, &local_files_on);

  const std::string_view password = dsn.password.empty() ? fallback_password : std::string_view(dsn.password);
  stop = StopForConnect(std::move(stop));
  if (stop.stop_possible()) {
    if (mysql_options(raw, MYSQL_OPT_NONBLOCK, nullptr) != 0) return Fail("out of memory making a client handle");
    if (auto connected = RealConnectUnlessStopped(raw, dsn, password, stop); !connected) {
      return std::unexpected(std::move(connected).error());
    }
  } else {
    const bool tcp = dsn.net == MysqlNet::kTcp;
    const std::string password_text(password);
    if (mysql_real_connect(raw, tcp ? dsn.host.c_str() : "localhost", dsn.user.c_str(), password_text.c_str(),
                           dsn.database.empty() ? nullptr : dsn.database.c_str(), tcp ? dsn.port : 0,
                           tcp ? nullptr : dsn.socket_path.c_str(), CLIENT_MULTI_RESULTS) == nullptr) {
      return Fail(std::string(mysql_error(raw)));
    }
  }
  const unsigned local_files_off = 0;
  mysql_options(raw, MYSQL_OPT_LOCAL_INFILE, &local_files_off);
  // TIMESTAMP values are instants that the server prints and reads in the session's zone, by default
  // its own; in UTC they read and load the same whatever the server's setting. DATETIME and DATE hold
  // no zone and are not touched by it.
  static constexpr std::string_view kUtcSession = "SET time_zone = '+00:00'";
  if (mysql_real_query(raw, kUtcSession.data(), kUtcSession.size()) != 0) {
    return Fail("setting the session's time zone to UTC: {}", mysql_error(raw));
  }
  return connection;
}

// Runs one statement and reads every result it answers with, so that the connection is ready for
// the next one. `warnings` receives the warning count of the statement's own result.
Result<int64_t> RunStatement(MysqlPool::Lease& lease, std::string_view sql, uint64_t* warnings = nullptr) {
  MYSQL* connection = lease.get();
  if (mysql_real_query(connection, sql.data(), sql.size()) != 0) return StatementFailure(lease);
  int64_t affected = 0;
  bool first = true;
  while (true) {
    if (MYSQL_RES* rows = mysql_use_result(connection)) {
      mysql_free_result(rows);  // rows nobody asked for; reading them keeps the connection usable
      if (mysql_errno(connection) != 0) return StatementFailure(lease);
    } else if (mysql_field_count(connection) != 0) {
      return StatementFailure(lease);
    } else {
      affected = static_cast<int64_t>(mysql_affected_rows(connection));
    }
    if (first && warnings != nullptr) *warnings = mysql_warning_count(connection);
    first = false;
    const int next = mysql_next_result(connection);
    if (next < 0) break;
    if (next > 0) return StatementFailure(lease);
  }
  return affected;
}

// The one file a statement may send, and what went wrong with it. The client library calls the
// four functions below by the name the server read from the statement.
struct LocalFileGrant {
  explicit LocalFileGrant(std::string_view path) : allowed_path(path) {}
  LocalFileGrant(const LocalFileGrant&) = delete;
  LocalFileGrant& operator=(const LocalFileGrant&) = delete;
  ~LocalFileGrant() { CloseFile(); }

  void CloseFile() noexcept {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
  }

  std::string allowed_path;
  std::FILE* file = nullptr;
  unsigned error_code = 0;
  std::string error;
};

constexpr size_t kLocalFileBufferBytes = size_t{1} << 20;

int OpenGrantedFile(void** handle, const char* name, void* userdata) noexcept {
  auto* grant = static_cast<LocalFileGrant*>(userdata);
  *handle = grant;
  const std::string_view requested = name != nullptr ? std::string_view(name) : std::string_view();
  if (requested != grant->allowed_path) {
    grant->error_code = CR_UNKNOWN_ERROR;
    grant->error = fmt::format("refused to send local file '{}': only '{}' may be sent by this statement", requested,
                               grant->allowed_path);
    return 1;
  }
  grant->file = std::fopen(grant->allowed_path.c_str(), "rb");
  if (grant->file == nullptr) {
    grant->error_code = CR_FILE_NOT_FOUND;
    grant->error = fmt::format("cannot open local file '{}': {}", grant->allowed_path, std::strerror(errno));
    return 1;
  }
  // The library asks for one packet's worth at a time; a large stream buffer reads the file in a
  // few hundred system calls instead of one per packet.
  std::setvbuf(grant->file, nullptr, _IOFBF, kLocalFileBufferBytes);
  return 0;
}

int ReadGrantedFile(void* handle, char* buffer, unsigned int length) noexcept {
  auto* grant = static_cast<LocalFileGrant*>(handle);
  const size_t read = std::fread(buffer, 1, length, grant->file);
  if (read < length && std::ferror(grant->file) != 0) {
    grant->error_code = CR_FILE_READ;
    grant->error = fmt::format("cannot read local file '{}': {}", grant->allowed_path, std::strerror(errno));
    return -1;
  }
  return static_cast<int>(read);
}

void EndGrantedFile(void* handle) noexcept {
  if (handle != nullptr) static_cast<LocalFileGrant*>(handle)->CloseFile();
}

int DescribeGrantError(void* handle, char* buffer, unsigned int length) noexcept {
  if (length == 0) return CR_UNKNOWN_ERROR;
  const auto* grant = static_cast<const LocalFileGrant*>(handle);
  const std::string_view message = grant != nullptr ? std::string_view(grant->error) : "unknown local file error";
  // The library uses the text as a printf format: a '%' in a path must arrive as itself.
  size_t used = 0;
  for (const char c : message) {
    const size_t needed = c == '%' ? 2 : 1;
    if (used + needed >= length) break;
    if (c == '%') buffer[used++] = '%';
    buffer[used++] = c;
  }
  buffer[used] = '\0';
  return grant != nullptr && grant->error_code != 0 ? static_cast<int>(grant->error_code) : CR_UNKNOWN_ERROR;
}

// Allows the grant's file for as long as it lives; on every way out the connection is back to
// refusing every file, with the library's own handler and no pointer to the grant left behind.
class LocalFilePermission {
 public:
  LocalFilePermission(MYSQL* connection, LocalFileGrant& grant) : connection_(connection) {
    const unsigned on = 1;
    mysql_options(connection_, MYSQL_OPT_LOCAL_INFILE, &on);
    mysql_set_local_infile_handler(connection_, OpenGrantedFile, ReadGrantedFile, EndGrantedFile, DescribeGrantError,
                                   &grant);
  }
  LocalFilePermission(const LocalFilePermission&) = delete;
  LocalFilePermission& operator=(const LocalFilePermission&) = delete;
  ~LocalFilePermission() {
    mysql_set_local_infile_handler(connection_, nullptr, nullptr, nullptr, nullptr, connection_);
    mysql_set_local_infile_default(connection_);
    const unsigned off = 0;
    mysql_options(connection_, MYSQL_OPT_LOCAL_INFILE, &off);
  }

 private:
  MYSQL* connection_;
};

// Enough to tell what went wrong without flooding a log with one line per bad row.
constexpr int kWarningsShown = 10;

Result<std::vector<StatementWarning>> ReadWarnings(MysqlPool::Lease& lease) {
  MYSQL* connection = lease.get();
  const std::string sql = fmt::format("SHOW WARNINGS LIMIT {}", kWarningsShown);
  if (mysql_real_query(connection, sql.data(), sql.size()) != 0) return StatementFailure(lease);
  MYSQL_RES* result = mysql_store_result(connection);
  if (result == nullptr) return StatementFailure(lease);
  std::vector<StatementWarning> warnings;
  while (MYSQL_ROW row = mysql_fetch_row(result)) {
    const unsigned long* lengths = mysql_fetch_lengths(result);
    auto field = [&](unsigned column_idx) {
      return row[column_idx] != nullptr ? std::string(row[column_idx], lengths[column_idx]) : std::string();
    };
    StatementWarning warning{.level = field(0), .code = 0, .message = field(2)};
    const std::string code = field(1);
    std::from_chars(code.data(), code.data() + code.size(), warning.code);
    warnings.push_back(std::move(warning));
  }
  mysql_free_result(result);
  return warnings;
}

bool IsJsonFormat(const MYSQL_FIELD& field) {
  MARIADB_CONST_STRING format{};
  return mariadb_field_attr(&format, &field, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 && format.str != nullptr &&
         EqualsIgnoreCase(std::string_view(format.str, format.length), "json");
}

bool IsTimeType(enum_field_types type) {
  return type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE || type == MYSQL_TYPE_DATETIME ||
         type == MYSQL_TYPE_TIMESTAMP;
}

std::string_view BaseTypeName(const MYSQL_FIELD& field) {
  const bool binary = field.charsetnr == kBinaryCharset;
  switch (field.type) {
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_TINY_BLOB: return binary ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB: return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB: return binary ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_BLOB: return binary ? "BLOB" : "TEXT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_INT24: return "MEDIUMINT";
    case MYSQL_TYPE_LONG: return "INT";
    case MYSQL_TYPE_LONGLONG: return "BIGINT";
    case MYSQL_TYPE_SHORT: return "SMALLINT";
    case MYSQL_TYPE_TINY: return "TINYINT";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_STRING:
      if (field.flags & ENUM_FLAG) return "ENUM";
      if (field.flags & SET_FLAG) return "SET";
      return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    default: return "";
  }
}

// Only the integer types take the prefix: the server also flags YEAR (and unsigned DECIMAL, FLOAT,
// DOUBLE) as unsigned, and those keep their plain names.
bool TakesUnsignedPrefix(enum_field_types type) {
  return type == MYSQL_TYPE_TINY || type == MYSQL_TYPE_SHORT || type == MYSQL_TYPE_INT24 || type == MYSQL_TYPE_LONG ||
         type == MYSQL_TYPE_LONGLONG;
}

bool HasCharacterLength(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_STRING: return (field.flags & (ENUM_FLAG | SET_FLAG)) == 0;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: return true;
    default: return false;
  }
}

// MariaDB's own types (UUID, INET4, INET6) travel as strings and name themselves in the field's
// extended metadata; empty for every other type.
std::string ExtendedTypeName(const MYSQL_FIELD& field) {
  MARIADB_CONST_STRING name{};
  if (mariadb_field_attr(&name, &field, MARIADB_FIELD_ATTR_DATA_TYPE_NAME) != 0 || name.str == nullptr) return {};
  std::string upper(name.str, name.length);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

ColumnType DescribeField(const MYSQL_FIELD& field, bool parse_time) {
  ColumnType column;
  column.name.assign(field.name, field.name_length);
  const bool json = IsJsonFormat(field);
  std::string extended = json ? std::string() : ExtendedTypeName(field);
  if (json) {
    column.database_type = "JSON";
  } else if (!extended.empty()) {
    column.database_type = std::move(extended);
  } else {
    if ((field.flags & UNSIGNED_FLAG) && TakesUnsignedPrefix(field.type)) column.database_type = "UNSIGNED ";
    column.database_type += BaseTypeName(field);
  }
  column.scan_type = parse_time && IsTimeType(field.type) ? ValueKind::kTime : ValueKind::kBytes;
  column.has_nullable = true;
  column.nullable = (field.flags & NOT_NULL_FLAG) == 0;

  switch (field.type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: {
      // The display width counts the point and the sign besides the digits.
      int64_t precision = static_cast<int64_t>(field.length);
      if (field.decimals > 0) --precision;
      if ((field.flags & UNSIGNED_FLAG) == 0) --precision;
      column.has_precision_scale = true;
      column.precision = precision;
      column.scale = field.decimals;
      break;
    }
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIME:
      column.has_precision_scale = true;
      column.precision = field.decimals;
      column.scale = field.decimals;
      break;
    default: break;
  }

  if (!json && HasCharacterLength(field)) {
    // The server counts the width in bytes of the connection's character set.
    unsigned bytes_per_char = 1;
    if (field.charsetnr != kBinaryCharset) {
      if (const MARIADB_CHARSET_INFO* charset = mariadb_get_charset_by_nr(field.charsetnr);
          charset != nullptr && charset->char_maxlen > 0) {
        bytes_per_char = charset->char_maxlen;
      }
    }
    column.has_length = true;
    column.length = static_cast<int64_t>(field.length / bytes_per_char);
  }
  return column;
}

class MysqlRows final : public RowsScanner {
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

// Stops the statement that one connection is running, from another connection of the pool, once
// `stop` is signalled: Connector/C cannot interrupt its own blocking call, and the server ends a
// statement only when told so over a second link. It lives exactly as long as the statement, and
// its destruction waits for a kill under way, so the kill never reaches a later statement.
class StatementStopper {
 public:
  StatementStopper(std::shared_ptr<MysqlPool> pool, unsigned long thread_id, std::stop_token stop)
      : pool_(std::move(pool)), thread_id_(thread_id) {
    if (!stop.stop_possible()) return;
    watcher_ = std::jthread([this, stop = std::move(stop)](std::stop_token statement_done) {
      std::mutex mutex;
      std::condition_variable_any wake;
      // Made before the lock is taken: it runs at once on this thread when `stop` is already set.
      std::stop_callback on_stop(stop, [&] {
        std::lock_guard lock(mutex);
        wake.notify_all();
      });
      std::unique_lock lock(mutex);
      wake.wait(lock, statement_done, [&] { return stop.stop_requested(); });
      if (stop.stop_requested()) Kill();
    });
  }
  StatementStopper(const StatementStopper&) = delete;
  StatementStopper& operator=(const StatementStopper&) = delete;

 private:
  void Kill() {
    auto lease = pool_->Acquire();
    auto killed = lease ? RunStatement(*lease, fmt::format("KILL QUERY {}", thread_id_))
                        : Result<int64_t>(std::unexpected(std::move(lease).error()));
    if (!killed) LogWarning("error stopping a running load :: {}", killed.error().message());
  }

  std::shared_ptr<MysqlPool> pool_;
  unsigned long thread_id_;
  std::jthread watcher_;  // last: joined before the members it uses go
};
Result<LocalLoadOutcome> LoadLocalFile(const std::shared_ptr<MysqlPool>& pool, MysqlPool::Lease& lease,
                                       std::string_view sql, std::string_view allowed_path, OnLoadWarnings on_warnings,
                                       std::stop_token stop) {
  const bool own_transaction = on_warnings == OnLoadWarnings::kRollBack;
  if (own_transaction) {
    if (auto started = RunStatement(lease, "START TRANSACTION"); !started) {
      return WrapError(std::move(started).error(), "error starting the load's transaction");
    }
  }
  // A failure after the transaction began leaves nothing behind; a broken connection is closed
  // instead, which ends the transaction too.
  auto roll_back = [&] { (void)RunStatement(lease, "ROLLBACK"); };

  LocalLoadOutcome outcome;
  {
    LocalFileGrant grant(allowed_path);
    LocalFilePermission permission(lease.get(), grant);
    Result<int64_t> affected;
    {
      StatementStopper stopper(pool, mysql_thread_id(lease.get()), stop);
      affected = RunStatement(lease, sql, &outcome.warning_count);
    }
    // Stopped, or finished just as the stop came: either way none of its rows may stay.
    if (stop.stop_requested()) {
      if (own_transaction) roll_back();
      return std::unexpected(Error::Cancelled());
    }
    if (!affected) {
      if (own_transaction) roll_back();
      return std::unexpected(std::move(affected).error());
    }
    outcome.affected_rows = *affected;
  }
  if (outcome.warning_count > 0) {
    auto warnings = ReadWarnings(lease);
    if (!warnings) {
      if (own_transaction) roll_back();
      return WrapError(std::move(warnings).error(),
                       fmt::format("error reading the {} warnings of the load", outcome.warning_count));
    }
    outcome.warnings = std::move(*warnings);
  }
  if (own_transaction) {
    if (outcome.warning_count > 0) {
      // A table that keeps no transactions keeps its rows, and the rollback says so in a warning.
      uint64_t rollback_warnings = 0;
      if (auto undone = RunStatement(lease, "ROLLBACK", &rollback_warnings); !undone) {
        return WrapError(std::move(undone).error(), "error rolling back a load that left warnings");
      }
      outcome.rolled_back = rollback_warnings == 0;
    } else if (auto committed = RunStatement(lease, "COMMIT"); !committed) {
      return WrapError(std::move(committed).error(), "error committing the load");
    }
  }
  return outcome;
}

class MysqlPoolSession final : public MysqlSession {
 public:
  MysqlPoolSession(std::shared_ptr<MysqlPool> pool, MysqlPool::Lease lease)
      : pool_(std::move(pool)), lease_(std::move(lease)) {}

  ~MysqlPoolSession() override {
    if (!in_transaction_) return;
    // Closing the connection would end the transaction the same way, had the rollback failed.
    if (!RunStatement(lease_, "ROLLBACK")) lease_.MarkBroken();
  }

  Status Begin() override {
    if (auto started = RunStatement(lease_, "START TRANSACTION"); !started) {
      return WrapError(std::move(started).error(), "error starting the load's transaction");
    }
    in_transaction_ = true;
    return {};
  }

  Status Commit() override {
    if (auto committed = RunStatement(lease_, "COMMIT"); !committed) {
      return WrapError(std::move(committed).error(), "error committing the load");
    }
    in_transaction_ = false;
    return {};
  }

  Result<LocalLoadOutcome> ExecWithLocalFile(std::string_view sql, std::string_view allowed_path,
                                             OnLoadWarnings on_warnings, std::stop_token stop) override {
    // Inside the session's transaction a load of its own would commit the rows before it; the
    // caller undoes a load with warnings by not committing.
    if (in_transaction_) on_warnings = OnLoadWarnings::kKeep;
    return LoadLocalFile(pool_, lease_, sql, allowed_path, on_warnings, std::move(stop));
  }

 private:
  std::shared_ptr<MysqlPool> pool_;
  MysqlPool::Lease lease_;
  bool in_transaction_ = false;
};

class MysqlPoolExecutor final : public MysqlExecutor {
 public:
  MysqlPoolExecutor(std::shared_ptr<MysqlPool> pool, bool parse_time)
      : pool_(std::move(pool)), parse_time_(parse_time) {}
  ~MysqlPoolExecutor() override { pool_->Close(); }

  // mysql_close reports nothing, so closing has no failure to log.
  Status Close(bool /*log_errors*/) override {
    pool_->Close();
    return {};
  }

 protected:
  Result<int64_t> DoExec(std::string_view sql, BindValues params) override {
    if (!params.empty()) return Fail(std::string(kNoBindValues));
    auto lease = pool_->Acquire();
    if (!lease) return std::unexpected(std::move(lease).error());
    return RunStatement(*lease, sql);
  }

  Result<LocalLoadOutcome> DoExecWithLocalFile(std::string_view sql, std::string_view allowed_path,
                                               OnLoadWarnings on_warnings, std::stop_token stop) override {
    auto lease = pool_->Acquire();
    if (!lease) return std::unexpected(std::move(lease).error());
    return LoadLocalFile(pool_, *lease, sql, allowed_path, on_warnings, std::move(stop));
  }

  Result<std::unique_ptr<MysqlSession>> DoOpenSession() override {
    auto lease = pool_->Acquire();
    if (!lease) return std::unexpected(std::move(lease).error());
    return std::make_unique<MysqlPoolSession>(pool_, std::move(*lease));
  }

  Result<std::unique_ptr<RowsScanner>> DoQuery(std::string_view sql, BindValues params) override {
    if (!params.empty()) return Fail(std::string(kNoBindValues));
    auto lease = pool_->Acquire();
    if (!lease) return std::unexpected(std::move(lease).error());
    MYSQL* connection = lease->get();
    if (mysql_real_query(connection, sql.data(), sql.size()) != 0) return StatementFailure(*lease);
    MYSQL_RES* result = mysql_use_result(connection);
    if (result == nullptr && mysql_field_count(connection) != 0) return StatementFailure(*lease);
    return std::make_unique<MysqlRows>(std::move(*lease), result, parse_time_);
  }

 private:
  std::shared_ptr<MysqlPool> pool_;
  bool parse_time_;
};

}  // namespace

Result<std::unique_ptr<MysqlExecutor>> OpenMysqlPool(std::string_view name, std::string_view dsn,
                                                     const ConnectOptions& options) {
  // mysql_init would otherwise initialise the library lazily, which is not safe from two threads.
  static std::once_flag library_ready;
  std::call_once(library_ready, [] { mysql_library_init(0, nullptr, nullptr); });

  auto parsed = ParseMysqlDsn(dsn);
  if (!parsed) return WrapError(std::move(parsed).error(), fmt::format("error opening connection to {}", name));
  // Connector/C has one limit for making the connection and reading the server's greeting, which is
  // the first read: it takes the shorter of the dial and read time-outs.
  std::chrono::nanoseconds connect_limit = options.ping_limit;
  if (parsed->timeout) connect_limit = std::min(connect_limit, *parsed->timeout);
  if (parsed->read_timeout) connect_limit = std::min(connect_limit, *parsed->read_timeout);
  const unsigned connect_timeout_seconds = WholeSecondsAtLeastOne(connect_limit);

  auto settings = std::make_shared<const MysqlDsn>(std::move(*parsed));
  auto pool = MysqlPool::Make([settings, connect_timeout_seconds, password = options.password, stop = options.stop] {
    return Connect(*settings, connect_timeout_seconds, password, stop);
  });
  {
    // The first connection is the ping; its lease hands it to the pool for the first query.
    auto first = pool->Acquire();
    if (!first) return WrapError(std::move(first).error(), fmt::format("error pinging {}", name));
  }
  return std::make_unique<MysqlPoolExecutor>(std::move(pool), settings->parse_time);
}

}  // namespace ravlen
