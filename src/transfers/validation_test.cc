/*
 * Pins down what Validate reports by taking a transfer that passes, spoiling part of it and
 * comparing the whole error map, so that an extra message fails a test just as a missing one does.
 * Most rules sit in one table, where a case pairs a change with the map it must lead to and the
 * tools the machine is said to have. Null markers, the merge aliases that validation writes back
 * and the printed form of the errors have tests of their own.
 */
#include "transfers/validation.h"

#include <functional>

#include <gtest/gtest.h>

#include "dialects/dialects.h"

namespace ravlen {
namespace {

// The default for a case and for the direct calls below, so a message about a program to install
// can come up only where a case passes a smaller set.
const ToolAvailability kAllTools = ToolAvailability::Of({"psql", "bcp", "sqlldr"});

// The starting point of the tests. The "Valid" case shows that it passes untouched, which lets the
// other cases put their messages down to their own change; a newly required field has to be filled
// in here too, or nearly all of them fail.
Transfer ValidTransfer() {
  Transfer transfer;
  transfer.source_info.connection_info = {.name = "src", .type = "postgresql", .connection_string = "postgres://s",
                                          .schema = "public"};
  transfer.source_info.table = "orders";
  transfer.target_info.connection_info = {.name = "dst", .type = "postgresql", .connection_string = "postgres://t",
                                          .schema = "public"};
  transfer.target_info.table = "orders";
  transfer.tmp_dir = "/tmp/ravlen/x";
  transfer.pipe_file_dir = "/tmp/ravlen/x/pipe-files";
  transfer.final_csv_dir = "/tmp/ravlen/x/final-csv";
  transfer.null = std::string(kDefaultNull);
  return transfer;
}

// One row of the table. The change runs on a fresh ValidTransfer, so rows cannot affect one
// another, and an empty expected map means the changed transfer must pass. The tools come last
// with a default so that rows not about loader programs can leave them out.
struct Case {
  std::string name;
  std::function<void(Transfer&)> change;
  ValidationErrors expected;
  ToolAvailability tools = kAllTools;
};

// Test names show the case's name, not its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ValidateTest : public testing::TestWithParam<Case> {};

// Compares whole maps, so a rule that starts to report under another key breaks the rows that did
// not expect it. Where two rules fail for the same key, the row holds the message of the one
// checked first.
TEST_P(ValidateTest, ReportsTheFirstMessagePerKey) {
  Transfer transfer = ValidTransfer();
  GetParam().change(transfer);
  EXPECT_EQ(Validate(transfer, GetParam().tools), GetParam().expected);
}

// Fills in hostname, username, password and database, the fields
// MssqlTargetNeedsBcpAndTheLoginBcpUses shows to be required. The port goes after a comma in the
// hostname, because a port in its own field is refused for this type. Schema and table stay those
// of ValidTransfer.
void ToMssqlTarget(Transfer& changed) {
  changed.target_info.connection_info.type = "mssql";
  changed.target_info.connection_info.hostname = "127.0.0.1,1433";
  changed.target_info.connection_info.username = "sa";
  changed.target_info.connection_info.password = "pw";
  changed.target_info.connection_info.database = "db";
}

// Builds on the mssql login and then replaces what differs: oracle needs the port in its own
// field, so the hostname loses its ",1433". The call has to come first, or it would set the type
// and hostname back to the mssql ones.
void ToOracleTarget(Transfer& changed) {
  ToMssqlTarget(changed);
  changed.target_info.connection_info.type = "oracle";
  changed.target_info.connection_info.hostname = "127.0.0.1";
  changed.target_info.connection_info.port = 1521;
}

// Clears the schema, which mysql does without, and gives a connection string with both
// parseTime=true and loc, the two options a mysql source is refused without.
void ToMysqlSource(Transfer& changed) {
  changed.source_info.connection_info.type = "mysql";
  changed.source_info.connection_info.schema = "";
  changed.source_info.connection_info.connection_string = "u:p@tcp(127.0.0.1:3306)/db?parseTime=true&loc=UTC";
}

// Built from DialectTypeList and not spelled out, so adding a dialect does not break the rows that
// expect this message.
const std::string kTypeList = "must be one of " + DialectTypeList();

INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateTest,
    testing::Values(
        Case{"Valid", [](Transfer&) {}, {}},
        Case{"EmptyTypesSayMustBeProvided",
             [](Transfer& changed) {
               // Emptying the whole connection clears the type as well, and without a known type
               // there is no message about a schema or a program to install: the map below holds
               // neither.
               changed.source_info.connection_info = {};
               changed.target_info.connection_info = {};
               changed.target_info.table = "";
               changed.source_info.table = "";
             },
             {{"source-name", "must be provided"},
              {"source-type", "must be provided"},
              {"source-connection-string", "must be provided"},
              {"source-table", "must be provided if query is not provided"},
              {"source-query", "must be provided if source-schema and source-table are not provided"},
              {"target-name", "must be provided"},
              {"target-type", "must be provided"},
              {"target-connection-string", "must be provided"},
              {"target-table", "must be provided"}}},
        Case{"UnknownTypesListTheTypes",
             [](Transfer& changed) {
               changed.source_info.connection_info.type = "MySQL";
               changed.target_info.connection_info.type = "db2";
             },
             {{"source-type", kTypeList}, {"target-type", kTypeList}}},
        Case{"CapitalisedMysqlIsNotMysql",
             [](Transfer& changed) {
               // The schema is emptied too, yet the type alone is reported: the schema rule of a
               // dialect does not run for a type that is not recognised, and neither does the
               // parseTime rule of mysql sources.
               changed.source_info.connection_info.type = "MySQL";
               changed.source_info.connection_info.schema = "";
             },
             {{"source-type", kTypeList}}},
        Case{"QueryAndTableTogether", [](Transfer& changed) { changed.source_info.query = "select 1"; },
             {{"source-schema", "must not be provided if query is provided"},
              {"source-table", "must not be provided if query is provided"},
              {"source-query", "must not be provided if source-schema or source-table are provided"}}},
        Case{"QueryAlone",
             [](Transfer& changed) {
               changed.source_info.query = "select 1";
               changed.source_info.table = "";
               changed.source_info.connection_info.schema = "";
             },
             {}},
        Case{"NothingToRead",
             [](Transfer& changed) {
               changed.source_info.table = "";
               changed.source_info.connection_info.schema = "";
             },
             {{"source-schema", "if query is not provided, must be provided for source type postgresql"},
              {"source-table", "must be provided if query is not provided"},
              {"source-query", "must be provided if source-schema and source-table are not provided"}}},
        Case{"MysqlNeedsNoSchemaAndNoTool",
             [](Transfer& changed) {
               // Runs with an empty ToolAvailability, so it passes only if neither side looks for
               // a program.
               ToMysqlSource(changed);
               changed.target_info.connection_info.type = "mysql";
               changed.target_info.connection_info.schema = "";
             },
             {},
             ToolAvailability{}},
        Case{"MysqlSourceWithoutParseTimeGetsOnlyThatMessage",
             [](Transfer& changed) {
               ToMysqlSource(changed);
               // Both parseTime and loc are missing, but a key keeps one message, and parseTime is
               // checked first.
               changed.source_info.connection_info.connection_string = "u:p@tcp(h)/db";
             },
             {{"source-connection-string",
               "must contain parseTime=true to move timestamp with time zone data from mysql"}}},
        Case{"MysqlSourceWithoutLoc",
             [](Transfer& changed) {
               ToMysqlSource(changed);
               changed.source_info.connection_info.connection_string = "u:p@tcp(h)/db?parseTime=true";
             },
             {{"source-connection-string",
               "must contain loc=<URL_ENCODED_IANA_TIME_ZONE> to move timestamp with time zone data from mysql - "
               "example: loc=Europe%2FIstanbul"}}},
        Case{"TargetSchemaRequired", [](Transfer& changed) { changed.target_info.connection_info.schema = ""; },
             {{"target-schema", "must be provided for target type postgresql"}}},
        Case{"MissingFoldersAreBugs",
             [](Transfer& changed) {
               changed.tmp_dir = "";
               changed.pipe_file_dir = "";
               changed.final_csv_dir = "";
             },
             {{"tmp-dir", "was not set - this is a bug"},
              {"pipe-file-dir", "was not set - this is a bug"},
              {"final-csv-dir", "was not set - this is a bug"}}},
        Case{"PostgresqlTargetNeedsPsqlOnlyToLoadThroughIt", [](Transfer&) {}, {},
             ToolAvailability::Of({"bcp", "sqlldr"})},
        Case{"PostgresqlTargetLoadingThroughPsqlNeedsIt",
             [](Transfer& changed) { changed.target_info.use_loader_program = true; },
             {{"target-type", "you must install psql to transfer data to postgresql"}},
             ToolAvailability::Of({"bcp", "sqlldr"})},
        Case{"MysqlTargetHasNoLoaderProgram",
             [](Transfer& changed) {
               // All tools count as installed here, so the refusal comes from the dialect having
               // no loader program, and it is reported under the option, not under target-type.
               changed.target_info.connection_info.type = "mysql";
               changed.target_info.connection_info.schema = "";
               changed.target_info.use_loader_program = true;
             },
             {{"target-use-loader-program",
               "must not be provided for target type mysql, which loads without a loader program"}}},
        Case{"MssqlTargetIsAccepted", ToMssqlTarget, {}},
        Case{"MssqlSourceIsAccepted",
             [](Transfer& changed) { changed.source_info.connection_info.type = "mssql"; }, {}},
        Case{"MssqlTargetPortMustGoInHostname",
             [](Transfer& changed) {
               // The helper runs first and leaves the port unset; the one set after it is refused
               // even though it agrees with the 1433 in the hostname.
               ToMssqlTarget(changed);
               changed.target_info.connection_info.port = 1433;
             },
             {{"target-port",
               "to change the target port for mssql, enter it after a comma in the target-hostname flag like "
               "127.0.0.1,1433"}}},
        Case{"MssqlTerminatorsFitBcpsTenCharacters",
             [](Transfer& changed) {
               ToMssqlTarget(changed);
               changed.delimiter = "{delimiter}";   // 11 characters
               // Five backslashes and a bar: 6 characters, but with every backslash doubled 5 * 2
               // + 1 = 11, one over the limit.
               changed.newline = "\\\\\\\\\\|";  // 6 written as bcp writes them: 11
             },
             {{"delimiter", "must be at most 10 characters for target type mssql, as bcp writes it"},
              {"newline", "must be at most 10 characters for target type mssql, as bcp writes it"}}},
        Case{"MssqlTerminatorsOfTenCharactersAreAccepted",
             [](Transfer& changed) {
               ToMssqlTarget(changed);
               // Eight letters and two braces make exactly 10. The newline below is two
               // backslashes and a bar, 2 * 2 + 1 = 5 once doubled.
               changed.delimiter = "{delimitr}";
               changed.newline = "\\\\|";
             },
             {}},
        Case{"MssqlTargetTableIsNoTemporaryTableOrVariable",
             [](Transfer& changed) {
               ToMssqlTarget(changed);
               changed.target_info.table = "#staging";
             },
             {{"target-table",
               "must not start with # or @ for target type mssql: bcp loads from a session of its own, which sees "
               "no temporary table of another session, and @ names a table variable"}}},
        Case{"MssqlTargetNeedsBcpAndTheLoginBcpUses",
             [](Transfer& changed) {
               // Sets the type alone, without ToMssqlTarget, so the login fields are empty. Unlike
               // for oracle below, no port is asked for.
               changed.target_info.connection_info.type = "mssql";
             },
             {{"target-type", "you must install bcp to transfer data to mssql"},
              {"target-hostname", "must be provided for target type mssql"},
              {"target-username", "must be provided for target type mssql"},
              {"target-password", "must be provided for target type mssql"},
              {"target-database", "must be provided for target type mssql"}},
             ToolAvailability::Of({"psql"})},
        Case{"OracleTargetIsAccepted", ToOracleTarget, {}},
        Case{"OracleSourceIsAccepted",
             [](Transfer& changed) { changed.source_info.connection_info.type = "oracle"; }, {}},
        Case{"OracleTargetNeedsSqlLoaderAndTheLoginItUses",
             [](Transfer& changed) { changed.target_info.connection_info.type = "oracle"; },
             {{"target-type", "you must install SQL*Loader to transfer data to oracle"},
              {"target-hostname", "must be provided for target type oracle"},
              {"target-username", "must be provided for target type oracle"},
              {"target-password", "must be provided for target type oracle"},
              {"target-database", "must be provided for target type oracle"},
              {"target-port", "must be provided for target type oracle"}},
             ToolAvailability::Of({"psql"})},
        Case{"UnknownTargetTypeGetsNoToolMessage", [](Transfer& changed) { changed.target_info.connection_info.type = "x"; },
             {{"target-type", kTypeList}}, ToolAvailability{}},
        // Snowflake loads through its driver: no loader to look for, no login fields.
        Case{"SnowflakeTargetNeedsNoLoaderNorLogin",
             [](Transfer& changed) { changed.target_info.connection_info.type = "snowflake"; }, {}, ToolAvailability{}},
        Case{"MergeForbidsDrop",
             [](Transfer& changed) {
               // A MergeInfo with nothing filled in is enough: the rule goes by the record being
               // there.
               changed.merge_info = std::make_shared<MergeInfo>();
               changed.target_info.drop_table_if_exists = true;
             },
             {{"target-drop-table-if-exists", "must not be provided if merge-info is provided"}}},
        Case{"PartitionsNeedAColumnAndAnIndexInRange",
             [](Transfer& changed) { changed.source_info.partition = {.count = 4, .index = 4}; },
             {{"source-partition-column", "must be provided with source-partitions"},
              {"source-partition-index", "must be from 0 to 3"}}},
        Case{"APartitionIndexNeedsPartitions",
             [](Transfer& changed) { changed.source_info.partition = {.column = "id", .index = 0}; },
             {{"source-partition-index", "must not be provided without source-partitions"}}},
        Case{"PartitionBoundsAreTwoIntegersAndNotForAHashSplit",
             [](Transfer& changed) {
               // by_hash is set as well, but the key holds one message, here the one on the range,
               // whose low bound 9 lies above its high bound 1.
               changed.source_info.partition = {.column = "id", .count = 2, .bounds = "9,1", .by_hash = true};
             },
             {{"source-partition-bounds", "\"9,1\" has its low bound above its high one"}}},
        // One share may not drop the table beside the others, nor delete rows only every share's keys
        // could tell; run by this process, the shares come after one prepare step that drops it.
        Case{"APartitionNeitherDropsNorDeletesUnmatchedRows",
             [](Transfer& changed) {
               // The index makes this one share of two. MergeForbidsDrop gets another message
               // under the same key for a merge with a drop, so this row also fixes that the
               // partition rule is checked before the merge rule.
               changed.source_info.partition = {.column = "id", .count = 2, .index = 1};
               changed.target_info.drop_table_if_exists = true;
               changed.merge_info = std::make_shared<MergeInfo>(MergeInfo{.update = true, .delete_ = true});
             },
             {{"target-drop-table-if-exists",
               "must not be provided with source-partition-index: one share would drop the rows of another (drop "
               "the table with -prepare-only)"},
              {"merge-info-delete",
               "must not be provided with source-partitions: deleting the rows the source lacks needs every share's "
               "keys"}}},
        Case{"EveryPartitionInThisProcessMayDropOnce",
             [](Transfer& changed) {
               // No index is set, which is what separates this row from the one above: the same
               // drop is accepted when one process runs both shares.
               changed.source_info.partition = {.column = "id", .count = 2};
               changed.target_info.drop_table_if_exists = true;
             },
             {}},
        Case{"OnlyASourceThatExportsSnapshotsReadsOnOne",
             [](Transfer& changed) {
               changed.source_info.connection_info.type = "mysql";
               changed.source_info.connection_info.connection_string = "u:p@tcp(h:3306)/db?parseTime=true&loc=UTC";
               changed.source_info.connection_info.schema.clear();
               changed.source_info.connection_info.snapshot = "00000003-00004305-1";
             },
             {{"source-snapshot", "must not be provided for source type mysql, which exports no snapshot"}}},
        Case{"ScheduleNeedsCron",
             [](Transfer& changed) {
               changed.schedule_info = std::make_shared<ScheduleInfo>(ScheduleInfo{.name = "n", .start_time = TimeWithOffset{}});
             },
             {{"cron-expression", "must be provided if schedule-info is provided"}}}),
    [](const testing::TestParamInfo<Case>& param_info) { return param_info.param.name; });

// The marker is written unquoted and only read as a null unquoted, by the pipeline and the loaders.
TEST(Validate, RefusesNullMarkersTheFilesWouldQuoteOrALoaderMisread) {
  const std::string kSpecialBytes = "must not contain a comma, a double quote, a carriage return or a line feed";
  const std::string kEndOfData = "must not contain \\., which psql reads as the end of the data";
  const std::string kBlank = "must not start or end with a blank";
  // An empty message means the marker is accepted. "cr\r" and "\nlf" end or start with a
  // line-break byte and must get the special-bytes message, not the one on blanks. The no-break
  // space, two bytes in UTF-8, counts as a blank, and a lone space is a blank, not an empty
  // marker.
  const std::pair<std::string, std::string> cases[] = {
      {"{nll}", ""},
      {"NULL", ""},
      {"\\N", ""},
      {"it's", ""},
      {"inner blank", ""},
      {"\\.x", kEndOfData},
      {"x\\.", kEndOfData},
      {"\\.", kEndOfData},
      {"a,b", kSpecialBytes},
      {"say \"x\"", kSpecialBytes},
      {"cr\r", kSpecialBytes},
      {"\nlf", kSpecialBytes},
      {" lead", kBlank},
      {"\tlead", kBlank},
      {"\u00a0lead", kBlank},
      {"trail ", kBlank},
      {"trail\t", kBlank},
      {" ", kBlank},
      {"", "must not be empty"},
  };
  for (const auto& [marker, message] : cases) {
    SCOPED_TRACE(testing::PrintToString(marker));
    Transfer transfer = ValidTransfer();
    transfer.null = marker;
    const ValidationErrors expected = message.empty() ? ValidationErrors{} : ValidationErrors{{"null", message}};
    EXPECT_EQ(Validate(transfer, kAllTools), expected);
  }
  // The end-of-data mark is PostgreSQL's loaders' own rule: a MySQL target reads it inside a text as
  // written, and refuses it whole only because the files quote it.
  Transfer into_mysql = ValidTransfer();
  into_mysql.target_info.connection_info.type = "mysql";
  into_mysql.target_info.connection_info.schema = "";
  into_mysql.null = "x\\.";
  EXPECT_EQ(Validate(into_mysql, kAllTools), ValidationErrors{});
  into_mysql.null = "\\.";
  EXPECT_EQ(Validate(into_mysql, kAllTools),
            (ValidationErrors{{"null", "must not be \\., which the files write quoted"}}));
}

// The test keeps its own pointer to the record, because Validate takes the transfer as const and
// the aliases are seen through the shared MergeInfo.
TEST(Validate, FillsMergeAliasesOnTheSharedRecordEvenWhenInvalid) {
  Transfer transfer = ValidTransfer();
  auto merge = std::make_shared<MergeInfo>();
  transfer.merge_info = merge;
  // A merge with a drop is refused, which makes the transfer invalid on purpose.
  transfer.target_info.drop_table_if_exists = true;
  EXPECT_FALSE(Validate(transfer, kAllTools).empty());
  EXPECT_EQ(merge->source_alias, "s");
  EXPECT_EQ(merge->target_alias, "t");

  // Each alias is filled on its own: the one that is set stays "src" and the empty one becomes
  // "t".
  merge->source_alias = "src";
  merge->target_alias = "";
  Validate(transfer, kAllTools);
  EXPECT_EQ(merge->source_alias, "src");
  EXPECT_EQ(merge->target_alias, "t");
}

// The pairs are given out of order on purpose: the map sorts them, so source-name comes out before
// target-table. An empty map still prints its brackets.
TEST(FormatValidationErrors, SortsByKey) {
  EXPECT_EQ(FormatValidationErrors({}), "map[]");
  EXPECT_EQ(FormatValidationErrors({{"target-table", "must be provided"}, {"source-name", "must be provided"}}),
            "map[source-name:must be provided target-table:must be provided]");
}

}  // namespace
}  // namespace ravlen
