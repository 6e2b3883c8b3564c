#include "dialects/dialects.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace ravlen {
namespace {

// What validation, the loader check at start and the transfer defaults read from the list.
TEST(RegisteredDialects, EachTypeOnceWithWhatTheRestOfTheProgramAsks) {
  std::set<std::string_view> types;
  for (const DialectDescriptor* dialect : RegisteredDialects()) {
    EXPECT_TRUE(types.insert(dialect->type).second) << dialect->type << " registered twice";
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
  EXPECT_EQ(FindDialect("Postgresql"), nullptr);

  std::string loaders;
  for (const LoaderProgram& loader : DialectLoaders()) loaders += std::string(loader.program) + " ";
  EXPECT_EQ(loaders, "psql bcp sqlldr ");

  EXPECT_FALSE(FindDialect("mysql")->traits.schema_required);
  EXPECT_EQ(FindDialect("mysql")->default_null, "NULL");
  EXPECT_TRUE(FindDialect("postgresql")->traits.schema_required);
  EXPECT_NE(FindDialect("postgresql")->open, nullptr);
  EXPECT_NE(FindDialect("snowflake")->open, nullptr);
}

}  // namespace
}  // namespace ravlen
