// Reading a libpq connection string, keeping it out of libpq's messages, and opening one connection
// of the pool with the session settings every connection has.
#include "executors/postgres_pool.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "common/interruptible.h"
#include "executors/postgres_pool_internal.h"

namespace ravlen {
namespace {

using postgres_pool_internal::Connection;
using postgres_pool_internal::ConnectTarget;
using postgres_pool_internal::ResultError;
using postgres_pool_internal::ResultPtr;
using postgres_pool_internal::TrimmedMessage;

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

}  // namespace

namespace postgres_pool_internal {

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

}  // namespace postgres_pool_internal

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

}  // namespace ravlen
