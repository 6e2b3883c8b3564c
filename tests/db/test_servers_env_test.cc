#include <gtest/gtest.h>

#include <cstdlib>

// The database tests need the servers that scripts/test-servers.sh starts; say so plainly when the
// environment does not name them.
TEST(TestServers, EnvironmentNamesThem) {
  EXPECT_NE(std::getenv("RAVLEN_TEST_PG_CONNINFO"), nullptr)
      << "start the test servers: bash scripts/test-servers.sh start && eval \"$(bash scripts/test-servers.sh env)\"";
  EXPECT_NE(std::getenv("RAVLEN_TEST_MYSQL_DSN"), nullptr);
}
