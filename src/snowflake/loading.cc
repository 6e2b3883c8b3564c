// Loading into Snowflake through an internal stage: PUT uploads each final file, COPY INTO reads it
// into the target (or, when merging, into a work table that MERGE then reads), both through the
// dialect's own connection.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/scope_exit.h"
#include "common/text.h"
#include "common/uuid.h"
#include "core/column_names.h"
#include "core/readers.h"
#include "core/work_table_beside_target.h"
#include "snowflake/snowflake.h"

namespace ravlen {
namespace {

constexpr std::string_view kDefaultSourceAlias = "s";
constexpr std::string_view kDefaultTargetAlias = "t";

// The options every copy reads its file with, written into each COPY rather than kept in a named
// file format, so that no transfer reads its files with another transfer's options. A null is an
// empty unquoted field and an empty string "" (EMPTY_FIELD_AS_NULL); there is no NULL_IF, since it
// would also turn a quoted text equal to its marker into a null (the default NULL_IF reads \N). No
// escape character: a quote inside a quoted field is doubled, and a backslash is data. The date and
// time masks are the forms the final-CSV formatters write.
constexpr std::string_view kFileFormat =
    "FILE_FORMAT = (TYPE = CSV FIELD_DELIMITER = ',' RECORD_DELIMITER = '\\n' FIELD_OPTIONALLY_ENCLOSED_BY = '\"' "
    "ESCAPE = NONE ESCAPE_UNENCLOSED_FIELD = NONE EMPTY_FIELD_AS_NULL = TRUE NULL_IF = () "
    "ERROR_ON_COLUMN_COUNT_MISMATCH = TRUE ENCODING = 'UTF8' BINARY_FORMAT = HEX DATE_FORMAT = 'YYYY-MM-DD' "
    "TIME_FORMAT = 'HH24:MI:SS.FF9' TIMESTAMP_FORMAT = 'YYYY-MM-DD HH24:MI:SS.FF9 TZH:TZM')";

// "@<schema>.ravlen_stage", the stage every transfer into the schema shares.
std::string StageReference(const Snowflake& system, std::string_view schema) {
  return fmt::format("@{}.ravlen_stage", EscapeIfNeeded(schema, system));
}

std::string BuildCreateStageStatement(const Snowflake& system, std::string_view schema) {
  return fmt::format("CREATE STAGE if not exists {}.ravlen_stage;", EscapeIfNeeded(schema, system));
}

// The local file as PUT reads it: an absolute file:// URI in single quotes, which PUT needs for a
// path with blanks or other special characters.
std::string PutSource(std::string_view path) {
  std::error_code failed;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), failed);
  if (failed) absolute = std::filesystem::path(path);
  return SnowflakeStringLiteral("file://" + absolute.string());
}

// The short answers of PUT and COPY: every value as text, columns found by name whatever the case
// the driver reports them in.
struct ResultRows {
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;

