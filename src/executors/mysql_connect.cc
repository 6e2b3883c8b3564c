// Opening one connection of the pool with Connector/C, by its blocking or its non-blocking connect,
// and the session settings every connection has.
#include "executors/mysql_pool_internal.h"

#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "common/interruptible.h"

namespace ravlen::mysql_pool_internal {

// Connector/C counts its timeouts in whole seconds, and 0 would mean none at all.
unsigned WholeSecondsAtLeastOne(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(duration).count();
  return static_cast<unsigned>(std::clamp<int64_t>(seconds, 1, std::numeric_limits<unsigned>::max()));
}

namespace {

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

}  // namespace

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

}  // namespace ravlen::mysql_pool_internal
