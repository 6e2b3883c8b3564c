#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/process.h"
#include "common/text.h"
#include "executors/postgres_executor.h"
#include "core/column_names.h"
#include "core/readers.h"
#include "postgresql/postgresql.h"
#include "postgresql/psql_conninfo.h"

namespace ravlen {
namespace {

constexpr std::string_view kServerCopy = "COPY";

// Every option is spelled out so that the file is read the way the final file writer wrote it,
// whatever the server's defaults; the columns are named, so that a target whose columns stand in
// another order, or that has more of them, takes each field in the column of its name. `command`
// is psql's \copy with the file's path, reading CSV, or the server's COPY with STDIN, which the
// client library feeds with files in COPY's text form (tab, line feed, \N, backslash escapes: the
// format's fixed defaults, which no server setting changes) or in its binary form. Binary texts
// arrive in the connection's client encoding, which the connection sets to UTF8.
std::string BuildCopy(std::string_view command, std::string_view table_name, std::string_view column_list,
                      std::string_view data_source, std::string_view null_marker, bool binary = false) {
  const std::string columns = column_list.empty() ? std::string() : fmt::format(" ({})", column_list);
  if (command == kServerCopy) {
    return fmt::format("{} {}{} FROM {} WITH \n\t({})", command, table_name, columns, data_source,
                       binary ? "FORMAT binary" : "FORMAT text, ENCODING 'UTF8'");
  }
  return fmt::format(
      "{} {}{} FROM {} WITH \n\t(FORMAT csv, HEADER false, DELIMITER ',', QUOTE '\"', ESCAPE '\"', NULL {}, "
      "ENCODING 'UTF8')",
      command, table_name, columns, data_source, Quoted(null_marker, '\''));
}

std::vector<std::string> Names(const std::vector<PostgresTableColumn>& columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const PostgresTableColumn& column : columns) names.push_back(column.name);
  return names;
}

std::string JoinQualified(std::string_view qualifier, const std::vector<std::string>& columns,
                          std::string_view separator) {
  std::string joined;
  for (const std::string& column : columns) {
    if (!joined.empty()) joined += separator;
    joined += fmt::format("{}.{}", qualifier, column);
  }
  return joined;
}

}  // namespace

FinalFileFormat Postgresql::GetFinalFileFormat(const TransferJob& transfer) const {
  if (transfer.use_loader_program) return System::GetFinalFileFormat(transfer);
  return FinalFileFormat{
      .layout = {.quoted = false, .field_separator = "\t", .row_terminator = "\n", .backslash_escaped = true},
      .null_text = "\\N"};
}

