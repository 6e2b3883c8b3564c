// A password kept apart from the connection string (the connection's password field, filled from
// -source-password-file and its siblings) reaches every client, and a password the string names
// wins over it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "dialects/dialects.h"
#include "executors/odbc_pool.h"
#include "support/test_servers.h"
#include "support/transfer_fixture.h"

namespace ravlen {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kPassword = "ravlen-test-pw";

std::string PgPort() { return ::ravlen::testing::RequireEnv("RAVLEN_TEST_PG_PORT"); }
std::string MysqlPort() { return ::ravlen::testing::RequireEnv("RAVLEN_TEST_MYSQL_PORT"); }

// The test server's PostgreSQL login without its password, in the forms users write: key=value, a
// URI naming the user, and a URI passing the user as a parameter.
std::string PgKeyValue() { return "host=127.0.0.1 port=" + PgPort() + " dbname=ravlen_test user=ravlen"; }
std::string PgUri() { return "postgres://ravlen@127.0.0.1:" + PgPort() + "/ravlen_test"; }
std::string PgUriUserParameter() { return "postgresql://127.0.0.1:" + PgPort() + "/ravlen_test?user=ravlen"; }
// The ODBC dialects are opened over psqlODBC and the PostgreSQL test server: only their opening is
// tested, which goes through the same ODBC executor whatever the driver.
std::string PgOdbc() {
  return "Driver={PostgreSQL Unicode};Server=127.0.0.1;Port=" + PgPort() + ";Database=ravlen_test;Uid=ravlen";
}

TEST(PasswordField, EveryDialectLogsInWithThePasswordFieldWhenTheStringNamesNone) {
  const struct {
    std::string_view type;
    std::string without_password;
    std::string with_wrong_password;
  } cases[] = {
      {"postgresql", PgKeyValue(), PgKeyValue() + " password=wrong"},
      {"postgresql", PgUri(), "postgres://ravlen:wrong@127.0.0.1:" + PgPort() + "/ravlen_test"},
      {"postgresql", PgUriUserParameter(), PgUriUserParameter() + "&password=wrong"},
      {"mysql", "ravlen@tcp(127.0.0.1:" + MysqlPort() + ")/ravlen_test?parseTime=true&loc=UTC",
       "ravlen:wrong@tcp(127.0.0.1:" + MysqlPort() + ")/ravlen_test?parseTime=true&loc=UTC"},
      {"mssql", PgOdbc(), PgOdbc() + ";Pwd=wrong"},
      {"oracle", PgOdbc(), PgOdbc() + ";PWD={wrong}"},
      {"snowflake", PgOdbc() + ";", PgOdbc() + ";Password=wrong;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.without_password);
    ConnectionInfo connection{.name = "db", .type = std::string(c.type), .password = std::string(kPassword)};

    connection.connection_string = c.without_password;
    auto opened = NewSystem(connection);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE((*opened)->Exec("SELECT 1"));
    (void)(*opened)->CloseConnectionPool(false);

    // Without the field, the server refuses: the login above came from it.
    connection.password.clear();
    EXPECT_FALSE(NewSystem(connection));

    // A password in the string wins over the field's.
    connection.password = kPassword;
    connection.connection_string = c.with_wrong_password;
    auto refused = NewSystem(connection);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message().find("wrong"), std::string::npos) << refused.error().message();
  }
}

TEST(PasswordField, IsAddedToAnOdbcStringBracedWhenItNamesNone) {
  const struct {
    std::string_view connection_string;
    std::string_view password;
    std::string_view full;
  } cases[] = {
      {"Driver=x;Uid=u", "p", "Driver=x;Uid=u;PWD={p};"},
      {"Driver=x;Uid=u;", "a;b}c", "Driver=x;Uid=u;PWD={a;b}}c};"},
      {"Driver=x;PWD=own", "p", "Driver=x;PWD=own"},
      {"Driver=x; password = {own}", "p", "Driver=x; password = {own}"},
      {"Driver=x", "", "Driver=x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithPasswordIfNone(c.connection_string, c.password), c.full) << c.connection_string;
  }
}

class PasswordFieldTransfer : public ::ravlen::testing::TransferFixture {};

// Whole transfers whose source and target strings hold no password, from a table and from a query,
// through the client library and through psql.
TEST_F(PasswordFieldTransfer, TableAndQuerySourcesLoadWithTheFieldsPasswords) {
  ::ravlen::testing::RunPsql(
      "DROP TABLE IF EXISTS public.pwfield_src, public.pwfield_dst; "
      "CREATE TABLE public.pwfield_src AS SELECT i AS id FROM generate_series(1, 10) i");
  const struct {
    std::string label;
    bool query;
    bool psql;
  } cases[] = {{"table", false, false}, {"query", true, false}, {"table through psql", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Input input = MakeInput(::ravlen::testing::kPostgresql, "pwfield_src", ::ravlen::testing::kPostgresql,
                            "pwfield_dst");
    input.source_info.connection_info.connection_string = PgKeyValue();
    input.source_info.connection_info.password = kPassword;
    input.target_info.connection_info.connection_string = c.psql ? PgUri() : PgUriUserParameter();
    input.target_info.connection_info.password = kPassword;
    input.target_info.drop_table_if_exists = true;
    input.target_info.create_table_if_not_exists = true;
    input.target_info.use_loader_program = c.psql;
    if (c.query) {
      input.source_info.table.clear();
      input.source_info.connection_info.schema.clear();
      input.source_info.query = "SELECT id FROM public.pwfield_src";
    }
    auto ran = Run(input);
    ASSERT_TRUE(ran) << ran.error().message();
    EXPECT_EQ(::ravlen::testing::Scalar(::ravlen::testing::kPostgresql, "SELECT count(*) FROM public.pwfield_dst"),
              "10");
  }
}

}  // namespace
}  // namespace ravlen
