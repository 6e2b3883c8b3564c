// Access to the throwaway PostgreSQL and MariaDB servers of scripts/test-servers.sh, for tests.
//
//   bash scripts/test-servers.sh start
//   eval "$(bash scripts/test-servers.sh env)"
//
// scripts/test.sh does both before running the tests. Without those variables, the accessors
// fail the current test (ADD_FAILURE) and return an empty string.
//
// Note: this namespace is ravlen::testing, so code inside namespace ravlen that includes this
// header must name GoogleTest as ::testing (a plain `testing::` finds this namespace first).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

extern "C" char** environ;

namespace ravlen::testing {

// The value of a variable from `scripts/test-servers.sh env`; a test failure when it is unset.
inline std::string RequireEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    ADD_FAILURE() << name
                  << " is not set: start the test servers with `eval \"$(bash scripts/test-servers.sh env)\"` "
                     "after `bash scripts/test-servers.sh start`";
    return {};
  }
  return value;
}

// libpq conninfo: host=127.0.0.1 port=... dbname=ravlen_test user=ravlen password=...
inline std::string PostgresConninfo() { return RequireEnv("RAVLEN_TEST_PG_CONNINFO"); }
// postgres://ravlen:...@127.0.0.1:.../ravlen_test
inline std::string PostgresUri() { return RequireEnv("RAVLEN_TEST_PG_URI"); }
// ravlen:...@tcp(127.0.0.1:...)/ravlen_test?parseTime=true&loc=UTC
inline std::string MysqlDsn() { return RequireEnv("RAVLEN_TEST_MYSQL_DSN"); }
// ODBC connection strings (driver "PostgreSQL Unicode" / "MariaDB Unicode"); they need the
// private ODBCSYSINI from the same env lines.
inline std::string PostgresOdbc() { return RequireEnv("RAVLEN_TEST_PG_ODBC"); }
inline std::string MysqlOdbc() { return RequireEnv("RAVLEN_TEST_MYSQL_ODBC"); }

struct CommandResult {
  // The exit status; 128 + N when killed by signal N; 127 when the program could not be started
  // (the reason is then in err).
  int exit_status = -1;
  std::string out;  // standard output
  std::string err;  // standard error
  bool ok() const { return exit_status == 0; }
};

namespace internal {

inline void CloseFd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace internal

// Runs a program found on PATH with these arguments (no shell) and standard input from
// /dev/null, and collects its output. argv[0] is the program.
inline CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  if (argv.empty()) {
    result.exit_status = 127;
    result.err = "no program to run";
    return result;
  }
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.exit_status = 127;
    result.err = std::string("cannot make a pipe: ") + std::strerror(errno);
    internal::CloseFd(out_pipe[0]);
    internal::CloseFd(out_pipe[1]);
    return result;
  }

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t pid = -1;
  const int spawn_error = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  internal::CloseFd(out_pipe[1]);
  internal::CloseFd(err_pipe[1]);
  if (spawn_error != 0) {
    internal::CloseFd(out_pipe[0]);
    internal::CloseFd(err_pipe[0]);
    result.exit_status = 127;
    result.err = "cannot run " + argv[0] + ": " + std::strerror(spawn_error);
    return result;
  }

  // Both pipes at once, so that a child filling one while we wait on the other cannot stall.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  char buffer[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll ignores negative descriptors
      }
    }
  }
  internal::CloseFd(fds[0].fd);  // still open only when poll failed
  internal::CloseFd(fds[1].fd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.exit_status = 127;
      result.err += std::string("cannot wait for ") + argv[0] + ": " + std::strerror(errno);
      return result;
    }
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_status = 128 + WTERMSIG(status);
  }
  return result;
}

namespace internal {

// The parts of RAVLEN_TEST_MYSQL_DSN: user:password@tcp(host:port)/database?params
struct MysqlLogin {
  std::string user, password, host, port, database;
};

inline bool ParseMysqlDsn(const std::string& dsn, MysqlLogin& login) {
  const size_t colon = dsn.find(':');
  const size_t at = dsn.rfind("@tcp(");
  if (colon == std::string::npos || at == std::string::npos || colon > at) return false;
  const size_t paren = dsn.find(')', at);
  if (paren == std::string::npos || paren + 1 >= dsn.size() || dsn[paren + 1] != '/') return false;
  const std::string address = dsn.substr(at + 5, paren - (at + 5));
  const size_t port_colon = address.rfind(':');
  if (port_colon == std::string::npos) return false;
  const size_t query = dsn.find('?', paren);
  login.user = dsn.substr(0, colon);
  login.password = dsn.substr(colon + 1, at - (colon + 1));
  login.host = address.substr(0, port_colon);
  login.port = address.substr(port_colon + 1);
  login.database = dsn.substr(paren + 2, query == std::string::npos ? std::string::npos : query - (paren + 2));
  return true;
}

inline CommandResult NotConfigured() {
  return {.exit_status = 127, .out = {}, .err = "the test servers' variables are not set"};
}

// mariadb --no-defaults --default-character-set=utf8mb4 -hHOST -P PORT -uUSER -pPASSWORD [options] DATABASE -e SQL
inline CommandResult RunMariadbWith(const std::vector<std::string>& options, std::string_view sql) {
  const std::string dsn = MysqlDsn();
  if (dsn.empty()) return NotConfigured();
  MysqlLogin login;
  if (!ParseMysqlDsn(dsn, login)) {
    ADD_FAILURE() << "RAVLEN_TEST_MYSQL_DSN is not user:password@tcp(host:port)/database: " << dsn;
    return NotConfigured();
  }
  // utf8mb4, or the client refuses characters outside the Basic Multilingual Plane in statements.
  std::vector<std::string> argv = {"mariadb", "--no-defaults", "--default-character-set=utf8mb4",
                                   "-h" + login.host, "-P", login.port, "-u" + login.user, "-p" + login.password};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(login.database);
  argv.push_back("-e");
  argv.emplace_back(sql);
  return RunCommand(argv);
}

}  // namespace internal

// psql -X -v ON_ERROR_STOP=1 <RAVLEN_TEST_PG_URI> -c sql: runs SQL on ravlen_test as ravlen.
// Several statements in one call run in one transaction.
inline CommandResult RunPsql(std::string_view sql) {
  const std::string uri = PostgresUri();
  if (uri.empty()) return internal::NotConfigured();
  return RunCommand({"psql", "-X", "-v", "ON_ERROR_STOP=1", uri, "-c", std::string(sql)});
}

// Like RunPsql, with bare values in out: unaligned, tuples only (-A -t), so
// "select 1, 'a'" gives "1|a\n".
inline CommandResult QueryPsql(std::string_view sql) {
  const std::string uri = PostgresUri();
  if (uri.empty()) return internal::NotConfigured();
  return RunCommand({"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", uri, "-c", std::string(sql)});
}

// mariadb --no-defaults -h127.0.0.1 -P port -uravlen -pPW ravlen_test -e sql
inline CommandResult RunMariadb(std::string_view sql) { return internal::RunMariadbWith({}, sql); }

// Like RunMariadb, with bare values in out: tab-separated, no column names (-N -B), so
// "select 1, 'a'" gives "1\ta\n".
inline CommandResult QueryMariadb(std::string_view sql) { return internal::RunMariadbWith({"-N", "-B"}, sql); }

// A TCP port on 127.0.0.1 that nothing listens on: bound by the kernel's choice, then released.
inline int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace ravlen::testing
