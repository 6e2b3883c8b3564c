// Stand-ins for a database in unit tests: an executor that records statements and serves canned
// rows, and a dialect with no quoting of its own, like the systems that leave plain names bare.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "executors/executor.h"
#include "pipeline/final_csvs.h"
#include "pipeline/loading.h"
#include "core/system.h"
#include "transfers/model.h"
#include "transfers/registry.h"
#include "transfers/run.h"

namespace ravlen::testing {

// Rows held as Values; text views point into the row set's own strings.
class FakeRows final : public RowSet {
 public:
  FakeRows(std::vector<ColumnType> types, std::vector<std::vector<Value>> rows)
      : types_(std::move(types)), rows_(std::move(rows)) {}

  Status Close() override { return {}; }
  const std::vector<ColumnType>& ColumnTypes() const override { return types_; }
  Result<std::vector<std::string>> Columns() const override {
    if (columns_error_) return Fail(*columns_error_);
    std::vector<std::string> names;
    for (const ColumnType& type : types_) names.push_back(type.name);
    return names;
  }
  Status Err() const override {
    if (iteration_error_ && position_ >= rows_.size()) return Fail(*iteration_error_);
    return {};
  }
  bool Next() override {
    if (++position_ >= rows_.size()) return false;
    if (on_row) on_row(position_);
    return true;
  }
  Status Scan(std::span<Value> destinations) override {
    const auto& row = rows_[position_];
    if (destinations.size() != row.size()) return Fail("expected {} destinations", row.size());
    for (size_t i = 0; i < row.size(); ++i) destinations[i] = row[i];
    return {};
  }

  std::optional<std::string> columns_error_;
  std::optional<std::string> iteration_error_;  // reported once the rows are exhausted
  std::function<void(size_t position)> on_row;   // called as each row is reached

 private:
  std::vector<ColumnType> types_;
  std::vector<std::vector<Value>> rows_;
  size_t position_ = static_cast<size_t>(-1);
};

struct FakeDatabase {
  std::vector<std::string> statements;
  std::optional<std::string> exec_error;
  std::vector<std::vector<Value>> query_rows;
  std::vector<ColumnType> query_types;
};

class FakeExecutor final : public DbExecutor {
 public:
  explicit FakeExecutor(std::shared_ptr<FakeDatabase> database) : database_(std::move(database)) {}
  Status Close(bool) override { return {}; }

 protected:
  Result<int64_t> DoExec(std::string_view sql, BindValues) override {
    database_->statements.emplace_back(sql);
    if (database_->exec_error) return Fail(*database_->exec_error);
    return 0;
  }
  Result<std::unique_ptr<RowSet>> DoQuery(std::string_view sql, BindValues) override {
    database_->statements.emplace_back(sql);
    return std::make_unique<FakeRows>(database_->query_types, database_->query_rows);
  }

 private:
  std::shared_ptr<FakeDatabase> database_;
};

// The file's bytes; empty when it cannot be read.
inline std::string ReadWholeFile(const std::string& path) {
  std::string content;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char chunk[65536];
    for (size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) content.append(chunk, got);
    std::fclose(file);
  }
  return content;
}

// A folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ravlen-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string Sub(std::string_view name) const {
    const std::string sub = (std::filesystem::path(path_) / name).string();
    std::filesystem::create_directories(sub);
    return sub;
  }

 private:
  std::string path_;
};

// The view a dialect operation gets of `transfer`, for tests that run no background stage.
inline TransferJob Job(const Transfer& transfer) {
  return JobOf(transfer);
}

// A dialect that quotes in brackets and only when the shared rule asks, with "select" reserved.
class BareDialect final : public System {
 public:
  explicit BareDialect(std::shared_ptr<FakeDatabase> database = std::make_shared<FakeDatabase>(),
                       DialectTraits traits = {.schema_required = true,
                                               .escapes_every_identifier = false,
                                               .unquoted_names = UnquotedNames::kCaseInsensitive})
      : System("bare", traits, std::make_unique<FakeExecutor>(std::move(database))) {}

  std::string Escape(std::string_view identifier) const override { return "[" + std::string(identifier) + "]"; }
  bool IsReservedKeyword(std::string_view identifier) const override { return identifier == "select"; }
  Result<PipeType> DbTypeToPipeType(std::string_view name) const override {
    if (auto type = ParsePipeType(name)) return *type;
    return Fail("unsupported database type for bare: {}", name);
  }
  Result<PipeType> DriverTypeToPipeType(const ColumnType& column, std::string_view) const override {
    return DbTypeToPipeType(column.database_type);
  }
  Result<std::string> PipeTypeToCreateType(const ColumnInfo& column) const override {
    if (column.pipe_type == PipeType::kXml) return Fail("no xml here");
    return std::string(PipeTypeName(column.pipe_type));
  }
  // Has the types in `declared_types`; counts the questions, and fails one about "unanswerable".
  Result<bool> HasDeclaredType(std::string_view declared_type) const override {
    ++declared_type_questions;
    if (declared_type == "unanswerable") return Fail("the catalog is gone");
    return std::ranges::find(declared_types, declared_type) != declared_types.end();
  }
  Result<std::unique_ptr<RowSet>> GetTableColumnInfosRows(std::string_view, std::string_view) const override {
    return Query("catalog");
  }
  std::string BuildTableRowEstimateQuery(std::string_view, std::string_view) const override {
    return row_estimate_query;
  }
  // Its own word for making a schema, so that a test can tell whose statement ran.
  std::string BuildCreateSchemaStatement(std::string_view schema) const override {
    return "make schema " + EscapeIfNeeded(schema, *this);
  }
  PipeFileFormatters GetPipeFileFormatters() const override { return pipe_file_formatters; }
  FinalCsvFormatters GetFinalCsvFormatters() const override { return final_csv_formatters; }
  FinalFileFormat GetFinalFileFormat(const TransferJob& transfer) const override {
    if (final_file_format) return *final_file_format;
    return System::GetFinalFileFormat(transfer);
  }

