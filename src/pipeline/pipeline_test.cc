// The three pipeline stages chained over fakes: a fake row set as the source, a fake dialect that
// records what it loads as the target, real files in a temporary folder.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/final_csvs.h"
#include "pipeline/loading.h"
#include "pipeline/pipe_files.h"
#include "support/fakes.h"
#include "transfers/registry.h"
#include "transfers/run.h"

namespace ravlen {
namespace {

using ::ravlen::testing::BareDialect;
using ::ravlen::testing::FakeDatabase;
using ::ravlen::testing::FakeRows;
using ::ravlen::testing::ReadWholeFile;
using ::ravlen::testing::TempDir;

Status FailOnThirteen(const Value& value, std::string& out) {
  if (value.kind == ValueKind::kInt && value.int_value == 13) return Fail("unlucky 13");
  return FormatRawText(value, out);
}

// Marks what went through the final-CSV formatter.
Status Tagged(std::string_view text, std::string& out) {
  out += '#';
  out += text;
  return {};
}

std::set<std::string> FileNames(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    transfer_.id = "t1";
    transfer_.null = "{nll}";
    transfer_.tmp_dir = dir_.path();
    transfer_.pipe_file_dir = dir_.Sub("pipe-files");
    transfer_.final_csv_dir = dir_.Sub("final-csv");
    transfer_.context = transfer_.cancel.get_token();
    transfer_.ch_info = std::make_shared<ChannelInfo>();
    transfer_.progress = std::make_shared<TransferProgress>();
    transfer_.status = "running";
    registry_.Set(transfer_.id, transfer_);
    source_.pipe_file_formatters = PipeFileFormatters::Filled(FormatRawText).With(PipeType::kInt32, FailOnThirteen);
    target_.final_csv_formatters = FinalCsvFormatters::Filled(FormatUnchanged).With(PipeType::kInt32, Tagged);
  }

  // Rows of one text column "t" (and an int column "n" when `with_numbers`), views into `texts_`.
  FakeRows TextRows(std::vector<std::string> texts) {
    texts_ = std::move(texts);
    std::vector<std::vector<Value>> rows;
    for (const std::string& text : texts_) rows.push_back({Value::Text(text)});
    return FakeRows({ColumnType{.name = "t"}}, std::move(rows));
  }

  Status Run(FakeRows& rows, std::vector<ColumnInfo> columns, bool merge = false) {
    const TransferJob job = JobOf(transfer_, options_);
    StageTasks tasks(job);
    PipeFileQueue pipe_files = CreatePipeFiles(columns, rows, source_, job, tasks);
    return merge ? MergePipeFiles(pipe_files, columns, target_, job, tasks)
                 : InsertPipeFiles(pipe_files, columns, target_, job, tasks);
  }

  std::string RecordedStatus() const { return registry_.Get(transfer_.id)->status; }

  // A stage that failed stopped the others and left its reason for the run to return; the status
  // waits for the run's end.
  void ExpectStageFailure(std::string_view message) const {
    EXPECT_TRUE(transfer_.context.stop_requested());
    ASSERT_TRUE(transfer_.ch_info->StageError());
    EXPECT_EQ(*transfer_.ch_info->StageError(), message);
    EXPECT_EQ(RecordedStatus(), "running");
  }
  ProgressSnapshot Figures() const { return transfer_.progress->Snapshot(); }

