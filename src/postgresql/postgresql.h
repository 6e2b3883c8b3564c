// The PostgreSQL dialect: naming, type mappings, catalog queries and value formatters.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/system.h"

namespace ravlen {

struct ConnectionInfo;

// A column of a target table as the loaders need it: whatever its type, by name.
struct PostgresTableColumn {
  std::string name;
  bool is_primary_key = false;
};

class Postgresql final : public SqlSystem {
 public:
  using SqlSystem::SqlSystem;

  bool IsSchemaRequired() const override { return true; }
  std::string Escape(std::string_view identifier) const override;
  bool IsReservedKeyword(std::string_view identifier) const override;
  bool EscapesEveryIdentifier() const override { return true; }
  bool SameUnquotedName(std::string_view unquoted, std::string_view column) const override;

  Result<PipeType> DbTypeToPipeType(std::string_view catalog_type) const override;
  Result<PipeType> DriverTypeToPipeType(const ColumnType& column, std::string_view database_type) const override;
  Result<std::string> PipeTypeToCreateType(const ColumnInfo& column) const override;
  // Asks the catalog (to_regtype), so that an enum or an extension's type this database lacks
  // counts as missing.
  Result<bool> HasDeclaredType(std::string_view declared_type) const override;
  Result<std::vector<std::string>> GetQueryColumnDeclaredTypes(std::span<const ColumnType> columns) const override;

  Result<std::unique_ptr<RowsScanner>> GetTableColumnInfosRows(std::string_view schema,
                                                              std::string_view table) const override;
  Result<std::unique_ptr<RowsScanner>> GetTableUniqueIndexesInfosRows(std::string_view schema,
                                                                     std::string_view table) const override;
  Result<std::unique_ptr<RowsScanner>> GetTablePrimaryKeysInfosRows(std::string_view schema,
                                                                   std::string_view table) const override;

  PipeFileFormatters GetPipeFileFormatters() const override;
  FinalCsvFormatters GetFinalCsvFormatters() const override;

  // Loading: psql \copy per file; a merge loads each file into a work table in the schema "ravlen"
  // and upserts it into the target with INSERT ... ON CONFLICT.
  Status RunInsertCmd(const FinalCsvInfo& csv, const Transfer& transfer, std::span<const ColumnInfo> columns,
                      std::string_view schema, std::string_view table) const override;
  Status RunMergeCmd(const FinalCsvInfo& csv, const Transfer& transfer, std::span<const ColumnInfo> columns,
                     std::string_view schema, std::string_view table) const override;
  Result<std::string> BuildMergeDeleteQuery(const Transfer& transfer, std::string_view schema, std::string_view table,
                                            std::string_view unused) const override;
  Result<std::string> BuildDropTempTableQuery(const Transfer& transfer, std::string_view schema,
                                              std::string_view table, std::string_view temp_table) const override;

  // The statement making one work table of a merge.
  Result<std::string> BuildCreateTempTableQuery(const Transfer& transfer, std::string_view schema,
                                                std::string_view table, std::string_view temp_table,
                                                std::span<const ColumnInfo> columns) const;
  // Upserts the work table into the target: the source's columns (and the columns set to the current
  // time) are inserted, matched rows updated as the merge settings ask.
  Result<std::string> BuildMergeQuery(const Transfer& transfer, std::string_view schema, std::string_view table,
                                      std::string_view temp_table, std::span<const ColumnInfo> columns) const;
  // The table's columns in order; fails naming the table when it has none (it does not exist).
  Result<std::vector<PostgresTableColumn>> ReadTableColumns(std::string_view schema, std::string_view table) const;
};

// The schema that holds the work tables of a merge; it must exist in the target database.
inline constexpr std::string_view kPostgresWorkSchema = "ravlen";

// Longer names are cut by the server, so two work tables could end up with the same name.
inline constexpr size_t kPostgresMaxIdentifierBytes = 63;

Result<std::unique_ptr<System>> NewPostgresql(const ConnectionInfo& connection);

}  // namespace ravlen
