/*
 * Feeds tables of connection strings to SplitPsqlLogin and compares the text that comes back. The
 * first test checks both halves of a successful split, the conninfo argument and the password kept
 * apart from it. The second checks that a failure gives the parser's reason without repeating the
 * password.
 */
#include "postgresql/psql_conninfo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ravlen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(SplitPsqlLogin, KeepsThePasswordOutOfTheArgument) {
  const struct {
    std::string_view label;
    std::string_view connection_string;
    // Settings come in the parser's order, not the input's: the second case writes host before
    // dbname and expects dbname first.
    std::string_view conninfo;
    // nullopt means that no password was named, which the comparison tells apart from an empty
    // one.
    std::optional<std::string> password;
  } cases[] = {
      {"uri, decoded", "postgres://u:p%2Fw%27d@h:5433/db", "user='u' dbname='db' host='h' port='5433'", "p/w'd"},
      {"conninfo with quotes and backslashes", R"(host=h password='a b' dbname='it\'s\\x')",
       R"(dbname='it\'s\\x' host='h')", "a b"},
      {"no password", "host=h", "host='h'", std::nullopt},
      {"nothing but a password", "password=x", "", "x"},
  };
  for (const auto& c : cases) {
    auto login = SplitPsqlLogin(c.connection_string);
    ASSERT_TRUE(login) << c.label << ": " << login.error().message();
    EXPECT_EQ(login->conninfo, c.conninfo) << c.label;
    EXPECT_EQ(login->password, c.password) << c.label;
  }
}

TEST(SplitPsqlLogin, BadConnectionStringsFailWithoutThePassword) {
  const struct {
    std::string_view label;
    std::string_view connection_string;
    std::string_view says;
  } cases[] = {
      {"bad escape in a uri", "postgres://u:Sekr3t-pw%zz@h/db", "invalid percent-encoded token"},
      {"unquoted blank in conninfo", "host=h password=x Sekr3t-pw", "missing \"=\" after \"***\""},
      {"unknown option", "host=h Sekr3t-pw=1", "invalid connection option"},
      {"'/' in a uri password", "postgres://u:Sekr/3t-pw@h/db", "the port is not a number"},
  };
  for (const auto& c : cases) {
    auto login = SplitPsqlLogin(c.connection_string);
    ASSERT_FALSE(login) << c.label;
    EXPECT_THAT(login.error().message(), StartsWith("error parsing postgresql connection string :: ")) << c.label;
    EXPECT_THAT(login.error().message(), HasSubstr(std::string(c.says))) << c.label;
    EXPECT_THAT(login.error().message(), Not(HasSubstr("r3t-pw"))) << c.label;
    // In the '/' case the slash splits the password, so a search for it whole would find nothing.
    EXPECT_THAT(login.error().message(), Not(HasSubstr("Sekr"))) << c.label;
  }
}

}  // namespace
}  // namespace ravlen