  std::optional<size_t> ColumnIndex(std::string_view wanted) const {
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    for (size_t i = 0; i < columns.size(); ++i) {
      if (std::ranges::equal(columns[i], wanted, {}, lower, lower)) return i;
    }
    return std::nullopt;
  }
  bool Has(std::string_view column) const { return ColumnIndex(column).has_value(); }
  std::string Text(size_t row, std::string_view column) const {
    const auto index = ColumnIndex(column);
    return index ? rows[row][*index] : std::string();
  }
  std::optional<int64_t> Count(size_t row, std::string_view column) const {
    const std::string text = Text(row, column);
    int64_t count = 0;
    const auto [end, failed] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (text.empty() || failed != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return count;
  }
};

Result<ResultRows> ReadResult(std::unique_ptr<RowSet> rows) {
  ResultRows result;
  auto names = rows->Columns();
  if (!names) return std::unexpected(std::move(names).error());
  result.columns = std::move(*names);
  std::vector<Value> row(result.columns.size());
  while (rows->Next()) {
    RAVLEN_RETURN_IF_ERROR(rows->Scan(row), "error reading the result");
    std::vector<std::string>& texts = result.rows.emplace_back();
    for (const Value& value : row) {
      std::string& text = texts.emplace_back();
      // A count the driver hands over as a float is whole.
      if (value.kind == ValueKind::kFloat && std::isfinite(value.float_value)) {
        text = fmt::format("{}", static_cast<int64_t>(value.float_value));
      } else if (!value.IsNull()) {
        AppendNaturalText(text, value);
      }
    }
  }
  RAVLEN_RETURN_IF_ERROR(rows->Err(), "error reading the result");
  (void)rows->Close();
  return result;
}

// PUT cannot rename what it uploads: the path after the stage is a folder, so "<uuid>.csv" becomes a
// folder holding the local file under its own name, gzip-compressed (AUTO_COMPRESS) with ".gz"
// added. COPY ... FROM @stage/<uuid>.csv and REMOVE @stage/<uuid>.csv read that path as a prefix,
// so each still takes exactly the one file of the upload, as the fresh name keeps it apart.
std::string BuildPutStatement(const Snowflake& system, std::string_view schema, std::string_view path,
                              std::string_view staged_name) {
  return fmt::format("PUT {} {}/{}", PutSource(path), StageReference(system, schema), staged_name);
}

// Uploads one final file under `staged_name`. PUT answers one row per file with its status;
// "UPLOADED" is the only one that means the file is in the stage now.
Status Put(const Snowflake& system, std::string_view schema, const FinalCsvInfo& csv, std::string_view staged_name) {
  const std::string sql = BuildPutStatement(system, schema, csv.file_path, staged_name);
  auto rows = system.Query(sql);
  if (!rows) return std::unexpected(std::move(rows).error());
  auto result = ReadResult(std::move(*rows));
  if (!result) return WrapError(std::move(result).error(), "error reading the answer to " + sql);
  if (!result->Has("status")) return {};
  for (size_t row = 0; row < result->rows.size(); ++row) {
    const std::string status = result->Text(row, "status");
    if (status != "UPLOADED") {
      return Fail("{} was not uploaded: status {} :: {}", csv.file_path, status, result->Text(row, "message"));
    }
  }
  if (result->rows.empty()) return Fail("{} was not uploaded: PUT reported no file", csv.file_path);
  return {};
}

using MergePlan = MergeTarget;

// Snowflake keeps keys it does not enforce; a merge matches rows by the declared one, and a table
// that declares none cannot be merged into.
Result<std::vector<std::string>> DeclaredMergeKey(const Snowflake& system, std::string_view schema,
                                                  std::string_view table) {
  auto key = ReadMergeKey(schema, table, system);
  if (!key) {
    return WrapError(std::move(key).error(),
                     fmt::format("a merge into snowflake matches rows by the primary or unique key the target table "
                                 "declares, and {} declares none (snowflake does not enforce such keys, but keeps "
                                 "them: add one with ALTER TABLE ... ADD PRIMARY KEY)",
                                 GetSchemaPeriodTable(schema, table, system, true)));
  }
  return key;
}

// The stage every final file is uploaded to before COPY reads it: made when missing, each file put
// under a fresh name while the loader copies the previous one. Files the loader copied leave the
// stage with their copy (PURGE); after a failure or a cancel, every file this transfer uploaded is
// removed, copied or not, which is why each name is recorded before its PUT.
class SnowflakeStaging final : public FinalFileStaging {
 public:
  SnowflakeStaging(const Snowflake& system, const TransferJob& transfer)
      : system_(system), transfer_(transfer), schema_(transfer.target_connection.schema) {}

  Status Prepare() override {
    // Asked before anything is uploaded: a table without a declared key takes no file.
    if (transfer_.merge_info) {
      RAVLEN_RETURN_IF_ERROR(DeclaredMergeKey(system_, schema_, transfer_.target_table));
    }
    RAVLEN_RETURN_IF_ERROR(system_.Exec(BuildCreateStageStatement(system_, schema_)),
                           "error creating ravlen_stage in snowflake");
    LogInfo("created {}.ravlen_stage if not exists in snowflake", EscapeIfNeeded(schema_, system_));
    return {};
  }

