#include "mysql/mysql.h"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "common/text.h"
#include "executors/open_connection_pool.h"
#include "transfers/model.h"

namespace ravlen {
namespace {

using TypeTable = std::unordered_map<std::string_view, PipeType>;

const TypeTable& CatalogTypes() {
  static const TypeTable table = {
      {"bit", PipeType::kVarbit},         {"int", PipeType::kInt32},         {"set", PipeType::kNvarchar},
      {"enum", PipeType::kNvarchar},      {"char", PipeType::kNvarchar},     {"varchar", PipeType::kNvarchar},
      {"date", PipeType::kDate},          {"blob", PipeType::kBlob},         {"tinyblob", PipeType::kBlob},
      {"mediumblob", PipeType::kBlob},    {"longblob", PipeType::kBlob},     {"geometry", PipeType::kBlob},
      {"json", PipeType::kJson},          {"time", PipeType::kTime},         {"text", PipeType::kNtext},
      {"tinytext", PipeType::kNtext},     {"mediumtext", PipeType::kNtext},  {"longtext", PipeType::kNtext},
      {"year", PipeType::kVarchar},       {"float", PipeType::kFloat32},     {"double", PipeType::kFloat64},
      {"bigint", PipeType::kInt64},       {"binary", PipeType::kVarbinary},
      // Above the largest signed 64-bit integer: kept exact as a decimal of 20 digits.
      {"bigint unsigned", PipeType::kDecimal},  {"varbinary", PipeType::kVarbinary},
      {"decimal", PipeType::kDecimal},    {"tinyint", PipeType::kInt16},     {"smallint", PipeType::kInt16},
      {"mediumint", PipeType::kInt32},    {"datetime", PipeType::kDatetime}, {"timestamp", PipeType::kDatetime},
  };
  return table;
}

const TypeTable& DriverTypes() {
  static const TypeTable table = {
      {"BIT", PipeType::kVarbit},
      {"INT", PipeType::kInt32},
      {"MEDIUMINT", PipeType::kInt32},
      {"UNSIGNED INT", PipeType::kInt64},
      {"BIGINT", PipeType::kInt64},
      {"UNSIGNED BIGINT", PipeType::kDecimal},  // beyond int64; exact as a decimal
      {"TINYINT", PipeType::kInt16},
      {"SMALLINT", PipeType::kInt16},
      {"YEAR", PipeType::kInt16},
      {"UNSIGNED TINYINT", PipeType::kInt16},
      {"UNSIGNED SMALLINT", PipeType::kInt32},
      {"BLOB", PipeType::kBlob},
      {"BINARY", PipeType::kBlob},
      {"VARBINARY", PipeType::kBlob},
      {"GEOMETRY", PipeType::kBlob},
      {"CHAR", PipeType::kNvarchar},
      {"VARCHAR", PipeType::kNvarchar},
      {"TEXT", PipeType::kNtext},
      {"DATE", PipeType::kDate},
      {"TIME", PipeType::kTime},
      {"DATETIME", PipeType::kDatetime},
      {"TIMESTAMP", PipeType::kDatetimetz},
      {"JSON", PipeType::kJson},
      {"FLOAT", PipeType::kFloat32},
      {"DOUBLE", PipeType::kFloat64},
      {"DECIMAL", PipeType::kDecimal},
  };
  return table;
}

Result<PipeType> LookUp(const TypeTable& table, std::string_view name) {
  if (auto found = table.find(name); found != table.end()) return found->second;
  return Fail("unsupported database type for mysql: {}", name);
}

// The table of that name in the connection's database only: the login may see a table of the same
// name in another database, whose columns and keys must not mix in.
constexpr std::string_view kColumnInfosQuery = R"(
		WITH PrimaryKeys AS (
			SELECT kcu.COLUMN_NAME
			  FROM information_schema.KEY_COLUMN_USAGE AS kcu
			  JOIN information_schema.TABLE_CONSTRAINTS AS tc
				ON (kcu.CONSTRAINT_NAME = tc.CONSTRAINT_NAME AND kcu.TABLE_NAME = tc.TABLE_NAME
				    AND kcu.TABLE_SCHEMA = tc.TABLE_SCHEMA)
			 WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY'
			   AND kcu.TABLE_SCHEMA = DATABASE()
			   AND kcu.TABLE_NAME = {0}
		)
		SELECT columns.COLUMN_NAME AS col_name,
			   CASE WHEN columns.DATA_TYPE = 'bigint' AND columns.COLUMN_TYPE LIKE '%unsigned%'
			        THEN 'bigint unsigned' ELSE columns.DATA_TYPE END AS col_type,
			   COALESCE(columns.NUMERIC_PRECISION, -1) AS col_precision,
			   COALESCE(columns.NUMERIC_SCALE, -1) AS col_scale,
			   COALESCE(columns.CHARACTER_MAXIMUM_LENGTH, -1) AS col_length,
			   CASE WHEN pk.COLUMN_NAME IS NOT NULL THEN true ELSE false END AS col_is_primary
		  FROM information_schema.COLUMNS AS columns
		  LEFT JOIN PrimaryKeys pk ON columns.COLUMN_NAME = pk.COLUMN_NAME
		 WHERE columns.TABLE_SCHEMA = DATABASE()
		   AND columns.TABLE_NAME = {0}
		 ORDER BY columns.ORDINAL_POSITION;)";

}  // namespace

