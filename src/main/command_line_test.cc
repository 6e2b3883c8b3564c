/*
 * Checks how argument lists become an Input, running the option definitions, the parser and
 * BuildCliInput together instead of filling an options struct by hand. A test passes arguments to
 * Parse and compares the parts of the Input it cares about, so a changed default or a value copied
 * to the wrong side shows up here. The tests share no state, as each call of Parse starts from new
 * options.
 */
#include "main/command_line.h"

#include <gtest/gtest.h>

#include "common/time_text.h"

namespace ravlen {
namespace {

// Uses EXPECT because ASSERT needs a function returning void. After a refused argument the test is
// marked as failed, yet an Input is still built from what was set so far.
Input Parse(const std::vector<std::string>& args) {
  CommandLineOptions options;
  FlagSet flags;
  DefineOptions(flags, options, "transfer-default");
  EXPECT_EQ(flags.Parse(args), FlagSet::Outcome::kParsed) << flags.error();
  return BuildCliInput(options);
}

TEST(BuildCliInput, FillsBothConnectionsAndDefaults) {
  const Input input = Parse({"-source-type", "postgresql", "-source-name", "src", "-source-connection-string", "cs",
                             "-source-port", "5432", "-source-instance", "i", "-source-compatibility-level", "100",
                             "-target-type", "mysql", "-target-password", "pw", "-target-table", "t",
                             "-target-create-table-if-not-exists", "-target-truncate-error-occurred",
                             "-target-set-table-columns-current-datetime-on-insert", "updated_at", "-keep-files",
                             "-target-commit-per-file", "-target-use-loader-program"});
  EXPECT_EQ(input.name, "transfer-default");
  EXPECT_EQ(input.delimiter, "{dlm}");
  EXPECT_EQ(input.newline, "{nwln}");
  EXPECT_EQ(input.null, "{nll}");
  EXPECT_TRUE(input.keep_files);
  EXPECT_FALSE(input.keep_temp_tables);
  // Compares the whole struct, so fields left out of the initializer must still hold their
  // defaults. A target value such as "pw" landing on the source side would fail here.
  EXPECT_EQ(input.source_info.connection_info,
            (ConnectionInfo{.name = "src", .type = "postgresql", .connection_string = "cs", .instance_name = "i",
                            .port = 5432, .compatibility_level = "100"}));
  EXPECT_EQ(input.target_info.connection_info.password, "pw");
  EXPECT_TRUE(input.target_info.create_table_if_not_exists);
  EXPECT_TRUE(input.target_info.truncate_table_if_error_occurred);
  EXPECT_EQ(input.target_info.columns_current_date_time_on_insert, "updated_at");
  EXPECT_TRUE(input.target_info.commit_per_file);
  EXPECT_TRUE(input.target_info.use_loader_program);
  EXPECT_FALSE(input.merge_info);
  EXPECT_FALSE(input.schedule_info);
}

TEST(BuildCliInput, MergeInfoOnlyWithMergeUpdate) {
  // Neither the delete switch nor an alias is enough to create a MergeInfo.
  EXPECT_FALSE(Parse({"-merge-info-delete", "-merge-info-source-alias", "x"}).merge_info);

  const Input defaults = Parse({"-merge-info-update"});
  ASSERT_TRUE(defaults.merge_info);
  // The aliases come from the option defaults, "s" and "t".
  EXPECT_EQ(*defaults.merge_info, (MergeInfo{.source_alias = "s", .target_alias = "t", .update = true}));

  const Input full = Parse({"-merge-info-update", "-merge-info-delete", "-merge-info-source-alias", "src",
                            "-merge-info-target-alias", "dst", "-merge-info-delete-when-not-matched", "d",
                            "-merge-info-update-when-matched", "u", "-merge-info-columns-excluded-on-update", "c"});
  ASSERT_TRUE(full.merge_info);
  // Initialized by position, so this line depends on the member order of MergeInfo. The strings
  // all differ, which makes two swapped fields visible.
  EXPECT_EQ(*full.merge_info, (MergeInfo{"c", "src", "dst", true, "u", true, "d"}));
}

TEST(BuildCliInput, ScheduleOnlyWithANameAndStartTimeOnlyInCompactForm) {
  EXPECT_FALSE(Parse({"-schedule-info-cron-expression", "* * * * *"}).schedule_info);

  const Input compact = Parse({"-schedule-info-name", "n", "-schedule-info-start-time", "2024-05-06T070809"});
  ASSERT_TRUE(compact.schedule_info);
  ASSERT_TRUE(compact.schedule_info->start_time);
  // The clock time comes back unchanged with a Z, so the text was read as UTC.
  EXPECT_EQ(FormatRfc3339Nano(*compact.schedule_info->start_time), "2024-05-06T07:08:09Z");

  const Input spaced = Parse({"-schedule-info-name", "n", "-schedule-info-start-time", "2024-05-06 07:08:09",
                              "-schedule-info-cron-expression", "c"});
  ASSERT_TRUE(spaced.schedule_info);
  // A start time in another form is dropped without an error, and the rest of the schedule stays.
  EXPECT_FALSE(spaced.schedule_info->start_time);
  EXPECT_EQ(spaced.schedule_info->cron_expression, "c");
}

}  // namespace
}  // namespace ravlen
