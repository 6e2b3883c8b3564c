// What the PostgreSQL executor says when connecting fails: libpq's words, with the names the
// connection was made for, and nothing else of the connection string.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "executors/open_connection_pool.h"
#include "executors/postgres_executor.h"
#include "executors/postgres_pool.h"
#include "executors/value.h"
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

namespace ravlen {
namespace {

// Every row of a query, each as its values' texts joined by '|', or the failure that ended them.
std::string ReadAll(DbExecutor& executor, std::string_view sql, size_t* row_count = nullptr,
                    std::string* last_row = nullptr) {
  auto rows = executor.Query(sql);
  if (!rows) return "error: " + rows.error().message();
  std::vector<Value> values((*rows)->ColumnTypes().size());
  size_t count = 0;
  std::string row_text;
  std::string all;
  while ((*rows)->Next()) {
    if (auto scanned = (*rows)->Scan(values); !scanned) return "scan error: " + scanned.error().message();
    row_text.clear();
    for (const Value& value : values) {
      if (!row_text.empty()) row_text += '|';
      auto text = ValueToString(value);
      row_text += value.IsNull() ? "NULL" : text ? *text : "?";
    }
    if (++count <= 3) all += (all.empty() ? "" : ";") + row_text;
  }
  if (row_count) *row_count = count;
  if (last_row) *last_row = row_text;
  if (auto err = (*rows)->Err(); !err) return "error: " + err.error().message();
  (void)(*rows)->Close();
  return all;
}

// The pool's connections, named so that the server's list of sessions tells them apart.
std::string PoolConninfo() { return ::ravlen::testing::PostgresConninfo() + " application_name=ravlen_pool_rows"; }

// The pool's connections that are not idle: in a transaction, or still running a statement.
std::string BusyConnections() {
  auto result = ::ravlen::testing::QueryPsql(
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'ravlen_pool_rows' AND state <> 'idle'");
  std::string text = result.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Rows come through a cursor in batches where a cursor can be declared, and one at a time
// otherwise; either way every row arrives, in order, and the connection goes back to its pool with
// no transaction left open.
TEST(PostgresPoolRows, EveryStatementAnswersItsRowsAndLeavesNoTransactionOpen) {
  auto pool = OpenPostgresPool("pg", PoolConninfo(), kPingLimit);
  ASSERT_TRUE(pool) << pool.error().message();
  ASSERT_TRUE((*pool)->Exec("DROP TABLE IF EXISTS public.pool_rows; CREATE TABLE public.pool_rows (id int)"));
  struct Case {
    std::string name;
    std::string sql;
    size_t rows;
    std::string first_rows;
    std::string last_row;
  };
  const std::vector<Case> cases = {
      // Batches grow from the first one's size: many rows span several of them.
      {"many_batches", "SELECT i, repeat('x', i % 7) FROM generate_series(1, 120000) i", 120000, "1|x;2|xx;3|xxx",
       "120000|xxxxxx"},
      {"no_rows", "SELECT 1 WHERE false", 0, "", ""},
      {"trailing_semicolon_and_comment", "SELECT 1, NULL; -- the end", 1, "1|NULL", "1|NULL"},
      {"values", "VALUES (1), (2)", 2, "1;2", "2"},
      // Statements no cursor can be declared for run in single-row mode.
      {"show", "SHOW DateStyle", 1, "ISO, YMD", "ISO, YMD"},
      {"insert_returning", "INSERT INTO public.pool_rows VALUES (7), (8) RETURNING id", 2, "7;8", "8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t count = 0;
    std::string last;
    EXPECT_EQ(ReadAll(**pool, c.sql, &count, &last), c.first_rows);
    EXPECT_EQ(count, c.rows);
    EXPECT_EQ(last, c.last_row);
    EXPECT_EQ(BusyConnections(), "0");
  }
  EXPECT_EQ(ReadAll(**pool, "SELECT count(*) FROM public.pool_rows"), "2");
}

TEST(PostgresPoolRows, FailuresEndTheRowsWithTheServersWords) {
  auto pool = OpenPostgresPool("pg", PoolConninfo(), kPingLimit);
  ASSERT_TRUE(pool) << pool.error().message();
  struct Case {
    std::string name;
    std::string sql;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"syntax", "SELEC 1", "error: ERROR: syntax error at or near \"SELEC\" (SQLSTATE 42601)"},
      {"missing_table", "SELECT * FROM public.no_such_table",
       "error: ERROR: relation \"public.no_such_table\" does not exist (SQLSTATE 42P01)"},
      {"two_statements", "SELECT 1; SELECT 2",
       "error: ERROR: cannot insert multiple commands into a prepared statement (SQLSTATE 42601)"},
      // In the middle of the rows, after several batches.
      {"late_division_by_zero", "SELECT 1 / (100000 - i) FROM generate_series(1, 100001) i",
       "error: ERROR: division by zero (SQLSTATE 22012)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadAll(**pool, c.sql), c.want);
    EXPECT_EQ(BusyConnections(), "0");
  }
}

}  // namespace
}  // namespace ravlen
