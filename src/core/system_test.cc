/*
 * Checks how identifiers are quoted, how the shared create, drop and schema helpers word and
 * report their statements, how unquoted names fold, and how encoded ids and temp table names come
 * out. The statement helpers run on a bare dialect over a fake database that records the
 * statements it is sent, even those it is told to fail through `exec_error`, so the tests compare
 * exact SQL without a server. Functions that only compose text also run on PostgreSQL and MySQL
 * objects. Log lines are checked by capturing standard output around the call.
 */
#include "core/system.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/text.h"
#include "core/sqids.h"
#include "mysql/mysql.h"
#include "postgresql/postgresql.h"
#include "support/fakes.h"
#include "dialects/dialects.h"

namespace ravlen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::BareDialect;
using testing::FakeDatabase;
using testing::FakeExecutor;

struct EscapingCase {
  std::string_view identifier;
  bool bare_needs;  // a dialect that quotes only when it must
};

void PrintTo(const EscapingCase& c, std::ostream* os) { *os << c.identifier; }

class NeedsEscapingTest : public ::testing::TestWithParam<EscapingCase> {};

TEST_P(NeedsEscapingTest, FollowsTheRulesInOrder) {
  const EscapingCase& c = GetParam();
  EXPECT_EQ(NeedsEscaping(c.identifier, BareDialect()), c.bare_needs);
  // PostgreSQL and MySQL quote every non-empty name.
  Postgresql postgresql("pg", nullptr);
  Mysql mysql("my", nullptr);
  EXPECT_EQ(NeedsEscaping(c.identifier, postgresql), !c.identifier.empty());
  EXPECT_EQ(NeedsEscaping(c.identifier, mysql), !c.identifier.empty());
}

// Tests are named by index because GoogleTest allows only letters, digits and underscores in a
// test name, and identifiers such as `a-b` break that. Position matters for é: after the first
// byte it is accepted, while at the start it makes the name need quotes.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, NeedsEscapingTest,
    ::testing::Values(EscapingCase{"", false}, EscapingCase{"id", false}, EscapingCase{"order_id", false},
                      EscapingCase{"#tmp", false}, EscapingCase{"@var", false}, EscapingCase{"_x9", false},
                      EscapingCase{"select", true},            // reserved
                      EscapingCase{"Id", true},                // upper case
                      EscapingCase{"order date", true},        // white space
                      EscapingCase{"a\u00a0b", true},          // no-break space is white space too
                      EscapingCase{"1st", true},               // leading digit
                      EscapingCase{"a-b", true},               // hyphen after the first byte
                      EscapingCase{"\u00c9t\u00e9", true},     // upper-case letter outside ASCII
                      EscapingCase{"\u00e9t\u00e9", true},     // the lead byte passes, its tail byte does not
                      EscapingCase{"a\u00e9\u0663", false},    // letters and a decimal digit in other scripts
                      EscapingCase{"a\u2160", true},           // a letter number is no decimal digit
                      EscapingCase{"a\xff", true}),            // malformed UTF-8
    [](const ::testing::TestParamInfo<EscapingCase>& param) { return "case" + std::to_string(param.index); });

// The bare dialect quotes with brackets and only on need, so `id` stays as it is and `Id` gains
// them. In the other two, the quote character inside the name is written twice: the three
// characters a"b become six, an opening quote, a, two quotes, b and a closing quote.
TEST(EscapeIfNeeded, QuotesOnlyWhenNeededAndDoublesTheClosingQuote) {
  EXPECT_EQ(EscapeIfNeeded("id", BareDialect()), "id");
  EXPECT_EQ(EscapeIfNeeded("Id", BareDialect()), "[Id]");
  EXPECT_EQ(EscapeIfNeeded("a\"b", Postgresql("pg", nullptr)), "\"a\"\"b\"");
  EXPECT_EQ(EscapeIfNeeded("a`b", Mysql("my", nullptr)), "`a``b`");
}

// The last argument asks for escaping: with it the upper-case `Sales` becomes `[Sales]`, without
// it both parts are joined as given. MySQL's result holds the table alone, although a schema is
// passed.
TEST(GetSchemaPeriodTable, JoinsOnlyWhenTheSystemHasSchemas) {
  EXPECT_EQ(GetSchemaPeriodTable("Sales", "orders", BareDialect(), true), "[Sales].orders");
  EXPECT_EQ(GetSchemaPeriodTable("Sales", "orders", BareDialect(), false), "Sales.orders");
  EXPECT_EQ(GetSchemaPeriodTable("sales", "orders", Mysql("my", nullptr), true), "`orders`");
  EXPECT_EQ(GetSchemaPeriodTable("sales", "orders", Postgresql("pg", nullptr), true), "\"sales\".\"orders\"");
}