  Status Stage(FinalCsvInfo& csv) override {
    auto uuid = NewUuidV4();
    if (!uuid) return WrapError(std::move(uuid).error(), "error putting csv into snowflake");
    std::string staged_name = *uuid + ".csv";
    staged_names_.push_back(staged_name);
    RAVLEN_RETURN_IF_ERROR(Put(system_, schema_, csv, staged_name), "error putting csv into snowflake");
    csv.insert_info = std::move(staged_name);
    return {};
  }

  void Finished() override { LogInfo("transfer {} finished uploading snowflake csvs", transfer_.id); }

  void Discard() override {
    for (const std::string& name : staged_names_) {
      const std::string remove = fmt::format("REMOVE {}/{}", StageReference(system_, schema_), name);
      if (auto removed = system_.Exec(remove); !removed) {
        LogError("error removing staged file {} :: {}", name, removed.error().message());
      }
    }
  }

 private:
  const Snowflake& system_;
  const TransferJob& transfer_;
  std::string schema_;
  std::vector<std::string> staged_names_;
};

// The catalog's column query knows no keys; the primary key, never updated, comes from its own list.
Result<MergePlan> PlanMerge(const Snowflake& system, const TransferJob& transfer, std::string_view schema,
                            std::string_view table, std::span<const ColumnInfo> columns) {
  RAVLEN_ASSIGN_OR_RETURN(std::vector<std::string> key, DeclaredMergeKey(system, schema, table));
  return PlanMergeTarget(system, transfer, schema, table, columns, std::move(key), false);
}

// A transient table: no fail-safe copies of data that lives for one transfer, and, unlike a
// temporary table, visible from every connection of the pool.
std::string BuildWorkTableStatement(const Snowflake& system, const MergePlan& plan, std::string_view work) {
  return fmt::format("CREATE TRANSIENT TABLE {} AS SELECT {} FROM {} WHERE 1 = 0;", work,
                     JoinEscaped(plan.columns.filled, system), plan.target);
}

// Aliases go in as the user wrote them: quoting one would make it exact, and a condition the user
// wrote with it unquoted would then miss it.
std::string_view Alias(std::string_view given, std::string_view fallback) { return given.empty() ? fallback : given; }

// No delete clause: a file holds only part of the source, so a row it lacks may have come with an
// earlier file; the delete runs once, after the last file, against every work table.
std::string BuildMergeStatement(const Snowflake& system, const MergePlan& merge, const TransferJob& transfer,
                                std::string_view work_table) {
  const MergeColumns& plan = merge.columns;
  const MergeInfo merge_info = transfer.merge_info ? *transfer.merge_info : MergeInfo{};
  const std::string_view source = Alias(merge_info.source_alias, kDefaultSourceAlias);
  const std::string_view target = Alias(merge_info.target_alias, kDefaultTargetAlias);
  const MergeLists lists = BuildMergeLists(plan, system, source, "CURRENT_TIMESTAMP()", "");
  std::string sql = fmt::format("MERGE INTO {} AS {} USING {} AS {} ON {}", merge.target, target, work_table, source,
                                KeyMatch(plan.key, target, source, system));
  // An empty SET list is a syntax error; with every column kept as it is, a matched row is left alone.
  if (merge_info.update && !lists.update_list.empty()) {
    sql += " WHEN MATCHED";
    if (!merge_info.update_when_matched.empty()) sql += fmt::format(" AND ({})", merge_info.update_when_matched);
    sql += " THEN UPDATE SET " + lists.update_list;
  }
  sql += fmt::format(" WHEN NOT MATCHED THEN INSERT ({}) VALUES ({});", lists.inserted_columns, lists.values);
  return sql;
}

// COPY INTO the named columns, in the file's field order. A json column goes through PARSE_JSON, so
// that a variant column holds the document rather than its text as a string; a file of one column
// carries an empty second field (GetFinalFileFormat), which only a transformation can leave out.
std::string BuildCopyStatement(const Snowflake& system, std::string_view table, std::span<const std::string> filled,
                               std::span<const ColumnInfo> columns, std::string_view staged_file) {
  const bool parses_json =
      std::ranges::any_of(columns, [](const ColumnInfo& column) { return column.pipe_type == PipeType::kJson; });
  std::string from(staged_file);
  if (parses_json || columns.size() == 1) {
    std::string fields;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) fields += ", ";
      fields += columns[i].pipe_type == PipeType::kJson ? fmt::format("PARSE_JSON(${})", i + 1)
                                                        : fmt::format("${}", i + 1);
    }
    from = fmt::format("(SELECT {} FROM {})", fields, staged_file);
  }
  return fmt::format("COPY INTO {} ({}) FROM {} {} ON_ERROR = ABORT_STATEMENT PURGE = TRUE", table,
                     JoinEscaped(filled, system), from, kFileFormat);
}