  TempDir dir_;
  SafeTransferMap registry_;
  Transfer transfer_;
  RunOptions options_;
  BareDialect source_;
  std::shared_ptr<FakeDatabase> target_database_ = std::make_shared<FakeDatabase>();
  BareDialect target_{target_database_};
  std::vector<std::string> texts_;
  const std::vector<ColumnInfo> text_column_ = {ColumnInfo{.name = "t", .pipe_type = PipeType::kText}};
};

TEST_F(PipelineTest, RowsArriveFormattedWithNullsApartFromMarkerTextsAndConsumedFilesRemoved) {
  FakeRows rows({ColumnType{.name = "t"}, ColumnType{.name = "n"}},
                {{Value::Text("plain"), Value::Int(1)},
                 {Value::Null(), Value::Null()},
                 {Value::Text("{nll}"), Value::Int(2)},  // a text equal to the marker: quoted, so still text
                 {Value::Text("a,\"b\"\r\nc"), Value::Int(3)},
                 {Value::Text(""), Value::Int(4)}});
  const std::vector<ColumnInfo> columns = {{.name = "t", .pipe_type = PipeType::kText},
                                           {.name = "n", .pipe_type = PipeType::kInt32}};
  ASSERT_TRUE(Run(rows, columns));
  ASSERT_EQ(target_.loaded_files.size(), 1u);
  EXPECT_EQ(target_.loaded_files[0], "plain,#1\n{nll},{nll}\n\"{nll}\",#2\n\"a,\"\"b\"\"\r\nc\",#3\n,#4\n");
  EXPECT_EQ(std::filesystem::path(target_.loaded_paths[0]).filename(), "00000000000000000000000000000000.csv");
  EXPECT_TRUE(FileNames(transfer_.pipe_file_dir).empty());
  EXPECT_TRUE(FileNames(transfer_.final_csv_dir).empty());
  EXPECT_EQ(RecordedStatus(), "running");  // the caller records the end
}

TEST_F(PipelineTest, KeepFilesLeavesPipeFilesAndFinalCsvs) {
  transfer_.keep_files = true;
  FakeRows rows = TextRows({"a", "b"});
  ASSERT_TRUE(Run(rows, text_column_));
  EXPECT_EQ(FileNames(transfer_.pipe_file_dir), std::set<std::string>{PipeFileName(0)});
  EXPECT_EQ(FileNames(transfer_.final_csv_dir), std::set<std::string>{FinalCsvName(0)});
  EXPECT_EQ(ReadWholeFile(transfer_.pipe_file_dir + "/" + PipeFileName(0)), "a\nb\n");
}

TEST_F(PipelineTest, RotatesAfterTheRowThatPassesTenMillionCountedBytes) {
  struct Case {
    std::vector<size_t> row_sizes;
    size_t files_loaded;
    std::set<std::string> left_in_pipe_dir;  // files made but never handed on
  };
  const std::vector<Case> cases = {
      {{}, 0, {PipeFileName(0)}},  // no rows: one empty file stays
      {{5'000'000, 5'000'000}, 1, {}},
      {{5'000'000, 5'000'001}, 1, {PipeFileName(1)}},  // the last row rotated: the next file stays empty
      {{5'000'000, 5'000'001, 3}, 2, {}},
      {{10'000'001}, 1, {PipeFileName(1)}},  // one row over the limit fills a file by itself
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.row_sizes));
    std::filesystem::remove_all(transfer_.pipe_file_dir);
    std::filesystem::create_directories(transfer_.pipe_file_dir);
    target_.loaded_files.clear();
    std::vector<std::string> texts;
    for (const size_t size : test.row_sizes) texts.emplace_back(size, 'x');
    FakeRows rows = TextRows(std::move(texts));
    ASSERT_TRUE(Run(rows, text_column_));
    EXPECT_EQ(target_.loaded_files.size(), test.files_loaded);
    size_t rows_loaded = 0;
    for (const std::string& file : target_.loaded_files) rows_loaded += std::count(file.begin(), file.end(), '\n');
    EXPECT_EQ(rows_loaded, test.row_sizes.size());
    EXPECT_EQ(FileNames(transfer_.pipe_file_dir), test.left_in_pipe_dir);
  }
}

TEST_F(PipelineTest, AStageFailureEndsTheTransferWithThatFailureNeverAsComplete) {
  // A full first file is handed on before the row that cannot be formatted.
  const std::string big(6'000'000, 'x');
  FakeRows rows({ColumnType{.name = "n"}, ColumnType{.name = "t"}},
                {{Value::Int(1), Value::Text(big)},
                 {Value::Int(2), Value::Text(big)},
                 {Value::Int(13), Value::Text("x")}});
  const std::vector<ColumnInfo> columns = {{.name = "n", .pipe_type = PipeType::kInt32},
                                           {.name = "t", .pipe_type = PipeType::kText}};
  auto result = Run(rows, columns);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "error inserting final csvs :: error formatting pipe file :: error formatting pipe file :: column n :: unlucky 13");
  EXPECT_LE(target_.loaded_files.size(), 1u);  // the first file may or may not be loaded before the failure
  ExpectStageFailure("error formatting pipe file :: error formatting pipe file :: column n :: unlucky 13");
}