namespace {

// The copy into `table` of the target columns the source's fields fill, by name.
Result<std::string> BuildCopyOfColumns(const Postgresql& system, std::string_view command, std::string_view data_source,
                                       std::string_view null_marker, std::span<const ColumnInfo> columns,
                                       std::string_view schema, std::string_view table, bool binary = false) {
  const std::string table_name = GetSchemaPeriodTable(schema, table, system, true);
  auto table_columns = system.ReadTableColumns(schema, table);
  if (!table_columns) return std::unexpected(std::move(table_columns).error());
  auto filled = MatchSourceColumns(columns, Names(*table_columns), system, table_name);
  if (!filled) return std::unexpected(std::move(filled).error());
  return BuildCopy(command, table_name, JoinEscaped(*filled, system), data_source, null_marker, binary);
}

// The binary form's encoder of each source column, by the type of the table column it fills, or
// why the transfer has no binary form.
struct BinaryPlan {
  std::vector<BinaryFieldEncoder> fields;
  std::string unencoded;  // empty when every column has its encoder
};

Result<BinaryPlan> PlanBinaryFields(const Postgresql& system, std::span<const ColumnInfo> columns,
                                    std::string_view schema, std::string_view table) {
  const std::string table_name = GetSchemaPeriodTable(schema, table, system, true);
  RAVLEN_ASSIGN_OR_RETURN(const std::vector<PostgresTableColumn> table_columns, system.ReadTableColumns(schema, table));
  RAVLEN_ASSIGN_OR_RETURN(const std::vector<std::string> filled,
                          MatchSourceColumns(columns, Names(table_columns), system, table_name));
  BinaryPlan plan;
  bool holds_times = false;
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto column = std::ranges::find(table_columns, filled[i], &PostgresTableColumn::name);
    const BinaryFieldEncoder field = FindBinaryFieldEncoder(columns[i].pipe_type, column->type_oid);
    if (field == nullptr) {
      return BinaryPlan{.unencoded = fmt::format("column {} ({}) goes into a column of type oid {}",
                                                 Quote(columns[i].name), PipeTypeName(columns[i].pipe_type),
                                                 column->type_oid)};
    }
    plan.fields.push_back(field);
    holds_times = holds_times || IsBinaryTimeType(column->type_oid);
  }
  if (holds_times) {
    // The binary form counts times in whole microseconds only where the server was built with
    // integer datetimes: every PostgreSQL since 10, and most before.
    SingleRow answer = system.connection().QueryRow("SELECT current_setting('integer_datetimes') = 'on'");
    std::array<Value, 1> integer_datetimes;
    RAVLEN_RETURN_IF_ERROR(answer.Scan(integer_datetimes), "error asking how the server keeps times");
    RAVLEN_ASSIGN_OR_RETURN(const bool whole_microseconds, ValueToBool(integer_datetimes[0]));
    if (!whole_microseconds) {
      return BinaryPlan{.unencoded = "the server keeps its times as floating-point numbers (integer_datetimes is off)"};
    }
  }
  return plan;
}

}  // namespace

Result<std::string> Postgresql::BuildCopyFromStdin(std::string_view null_marker, std::span<const ColumnInfo> columns,
                                                   std::string_view schema, std::string_view table,
                                                   bool binary) const {
  return BuildCopyOfColumns(*this, kServerCopy, "STDIN", null_marker, columns, schema, table, binary);
}

Result<std::unique_ptr<FinalFileEncoder>> Postgresql::PlanFinalFileEncoder(const TransferJob& transfer,
                                                                           std::span<const ColumnInfo> columns,
                                                                           std::string_view schema,
                                                                           std::string_view table) const {
  if (transfer.use_loader_program || columns.empty()) return nullptr;
  auto plan = PlanBinaryFields(*this, columns, schema, table);
  // A table the load cannot go into (missing, or without a column of the source): the text form's
  // load then says why in its own words, at the first file, as it always has.
  if (!plan) return nullptr;
  if (!plan->unencoded.empty()) {
    LogInfo("transfer {}: final files in COPY's text form, since {}, which has no binary form here", transfer.id,
            plan->unencoded);
    return nullptr;
  }
  return MakeBinaryCopyEncoder(std::move(plan->fields));
}

namespace {

// The copy command is built once, for the first file: every file of a transfer goes into the same
// table with the same columns. Outside a transaction (`in_transaction` false) each copy commits itself.
class PostgresInsertSession final : public InsertSession {
 public:
  PostgresInsertSession(const Postgresql& system, const TransferJob& transfer, bool in_transaction,
                        std::unique_ptr<PostgresSession> session)
      : system_(system),
        null_marker_(transfer.null),
        stop_(transfer.cancellation),
        in_transaction_(in_transaction),
        session_(std::move(session)) {}

  Result<int64_t> Insert(const FinalCsvInfo& csv, std::span<const ColumnInfo> columns, std::string_view schema,
                         std::string_view table) override {
    std::string& copy_statement = copy_statements_[csv.encoded ? 1 : 0];
    if (copy_statement.empty()) {
      auto statement = system_.BuildCopyFromStdin(null_marker_, columns, schema, table, csv.encoded);
      if (!statement) return WrapError(std::move(statement).error(), "failed to upload csv to postgresql");
      copy_statement = std::move(*statement);
    }
    auto copied = session_->CopyFromFile(copy_statement, csv.file_path, stop_);
    if (!copied) return WrapError(std::move(copied).error(), "failed to upload csv to postgresql");
    return *copied;
  }

