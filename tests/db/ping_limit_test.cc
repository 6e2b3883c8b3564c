// A server that accepts the connection but never answers must fail the ping once its limit has
// passed, not hang the transfer; a time-out the connection string names ends it sooner.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "executors/mysql_executor.h"
#include "executors/postgres_executor.h"
#include "executors/open_connection_pool.h"
#include "executors/postgres_pool.h"
#include "support/test_servers.h"

namespace ravlen {
namespace {

// A listening socket nobody serves: the kernel completes the handshake, then nothing is said.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 4);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PingLimit, SilentServersFailTheOpenInsteadOfHanging) {
  SilentServer server;
  const std::string port = std::to_string(server.port());
  const struct {
    std::string_view client;
    ClientLibrary library;
    std::string connection_string;
  } cases[] = {
      {"libpq", ClientLibrary::kLibpq, "host=127.0.0.1 port=" + port + " dbname=x user=u password=pw"},
      {"mariadb", ClientLibrary::kMariadb, "u:pw@tcp(127.0.0.1:" + port + ")/x?parseTime=true&loc=UTC"},
      // psqlODBC takes the ODBC login time-out as libpq's connect_timeout.
      {"psqlodbc", ClientLibrary::kOdbc, "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + port + ";Uid=u;Pwd=pw"},
  };
  for (const auto& c : cases) {
    auto executor = OpenConnectionPool("silent", c.connection_string, c.library, std::chrono::seconds(1));
    ASSERT_FALSE(executor) << c.client;
    EXPECT_THAT(executor.error().message(), ::testing::StartsWith("error pinging silent :: ")) << c.client;
  }
}


// Well under the ping limit, and far above the 2 seconds the connection strings below ask for.
constexpr std::chrono::seconds kGenerousBound{30};

TEST(ConnectTimeouts, TheConnectionStringsOwnTimeOutEndsTheFirstContact) {
  const struct {
    std::string_view label;
    ClientLibrary library;
    std::string_view connection_string;  // {} is the silent server's port
    std::string_view says;
  } cases[] = {
      {"libpq conninfo", ClientLibrary::kLibpq, "host=127.0.0.1 port={} dbname=x user=u password=pw connect_timeout=2",
       "timeout expired"},
      {"libpq uri", ClientLibrary::kLibpq, "postgres://u:pw@127.0.0.1:{}/x?connect_timeout=2", "timeout expired"},
      {"mariadb timeout", ClientLibrary::kMariadb, "u:pw@tcp(127.0.0.1:{})/x?timeout=2s",
       "reading initial communication packet"},
      {"mariadb readTimeout", ClientLibrary::kMariadb, "u:pw@tcp(127.0.0.1:{})/x?readTimeout=2s",
       "reading initial communication packet"},
      // MariaDB Connector/ODBC ignores the ODBC login time-out ravlen sets; its own setting must
      // still work beside it.
      {"mariadb odbc CONN_TIMEOUT", ClientLibrary::kOdbc,
       "Driver={{MariaDB Unicode}};Server=127.0.0.1;Port={};Uid=u;Pwd=pw;CONN_TIMEOUT=2",
       "reading initial communication packet"},
  };
  // A transfer's connects can be cancelled, and take another path for it (non-blocking, or beside
  // the caller): the time-outs hold on both.
  const std::stop_source never_cancelled;
  for (const bool cancellable : {false, true}) {
    ConnectOptions options;
    if (cancellable) options.stop = never_cancelled.get_token();
    for (const auto& c : cases) {
      SCOPED_TRACE(cancellable ? "cancellable" : "plain");
      SilentServer server;
      const auto start = std::chrono::steady_clock::now();
      auto executor = OpenConnectionPool("silent", fmt::format(fmt::runtime(c.connection_string), server.port()),
                                         c.library, options);
      const auto waited = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(executor) << c.label;
      EXPECT_THAT(executor.error().message(), ::testing::StartsWith("error pinging silent :: ")) << c.label;
      EXPECT_THAT(executor.error().message(), ::testing::HasSubstr(std::string(c.says))) << c.label;
      EXPECT_LT(waited, kGenerousBound) << c.label;
    }
  }
}

// libpq's connect_timeout counts per host: a silent first host leaves time for the next one.
TEST(ConnectTimeouts, LibpqMovesOnToTheNextHost) {
  SilentServer server;
  auto settings = ParsePostgresConnectionString(::ravlen::testing::PostgresConninfo());
  ASSERT_TRUE(settings) << settings.error().message();
  std::string conninfo = "host=127.0.0.1,127.0.0.1 connect_timeout=2";
  for (const PostgresSetting& setting : *settings) {
    if (setting.keyword == "port") {
      conninfo += fmt::format(" port={},{}", server.port(), setting.value);
    } else if (setting.keyword == "user" || setting.keyword == "password" || setting.keyword == "dbname") {
      conninfo += fmt::format(" {}='{}'", setting.keyword, setting.value);
    }
  }
  const std::stop_source never_cancelled;
  for (const bool cancellable : {false, true}) {
    SCOPED_TRACE(cancellable ? "cancellable" : "plain");
    ConnectOptions options;
    if (cancellable) options.stop = never_cancelled.get_token();
    auto executor = OpenConnectionPool("two hosts", conninfo, ClientLibrary::kLibpq, options);
    ASSERT_TRUE(executor) << executor.error().message();
    auto ran = (*executor)->Exec("select 1");
    EXPECT_TRUE(ran) << ran.error().message();
  }
}

// A cancel ends a connect to a silent server within a moment, whichever way the client library
// connects: libpq's non-blocking connect, its own blocking one (with connect_timeout), Connector/C's
// non-blocking connect, and ODBC's blocking one. Each would otherwise wait out the ping limit or the
// connection string's own time-out.
TEST(ConnectCancel, ACancelEndsTheConnectToASilentServerAtOnce) {
  const struct {
    std::string_view label;
    ClientLibrary library;
    std::string_view connection_string;  // {} is the silent server's port
  } cases[] = {
      {"libpq", ClientLibrary::kLibpq, "host=127.0.0.1 port={} dbname=x user=u password=pw"},
      {"libpq connect_timeout", ClientLibrary::kLibpq,
       "host=127.0.0.1 port={} dbname=x user=u password=pw connect_timeout=300"},
      {"mariadb", ClientLibrary::kMariadb, "u:pw@tcp(127.0.0.1:{})/x?parseTime=true&loc=UTC"},
      {"psqlodbc", ClientLibrary::kOdbc, "Driver={{PostgreSQL Unicode}};Server=127.0.0.1;Port={};Uid=u;Pwd=pw"},
  };
  for (const auto& c : cases) {
    SilentServer server;
    std::stop_source cancel;
    ConnectOptions options;
    options.stop = cancel.get_token();
    std::jthread canceller([&cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      cancel.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto executor =
        OpenConnectionPool("silent", fmt::format(fmt::runtime(c.connection_string), server.port()), c.library, options);
    const auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(executor) << c.label;
    EXPECT_TRUE(executor.error().IsCancelled()) << c.label << ": " << executor.error().message();
    EXPECT_EQ(executor.error().message(), "error pinging silent :: context cancelled") << c.label;
    EXPECT_LT(waited, std::chrono::seconds(2)) << c.label;
  }
}

// After the stop, a connect is a clean-up's (a KILL QUERY from a second connection, the dropping of
// work tables): it goes through, to a server that answers.
TEST(ConnectCancel, AConnectThatStartsAfterTheStopGoesThrough) {
  const struct {
    std::string_view label;
    ClientLibrary library;
    std::string connection_string;
  } cases[] = {
      {"libpq", ClientLibrary::kLibpq, ::ravlen::testing::PostgresConninfo()},
      {"libpq connect_timeout", ClientLibrary::kLibpq, ::ravlen::testing::PostgresConninfo() + " connect_timeout=30"},
      {"mariadb", ClientLibrary::kMariadb, ::ravlen::testing::MysqlDsn()},
      {"psqlodbc", ClientLibrary::kOdbc, ::ravlen::testing::PostgresOdbc()},
  };
  for (const auto& c : cases) {
    std::stop_source cancel;
    cancel.request_stop();
    ConnectOptions options;
    options.stop = cancel.get_token();
    auto executor = OpenConnectionPool("stopped", c.connection_string, c.library, options);
    ASSERT_TRUE(executor) << c.label << ": " << executor.error().message();
    EXPECT_TRUE((*executor)->Exec("SELECT 1")) << c.label;
  }
}

}  // namespace
}  // namespace ravlen