void AppendMysqlStringLiteral(std::string& out, std::string_view text) {
  out += '\'';
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += c;
    out += c;
  }
  out += '\'';
}

std::string Mysql::Escape(std::string_view identifier) const { return Quoted(identifier, '`'); }

Result<PipeType> Mysql::DbTypeToPipeType(std::string_view catalog_type) const {
  return LookUp(CatalogTypes(), catalog_type);
}

Result<PipeType> Mysql::DriverTypeToPipeType(const ColumnType& column, std::string_view /*database_type*/) const {
  return LookUp(DriverTypes(), column.database_type);
}

namespace {
constexpr int64_t kMaxDecimalPrecision = 65;
constexpr int64_t kMaxDecimalScale = 30;
}  // namespace

Result<std::string> Mysql::PipeTypeToCreateType(const ColumnInfo& column) const {
  switch (column.pipe_type) {
    case PipeType::kInt16: return "smallint";
    case PipeType::kInt32: return "integer";
    case PipeType::kInt64: return "bigint";
    case PipeType::kFloat32: return "float";
    case PipeType::kFloat64: return "double";
    case PipeType::kDecimal:
      // Exact stays exact: the declared precision and scale where MySQL has them, else its widest
      // decimal. A value that still does not fit fails the load, naming the column, rather than
      // arriving rounded.
      if (column.decimal_ok && column.precision >= 1 && column.precision <= kMaxDecimalPrecision &&
          column.scale >= 0 && column.scale <= kMaxDecimalScale && column.precision >= column.scale) {
        return fmt::format("decimal({},{})", column.precision, column.scale);
      }
      if (column.decimal_ok && column.scale >= 0 && column.scale <= kMaxDecimalScale) {
        return fmt::format("decimal({},{})", kMaxDecimalPrecision, column.scale);
      }
      return fmt::format("decimal({},{})", kMaxDecimalPrecision, kMaxDecimalScale);
    case PipeType::kMoney:
      if (!column.decimal_ok) return "float";
      if (column.precision > 65) return Fail("precision on column {} is greater than 65", column.name);
      if (column.scale > 30) return Fail("scale on column {} is greater than 30", column.name);
      return fmt::format("decimal({},{})", column.precision, column.scale);
    case PipeType::kBool: return "tinyint(1)";
    case PipeType::kDate: return "date";
    // Microseconds, as the sources keep them; whole seconds would cut every fraction.
    case PipeType::kTime: return "time(6)";
    case PipeType::kDatetime:
    case PipeType::kDatetimetz: return "datetime(6)";
    case PipeType::kVarchar:
    case PipeType::kNvarchar:
    case PipeType::kText:
    case PipeType::kNtext:
    case PipeType::kXml:
    case PipeType::kVarbit: return "longtext";
    case PipeType::kBlob:
    case PipeType::kVarbinary: return "longblob";  // blob stops at 64 KiB
    case PipeType::kUuid: return "binary(16)";
    case PipeType::kJson: return "json";
  }
  return Fail("unsupported pipeType for mysql: {}", PipeTypeName(column.pipe_type));
}

std::string Mysql::SelectTableQuery(std::string_view table_reference, std::span<const ColumnInfo> columns) const {
  const bool has_float =
      std::ranges::any_of(columns, [](const ColumnInfo& column) { return column.pipe_type == PipeType::kFloat32; });
  if (!has_float) return "SELECT * FROM " + std::string(table_reference);
  std::string list;
  for (const ColumnInfo& column : columns) {
    if (!list.empty()) list += ", ";
    const std::string name = Escape(column.name);
    if (column.pipe_type == PipeType::kFloat32) {
      list += fmt::format("CAST({0} AS DOUBLE) AS {0}", name);
    } else {
      list += name;
    }
  }
  return fmt::format("SELECT {} FROM {}", list, table_reference);
}

Result<std::unique_ptr<RowsScanner>> Mysql::GetTableColumnInfosRows(std::string_view /*schema*/,
                                                                   std::string_view table) const {
  std::string literal;
  AppendMysqlStringLiteral(literal, table);
  auto rows = Query(fmt::format(kColumnInfosQuery, literal));
  if (!rows) return WrapError(std::move(rows).error(), "error getting table column infos rows");
  return rows;
}

OverrideResult Mysql::CreateSchemaIfNotExistsOverride(std::string_view schema) const {
  auto created = Exec(fmt::format("CREATE DATABASE IF NOT EXISTS {}", Escape(schema)));
  if (!created) return {.handled = false, .status = WrapError(std::move(created).error(), "error creating schema")};
  return {.handled = true, .status = {}};
}

Result<std::unique_ptr<System>> NewMysql(const ConnectionInfo& connection) {
  auto executor = OpenConnectionPool(connection.name, connection.connection_string, ClientLibrary::kMariadb);
  if (!executor) return WrapError(std::move(executor).error(), "error opening mysql db");
  return std::make_unique<Mysql>(connection.name, std::move(*executor));
}

}  // namespace ravlen
