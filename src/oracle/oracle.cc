#include "oracle/oracle.h"

#include "common/text.h"
#include "executors/open_connection_pool.h"

namespace ravlen {

std::string Oracle::Escape(std::string_view identifier) const { return Quoted(identifier, '"'); }

Result<PipeType> Oracle::DbTypeToPipeType(std::string_view catalog_type) const {
  return Fail("unsupported database type for oracle: {}", catalog_type);
}

Result<PipeType> Oracle::DriverTypeToPipeType(const ColumnType& column, std::string_view) const {
  return Fail("unsupported database type for oracle: {}", column.database_type);
}

Result<std::string> Oracle::PipeTypeToCreateType(const ColumnInfo& column) const {
  return Fail("unsupported pipe type for oracle: {}", PipeTypeName(column.pipe_type));
}

Result<std::unique_ptr<RowsScanner>> Oracle::GetTableColumnInfosRows(std::string_view, std::string_view) const {
  return Fail("error getting table column infos rows :: not built yet");
}

Result<std::unique_ptr<RowsScanner>> Oracle::GetTableUniqueIndexesInfosRows(std::string_view,
                                                                           std::string_view) const {
  return nullptr;
}

Result<std::unique_ptr<RowsScanner>> Oracle::GetTablePrimaryKeysInfosRows(std::string_view, std::string_view) const {
  return nullptr;
}

std::string Oracle::BuildCreateSchemaStatement(std::string_view schema) const { return std::string(schema); }

std::string Oracle::BuildCreateTableStatement(const TableName& table, std::string_view,
                                              std::string_view) const {
  return std::string(table.qualified);
}

std::string Oracle::BuildDropTableStatement(std::string_view table) const { return std::string(table); }

std::string OracleDriverTypeName(const OdbcColumnDescription& description) { return description.type_name; }

std::string OracleStringLiteral(std::string_view text) { return Quoted(text, '\''); }

Result<std::string> RandomPrintableAsciiCharacters(int) { return Fail("error generating random number:: not built"); }

Result<std::unique_ptr<System>> NewOracle(const ConnectionInfo& connection) {
  auto executor = OpenOdbcPool(connection.name, connection.connection_string, kPingLimit, OracleDriverTypeName);
  if (!executor) return WrapError(std::move(executor).error(), "error opening oracle db");
  return std::make_unique<Oracle>(connection.name, std::move(*executor));
}

}  // namespace ravlen