  Status Commit() override {
    if (!in_transaction_) return {};
    RAVLEN_RETURN_IF_ERROR(session_->Commit(), "failed to upload csv to postgresql");
    return {};
  }

 private:
  const Postgresql& system_;
  std::string null_marker_;
  std::stop_token stop_;
  bool in_transaction_;
  std::unique_ptr<PostgresSession> session_;
  // Text and binary: a file the binary form could not carry comes in the text form.
  std::array<std::string, 2> copy_statements_;
};

// psql reports a finished copy as "COPY <rows>" on a line of its own.
std::optional<int64_t> PsqlCopiedRows(std::string_view output) { return CountInOutput(output, "COPY ", ""); }

// psql runs `copy` (a \copy command) with the password in its environment, never in its arguments.
Result<ProcessRequest> PsqlRequest(const TransferJob& transfer, std::string copy) {
  auto login = SplitPsqlLogin(transfer.target_connection.connection_string);
  if (!login) return std::unexpected(std::move(login).error());
  ProcessRequest request{
      .argv = {"psql", std::move(login->conninfo), "-c", std::move(copy)},
      .stop = transfer.cancellation,
  };
  // A connection string without a password takes the connection's own, as the client library does.
  if (!login->password && !transfer.target_connection.password.empty()) {
    login->password = transfer.target_connection.password;
  }
  if (login->password) request.environment.emplace_back("PGPASSWORD", std::move(*login->password));
  // The user's own ~/.psqlrc could change how the copy behaves; psql reads it even with -c.
  request.environment.emplace_back("PSQLRC", "/dev/null");
  return request;
}

Result<ProcessRequest> PsqlCopyRequest(const Postgresql& system, std::string_view path, const TransferJob& transfer,
                                       std::span<const ColumnInfo> columns, std::string_view schema,
                                       std::string_view table) {
  auto copy = BuildCopyOfColumns(system, "\\copy", Quoted(path, '\''), transfer.null, columns, schema, table);
  if (!copy) return std::unexpected(std::move(copy).error());
  return PsqlRequest(transfer, std::move(*copy));
}

Result<int64_t> RunPsqlCopy(const Postgresql& system, const FinalCsvInfo& csv, const TransferJob& transfer,
                   std::span<const ColumnInfo> columns, std::string_view schema, std::string_view table) {
  auto request = PsqlCopyRequest(system, csv.file_path, transfer, columns, schema, table);
  if (!request) return WrapError(std::move(request).error(), "failed to upload csv to postgresql");

  std::string output;
  if (auto ran = RunProcessChecked(*request, &output); !ran) {
    return Fail(Error(fmt::format("failed to upload csv to postgresql :: stderr {} :: stdout {}",
                                  ran.error().message(), output),
                      ran.error().kind()));
  }
  const std::optional<int64_t> copied = PsqlCopiedRows(output);
  if (!copied) {
    return Fail("failed to upload csv to postgresql :: psql reported no count of rows copied from {} :: stdout {}",
                csv.file_path, output);
  }
  return *copied;
}

}  // namespace

Result<std::unique_ptr<InsertSession>> Postgresql::OpenInsertSession(const TransferJob& transfer) const {
  if (transfer.use_loader_program) return FileByFileInsert::Of(*this, transfer);
  auto session = postgres_connection().OpenSession();
  if (!session) return WrapError(std::move(session).error(), "failed to upload csv to postgresql");
  const bool in_transaction = !transfer.commit_per_file;
  if (in_transaction) {
    RAVLEN_RETURN_IF_ERROR((*session)->Exec("BEGIN"),
                           "failed to upload csv to postgresql :: error starting the load's transaction");
  }
  return std::make_unique<PostgresInsertSession>(*this, transfer, in_transaction, std::move(*session));
}

