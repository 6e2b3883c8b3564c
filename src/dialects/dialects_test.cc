/*
 * Pins down what callers rely on in the dialect registry and in the partition hash of each system.
 * The first test walks the registry and checks that lookup, type list and loader list agree with
 * it, then compares a few settings with fixed values. The second builds the five systems with a
 * null second argument and compares the SQL text they produce, so no database is needed.
 */
#include "dialects/dialects.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "mssql/mssql.h"
#include "mysql/mysql.h"
#include "oracle/oracle.h"
#include "postgresql/postgresql.h"
#include "snowflake/snowflake.h"

namespace ravlen {
namespace {

// What validation, the loader check at start and the transfer defaults read from the list.
TEST(RegisteredDialects, EachTypeOnceWithWhatTheRestOfTheProgramAsks) {
  std::set<std::string_view> types;
  for (const DialectDescriptor* dialect : RegisteredDialects()) {
    EXPECT_TRUE(types.insert(dialect->type).second) << dialect->type << " registered twice";
    // Compares pointers: the lookup must hand back the registered descriptor itself, not an equal
    // one.
    EXPECT_EQ(FindDialect(dialect->type), dialect);
    if (dialect->loader) {
      EXPECT_FALSE(dialect->missing_loader_refusal.empty()) << dialect->type;
    }
  }
  std::string listed = "[";
  for (const DialectDescriptor* dialect : RegisteredDialects()) {
    listed += std::string(listed.size() > 1 ? " " : "") + std::string(dialect->type);
  }
  EXPECT_EQ(DialectTypeList(), listed + "]");
  // The capital P must miss, since types are matched by case.
  EXPECT_EQ(FindDialect("Postgresql"), nullptr);

  std::string loaders;
  for (const LoaderProgram& loader : DialectLoaders()) loaders += std::string(loader.program) + " ";
  // Loaders come in registration order, and the dialects without one leave no gap; the trailing
  // space comes from the loop above.
  EXPECT_EQ(loaders, "psql bcp sqlldr ");

  EXPECT_FALSE(FindDialect("mysql")->traits.schema_required);
  EXPECT_EQ(FindDialect("mysql")->default_null, "NULL");
  EXPECT_TRUE(FindDialect("postgresql")->traits.schema_required);
  EXPECT_NE(FindDialect("postgresql")->open, nullptr);
  EXPECT_NE(FindDialect("snowflake")->open, nullptr);
}

// Each database's own hash of a value, as a share number from 0 to 3 (NULL for NULL), for a source
// split into four partitions by hash.
TEST(RegisteredDialects, EachNamesItsOwnHashOfAPartitionColumn) {
  const Postgresql postgresql("pg", nullptr);
  const Mysql mysql("my", nullptr);
  const Mssql mssql("ms", nullptr);
  const Oracle oracle("ora", nullptr);
  const Snowflake snowflake("sf", nullptr);
  // ORA_HASH takes its highest bucket number rather than a count, so four partitions give 3 there
  // and 4 elsewhere. CHECKSUM is widened to bigint before ABS, because the smallest int has no
  // positive counterpart and would overflow.
  const struct {
    const System& system;
    std::string_view column;
    std::string_view expected;
  } cases[] = {
      {postgresql, R"("id")", R"(mod(abs(hashtext(("id")::text)::bigint), 4))"},
      {mysql, "`id`", "MOD(CRC32(`id`), 4)"},
      {mssql, "[id]", "ABS(CAST(CHECKSUM([id]) AS bigint)) % 4"},
      {oracle, R"("ID")", R"(ORA_HASH("ID", 3))"},
      {snowflake, R"("id")", R"(ABS(MOD(HASH("id"), 4)))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.system.PartitionHashExpression(c.column, 4), c.expected) << c.system.GetSystemName();
  }
}

}  // namespace
}  // namespace ravlen
