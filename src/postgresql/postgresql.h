// The PostgreSQL dialect: naming, type mappings, catalog queries and value formatters.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/system.h"

namespace ravlen {

struct ConnectionInfo;

class Postgresql final : public SqlSystem {
 public:
  using SqlSystem::SqlSystem;

  bool IsSchemaRequired() const override { return true; }
  std::string Escape(std::string_view identifier) const override;
  bool IsReservedKeyword(std::string_view identifier) const override;
  bool EscapesEveryIdentifier() const override { return true; }

  Result<PipeType> DbTypeToPipeType(std::string_view catalog_type) const override;
  Result<PipeType> DriverTypeToPipeType(const ColumnType& column, std::string_view database_type) const override;
  Result<std::string> PipeTypeToCreateType(const ColumnInfo& column) const override;

  Result<std::unique_ptr<RowsScanner>> GetTableColumnInfosRows(std::string_view schema,
                                                              std::string_view table) const override;
  Result<std::unique_ptr<RowsScanner>> GetTableUniqueIndexesInfosRows(std::string_view schema,
                                                                     std::string_view table) const override;
  Result<std::unique_ptr<RowsScanner>> GetTablePrimaryKeysInfosRows(std::string_view schema,
                                                                   std::string_view table) const override;

  PipeFileFormatters GetPipeFileFormatters() const override;
  FinalCsvFormatters GetFinalCsvFormatters() const override;
  SqlFormatters GetSqlFormatters() const override;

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

  std::string BuildCreateTempTableQuery(const Transfer& transfer, std::string_view schema, std::string_view table,
                                        std::string_view temp_table) const;
  Status CreateTempTable(std::string_view schema, std::string_view table, const Transfer& transfer,
                         std::string_view temp_table) const;
  Result<std::string> BuildMergeQuery(const Transfer& transfer, std::string_view schema, std::string_view table,
                                      std::string_view temp_table) const;
};

// The schema that holds the work tables of a merge; it must exist in the target database.
inline constexpr std::string_view kPostgresWorkSchema = "ravlen";

Result<std::unique_ptr<System>> NewPostgresql(const ConnectionInfo& connection);

}  // namespace ravlen