  // Records each loaded file's content; fails (without recording) while `load_error` is set. Reports
  // taking the file's rows less `rows_the_loader_drops`.
  Result<std::unique_ptr<InsertSession>> OpenInsertSession(const TransferJob& transfer) const override {
    return FileByFileInsert::Of(*this, transfer);
  }
  Result<int64_t> RunInsertCmd(const FinalCsvInfo& csv, const TransferJob& transfer, std::span<const ColumnInfo>,
                               std::string_view, std::string_view) const {
    if (csv.insert_info == "lost") return 0;
    if (Status loaded = Load(csv, transfer); !loaded) return std::unexpected(std::move(loaded).error());
    return csv.row_count - rows_the_loader_drops;
  }
  // A merge goes through one work table per file, as the SQL dialects' do; making it and moving its
  // rows take no statement, so that the target's statements show the delete and the drops alone.
  class WorkTable final : public WorkTableLoad {
   public:
    WorkTable(const BareDialect& dialect, const TransferJob& transfer) : dialect_(dialect), transfer_(transfer) {}
    size_t MaxTableNameBytes() const override { return 64; }
    std::vector<std::string> MatchKey() const override { return {"id"}; }
    std::vector<std::string> CreateStatements(std::string_view) const override { return {}; }
    Result<int64_t> Load(const FinalCsvInfo& csv, std::string_view) const override {
      if (csv.insert_info == "lost") return 0;
      if (Status loaded = dialect_.Load(csv, transfer_); !loaded) return std::unexpected(std::move(loaded).error());
      return csv.row_count;
    }
    Status DescribeLoad(std::string_view, std::string_view, LoadDescription&) const override { return {}; }
    std::vector<std::string> MoveStatements(std::string_view) const override { return {}; }
    std::string DropStatement(std::string_view name) const override { return "drop " + std::string(name); }

   private:
    const BareDialect& dialect_;
    const TransferJob& transfer_;
  };
  Result<std::unique_ptr<WorkTableLoad>> PlanWorkTableLoad(const TransferJob& transfer, std::span<const ColumnInfo>,
                                                           std::string_view, std::string_view) const override {
    return std::make_unique<WorkTable>(*this, transfer);
  }
  Result<LoadDescription> DescribeLoad(const TransferJob&, std::span<const ColumnInfo>, std::string_view,
                                       std::string_view table, std::string_view sample_file) const override {
    return LoadDescription{.argv = {"bare-loader", std::string(sample_file), std::string(table)}};
  }
  Result<std::string> BuildMergeDeleteStatement(const TransferJob&, std::string_view, std::string_view) const override {
    return std::string("delete unmatched");
  }
  std::string PartitionHashExpression(std::string_view column_sql, int count) const override {
    return fmt::format("hash({}) % {}", column_sql, count);
  }
  // With `lost_pipe_file`, that file (counted from 0) goes missing on its way to the loader, and
  // nobody counted its rows: every other file is loaded as usual, and each of their loads checks out.
  class LosingStaging final : public FinalFileStaging {
   public:
    explicit LosingStaging(int64_t lost) : lost_(lost) {}
    Status Prepare() override { return {}; }
    Status Stage(FinalCsvInfo& csv) override {
      if (number_++ == lost_) {
        csv.insert_info = "lost";
        csv.row_count = -1;
      }
      return {};
    }
    void Discard() override {}

   private:
    int64_t lost_;
    int64_t number_ = 0;
  };
  std::unique_ptr<FinalFileStaging> OpenFinalFileStaging(const TransferJob&) const override {
    if (!lost_pipe_file) return nullptr;
    return std::make_unique<LosingStaging>(*lost_pipe_file);
  }

  std::string row_estimate_query;  // none by default, as a database without statistics
  std::vector<std::string> declared_types;
  mutable int declared_type_questions = 0;
  PipeFileFormatters pipe_file_formatters = PipeFileFormatters::Filled(FormatRawText);
  FinalCsvFormatters final_csv_formatters = FinalCsvFormatters::Filled(FormatUnchanged);
  std::optional<FinalFileFormat> final_file_format;
  std::optional<std::string> load_error;
  int64_t rows_the_loader_drops = 0;
  std::optional<int64_t> lost_pipe_file;
  mutable std::vector<std::string> loaded_files;     // contents, in load order
  mutable std::vector<std::string> loaded_paths;
  std::function<void()> on_load;                     // runs before each load, e.g. to cancel
  // Each load waits for the transfer's cancellation and then fails as a loader process that the
  // cancellation killed.
  bool killed_by_cancellation = false;

 private:
  Status Load(const FinalCsvInfo& csv, const TransferJob& transfer) const {
    if (on_load) on_load();
    if (killed_by_cancellation) {
      while (!transfer.cancellation.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return Fail(Error::Cancelled().Wrap("failed to upload csv"));
    }
    if (load_error) return Fail(*load_error);
    loaded_files.push_back(ReadWholeFile(csv.file_path));
    loaded_paths.push_back(csv.file_path);
    return {};
  }
};

}  // namespace ravlen::testing
