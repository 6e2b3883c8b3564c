// A large source copied as N partitions, each an ordinary transfer, between the real test servers:
// the prepare step, every partition by ranges or by hash, the count check, and a failed partition
// repaired by running its index again.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dialects/dialects.h"
#include "support/test_dialects.h"
#include "support/transfer_fixture.h"
#include "transfers/run.h"
#include "transfers/validation.h"

namespace ravlen {
namespace {

using testing::DirectionFixture;
using testing::kPostgresql;
using testing::Scalar;
using testing::Sql;
using ::testing::HasSubstr;

constexpr int kRows = 1000;

class PartitionsTest : public DirectionFixture {
 protected:
  // part_src: ids 1..kRows, each with a text, and one row whose id is NULL.
  void MakeSource() {
    if (source().name == kPostgresql.name) {
      Sql(source(), fmt::format("DROP TABLE IF EXISTS public.part_src; CREATE TABLE public.part_src (id bigint, v text); "
                                "INSERT INTO public.part_src SELECT i, md5(i::text) FROM generate_series(1, {}) i; "
                                "INSERT INTO public.part_src VALUES (NULL, 'no id')",
                                kRows));
    } else {
      Sql(source(), fmt::format("DROP TABLE IF EXISTS part_src; CREATE TABLE part_src (id bigint, v varchar(40)); "
                                "INSERT INTO part_src SELECT seq, MD5(seq) FROM seq_1_to_{}; "
                                "INSERT INTO part_src VALUES (NULL, 'no id')",
                                kRows));
    }
  }
  // The target's rows as one text, in id order, the same whatever the server.
  std::string TargetRows() {
    const std::string table = target().Qualified("part_dst");
    const std::string id = target().canonical(target().Quote("id"), testing::Kind::kInt);
    return Scalar(target(), fmt::format("SELECT {} FROM {}",
                                        target().joined(fmt::format("COALESCE({}, '-')", id),
                                                        fmt::format("COALESCE({}, -1)", target().Quote("id"))),
                                        table)) +
           " / " + Scalar(target(), fmt::format("SELECT COUNT(*) FROM {}", table));
  }
  std::string ExpectedRows() {
    std::string ids = "-";
    for (int id = 1; id <= kRows; ++id) ids += fmt::format(" {}", id);
    return fmt::format("{} / {}", ids, kRows + 1);
  }
  Input Partitioned(int count, int index, bool by_hash) {
    Input input = MakeInput(source(), "part_src", target(), "part_dst");
    input.source_info.partition = {.column = "id", .count = count, .index = index, .by_hash = by_hash};
    return input;
  }
  Status Prepare(const Input& input) {
    Input whole = input;
    whole.source_info.partition = {};
    whole.target_info.drop_table_if_exists = true;
    whole.target_info.create_table_if_not_exists = true;
    return Run(whole, RunOptions{.prepare_only = true});
  }
};

TEST_P(PartitionsTest, EveryPartitionByRangesOrByHashMakesAnExactCopy) {
  MakeSource();
  for (const bool by_hash : {false, true}) {
    SCOPED_TRACE(by_hash ? "by hash" : "by ranges");
    ASSERT_TRUE(Prepare(Partitioned(4, -1, by_hash)));
    EXPECT_EQ(Scalar(target(), fmt::format("SELECT COUNT(*) FROM {}", target().Qualified("part_dst"))), "0");
    for (int index = 0; index < 4; ++index) {
      auto ran = Run(Partitioned(4, index, by_hash));
      ASSERT_TRUE(ran) << index << ": " << ran.error().message();
    }
    EXPECT_EQ(TargetRows(), ExpectedRows());
    Transfer whole = NewTransfer(Partitioned(4, -1, by_hash));
    EXPECT_TRUE(VerifyRowCounts(whole));
  }
}

// Fixed bounds narrower than the values: the first partition takes everything below (and NULL),
// the last everything above, so no row falls between them.
TEST_P(PartitionsTest, FixedBoundsLoseNoRowOutsideThem) {
  MakeSource();
  Input input = Partitioned(3, -1, false);
  input.source_info.partition.bounds = "300,600";
  ASSERT_TRUE(Prepare(input));
  for (int index = 0; index < 3; ++index) {
    input.source_info.partition.index = index;
    auto ran = Run(input);
    ASSERT_TRUE(ran) << index << ": " << ran.error().message();
  }
  EXPECT_EQ(TargetRows(), ExpectedRows());
}

// A partition that fails leaves none of its rows (each is all or nothing); the count check names
// both numbers, and running its index again makes the copy exact.
TEST_P(PartitionsTest, AFailedPartitionRunAgainRepairsTheCopy) {
  MakeSource();
  const std::string table = target().Qualified("part_dst");
  Sql(target(), target().InDialect(fmt::format(
                    R"(DROP TABLE IF EXISTS {0}; CREATE TABLE {0} ("id" bigint, "v" varchar(40), UNIQUE ("id")); )"
                    R"(INSERT INTO {0} VALUES (600, 'blocks partition 2'))",
                    table)));
  for (int index = 0; index < 4; ++index) {
    auto ran = Run(Partitioned(4, index, false));
    EXPECT_EQ(ran.has_value(), index != 2) << index;
  }
  Transfer whole = NewTransfer(Partitioned(4, -1, false));
  auto verified = VerifyRowCounts(whole);
  ASSERT_FALSE(verified);
  // Partition 2 (ids 501 to 750) left nothing but the row that blocked it.
  EXPECT_THAT(verified.error().message(),
              HasSubstr(fmt::format("the source holds {} rows and the target {}", kRows + 1, kRows + 1 - 250 + 1)));

  Sql(target(), target().InDialect(fmt::format(R"(DELETE FROM {} WHERE "id" = 600)", table)));
  ASSERT_TRUE(Run(Partitioned(4, 2, false)));
  EXPECT_EQ(TargetRows(), ExpectedRows());
  EXPECT_TRUE(VerifyRowCounts(whole));
}

// Partitions read on one exported snapshot see the source as it was when it was exported, though
// rows came after it.
TEST_P(PartitionsTest, PartitionsOnASnapshotReadOneStateOfThePostgresqlSource) {
  if (source().name != kPostgresql.name) GTEST_SKIP() << "only PostgreSQL exports snapshots";
  MakeSource();
  auto exporter = NewSystem(MakeInput(source(), "part_src", target(), "part_dst").source_info.connection_info);
  ASSERT_TRUE(exporter) << exporter.error().message();
  auto held = (*exporter)->ExportSnapshot();
  ASSERT_TRUE(held) << held.error().message();
  Sql(source(), "INSERT INTO public.part_src VALUES (5000, 'after the snapshot')");

  Input input = Partitioned(2, -1, false);
  input.source_info.connection_info.snapshot = (*held)->id();
  ASSERT_TRUE(Prepare(input));
  for (int index = 0; index < 2; ++index) {
    input.source_info.partition.index = index;
    auto ran = Run(input);
    ASSERT_TRUE(ran) << index << ": " << ran.error().message();
  }
  EXPECT_EQ(TargetRows(), ExpectedRows());
  input.source_info.partition.index = -1;
  EXPECT_TRUE(VerifyRowCounts(NewTransfer(input)));
  // Off the snapshot, the source has one row more.
  input.source_info.connection_info.snapshot.clear();
  EXPECT_FALSE(VerifyRowCounts(NewTransfer(input)));
}

INSTANTIATE_TEST_SUITE_P(AllDirections, PartitionsTest, ::testing::ValuesIn(testing::Directions()),
                         testing::DirectionName);

}  // namespace
}  // namespace ravlen