// GoogleTest builds a new fixture for each test, so `statements` starts empty and an `exec_error`
// set in one test doesn't reach the next. `database_` must stay declared before `dialect_`, whose
// initializer reads it, because members are initialized in declaration order.
class SharedSqlTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeDatabase> database_ = std::make_shared<FakeDatabase>();
  BareDialect dialect_{database_};
};

TEST_F(SharedSqlTest, CreateTableWritesEachColumnAndThePrimaryKeyWhenAsked) {
  const std::vector<ColumnInfo> columns = {
      {.name = "id", .pipe_type = PipeType::kInt64, .is_primary_key = true},
      {.name = "Name", .pipe_type = PipeType::kNvarchar},
      {.name = "part", .pipe_type = PipeType::kInt32, .is_primary_key = true},
  };
  ASSERT_TRUE(CreateTableIfNotExists("s", "t", columns, dialect_, true));
  ASSERT_TRUE(CreateTableIfNotExists("s", "t", columns, dialect_, false));
  // This span holds `Name` alone. With no key column in it the primary key clause is left out even
  // though it is asked for, since an empty key list would not be valid SQL.
  ASSERT_TRUE(CreateTableIfNotExists("s", "t", std::span(columns).subspan(1, 1), dialect_, true));
  EXPECT_THAT(database_->statements,
              ::testing::ElementsAre("create table if not exists s.t (id int64, [Name] nvarchar, part int32, primary "
                                     "key (id,part))",
                                     "create table if not exists s.t (id int64, [Name] nvarchar, part int32)",
                                     "create table if not exists s.t ([Name] nvarchar)"));
}

// Covers where an error arises and how its text is built: each layer puts its own context before
// the cause, joined by ` :: `, so the innermost reason stands last.
TEST_F(SharedSqlTest, FailuresNameTheColumnOrTheTable) {
  const std::vector<ColumnInfo> columns = {{.name = "doc", .pipe_type = PipeType::kXml}};
  auto created = CreateTableIfNotExists("s", "t", columns, dialect_, false);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "error getting create type for column doc :: no xml here");
  // The type lookup fails while the statement is still being put together, so nothing reaches the
  // database.
  EXPECT_TRUE(database_->statements.empty());

  database_->exec_error = "boom";
  created = CreateTableIfNotExists("s", "t", std::vector<ColumnInfo>{{.name = "a"}}, dialect_, false);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "error running create table s.t :: error running ddl/dml on bare :: create table if not exists s.t (a "
            "nvarchar) :: boom");
  auto dropped = DropTableIfExists("s", "Old", dialect_);
  ASSERT_FALSE(dropped);
  EXPECT_THAT(dropped.error().message(), ::testing::StartsWith("error dropping table s.[Old] :: "));
  auto schema = CreateSchemaIfNotExists("New", dialect_);
  ASSERT_FALSE(schema);
  EXPECT_THAT(schema.error().message(), ::testing::StartsWith("error creating schema New :: "));
  EXPECT_EQ(database_->statements.back(), "make schema [New]");
}

TEST(SharedSqlStatements, EachDialectWordsItsOwn) {
  const Postgresql postgresql("pg", nullptr);
  const Mysql mysql("my", nullptr);
  EXPECT_EQ(postgresql.BuildCreateSchemaStatement("s"), "CREATE SCHEMA IF NOT EXISTS \"s\"");
  EXPECT_EQ(mysql.BuildCreateSchemaStatement("s"), "CREATE DATABASE IF NOT EXISTS `s`");
  EXPECT_EQ(postgresql.BuildCreateTableStatement({"s", "t", "\"s\".\"t\""}, "\"a\" integer", "\"a\""),
            "create table if not exists \"s\".\"t\" (\"a\" integer, primary key (\"a\"))");
  EXPECT_EQ(postgresql.BuildDropTableStatement("\"s\".\"t\""), "drop table if exists \"s\".\"t\"");
}

