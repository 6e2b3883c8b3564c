/*
 * Covers the parsing of name lists, their resolution against target columns and the matching of
 * source columns, each with exact error texts. In the table tests an empty `error` means that the
 * call must succeed. The resolving and matching tests use a Postgresql system over a fake
 * database, whose folding of unquoted names to lower case decides the results.
 */
#include "core/column_names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "postgresql/postgresql.h"
#include "support/fakes.h"

namespace ravlen {
namespace {

TEST(ParseNameList, SplitsAtCommasOutsideQuotesAndTrimsBlanks) {
  struct Case {
    std::string list;
    std::vector<WrittenName> names;  // or, when empty and `error` is set, a failure
    std::string error;
  };
  // The lists cover empty items, blanks, commas and doubled quotes inside quoted names, and both
  // ways a quoted name can be malformed.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"created_at", {{"created_at", false}}, ""},
      {" a , b\t,c ", {{"a", false}, {"b", false}, {"c", false}}, ""},
      {"a,,b,", {{"a", false}, {"b", false}}, ""},
      {R"("Mixed, Case" , "say ""hi""")", {{"Mixed, Case", true}, {R"(say "hi")", true}}, ""},
      {"`x``y`,z", {{"x`y", true}, {"z", false}}, ""},
      {"two words", {{"two words", false}}, ""},
      {R"("open)", {}, R"(unterminated quoted name in "\"open")"},
      {R"("a"b, c)", {}, R"(unexpected text after the quoted name "a" in "\"a\"b, c")"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.list);
    auto parsed = ParseNameList(test.list);
    if (!test.error.empty()) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message(), test.error);
      // Keeps a failed result from being read as a value below.
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, test.names);
  }
}

TEST(ResolveColumnList, MatchesWholeNamesAsTheTargetFoldsThem) {
  const Postgresql pg("pg", std::make_unique<testing::FakeExecutor>(std::make_shared<testing::FakeDatabase>()));
  // Some names are contained in others, as i in id and created in created_at, so a match by
  // substring would show.
  const std::vector<std::string> columns = {"id", "i", "created", "created_at", "Updated"};
  struct Case {
    std::string list;
    std::vector<std::string> resolved;
    std::string error;
  };
  // The quoted ID fails because quotes rule out folding, while the bare Updated is found because
  // the exact spelling is tried first.
  const std::vector<Case> cases = {
      {"created_at", {"created_at"}, ""},
      {"i", {"i"}, ""},
      {"ID, Created_At, id", {"id", "created_at"}, ""},  // unquoted names fold to lower case
      {R"("Updated")", {"Updated"}, ""},
      {"Updated", {"Updated"}, ""},  // exactly as written
      {R"("ID")", {}, R"(the list names "ID", which is not a column of the target table t)"},
      {"at", {}, R"(the list names "at", which is not a column of the target table t)"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.list);
    auto resolved = ResolveColumnList(test.list, columns, pg, "t", "the list");
    if (!test.error.empty()) {
      ASSERT_FALSE(resolved);
      EXPECT_EQ(resolved.error().message(), test.error);
      continue;
    }
    ASSERT_TRUE(resolved) << resolved.error().message();
    EXPECT_EQ(*resolved, test.resolved);
  }
}

TEST(MatchSourceColumns, NamesTheColumnTheTargetLacksAndColumnsThatWouldCollide) {
  const Postgresql pg("pg", std::make_unique<testing::FakeExecutor>(std::make_shared<testing::FakeDatabase>()));
  const std::vector<std::string> target = {"qty", "id", "Name"};
  // The target lists its columns in another order; the result must follow the source.
  auto matched = MatchSourceColumns(std::vector<ColumnInfo>{{.name = "ID"}, {.name = "Name"}, {.name = "qty"}}, target,
                                    pg, "t");
  ASSERT_TRUE(matched) << matched.error().message();
  EXPECT_EQ(*matched, (std::vector<std::string>{"id", "Name", "qty"}));

  auto missing = MatchSourceColumns(std::vector<ColumnInfo>{{.name = "id"}, {.name = "price"}}, target, pg, "t");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), R"(the target table t has no column "price" of the source)");

  // id matches exactly and ID folds to the same column, so the second one fails and the message
  // names both.
  auto colliding = MatchSourceColumns(std::vector<ColumnInfo>{{.name = "id"}, {.name = "ID"}}, target, pg, "t");
  ASSERT_FALSE(colliding);
  EXPECT_EQ(colliding.error().message(), R"(the source columns "id" and "ID" would both fill column "id" of the target table t)");
}

}  // namespace
}  // namespace ravlen