Result<int64_t> Postgresql::RunInsertCmd(const FinalCsvInfo& csv, const TransferJob& transfer, std::span<const ColumnInfo> columns,
                                std::string_view schema, std::string_view table) const {
  if (transfer.use_loader_program) return RunPsqlCopy(*this, csv, transfer, columns, schema, table);
  // One file on its own (a merge's work table): a session in which the copy commits by itself.
  auto session = postgres_connection().OpenSession();
  if (!session) return WrapError(std::move(session).error(), "failed to upload csv to postgresql");
  PostgresInsertSession inserting(*this, transfer, false, std::move(*session));
  return inserting.Insert(csv, columns, schema, table);
}

namespace {

// What a merge into one target table works with, read from the catalog once per file.
struct MergePlan {
  std::string schema;
  std::string table;
  std::string target;  // the qualified, escaped table name
  MergeColumns columns;
};

Result<MergePlan> PlanMerge(const Postgresql& system, const TransferJob& transfer, std::string_view schema,
                            std::string_view table, std::span<const ColumnInfo> columns) {
  MergePlan plan{.schema = std::string(schema),
                 .table = std::string(table),
                 .target = GetSchemaPeriodTable(schema, table, system, true)};
  auto key = ReadMergeKey(schema, table, system);
  if (!key) return WrapError(std::move(key).error(), "error scanning table primary index infos rows");
  auto table_columns = system.ReadTableColumns(schema, table);
  if (!table_columns) return WrapError(std::move(table_columns).error(), "error scanning table column infos rows");
  std::vector<std::string> primary_key;
  for (const PostgresTableColumn& column : *table_columns) {
    if (column.is_primary_key) primary_key.push_back(column.name);
  }
  auto planned = PlanMergeColumns(transfer, columns, Names(*table_columns), std::move(*key), std::move(primary_key),
                                  system, plan.target);
  if (!planned) return std::unexpected(std::move(planned).error());
  plan.columns = std::move(*planned);
  return plan;
}

std::string WorkTableName(const System& system, std::string_view temp_table) {
  return GetSchemaPeriodTable(kPostgresWorkSchema, temp_table, system, true);
}

// The work table holds the filled columns only, so that target columns the source lacks (NOT NULL
// ones with a default among them) stay out of its way; the key's index serves the delete's lookups.
std::string BuildWorkTableStatement(const Postgresql& system, const MergePlan& plan, std::string_view temp_table) {
  const std::string work = WorkTableName(system, temp_table);
  return fmt::format("CREATE TABLE IF NOT EXISTS {0} AS SELECT {1} FROM {2} WITH NO DATA; CREATE INDEX ON {0} ({3});",
                     work, JoinEscaped(plan.columns.filled, system), plan.target,
                     JoinEscaped(plan.columns.key, system));
}

std::string BuildMergeStatement(const Postgresql& system, const MergePlan& merge, const TransferJob& transfer,
                                std::string_view temp_table) {
  const MergeColumns& plan = merge.columns;
  // The source's columns, then those it lacks that take the current time.
  std::vector<std::string> inserted = plan.filled;
  for (const std::string& column : plan.current_time) {
    if (!Holds(inserted, column)) inserted.push_back(column);
  }
  std::string update_list;
  std::string select_list;
  for (const std::string& column : inserted) {
    const std::string quoted = system.Escape(column);
    if (!Holds(plan.key, column) && !Holds(plan.primary_key, column) && !Holds(plan.excluded, column)) {
      if (!update_list.empty()) update_list += ", ";
      update_list += fmt::format("{0} = excluded.{0}", quoted);
    }
    if (!select_list.empty()) select_list += ", ";
    if (Holds(plan.current_time, column)) select_list += "current_timestamp as ";
    select_list += quoted;
  }

  const MergeInfo merge_info = transfer.merge_info ? *transfer.merge_info : MergeInfo{};
  std::string query = fmt::format("\nINSERT INTO {} ({})\n(SELECT {} FROM {})\n    ON CONFLICT ({})", merge.target,
                                  JoinEscaped(inserted, system), select_list, WorkTableName(system, temp_table),
                                  JoinEscaped(plan.key, system));
  // An empty SET list is a syntax error on the server; with every column kept as it is, leaving the
  // matched row alone is what the settings ask for.
  if (merge_info.update && !update_list.empty()) {
    query += fmt::format("\n    DO UPDATE SET {}", update_list);
    if (!merge_info.update_when_matched.empty()) {
      query += fmt::format("\n    WHERE {}.{}", merge.target, merge_info.update_when_matched);
    }
  } else {
    query += "\n    DO NOTHING";
  }
  query += ";\n";
  return query;
}

}  // namespace