TEST_F(SharedSqlTest, DeclaredTypesAreKeptWhereTheTargetHasThemAndAskedAboutOnce) {
  // The types the fake target claims to have. A declared type outside this list falls back to the
  // create type of the column's pipe type, as `public.hstore` does to nvarchar.
  dialect_.declared_types = {"mood", "numeric(12,2)"};
  const std::vector<ColumnInfo> columns = {
      {.name = "a", .pipe_type = PipeType::kNvarchar, .declared_type = "mood"},
      {.name = "b", .pipe_type = PipeType::kNvarchar, .declared_type = "mood"},
      {.name = "c", .pipe_type = PipeType::kDecimal, .declared_type = "numeric(12,2)"},
      {.name = "d", .pipe_type = PipeType::kNvarchar, .declared_type = "public.hstore"},
      {.name = "e", .pipe_type = PipeType::kNvarchar, .declared_type = "public.hstore"},
      {.name = "f", .pipe_type = PipeType::kInt32},
  };
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(CreateTableIfNotExists("s", "t", columns, dialect_, false));
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(database_->statements,
              ::testing::ElementsAre("create table if not exists s.t (a mood, b mood, c numeric(12,2), d nvarchar, "
                                     "e nvarchar, f int32)"));
  // Five columns declare a type but name only three distinct ones, `mood`, `numeric(12,2)` and
  // `public.hstore`. The count of 3 shows that a negative answer is remembered as well as a
  // positive one. Column f declares none and costs no question.
  EXPECT_EQ(dialect_.declared_type_questions, 3);
  // Each column that lost its type is named.
  EXPECT_THAT(output, HasSubstr("WARNING\t"));
  EXPECT_THAT(output, HasSubstr("column d is created as nvarchar :: bare has no type public.hstore\n"));
  EXPECT_THAT(output, HasSubstr("column e is created as nvarchar :: bare has no type public.hstore\n"));
  EXPECT_THAT(output, Not(HasSubstr("column a ")));

  // A question the target cannot answer fails the table, naming the column; a missing type whose
  // pipe type has no create type fails as that does.
  const std::vector<ColumnInfo> unanswerable = {{.name = "u", .declared_type = "unanswerable"}};
  auto created = CreateTableIfNotExists("s", "t", unanswerable, dialect_, false);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "error getting create type for column u :: error looking up type unanswerable :: the catalog is gone");
  const std::vector<ColumnInfo> no_fallback = {{.name = "x", .pipe_type = PipeType::kXml, .declared_type = "xml2"}};
  created = CreateTableIfNotExists("s", "t", no_fallback, dialect_, false);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "error getting create type for column x :: no xml here");
  EXPECT_EQ(database_->statements.size(), 1u);
}

TEST_F(SharedSqlTest, ADialectsOwnStatementReportsItsOwnFailure) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(CreateSchemaIfNotExists("s", dialect_));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("schema s created if not exists in bare\n"));
  EXPECT_EQ(database_->statements, std::vector<std::string>{"make schema s"});

  // The failure is the dialect's statement's, and no other statement is tried after it.
  database_->exec_error = "no rights";
  // Cleared so that the last check sees only the failing attempt; a retry or a fallback would show
  // up as a second entry.
  database_->statements.clear();
  auto created = CreateSchemaIfNotExists("s", dialect_);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "error creating schema s :: error running ddl/dml on bare :: make schema s :: no rights");
  EXPECT_EQ(database_->statements, std::vector<std::string>{"make schema s"});
}

// The two folding rules fold only the unquoted name; the column is compared as it is spelled.
// Under lower folding `Order_Id` becomes `order_id` and matches that column, while `order_id`
// can't match a column spelled `Order_Id`. The case-insensitive rule disregards case on both
// sides.
TEST(SameUnquotedName, FollowsEachDatabasesFolding) {
  struct Case {
    UnquotedNames rule;
    std::string_view unquoted;
    std::string_view column;
    bool same;
  };
  const Case cases[] = {
      {UnquotedNames::kFoldLower, "Order_Id", "order_id", true},
      {UnquotedNames::kFoldLower, "order_id", "Order_Id", false},
      {UnquotedNames::kFoldUpper, "order_id", "ORDER_ID", true},
      {UnquotedNames::kFoldUpper, "ORDER_ID", "order_id", false},
      {UnquotedNames::kCaseInsensitive, "order_ID", "Order_id", true},
      {UnquotedNames::kCaseInsensitive, "order", "orders", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.rule) << " " << c.unquoted << " " << c.column);
    BareDialect dialect(std::make_shared<FakeDatabase>(), DialectTraits{.unquoted_names = c.rule});
    EXPECT_EQ(SameUnquotedName(c.unquoted, c.column, dialect), c.same);
  }
}