TEST_F(PipelineTest, ARowSetThatFailsWhileIteratingFailsTheTransfer) {
  FakeRows rows = TextRows({"a"});
  rows.iteration_error_ = "connection lost";
  auto result = Run(rows, text_column_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "error inserting final csvs :: error iterating rows :: connection lost");
  ExpectStageFailure("error iterating rows :: connection lost");
}

TEST_F(PipelineTest, AFailingLoaderReleasesTheStagesThatWaitToHandOver) {
  target_.load_error = "disk full";
  // Four files: the writer and the converter are both waiting to hand over when the loader stops.
  FakeRows rows = TextRows(std::vector<std::string>(4, std::string(10'000'001, 'y')));
  auto result = Run(rows, text_column_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "error inserting final csvs :: error inserting final csv :: disk full");
  // The file whose load failed stays for inspection.
  EXPECT_EQ(FileNames(transfer_.final_csv_dir).count(FinalCsvName(0)), 1u);
}

// Each stage counts what it handed on, in insert and in merge mode alike: every row read is loaded,
// and the bytes are the pipe files' own sizes.
TEST_F(PipelineTest, FiguresCountEveryRowByteAndFileOfEachStage) {
  for (const bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "merge" : "insert");
    transfer_.keep_files = true;
    transfer_.progress = std::make_shared<TransferProgress>();
    options_.pipe_file_rotation_bytes = 6;  // three rows of three bytes a file
    for (const std::string& name : FileNames(transfer_.pipe_file_dir)) {
      std::filesystem::remove(std::filesystem::path(transfer_.pipe_file_dir) / name);
    }
    FakeRows rows = TextRows({"aaa", "b,b", "ccc", "ddd", "eee", "fff", "ggg"});
    ASSERT_TRUE(Run(rows, text_column_, merge));

    int64_t pipe_file_bytes = 0;
    for (const std::string& name : FileNames(transfer_.pipe_file_dir)) {
      pipe_file_bytes += static_cast<int64_t>(std::filesystem::file_size(transfer_.pipe_file_dir + "/" + name));
    }
    const ProgressSnapshot figures = Figures();
    EXPECT_EQ(figures.rows_read, 7);
    EXPECT_EQ(figures.rows_loaded, 7);
    EXPECT_EQ(figures.pipe_file_bytes, pipe_file_bytes);
    EXPECT_EQ(figures.pipe_file_bytes, 4 * 7 + 2);  // "b,b" is quoted
    EXPECT_EQ(figures.pipe_files, 3);
    EXPECT_EQ(figures.final_files, 3);
    EXPECT_EQ(figures.files_loaded, 3);
    EXPECT_FALSE(figures.rolled_back);
  }
}

// A loader that reports fewer rows than its file holds (rows lost to a trigger, a loader that
// skipped records) fails the transfer naming the file and both numbers; the figures keep how far it
// got.
TEST_F(PipelineTest, ALoaderThatTakesFewerRowsThanItsFileHoldsFailsTheTransfer) {
  target_.rows_the_loader_drops = 1;
  FakeRows rows = TextRows({"a", "b", "c"});
  auto result = Run(rows, text_column_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            fmt::format("error inserting final csvs :: error inserting final csv :: the loader took 2 of the 3 rows "
                        "of {}/{}",
                        transfer_.final_csv_dir, FinalCsvName(0)));
  const ProgressSnapshot figures = Figures();
  EXPECT_EQ(figures.rows_read, 3);
  EXPECT_EQ(figures.final_files, 1);
  EXPECT_EQ(figures.files_loaded, 0);
  EXPECT_EQ(figures.rows_loaded, 0);
  EXPECT_EQ(figures.failed_loads, 1);
}

