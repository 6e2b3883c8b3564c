#include "transfers/model.h"

#include <gtest/gtest.h>

#include "common/json_writer.h"
#include "transfers/model_json.h"

namespace ravlen {
namespace {

Input InputTo(std::string target_type, std::string source_type = "postgresql") {
  Input input;
  input.source_info.connection_info.type = std::move(source_type);
  input.target_info.connection_info.type = std::move(target_type);
  return input;
}

const TransferDirs kDirs{"/tmp/ravlen/id", "/tmp/ravlen/id/pipe-files", "/tmp/ravlen/id/final-csv"};

TEST(BuildTransfer, AppliesMarkerDefaults) {
  struct Case {
    std::string target_type;
    std::string source_type;
    std::string null_given;
    std::string null_expected;
  };
  const Case cases[] = {
      {"mysql", "postgresql", "", "NULL"},
      {"postgresql", "postgresql", "", "{nll}"},
      {"postgresql", "mysql", "", "{nll}"},  // the source type never matters
      {"MySQL", "postgresql", "", "{nll}"},  // only exactly "mysql"
      {"postgresql", "postgresql", "NULL", "NULL"},
      {"mysql", "postgresql", "{nll}", "{nll}"},
  };
  for (const Case& c : cases) {
    Input input = InputTo(c.target_type, c.source_type);
    input.null = c.null_given;
    const Transfer transfer = BuildTransfer("id", input, kDirs);
    EXPECT_EQ(transfer.null, c.null_expected) << c.target_type << " from " << c.source_type;
    EXPECT_EQ(transfer.delimiter, "{dlm}");
    EXPECT_EQ(transfer.newline, "{nwln}");
  }
}

TEST(BuildTransfer, StartsQueuedWithItsOwnTokenAndSharedRecords) {
  Input input = InputTo("postgresql");
  input.name = "n";
  input.delimiter = "|";
  input.merge_info = std::make_shared<MergeInfo>();
  input.schedule_info = std::make_shared<ScheduleInfo>();
  const Transfer transfer = BuildTransfer("id-1", input, kDirs);
  EXPECT_EQ(transfer.id, "id-1");
  EXPECT_EQ(transfer.name, "n");
  EXPECT_EQ(transfer.status, "queued");
  EXPECT_EQ(transfer.delimiter, "|");
  EXPECT_EQ(transfer.tmp_dir, kDirs.tmp_dir);
  EXPECT_EQ(transfer.pipe_file_dir, kDirs.pipe_file_dir);
  EXPECT_EQ(transfer.final_csv_dir, kDirs.final_csv_dir);
  EXPECT_EQ(transfer.merge_info.get(), input.merge_info.get());
  EXPECT_EQ(transfer.schedule_info.get(), input.schedule_info.get());
  ASSERT_TRUE(transfer.ch_info);
  EXPECT_TRUE(transfer.ch_info->TempTableNames().empty());

  const Transfer copy = transfer;
  EXPECT_FALSE(copy.context.stop_requested());
  transfer.cancel.request_stop();
  EXPECT_TRUE(copy.context.stop_requested()) << "copies share the cancellation token";
  const Transfer other = BuildTransfer("id-2", input, kDirs);
  EXPECT_FALSE(other.context.stop_requested());
}

Transfer SampleTransfer() {
  Input input = InputTo("postgresql");
  input.name = "a<b>&c";
  for (ConnectionInfo* connection : {&input.source_info.connection_info, &input.target_info.connection_info}) {
    connection->name = "conn";
    connection->connection_string = "postgres://user:secret@host/db";
    connection->username = "user";
    connection->password = "secret";
  }
  input.source_info.table = "orders";
  input.target_info.table = "orders";
  Transfer transfer = BuildTransfer("9b3c", input, kDirs);
  transfer.created_at = TimeWithOffset{.seconds = std::chrono::sys_days{std::chrono::year{2024} / 5 / 6}};
  return transfer;
}

TEST(Masked, HidesEverySecretEvenEmptyOnesAndLeavesTheOriginal) {
  const Transfer transfer = SampleTransfer();
  const Transfer masked = Masked(transfer);
  for (const ConnectionInfo* connection :
       {&masked.source_info.connection_info, &masked.target_info.connection_info}) {
    EXPECT_EQ(connection->connection_string, "***");
    EXPECT_EQ(connection->username, "***");
    EXPECT_EQ(connection->password, "***");
    EXPECT_EQ(connection->parameters, "***");
    EXPECT_EQ(connection->name, "conn");
  }
  EXPECT_EQ(transfer.source_info.connection_info.password, "secret");
  const std::string text = WriteJsonIndented(ToJson(masked));
  EXPECT_EQ(text.find("secret"), std::string::npos);
  EXPECT_NE(text.find("\"parameters\": \"***\""), std::string::npos);
}

TEST(ToJson, WritesFieldsInOrderWithTabsAndEscapes) {
  Transfer transfer = SampleTransfer();
  transfer.schedule_info = std::make_shared<ScheduleInfo>(ScheduleInfo{.name = "s", .cron_expression = "* * * * *"});
  transfer.merge_info = std::make_shared<MergeInfo>(MergeInfo{.source_alias = "s", .target_alias = "t", .update = true});
  const std::string expected = R"({
	"id": "9b3c",
	"name": "a\u003cb\u003e\u0026c",
	"created-at": "2024-05-06T00:00:00Z",
	"status": "queued",
	"keep-files": false,
	"keep-temp-tables": false,
	"delimiter": "{dlm}",
	"newline": "{nwln}",
	"null": "{nll}",
	"final-csv-dir": "/tmp/ravlen/id/final-csv",
	"pipe-file-dir": "/tmp/ravlen/id/pipe-files",
	"tmp-dir": "/tmp/ravlen/id",
	"source-info": {
		"source-connection": {
			"name": "conn",
			"type": "postgresql",
			"connection-string": "postgres://user:secret@host/db",
			"hostname": "",
			"database": "",
			"schema": "",
			"username": "user",
			"password": "secret"
		},
		"source-table": "orders"
	},
	"target-info": {
		"target-connection": {
			"name": "conn",
			"type": "postgresql",
			"connection-string": "postgres://user:secret@host/db",
			"hostname": "",
			"database": "",
			"schema": "",
			"username": "user",
			"password": "secret"
		},
		"target-table": "orders",
		"target-table-set-columns-current-datetime-on-insert": ""
	},
	"schedule-info": {
		"name": "s",
		"start-time": null,
		"cron-expression": "* * * * *"
	},
	"merge-info": {
		"columns-excluded-on-update": "",
		"source-alias": "s",
		"target-alias": "t",
		"update": true,
		"delete": false
	},
	"progress": {
		"rows-read": 0,
		"pipe-file-bytes": 0,
		"pipe-files": 0,
		"final-files": 0,
		"files-loaded": 0,
		"rows-loaded": 0,
		"elapsed-seconds": 0.0,
		"rows-per-second": 0.0,
		"verified": false
	}
}
)";
  EXPECT_EQ(WriteJsonIndented(ToJson(transfer)), expected);
}