TEST_F(SharedSqlTest, DropTableLogsTheEscapedName) {
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(DropTableIfExists("s", "select", dialect_));
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(database_->statements.back(), "drop table if exists s.[select]");
  EXPECT_THAT(output, HasSubstr("dropped s.[select] if exists in bare"));
}

// The encoding has no random part, so exact strings can be compared. A list holding a single 0
// still gives text, `bM`, while the empty list gives an empty string.
TEST(Sqids, EncodesLikeThePublishedAlgorithm) {
  const uint64_t numbers[] = {1, 2, 3};
  EXPECT_EQ(SqidsEncode(numbers).value(), "86Rf07");
  const uint64_t zero[] = {0};
  EXPECT_EQ(SqidsEncode(zero).value(), "bM");
  const uint64_t pair[] = {0, 1};
  EXPECT_EQ(SqidsEncode(pair).value(), "n3qa");
  const uint64_t other_pair[] = {9, 0};
  EXPECT_EQ(SqidsEncode(other_pair).value(), "m2xn");
  EXPECT_EQ(SqidsEncode({}).value(), "");
}

TEST(GenerateTempTableName, KeepsThePrefixAndDiffers) {
  ::testing::internal::CaptureStdout();
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) names.insert(GenerateTempTableName("Order s", 63));
  const std::string output = ::testing::internal::GetCapturedStdout();
  // Allows one repeat among the 20 draws: 19 or 20 distinct names pass. The end of the name varies
  // from call to call, so demanding all 20 could fail by chance.
  EXPECT_GT(names.size(), 18u);
  for (const std::string& name : names) {
    // The pattern must match the whole name, so this also shows that a prefix short enough for the
    // 63-byte limit is kept unchanged, space included, and gets no hash.
    EXPECT_THAT(name, ::testing::MatchesRegex("Order sTemp[a-zA-Z0-9]+"));
    EXPECT_THAT(output, HasSubstr("generated temp table name :: " + name + "\n"));
  }
}

TEST(GenerateTempTableName, LongPrefixesAreCutToFitAndStayApart) {
  struct Case {
    std::string name;
    std::string prefix;
    size_t max_bytes;
  };
  const std::string shared(60, 'a');
  const std::string accents = "\xC3\xA9";  // one two-byte character
  std::string accented;
  for (int i = 0; i < 40; ++i) accented += accents;
  // Each prefix leaves too little room for the `Temp` ending. The first two are 63 bytes long and
  // differ only in the last three; the accented one has 40 characters but 80 bytes, so it tests
  // that the limit counts bytes.
  const std::vector<Case> cases = {
      {"ascii at the postgresql limit", shared + "one", 63},
      {"same beginning, other end", shared + "two", 63},
      {"two-byte characters", accented, 63},
      {"mysql limit", std::string(64, 'm'), 64},
  };
  ::testing::internal::CaptureStdout();
  std::set<std::string> prefixes_kept;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string name = GenerateTempTableName(test.prefix, test.max_bytes);
    EXPECT_LE(name.size(), test.max_bytes);
    EXPECT_THAT(name, ::testing::ContainsRegex("_[0-9a-f]{8}Temp[a-zA-Z0-9]+$"));
    // Whole characters only: every byte up to the hash belongs to a complete UTF-8 sequence.
    const std::string kept = name.substr(0, name.rfind('_'));
    EXPECT_TRUE(test.prefix.starts_with(kept));
    for (size_t i = 0; i < kept.size();) {
      const size_t length = ValidUtf8SequenceLength(std::string_view(kept).substr(i));
      // A zero length means a broken sequence. The assertion has to end the test here, as `i`
      // would otherwise never advance.
      ASSERT_GT(length, 0u) << "cut inside a character at byte " << i;
      i += length;
    }
    // Leaves out the varying end and keeps the cut prefix with its hash. Without the hash, the two
    // prefixes that share their first 60 bytes could collapse into one entry and make the set
    // smaller than the case list.
    prefixes_kept.insert(name.substr(0, name.find("Temp")));
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(prefixes_kept.size(), cases.size());  // the hash keeps the shared beginnings apart
}

// The lookup is case-sensitive: `MSSQL` is refused although `mssql` is in the list the message
// prints.
TEST(NewSystem, MatchesTypesExactly) {
  auto made = NewSystem(ConnectionInfo{.name = "x", .type = "MSSQL"});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "unsupported system type MSSQL :: the known types are [postgresql mysql mssql oracle snowflake]");
}

}  // namespace
}  // namespace ravlen
