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
};

Result<std::unique_ptr<System>> NewPostgresql(const ConnectionInfo& connection);

}  // namespace ravlen