// The estimate shows only while a transfer runs; times and flags only once they exist.
TEST(ProgressToJson, WritesTheFiguresOfEachStageOfARun) {
  ProgressSnapshot running;
  running.rows_read = 2500;
  running.pipe_file_bytes = 250000;
  running.pipe_files = 2;
  running.final_files = 2;
  running.files_loaded = 1;
  running.rows_loaded = 1200;
  running.estimated_rows = 10000;
  running.started_at = TimeWithOffset{.seconds = std::chrono::sys_seconds(std::chrono::seconds(1714953600))};
  running.elapsed_seconds = 2.0004;
  EXPECT_EQ(WriteJsonIndented(ProgressToJson(running)), R"({
	"rows-read": 2500,
	"pipe-file-bytes": 250000,
	"pipe-files": 2,
	"final-files": 2,
	"files-loaded": 1,
	"rows-loaded": 1200,
	"started-at": "2024-05-06T00:00:00Z",
	"elapsed-seconds": 2.0,
	"rows-per-second": 1249.8,
	"estimated-total-rows": 10000,
	"estimated-percent": 25.0,
	"estimated-remaining-seconds": 6.0,
	"verified": false
}
)");

  ProgressSnapshot failed = running;
  failed.ended_at = TimeWithOffset{.seconds = std::chrono::sys_seconds(std::chrono::seconds(1714953602))};
  failed.rolled_back = true;
  const Json ended = ProgressToJson(failed);
  EXPECT_EQ(ended["ended-at"], "2024-05-06T00:00:02Z");
  EXPECT_EQ(ended["rows-loaded-rolled-back"], true);
  EXPECT_EQ(ended["estimated-total-rows"], 10000);
  EXPECT_FALSE(ended.contains("estimated-percent"));
  EXPECT_FALSE(ended.contains("estimated-remaining-seconds"));
}

TEST(WriteJsonIndented, SortsMapsAndEscapesLineSeparators) {
  const std::map<std::string, std::string> entries{{"b", "x\xe2\x80\xa8y"}, {"a", "1"}, {"B", ""}};
  const Json object = SortedObject(entries, [](const std::string& v) { return Json(v); });
  EXPECT_EQ(WriteJsonIndented(object), "{\n\t\"B\": \"\",\n\t\"a\": \"1\",\n\t\"b\": \"x\\u2028y\"\n}\n");
  EXPECT_EQ(WriteJsonIndented(Json::object()), "{}\n");
}

}  // namespace
}  // namespace ravlen