namespace {

// The copy RunInsertCmd would run for `sample_file`: psql's \copy, or the server's COPY that libpq
// feeds (in the binary form when `binary`); `copy_of` builds either from its command and data source.
template <typename BuildCopyFn>
Status DescribeCopy(const TransferJob& transfer, std::string_view sample_file, bool binary, BuildCopyFn copy_of,
                    LoadDescription& description) {
  if (!transfer.use_loader_program) {
    auto copy = copy_of(kServerCopy, "STDIN", binary);
    if (!copy) return std::unexpected(std::move(copy).error());
    description.statements.push_back(std::move(*copy));
    return {};
  }
  auto copy = copy_of("\\copy", Quoted(sample_file, '\''), false);
  if (!copy) return std::unexpected(std::move(copy).error());
  auto request = PsqlRequest(transfer, std::move(*copy));
  if (!request) return std::unexpected(std::move(request).error());
  description.argv = std::move(request->argv);
  return {};
}

// A merge's file goes into a work table in the schema "ravlen", copied as an insert copies it, and
// is upserted into the target with INSERT ... ON CONFLICT.
class PostgresWorkTableMerge final : public WorkTableLoad {
 public:
  PostgresWorkTableMerge(const Postgresql& system, const TransferJob& transfer, std::span<const ColumnInfo> columns,
                         MergePlan plan)
      : system_(system), transfer_(transfer), columns_(columns), plan_(std::move(plan)) {}

  size_t MaxTableNameBytes() const override { return kPostgresMaxIdentifierBytes; }
  std::vector<std::string> MatchKey() const override { return plan_.columns.key; }
  std::vector<std::string> CreateStatements(std::string_view work_table) const override {
    return {BuildWorkTableStatement(system_, plan_, work_table)};
  }
  Result<int64_t> Load(const FinalCsvInfo& csv, std::string_view work_table) const override {
    return system_.RunInsertCmd(csv, transfer_, columns_, kPostgresWorkSchema, work_table);
  }
  // The work table does not exist yet; it will hold the filled columns in the file's order.
  Status DescribeLoad(std::string_view sample_file, std::string_view work_table,
                      LoadDescription& description) const override {
    const std::string filled = JoinEscaped(plan_.columns.filled, system_);
    // The work table takes its columns' types from the target.
    RAVLEN_ASSIGN_OR_RETURN(const std::unique_ptr<FinalFileEncoder> encoder,
                            system_.PlanFinalFileEncoder(transfer_, columns_, plan_.schema, plan_.table));
    return DescribeCopy(transfer_, sample_file, encoder != nullptr,
                        [&](std::string_view command, std::string_view data_source, bool binary_form) {
                          return Result<std::string>(BuildCopy(command, WorkTableName(system_, work_table), filled,
                                                               data_source, transfer_.null, binary_form));
                        },
                        description);
  }
  std::vector<std::string> MoveStatements(std::string_view work_table) const override {
    return {BuildMergeStatement(system_, plan_, transfer_, work_table)};
  }

  std::string DropStatement(std::string_view work_table) const override {
    return system_.BuildDropWorkTableStatement({}, work_table);
  }

 private:
  const Postgresql& system_;
  const TransferJob& transfer_;
  std::span<const ColumnInfo> columns_;
  MergePlan plan_;
};

}  // namespace