// COPY answers one row per file: its status, the rows parsed and loaded, the errors seen and the
// first of them. With ON_ERROR = ABORT_STATEMENT an error fails the statement itself; the answer
// is checked all the same, so that a file that loaded fewer rows than it holds, or that the copy
// did not find, fails the transfer rather than passing as loaded.
Result<int64_t> CheckCopyAnswer(const ResultRows& answer, const FinalCsvInfo& csv) {
  if (answer.rows.empty() || !answer.Has("rows_loaded")) {
    const std::string status = answer.rows.empty() ? std::string("no answer") : answer.Text(0, "status");
    return Fail("the copy loaded no file from the stage for {} :: {}", csv.file_path, status);
  }
  int64_t loaded = 0;
  for (size_t row = 0; row < answer.rows.size(); ++row) {
    const std::string status = answer.Text(row, "status");
    const std::optional<int64_t> rows_loaded = answer.Count(row, "rows_loaded");
    const std::optional<int64_t> errors_seen = answer.Count(row, "errors_seen");
    if (status != "LOADED" || !rows_loaded || errors_seen.value_or(0) != 0) {
      return Fail("{} was not loaded: status {}, {} of {} rows loaded, {} errors seen :: first error: {} (line {}, "
                  "column {})",
                  csv.file_path, status, answer.Text(row, "rows_loaded"), answer.Text(row, "rows_parsed"),
                  answer.Text(row, "errors_seen"), answer.Text(row, "first_error"),
                  answer.Text(row, "first_error_line"), answer.Text(row, "first_error_column_name"));
    }
    loaded += *rows_loaded;
  }
  if (csv.row_count >= 0 && loaded != csv.row_count) {
    return Fail("the copy loaded {} of the {} rows of {}", loaded, csv.row_count, csv.file_path);
  }
  return loaded;
}

Result<int64_t> CopyStagedFile(const Snowflake& system, const FinalCsvInfo& csv, std::string_view schema,
                      std::string_view table, std::span<const std::string> filled,
                      std::span<const ColumnInfo> columns) {
  const std::string staged = fmt::format("{}/{}", StageReference(system, schema), csv.insert_info);
  auto rows = system.Query(BuildCopyStatement(system, table, filled, columns, staged));
  if (!rows) return std::unexpected(std::move(rows).error());
  auto answer = ReadResult(std::move(*rows));
  if (!answer) return std::unexpected(std::move(answer).error());
  return CheckCopyAnswer(*answer, csv);
}

}  // namespace

// A null is an empty unquoted field, which COPY reads as a null only as a field: a record of one
// null field would be an empty line, which COPY refuses.
FinalFileFormat Snowflake::GetFinalFileFormat(const TransferJob&) const {
  return FinalFileFormat{.layout = {}, .null_text = std::string(), .pad_lone_field = true};
}