TEST_F(PipelineTest, CancellationDuringALoadStopsAtTheNextFile) {
  target_.on_load = [this] { transfer_.cancel.request_stop(); };
  FakeRows rows = TextRows(std::vector<std::string>(3, std::string(10'000'001, 'z')));
  auto result = Run(rows, text_column_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().IsCancelled());
  EXPECT_EQ(result.error().message(), "error inserting final csvs :: context cancelled");
  EXPECT_EQ(target_.loaded_files.size(), 1u);  // the load under way completes
}

// A source that streams slowly fills no file for minutes; a cancel must still stop its reading soon,
// not when the file is full.
TEST_F(PipelineTest, CancellationStopsTheReadingWithinAFewHundredRowsOfAFile) {
  FakeRows rows = TextRows(std::vector<std::string>(100'000, "row"));
  rows.on_row = [this](size_t position) {
    if (position == 1'000) transfer_.cancel.request_stop();
  };
  auto result = Run(rows, text_column_);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().IsCancelled());
  EXPECT_LE(Figures().rows_read, 1'300);
  EXPECT_TRUE(target_.loaded_files.empty());
}

// The ordinary timing of any target above one chunk: a later chunk fails while the loader is loading
// an earlier one, and the cancellation that the failure signals kills the loader.
TEST_F(PipelineTest, AStageFailureThatStopsARunningLoadIsTheReasonTheTransferEnds) {
  struct Case {
    std::string name;
    bool merge;
    std::string context;
  };
  const std::vector<Case> cases = {{"insert", false, "error inserting final csvs"},
                                   {"merge", true, "error upserting final csvs"}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    transfer_.cancel = std::stop_source();
    transfer_.context = transfer_.cancel.get_token();
    transfer_.ch_info = std::make_shared<ChannelInfo>();
    transfer_.merge_info = test.merge ? std::make_shared<MergeInfo>() : nullptr;
    registry_.Set(transfer_.id, transfer_);
    target_.killed_by_cancellation = true;
    const std::string big(10'000'001, 'x');
    FakeRows rows({ColumnType{.name = "n"}, ColumnType{.name = "t"}},
                  {{Value::Int(1), Value::Text(big)}, {Value::Int(13), Value::Text("x")}});
    const std::vector<ColumnInfo> columns = {{.name = "n", .pipe_type = PipeType::kInt32},
                                             {.name = "t", .pipe_type = PipeType::kText}};
    auto result = Run(rows, columns, test.merge);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().IsCancelled());
    EXPECT_EQ(result.error().message(),
              test.context + " :: error formatting pipe file :: error formatting pipe file :: column n :: unlucky 13");
    ExpectStageFailure("error formatting pipe file :: error formatting pipe file :: column n :: unlucky 13");
  }
}

// Fails a value only once the transfer it belongs to has been cancelled.
std::stop_token cancelled_before_failing;
Status FailOnceCancelled(const Value& value, std::string& out) {
  if (value.kind != ValueKind::kInt || value.int_value != 13) return FormatRawText(value, out);
  while (!cancelled_before_failing.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return Fail("lost the source");
}

TEST_F(PipelineTest, AClientsCancelStaysACancelWhenAStageFailsAfterIt) {
  cancelled_before_failing = transfer_.context;
  source_.pipe_file_formatters = source_.pipe_file_formatters.With(PipeType::kInt32, FailOnceCancelled);
  target_.on_load = [this] { registry_.CancelAndSetStatus(transfer_.id, "cancelled", transfer_); };
  target_.killed_by_cancellation = true;
  const std::string big(10'000'001, 'x');
  FakeRows rows({ColumnType{.name = "n"}, ColumnType{.name = "t"}},
                {{Value::Int(1), Value::Text(big)}, {Value::Int(13), Value::Text("x")}});
  auto result = Run(rows, {{.name = "n", .pipe_type = PipeType::kInt32}, {.name = "t", .pipe_type = PipeType::kText}});
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().IsCancelled());
  EXPECT_EQ(RecordedStatus(), "cancelled");
}

Status Throws(const Value&, std::string&) { throw std::runtime_error("library gave up"); }

TEST_F(PipelineTest, AnExceptionInAStageFailsTheTransferInsteadOfTheProcess) {
  source_.pipe_file_formatters = source_.pipe_file_formatters.With(PipeType::kText, Throws);
  FakeRows rows = TextRows({"a"});
  auto result = Run(rows, text_column_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "error inserting final csvs :: unexpected failure: library gave up");
  ExpectStageFailure("unexpected failure: library gave up");
}

TEST_F(PipelineTest, MergeDeletesThenDropsEveryWorkTable) {
  struct Case {
    bool keep_temp_tables;
    bool delete_unmatched;
    std::vector<std::string> statements;
  };
  const std::vector<Case> cases = {
      {false, true, {"delete unmatched", "drop"}},
      {false, false, {"drop"}},
      {true, true, {"delete unmatched"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(::testing::Message() << test.keep_temp_tables << test.delete_unmatched);
    transfer_.ch_info = std::make_shared<ChannelInfo>();
    transfer_.keep_temp_tables = test.keep_temp_tables;
    transfer_.merge_info = std::make_shared<MergeInfo>(MergeInfo{.delete_ = test.delete_unmatched});
    target_database_->statements.clear();
    target_.loaded_files.clear();
    FakeRows rows = TextRows({std::string(10'000'001, 'm'), "n"});
    ASSERT_TRUE(Run(rows, text_column_, /*merge=*/true));
    EXPECT_EQ(target_.loaded_files.size(), 2u);
    // "drop" stands for dropping each work table the merge recorded, one a file.
    const std::vector<std::string> work_tables = transfer_.ch_info->TempTableNames();
    ASSERT_EQ(work_tables.size(), 2u);
    std::vector<std::string> expected;
    for (const std::string& statement : test.statements) {
      if (statement != "drop") {
        expected.push_back(statement);
        continue;
      }
      for (const std::string& work_table : work_tables) expected.push_back("drop " + work_table);
    }
    EXPECT_EQ(target_database_->statements, expected);
  }
}

TEST_F(PipelineTest, AFailingMergeDeleteFailsTheMergeAndStillDropsTheWorkTables) {
  transfer_.merge_info = std::make_shared<MergeInfo>(MergeInfo{.delete_ = true});
  target_database_->exec_error = "permission denied";
  FakeRows rows = TextRows({"a"});
  auto result = Run(rows, text_column_, /*merge=*/true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "error upserting final csvs :: error merge deleting unmatched target rows :: error running ddl/dml on bare :: "
            "delete unmatched :: permission denied");
  ASSERT_EQ(transfer_.ch_info->TempTableNames().size(), 1u);
  EXPECT_EQ(target_database_->statements,
            (std::vector<std::string>{"delete unmatched", "drop " + transfer_.ch_info->TempTableNames()[0]}));
}

TEST_F(PipelineTest, FinalFilesAreWrittenInTheTargetDialectsFormat) {
  // A loader that reads delimited text: the transfer's own terminators, nothing quoted, its own null
  // text, a byte-order mark.
  target_.final_file_format =
      FinalFileFormat{.layout = {.quoted = false, .field_separator = "{dlm}", .row_terminator = "{nwln}",
                                 .byte_order_mark = true},
                      .null_text = ""};
  FakeRows rows({ColumnType{.name = "t"}, ColumnType{.name = "n"}},
                {{Value::Text("a,\"b\""), Value::Int(1)}, {Value::Null(), Value::Int(2)}, {Value::Text("c"), Value::Null()}});
  const std::vector<ColumnInfo> columns = {{.name = "t", .pipe_type = PipeType::kText},
                                           {.name = "n", .pipe_type = PipeType::kInt32}};
  ASSERT_TRUE(Run(rows, columns));
  ASSERT_EQ(target_.loaded_files.size(), 1u);
  EXPECT_EQ(target_.loaded_files[0], "\xEF\xBB\xBF" "a,\"b\"{dlm}#1{nwln}{dlm}#2{nwln}c{dlm}{nwln}");
}

// Unquoted, a loader reads each field up to the first separator (the last field up to the first
// row terminator) and an empty field as a null: a value that would read as something else fails the
// transfer instead of loading wrong.
TEST_F(PipelineTest, UnquotedFinalFilesRefuseValuesTheLoaderWouldReadOtherwise) {
  struct Case {
    std::string separator;
    std::string terminator;
    std::string first;
    std::string last;
    bool fails;
    std::string outcome;  // the transfer's failure after "column ", or the loaded file
  };
  const std::string advice = "; choose other -delimiter and -newline texts that no value contains";
  const std::vector<Case> cases = {
      {"{dlm}", "{nwln}", "a{dlm}b", "c", true,
       "a :: a value holds the delimiter text \"{dlm}\", which would split its row" + advice},
      {"{dlm}", "{nwln}", "a", "b{dlm}", true,
       "b :: a value holds the delimiter text \"{dlm}\", which would split its row" + advice},
      {"{dlm}", "{nwln}", "a{nwln}", "b", true,
       "a :: a value holds the newline text \"{nwln}\", which would end its row" + advice},
      {"\t", "\n", "a", "b\nc", true, "b :: a value holds the newline text \"\\n\", which would end its row" + advice},
      // The end of a value and the text after it spell that text a byte or two early.
      {"||", "\n", "a|", "b", true,
       "a :: a value ends in \"|\", which runs into the delimiter text \"||\" after it and would move the field's end" +
           advice},
      {"|", "\r\n\r\n", "a", "b\r\n", true,
       "b :: a value ends in \"\\r\\n\", which runs into the newline text \"\\r\\n\\r\\n\" after it and would move the "
       "field's end" + advice},
      {"\t", "\n", "", "b", true,
       "a :: a value that is not null would be written as the null text \"\", which the loader reads as a null"},
      // What only looks close passes: part of a text, or an end that the text after it cannot complete.
      {"{dlm}", "{nwln}", "a{dl", "{nwl", false, "a{dl{dlm}{nwl{nwln}"},
      {"||", "\n", "|a", "b|", false, "|a||b|\n"},
      {"\t", "\r\n", "a\r", "b\r", false, "a\r\tb\r\r\n"},
  };
  const std::vector<ColumnInfo> columns = {{.name = "a", .pipe_type = PipeType::kText},
                                           {.name = "b", .pipe_type = PipeType::kText}};
  for (const Case& test : cases) {
    SCOPED_TRACE(Quote(test.first) + " " + Quote(test.last));
    transfer_.cancel = std::stop_source();
    transfer_.context = transfer_.cancel.get_token();
    transfer_.ch_info = std::make_shared<ChannelInfo>();
    registry_.Set(transfer_.id, transfer_);
    target_.loaded_files.clear();
    target_.final_file_format = FinalFileFormat{
        .layout = {.quoted = false, .field_separator = test.separator, .row_terminator = test.terminator},
        .null_text = ""};
    FakeRows rows({ColumnType{.name = "a"}, ColumnType{.name = "b"}}, {{Value::Text(test.first), Value::Text(test.last)}});
    auto result = Run(rows, columns);
    if (test.fails) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), "error inserting final csvs :: error formatting final csv :: column " + test.outcome);
      EXPECT_TRUE(target_.loaded_files.empty());
    } else {
      ASSERT_TRUE(result) << result.error().message();
      ASSERT_EQ(target_.loaded_files.size(), 1u);
      EXPECT_EQ(target_.loaded_files[0], test.outcome);
    }
  }
}

TEST_F(PipelineTest, QuotedFinalFilesTakeAnyValue) {
  target_.final_file_format = FinalFileFormat{.layout = {}, .null_text = ""};
  FakeRows rows({ColumnType{.name = "a"}, ColumnType{.name = "b"}}, {{Value::Text(""), Value::Text("x,\ny")}});
  ASSERT_TRUE(Run(rows, {{.name = "a", .pipe_type = PipeType::kText}, {.name = "b", .pipe_type = PipeType::kText}}));
  ASSERT_EQ(target_.loaded_files.size(), 1u);
  EXPECT_EQ(target_.loaded_files[0], "\"\",\"x,\ny\"\n");
}

// With an empty null text, a lone null field would be an empty line (which readers skip) or "" (a
// text): a padded record keeps the three apart.
TEST_F(PipelineTest, ALoneFieldIsPaddedWhereTheTargetAsks) {
  for (const bool pad : {false, true}) {
    SCOPED_TRACE(pad);
    target_.loaded_files.clear();
    target_.final_file_format = FinalFileFormat{.layout = {}, .null_text = "", .pad_lone_field = pad};
    FakeRows rows({ColumnType{.name = "t"}}, {{Value::Null()}, {Value::Text("")}, {Value::Text("x")}});
    ASSERT_TRUE(Run(rows, text_column_));
    ASSERT_EQ(target_.loaded_files.size(), 1u);
    EXPECT_EQ(target_.loaded_files[0], pad ? ",\n\"\",\nx,\n" : "\"\"\n\"\"\nx\n");
  }
  // Two columns are never padded.
  target_.loaded_files.clear();
  target_.final_file_format = FinalFileFormat{.layout = {}, .null_text = "", .pad_lone_field = true};
  FakeRows rows({ColumnType{.name = "a"}, ColumnType{.name = "b"}}, {{Value::Null(), Value::Null()}});
  ASSERT_TRUE(Run(rows, {{.name = "a", .pipe_type = PipeType::kText}, {.name = "b", .pipe_type = PipeType::kText}}));
  ASSERT_EQ(target_.loaded_files.size(), 1u);
  EXPECT_EQ(target_.loaded_files[0], ",\n");
}

TEST_F(PipelineTest, FinalFilesAreNamedAsTheTargetDialectAsks) {
  options_.pipe_file_rotation_bytes = 0;  // a file per row
  target_.final_file_format = FinalFileFormat{.layout = {}, .null_text = "", .naming = FinalFileNaming::kBinary};
  FakeRows rows = TextRows({"0", "1", "2", "3", "4", "5"});
  ASSERT_TRUE(Run(rows, text_column_));
  ASSERT_EQ(target_.loaded_paths.size(), 6u);
  EXPECT_EQ(std::filesystem::path(target_.loaded_paths[5]).filename(), "00000000000000000000000000000101.csv");
  EXPECT_EQ(target_.loaded_files[5], "5\n");
}

TEST(HandOverQueueTest, EveryWaitEndsWhenTheOtherSideLeavesOrTheTransferIsCancelled) {
  {  // a message is taken, then the close ends the receiver's wait
    auto queue = HandOverQueue<int>::Make();
    std::stop_source never;
    std::thread sender([&] {
      EXPECT_TRUE(queue->Send(1, never.get_token()));
      queue->Close();
    });
    EXPECT_EQ(queue->Receive(never.get_token()), 1);
    EXPECT_EQ(queue->Receive(never.get_token()), std::nullopt);
    sender.join();
  }
  {  // a receiver that leaves releases the waiting sender
    auto queue = HandOverQueue<int>::Make();
    std::stop_source never;
    std::thread sender([&] { EXPECT_FALSE(queue->Send(1, never.get_token())); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    queue->Abandon();
    sender.join();
  }
  {  // cancellation releases both ends
    auto queue = HandOverQueue<int>::Make();
    std::stop_source cancel;
    std::thread sender([&] { EXPECT_FALSE(queue->Send(1, cancel.get_token())); });
    auto other = HandOverQueue<int>::Make();
    std::thread receiver([&] { EXPECT_EQ(other->Receive(cancel.get_token()), std::nullopt); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel.request_stop();
    sender.join();
    receiver.join();
  }
}

TEST(FileNamesTest, NumbersAndNames) {
  EXPECT_EQ(PipeFileName(5), "00000000000000000000000000000101.pipe");
  EXPECT_EQ(FinalCsvName(2), "00000000000000000000000000000002.csv");
  EXPECT_EQ(FinalCsvName(5, FinalFileNaming::kBinary), "00000000000000000000000000000101.csv");
  EXPECT_EQ(GetFileNum("/x/y/00000000000000000000000000000010.pipe"), 2);
  for (const std::string_view bad : {"/x/00000000000000000000000000000010pk.pipe", "/x/.pipe", "/x/abc.pipe"}) {
    auto number = GetFileNum(bad);
    ASSERT_FALSE(number) << bad;
    EXPECT_TRUE(number.error().message().starts_with("error converting file number to int :: ")) << bad;
  }
}

}  // namespace
}  // namespace ravlen