Result<LoadDescription> Postgresql::DescribeLoad(const TransferJob& transfer, std::span<const ColumnInfo> columns,
                                                 std::string_view schema, std::string_view table,
                                                 std::string_view sample_file) const {
  LoadDescription description;
  if (!transfer.merge_info) {
    // The statement of the form the run's files will take, as the run plans it.
    RAVLEN_ASSIGN_OR_RETURN(const std::unique_ptr<FinalFileEncoder> encoder,
                            PlanFinalFileEncoder(transfer, columns, schema, table),
                            "failed to upload csv to postgresql");
    RAVLEN_RETURN_IF_ERROR(DescribeCopy(transfer, sample_file, encoder != nullptr,
                                        [&](std::string_view command, std::string_view data_source, bool binary_form) {
                                          return BuildCopyOfColumns(*this, command, data_source, transfer.null,
                                                                    columns, schema, table, binary_form);
                                        },
                                        description),
                           "failed to upload csv to postgresql");
    return description;
  }
  RAVLEN_RETURN_IF_ERROR(DescribeThroughWorkTable(*this, transfer, columns, schema, table, sample_file,
                                                       description));
  return description;
}

Result<std::unique_ptr<WorkTableLoad>> Postgresql::PlanWorkTableLoad(const TransferJob& transfer,
                                                                     std::span<const ColumnInfo> columns,
                                                                     std::string_view schema,
                                                                     std::string_view table) const {
  auto plan = PlanMerge(*this, transfer, schema, table, columns);
  if (!plan) return std::unexpected(std::move(plan).error());
  return std::make_unique<PostgresWorkTableMerge>(*this, transfer, columns, std::move(*plan));
}

Result<std::string> Postgresql::BuildMergeDeleteStatement(const TransferJob& transfer, std::string_view schema,
                                                      std::string_view table) const {
  // Asked first: a transfer that deletes nothing needs no key, and no catalog query.
  if (!transfer.merge_info || !transfer.merge_info->delete_) return std::string();
  // The key the merge matched rows by: a table with only a unique index deletes by it as well.
  auto key = ReadMergeKey(schema, table, *this);
  if (!key) return WrapError(std::move(key).error(), "error scanning table primary key index infos");
  const MergeInfo& merge_info = *transfer.merge_info;
  std::vector<std::string> key_columns;
  for (const std::string& name : *key) key_columns.push_back(Escape(name));
  const std::vector<std::string> temp_tables =
      transfer.channel ? transfer.channel->TempTableNames() : std::vector<std::string>();

  std::string query = fmt::format("\n DELETE FROM {} {}\n  WHERE 1=1",
                                  GetSchemaPeriodTable(schema, table, *this, true), merge_info.target_alias);
  if (!temp_tables.empty()) {
    query += "  AND NOT EXISTS (\n";
    for (size_t i = 0; i < temp_tables.size(); ++i) {
      if (i > 0) query += "\n        UNION ALL\n";
      const std::string work_table = WorkTableName(*this, temp_tables[i]);
      if (key_columns.size() == 1) {
        query += fmt::format("        SELECT {} FROM {}         WHERE  {} = {}.{} ", key_columns.front(), work_table,
                             key_columns.front(), merge_info.target_alias, key_columns.front());
        continue;
      }
      // Column by column: joined texts would take (1, '23') and (12, '3') for the same key.
      std::string matches;
      for (const std::string& column : key_columns) {
        if (!matches.empty()) matches += " AND ";
        matches += fmt::format("{}.{} = {}.{}", work_table, column, merge_info.target_alias, column);
      }
      query += fmt::format("        SELECT {} FROM {}         WHERE  {} ", JoinQualified(work_table, key_columns, ", "),
                           work_table, matches);
    }
    query += "\n )";
  }
  if (!merge_info.delete_when_not_matched.empty()) {
    query += fmt::format("\n   AND {}", merge_info.delete_when_not_matched);
  }
  query += ";\n";
  return query;
}

std::string Postgresql::BuildDropWorkTableStatement(std::string_view, std::string_view temp_table) const {
  return fmt::format("DROP TABLE IF EXISTS {};", GetSchemaPeriodTable(kPostgresWorkSchema, temp_table, *this, true));
}

}  // namespace ravlen
