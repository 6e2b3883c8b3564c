// What the PostgreSQL executor says when connecting fails: libpq's words, with the names the
// connection was made for, and nothing else of the connection string.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "executors/open_connection_pool.h"
#include "executors/postgres_pool.h"
#include "support/test_servers.h"

namespace ravlen {
namespace {

using ::ravlen::testing::ClosedPort;

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;


std::string SettingOf(const std::vector<PostgresSetting>& settings, std::string_view keyword) {
  for (const PostgresSetting& setting : settings) {
    if (setting.keyword == keyword) return setting.value;
  }
  ADD_FAILURE() << "the test server's conninfo has no " << keyword;
  return "";
}

TEST(PostgresPoolOpen, ConnectFailuresNameHostUserAndDatabaseButNoOtherValue) {
  constexpr std::string_view kPassword = "Sekr3t-pw";
  auto server = ParsePostgresConnectionString(::ravlen::testing::PostgresConninfo());
  ASSERT_TRUE(server) << server.error().message();
  const std::string port = SettingOf(*server, "port");
  const std::string user = SettingOf(*server, "user");
  const std::string database = SettingOf(*server, "dbname");
  const struct {
    std::string_view label;
    std::string connection_string;
    std::string says;
  } cases[] = {
      {"wrong password", fmt::format("host=127.0.0.1 port={} dbname={} user={} password={}", port, database, user, kPassword),
       fmt::format("password authentication failed for user \"{}\"", user)},
      {"wrong password in a uri", fmt::format("postgres://{}:{}@127.0.0.1:{}/{}", user, kPassword, port, database),
       fmt::format("password authentication failed for user \"{}\"", user)},
      {"unknown database",
       fmt::format("host=127.0.0.1 port={} dbname=ravlen_no_such_db user={} password={}", port, user,
                   SettingOf(*server, "password")),
       "database \"ravlen_no_such_db\" does not exist"},
      {"nobody listening", fmt::format("host=127.0.0.1 port={} user=u password={}", ClosedPort(), kPassword),
       "connection to server at \"127.0.0.1\""},
      {"no socket", fmt::format("host=/ravlen-no-such-dir port=5 password={}", kPassword),
       "connection to server on socket \"/ravlen-no-such-dir/.s.PGSQL.5\" failed"},
      {"bad value of another setting", fmt::format("host=127.0.0.1 port={} sslmode={} password={}", port, kPassword, kPassword),
       "invalid sslmode value: \"***\""},
  };
  for (const auto& c : cases) {
    auto pool = OpenConnectionPool("pg", c.connection_string, ClientLibrary::kLibpq);
    ASSERT_FALSE(pool) << c.label;
    const std::string& message = pool.error().message();
    EXPECT_THAT(message, StartsWith("error pinging pg :: ")) << c.label;
    EXPECT_THAT(message, HasSubstr(c.says)) << c.label;
    EXPECT_THAT(message, Not(HasSubstr("Sekr3t"))) << c.label;
  }
}

}  // namespace
}  // namespace ravlen
