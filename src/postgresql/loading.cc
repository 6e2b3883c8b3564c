#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/log.h"
#include "common/process.h"
#include "common/text.h"
#include "core/readers.h"
#include "postgresql/postgresql.h"
#include "postgresql/psql_conninfo.h"
#include "transfers/model.h"

namespace ravlen {
namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Every option is spelled out so that the file is read the way the final CSV writer wrote it,
// whatever the server's defaults.
std::string BuildCopyCommand(std::string_view table_name, std::string_view file_path, std::string_view null_marker) {
  return fmt::format(
      "\\copy {} FROM {} WITH \n\t(FORMAT csv, HEADER false, DELIMITER ',', QUOTE '\"', ESCAPE '\"', NULL {}, "
      "ENCODING 'UTF8')",
      table_name, Quoted(file_path, '\''), Quoted(null_marker, '\''));
}

Result<std::string> ReadConflictKey(std::string_view schema, std::string_view table, const System& system) {
  if (auto unique_indexes = GetTableUniqueIndexInfos(schema, table, system); unique_indexes) {
    return std::move(unique_indexes->front().index_columns);
  }
  auto primary_keys = GetTablePrimaryKeyInfos(schema, table, system);
  if (!primary_keys) return WrapError(std::move(primary_keys).error(), "error scanning table primary index infos rows");
  return std::move(primary_keys->front().index_columns);
}

// The catalog gives the key columns already quoted and joined by ", ".
std::vector<std::string> SplitKeyColumns(std::string_view index_columns) {
  std::vector<std::string> columns;
  while (true) {
    const size_t comma = index_columns.find(',');
    columns.emplace_back(TrimBlanks(index_columns.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    index_columns.remove_prefix(comma + 1);
  }
  return columns;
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

Status Postgresql::RunInsertCmd(const FinalCsvInfo& csv, const Transfer& transfer, std::span<const ColumnInfo>,
                                std::string_view schema, std::string_view table) const {
  auto login = SplitPsqlLogin(transfer.target_info.connection_info.connection_string);
  if (!login) return WrapError(std::move(login).error(), "failed to upload csv to postgresql");

  ProcessRequest request{
      .argv = {"psql", std::move(login->conninfo), "-c",
               BuildCopyCommand(GetSchemaPeriodTable(schema, table, *this, true), csv.file_path, transfer.null)},
      .stop = transfer.context,
  };
  if (login->password) request.environment.emplace_back("PGPASSWORD", std::move(*login->password));
  // The user's own ~/.psqlrc could change how the copy behaves; psql reads it even with -c.
  request.environment.emplace_back("PSQLRC", "/dev/null");

  std::string output;
  if (auto ran = RunProcessChecked(request, &output); !ran) {
    return Fail(Error(fmt::format("failed to upload csv to postgresql :: stderr {} :: stdout {}",
                                  ran.error().message(), output),
                      ran.error().kind()));
  }
  return {};
}

std::string Postgresql::BuildCreateTempTableQuery(const Transfer&, std::string_view schema, std::string_view table,
                                                  std::string_view temp_table) const {
  return fmt::format("CREATE TABLE IF NOT EXISTS {} (LIKE {} INCLUDING INDEXES);",
                     GetSchemaPeriodTable(kPostgresWorkSchema, temp_table, *this, true),
                     GetSchemaPeriodTable(schema, table, *this, true));
}

Status Postgresql::CreateTempTable(std::string_view schema, std::string_view table, const Transfer& transfer,
                                   std::string_view temp_table) const {
  RAVLEN_RETURN_IF_ERROR(Exec(BuildCreateTempTableQuery(transfer, schema, table, temp_table)),
                         "error creating temp table into postgresql");
  return {};
}

Status Postgresql::RunMergeCmd(const FinalCsvInfo& csv, const Transfer& transfer, std::span<const ColumnInfo> columns,
                               std::string_view schema, std::string_view table) const {
  // Checked before anything is created: a work table nobody records would never be dropped.
  if (!transfer.ch_info) return Fail("error merging into postgresql :: the transfer has no channel info");

  const std::string temp_table = GenerateTempTableName(table);
  if (auto created = CreateTempTable(schema, table, transfer, temp_table); !created) return created;
  transfer.ch_info->AddTempTableName(temp_table);

  if (auto inserted = RunInsertCmd(csv, transfer, columns, kPostgresWorkSchema, temp_table); !inserted) {
    return inserted;
  }
  LogInfo("inserted table from {} to {}.{}", csv.file_path, kPostgresWorkSchema, temp_table);

  const std::string failure_context = fmt::format("error merge update table ({} -> {})", table, temp_table);
  auto merge = BuildMergeQuery(transfer, schema, table, temp_table);
  if (!merge) return WrapError(std::move(merge).error(), failure_context);
  if (auto merged = Exec(*merge); !merged) {
    LogError("error merge update table ({} -> {}) : {}", table, temp_table, merged.error().message());
    return WrapError(std::move(merged).error(), failure_context);
  }
  LogInfo("merge updated table ({} -> {})", table, temp_table);
  return {};
}

Result<std::string> Postgresql::BuildMergeQuery(const Transfer& transfer, std::string_view schema,
                                                std::string_view table, std::string_view temp_table) const {
  auto key = ReadConflictKey(schema, table, *this);
  if (!key) return std::unexpected(std::move(key).error());
  auto columns = GetTableColumnInfos(schema, table, *this);
  if (!columns) return WrapError(std::move(columns).error(), "error scanning table column infos rows");

  const MergeInfo merge_info = transfer.merge_info ? *transfer.merge_info : MergeInfo{};
  const std::string& current_time_columns = transfer.target_info.columns_current_date_time_on_insert;

  std::string update_list;
  std::string select_list;
  std::string insert_list;
  for (const ColumnInfo& column : *columns) {
    const std::string quoted = Escape(column.name);
    const bool updatable = !Contains(merge_info.columns_excluded_on_update, column.name) &&
                           !Contains(*key, column.name) && !column.is_primary_key;
    if (updatable) {
      if (!update_list.empty()) update_list += ", ";
      const std::string trimmed = Escape(TrimBlanks(column.name));
      update_list += fmt::format("{} = excluded.{}", trimmed, trimmed);
    }
    if (!select_list.empty()) select_list += ", ";
    if (Contains(current_time_columns, column.name)) select_list += "current_timestamp as ";
    select_list += quoted;
    if (!insert_list.empty()) insert_list += ", ";
    insert_list += quoted;
  }

  const std::string target = GetSchemaPeriodTable(schema, table, *this, true);
  std::string query = fmt::format("\nINSERT INTO {} ({})\n(SELECT {} FROM {})\n    ON CONFLICT ({})", target,
                                  insert_list, select_list,
                                  GetSchemaPeriodTable(kPostgresWorkSchema, temp_table, *this, true), *key);
  // An empty SET list is a syntax error on the server; with every column kept as it is, leaving the
  // matched row alone is what the settings ask for.
  if (merge_info.update && !update_list.empty()) {
    query += fmt::format("\n    DO UPDATE SET {}", update_list);
    if (!merge_info.update_when_matched.empty()) {
      query += fmt::format("\n    WHERE {}.{}", target, merge_info.update_when_matched);
    }
  } else {
    query += "\n    DO NOTHING";
  }
  query += ";\n";
  LogInfo("{}", query);
  return query;
}

Result<std::string> Postgresql::BuildMergeDeleteQuery(const Transfer& transfer, std::string_view schema,
                                                      std::string_view table, std::string_view) const {
  // Asked first: a transfer that deletes nothing needs no key, and no catalog query.
  if (!transfer.merge_info || !transfer.merge_info->delete_) return std::string();
  auto primary_keys = GetTablePrimaryKeyInfos(schema, table, *this);
  if (!primary_keys) {
    return WrapError(std::move(primary_keys).error(), "error scanning table primary key index infos");
  }
  const MergeInfo& merge_info = *transfer.merge_info;
  const std::vector<std::string> key_columns = SplitKeyColumns(primary_keys->front().index_columns);
  const std::vector<std::string> temp_tables =
      transfer.ch_info ? transfer.ch_info->TempTableNames() : std::vector<std::string>();

  std::string query = fmt::format("\n DELETE FROM {} {}\n  WHERE 1=1",
                                  GetSchemaPeriodTable(schema, table, *this, true), merge_info.target_alias);
  if (!temp_tables.empty()) {
    query += "  AND NOT EXISTS (\n";
    for (size_t i = 0; i < temp_tables.size(); ++i) {
      if (i > 0) query += "\n        UNION ALL\n";
      const std::string work_table = GetSchemaPeriodTable(kPostgresWorkSchema, temp_tables[i], *this, true);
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

Result<std::string> Postgresql::BuildDropTempTableQuery(const Transfer&, std::string_view, std::string_view,
                                                        std::string_view temp_table) const {
  return fmt::format("DROP TABLE IF EXISTS {};", GetSchemaPeriodTable(kPostgresWorkSchema, temp_table, *this, true));
}

}  // namespace ravlen