std::unique_ptr<FinalFileStaging> Snowflake::OpenFinalFileStaging(const TransferJob& transfer) const {
  return std::make_unique<SnowflakeStaging>(*this, transfer);
}

Result<int64_t> Snowflake::RunInsertCmd(const FinalCsvInfo& csv, const TransferJob&,
                                        std::span<const ColumnInfo> columns, std::string_view schema,
                                        std::string_view table) const {
  const std::string target = GetSchemaPeriodTable(schema, table, *this, true);
  auto table_columns = GetTableColumnInfos(schema, table, *this);
  if (!table_columns) return WrapError(std::move(table_columns).error(), "error copying csv into snowflake");
  auto filled = MatchSourceColumns(columns, ColumnNames(*table_columns), *this, target);
  if (!filled) return WrapError(std::move(filled).error(), "error copying csv into snowflake");
  auto copied = CopyStagedFile(*this, csv, schema, target, *filled, columns);
  if (!copied) return WrapError(std::move(copied).error(), "error copying csv into snowflake");
  return *copied;
}

namespace {

// How a staged file fills a work table, the merge's and the insert's alike: COPY INTO its columns.
template <typename Frame>
class CopiedFromStage : public Frame {
 public:
  template <typename Plan>
  CopiedFromStage(const Snowflake& system, const TransferJob& transfer, std::span<const ColumnInfo> columns,
                  std::string_view schema, Plan plan)
      : Frame(system, transfer, schema, std::move(plan)), columns_(columns) {}

  size_t MaxTableNameBytes() const override { return kSnowflakeMaxIdentifierBytes; }
  Result<int64_t> Load(const FinalCsvInfo& csv, std::string_view work_table) const override {
    return CopyStagedFile(this->system_, csv, this->schema_, this->Qualified(work_table), this->plan_.columns.filled,
                          columns_);
  }
  // Each upload takes a fresh name; "<uuid>.csv" stands for it.
  Status DescribeLoad(std::string_view, std::string_view work_table, LoadDescription& description) const override {
    const std::string staged = fmt::format("{}/<uuid>.csv", StageReference(this->system_, this->schema_));
    description.statements.push_back(BuildCopyStatement(this->system_, this->Qualified(work_table),
                                                        this->plan_.columns.filled, columns_, staged));
    return {};
  }

 private:
  std::span<const ColumnInfo> columns_;
};

// Each staged file is copied into a work table, then MERGE moves its rows.
class SnowflakeWorkTableMerge final : public CopiedFromStage<WorkTableBesideTarget<Snowflake>> {
 public:
  using CopiedFromStage::CopiedFromStage;

  std::vector<std::string> CreateStatements(std::string_view work_table) const override {
    return {BuildWorkTableStatement(system_, plan_, Qualified(work_table))};
  }
  std::vector<std::string> MoveStatements(std::string_view work_table) const override {
    return {BuildMergeStatement(system_, plan_, transfer_, Qualified(work_table))};
  }
};

// Every staged file is copied into one work table; after the last one a single INSERT ... SELECT
// moves every row into the target. One COPY over every staged file would be atomic too, but its
// FILES list takes at most 1000 names ("The maximum number of file names that can be specified is
// 1000"), some 10 GB of final files, and a PATTERN would also match other transfers' files in the
// shared stage; the work table has no such limit and is the same recipe as the other targets'.
class SnowflakeWorkTableInsert final : public CopiedFromStage<WorkTableInsertBesideTarget<Snowflake>> {
 public:
  using CopiedFromStage::CopiedFromStage;

  // A transient table: no fail-safe copies of data that lives for one transfer, and, unlike a
  // temporary table, visible from every connection of the pool.
  std::vector<std::string> CreateStatements(std::string_view work_table) const override {
    return {fmt::format("CREATE TRANSIENT TABLE {} ({});", Qualified(work_table), work_columns_)};
  }
};

}  // namespace

