/*
 * Checks the order in which VersionText chooses between revision, dirty mark and module version.
 */
#include "common/version.h"

#include <gtest/gtest.h>

namespace ravlen {
namespace {

TEST(VersionText, PrefersTheRevisionAndMarksModifiedBuilds) {
  const std::string revision = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(VersionText({.revision = revision, .modified = false, .module_version = "0.1.0"}), revision);
  EXPECT_EQ(VersionText({.revision = revision, .modified = true, .module_version = "0.1.0"}), revision + "-dirty");
  // The modified flag wins even over an empty revision, so the bare suffix comes out and not
  // 0.1.0.
  EXPECT_EQ(VersionText({.revision = "", .modified = true, .module_version = "0.1.0"}), "-dirty");
  EXPECT_EQ(VersionText({.revision = "", .modified = false, .module_version = "0.1.0"}), "0.1.0");
}

}  // namespace
}  // namespace ravlen