Result<std::unique_ptr<WorkTableLoad>> Snowflake::PlanWorkTableLoad(const TransferJob& transfer,
                                                                    std::span<const ColumnInfo> columns,
                                                                    std::string_view schema,
                                                                    std::string_view table) const {
  if (!transfer.merge_info) {
    RAVLEN_ASSIGN_OR_RETURN(InsertTarget insert, PlanInsertTarget(*this, schema, table, columns));
    return std::make_unique<SnowflakeWorkTableInsert>(*this, transfer, columns, schema, std::move(insert));
  }
  auto plan = PlanMerge(*this, transfer, schema, table, columns);
  if (!plan) return std::unexpected(std::move(plan).error());
  return std::make_unique<SnowflakeWorkTableMerge>(*this, transfer, columns, schema, std::move(*plan));
}

Result<std::unique_ptr<InsertSession>> Snowflake::OpenInsertSession(const TransferJob& transfer) const {
  if (transfer.commit_per_file) return FileByFileInsert::Of(*this, transfer);
  return std::make_unique<WorkTableInsert>(*this, transfer);
}

Result<LoadDescription> Snowflake::DescribeLoad(const TransferJob& transfer, std::span<const ColumnInfo> columns,
                                                std::string_view schema, std::string_view table,
                                                std::string_view sample_file) const {
  LoadDescription description;
  // Each upload takes a fresh name; this one stands for it.
  const std::string staged_name = "<uuid>.csv";
  const std::string staged = fmt::format("{}/{}", StageReference(*this, schema), staged_name);
  description.statements.push_back(BuildCreateStageStatement(*this, schema));
  description.statements.push_back(BuildPutStatement(*this, schema, sample_file, staged_name));
  if (transfer.merge_info || !transfer.commit_per_file) {
    RAVLEN_RETURN_IF_ERROR(DescribeThroughWorkTable(*this, transfer, columns, schema, table, sample_file,
                                                         description));
    return description;
  }
  const std::string target = GetSchemaPeriodTable(schema, table, *this, true);
  auto table_columns = GetTableColumnInfos(schema, table, *this);
  if (!table_columns) return WrapError(std::move(table_columns).error(), "error copying csv into snowflake");
  auto filled = MatchSourceColumns(columns, ColumnNames(*table_columns), *this, target);
  if (!filled) return WrapError(std::move(filled).error(), "error copying csv into snowflake");
  description.statements.push_back(BuildCopyStatement(*this, target, *filled, columns, staged));
  return description;
}

// Target rows whose key none of the work tables holds; with no work table at all (a source without
// rows) that is every row the user's condition picks.
Result<std::string> Snowflake::BuildMergeDeleteStatement(const TransferJob& transfer, std::string_view schema,
                                                     std::string_view table) const {
  if (!transfer.merge_info || !transfer.merge_info->delete_) return std::string();
  auto key = DeclaredMergeKey(*this, schema, table);
  if (!key) return std::unexpected(std::move(key).error());
  const MergeInfo& merge_info = *transfer.merge_info;
  const std::string_view source = Alias(merge_info.source_alias, kDefaultSourceAlias);
  const std::string_view target = Alias(merge_info.target_alias, kDefaultTargetAlias);

  std::string sql = fmt::format("DELETE FROM {} {}", GetSchemaPeriodTable(schema, table, *this, true), target);
  sql += MergeDeleteWhere(transfer, schema, *key, source, target, " AS ", *this);
  sql += ';';
  return sql;
}

std::string Snowflake::BuildDropWorkTableStatement(std::string_view schema, std::string_view temp_table) const {
  return fmt::format("DROP TABLE IF EXISTS {};", GetSchemaPeriodTable(schema, temp_table, *this, true));
}

std::string Snowflake::BuildKeyTableStatement(std::string_view key_table, std::string_view key_list,
                                              std::string_view work_table) const {
  return fmt::format("CREATE TRANSIENT TABLE {} AS SELECT {} FROM {} WHERE 1 = 0;", key_table, key_list, work_table);
}

}  // namespace ravlen
