#include "mysql/mysql.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "common/text.h"
#include "executors/open_connection_pool.h"

namespace ravlen {
namespace {

using TypeTable = std::unordered_map<std::string_view, PipeType>;

const TypeTable& CatalogTypes() {
  static const TypeTable table = {
      {"bit", PipeType::kVarbit},         {"int", PipeType::kInt32},         {"set", PipeType::kNvarchar},
      {"enum", PipeType::kNvarchar},      {"char", PipeType::kNvarchar},     {"varchar", PipeType::kNvarchar},
      {"date", PipeType::kDate},          {"blob", PipeType::kBlob},         {"tinyblob", PipeType::kBlob},
      {"mediumblob", PipeType::kBlob},    {"longblob", PipeType::kBlob},
      {"json", PipeType::kJson},          {"time", PipeType::kTime},         {"text", PipeType::kNtext},
      {"tinytext", PipeType::kNtext},     {"mediumtext", PipeType::kNtext},  {"longtext", PipeType::kNtext},
      {"year", PipeType::kVarchar},       {"float", PipeType::kFloat32},     {"double", PipeType::kFloat64},
      {"bigint", PipeType::kInt64},       {"binary", PipeType::kVarbinary},
      // Unsigned integers take the next wider type, so that their upper half fits; above the largest
      // signed 64-bit integer they are kept exact as a decimal of 20 digits.
      {"tinyint unsigned", PipeType::kInt16},   {"smallint unsigned", PipeType::kInt32},
      {"mediumint unsigned", PipeType::kInt32}, {"int unsigned", PipeType::kInt64},
      {"bigint unsigned", PipeType::kDecimal},  {"varbinary", PipeType::kVarbinary},
      // MariaDB's own types: a uuid is a uuid, addresses travel as their text.
      {"uuid", PipeType::kUuid},          {"inet4", PipeType::kNvarchar},    {"inet6", PipeType::kNvarchar},
      {"decimal", PipeType::kDecimal},    {"tinyint", PipeType::kInt16},     {"smallint", PipeType::kInt16},
      {"mediumint", PipeType::kInt32},    {"datetime", PipeType::kDatetime}, {"timestamp", PipeType::kDatetime},
      // Spatial values travel as their standard text (WKT), which the table select asks for.
      {"geometry", PipeType::kNtext},     {"point", PipeType::kNtext},       {"linestring", PipeType::kNtext},
      {"polygon", PipeType::kNtext},      {"multipoint", PipeType::kNtext},  {"multilinestring", PipeType::kNtext},
      {"multipolygon", PipeType::kNtext}, {"geometrycollection", PipeType::kNtext},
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
      {"UNSIGNED MEDIUMINT", PipeType::kInt32},
      {"ENUM", PipeType::kNvarchar},
      {"SET", PipeType::kNvarchar},
      {"UUID", PipeType::kUuid},
      {"INET4", PipeType::kNvarchar},
      {"INET6", PipeType::kNvarchar},
      {"BLOB", PipeType::kBlob},
      {"BINARY", PipeType::kBlob},
      {"VARBINARY", PipeType::kBlob},
      {"CHAR", PipeType::kNvarchar},
      {"VARCHAR", PipeType::kNvarchar},
      {"TEXT", PipeType::kNtext},
      // Expressions (ST_AsText, GROUP_CONCAT, JSON functions) answer in the longer text and blob types.
      {"TINYTEXT", PipeType::kNtext},
      {"MEDIUMTEXT", PipeType::kNtext},
      {"LONGTEXT", PipeType::kNtext},
      {"TINYBLOB", PipeType::kBlob},
      {"MEDIUMBLOB", PipeType::kBlob},
      {"LONGBLOB", PipeType::kBlob},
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
			   CASE WHEN columns.DATA_TYPE IN ('tinyint', 'smallint', 'mediumint', 'int', 'bigint')
			             AND columns.COLUMN_TYPE LIKE '%unsigned%'
			        THEN CONCAT(columns.DATA_TYPE, ' unsigned') ELSE columns.DATA_TYPE END AS col_type,
			   COALESCE(columns.NUMERIC_PRECISION, -1) AS col_precision,
			   COALESCE(columns.NUMERIC_SCALE, -1) AS col_scale,
			   COALESCE(columns.CHARACTER_MAXIMUM_LENGTH, -1) AS col_length,
			   CASE WHEN pk.COLUMN_NAME IS NOT NULL THEN true ELSE false END AS col_is_primary,
			   CONCAT(columns.COLUMN_TYPE,
			          CASE WHEN columns.COLLATION_NAME <> (SELECT t.TABLE_COLLATION FROM information_schema.TABLES AS t
			                                                WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_NAME = {0})
			               THEN CONCAT(' CHARACTER SET ', columns.CHARACTER_SET_NAME, ' COLLATE ', columns.COLLATION_NAME)
			               ELSE '' END) AS col_declared_type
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
  // A query's spatial column comes in the server's internal form (an SRID and WKB), which no other
  // system reads; only the query can ask for the standard text instead.
  if (IsMysqlSpatialType(column.database_type)) {
    return Fail("a spatial value comes from a query in mysql's internal form: select ST_AsText({0}) AS {0} to copy "
                "its standard text (WKT)",
                Escape(column.name));
  }
  return LookUp(DriverTypes(), column.database_type);
}

bool IsMysqlSpatialType(std::string_view declared_type) {
  static constexpr std::array<std::string_view, 8> kTypes = {
      "geometry",   "point",           "linestring",   "polygon",
      "multipoint", "multilinestring", "multipolygon", "geometrycollection"};
  std::string name;
  for (const char c : declared_type) {
    if (c == ' ' || c == '(') break;
    name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return std::ranges::find(kTypes, name) != kTypes.end();
}

namespace {
constexpr int64_t kMaxDecimalPrecision = 65;
}  // namespace

MysqlServer MysqlServer::FromVersion(std::string_view version) {
  MysqlServer server{.mariadb = version.find("MariaDB") != std::string_view::npos};
  // "10.11.6-MariaDB-0+deb12u1", "8.0.36"
  int* parts[] = {&server.major, &server.minor};
  size_t pos = 0;
  for (int* part : parts) {
    int value = 0;
    const size_t start = pos;
    while (pos < version.size() && version[pos] >= '0' && version[pos] <= '9') value = value * 10 + (version[pos++] - '0');
    if (pos == start) break;
    *part = value;
    if (pos < version.size() && version[pos] == '.') ++pos;
  }
  return server;
}

int64_t MysqlServer::MaxDecimalScale() const { return mariadb ? 38 : 30; }

Result<std::string> Mysql::PipeTypeToCreateType(const ColumnInfo& column) const {
  switch (column.pipe_type) {
    case PipeType::kInt16: return "smallint";
    case PipeType::kInt32: return "integer";
    case PipeType::kInt64: return "bigint";
    case PipeType::kFloat32: return "float";
    case PipeType::kFloat64: return "double";
    case PipeType::kDecimal: {
      // Exact stays exact: the declared precision and scale where the server has them (MariaDB takes
      // scales up to 38, MySQL up to 30), else its widest decimal. A value that still does not fit
      // fails the load, naming the column, rather than arriving rounded.
      const int64_t max_scale = server_.MaxDecimalScale();
      if (column.decimal_ok && column.precision >= 1 && column.precision <= kMaxDecimalPrecision &&
          column.scale >= 0 && column.scale <= max_scale && column.precision >= column.scale) {
        return fmt::format("decimal({},{})", column.precision, column.scale);
      }
      if (column.decimal_ok && column.scale >= 0 && column.scale <= max_scale) {
        return fmt::format("decimal({},{})", kMaxDecimalPrecision, column.scale);
      }
      // Unconstrained: 35 integer digits and 30 decimals on either server.
      return fmt::format("decimal({},{})", kMaxDecimalPrecision, 30);
    }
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
    // Not MariaDB's own uuid type even where the server has one: it refuses values that other systems'
    // uuids hold (any 128 bits), which binary(16) keeps.
    case PipeType::kUuid: return "binary(16)";
    case PipeType::kJson: return "json";
  }
  return Fail("unsupported pipeType for mysql: {}", PipeTypeName(column.pipe_type));
}

std::string Mysql::SelectTableQuery(std::string_view table_reference, std::span<const ColumnInfo> columns) const {
  const auto needs_reading_as = [](const ColumnInfo& column) {
    return column.pipe_type == PipeType::kFloat32 || IsMysqlSpatialType(column.declared_type);
  };
  if (!std::ranges::any_of(columns, needs_reading_as)) return "SELECT * FROM " + std::string(table_reference);
  std::string list;
  for (const ColumnInfo& column : columns) {
    if (!list.empty()) list += ", ";
    const std::string name = Escape(column.name);
    if (column.pipe_type == PipeType::kFloat32) {
      list += fmt::format("CAST({0} AS DOUBLE) AS {0}", name);
    } else if (IsMysqlSpatialType(column.declared_type)) {
      // Without this the server sends its internal form (an SRID and WKB), which nothing else reads.
      list += fmt::format("ST_AsText({0}) AS {0}", name);
    } else {
      list += name;
    }
  }
  return fmt::format("SELECT {} FROM {}", list, table_reference);
}

// table_rows is InnoDB's sampled estimate (exact for MyISAM). The table is looked up in the
// connection's database, as its columns are.
std::string Mysql::BuildTableRowEstimateQuery(std::string_view /*schema*/, std::string_view table) const {
  std::string literal;
  AppendMysqlStringLiteral(literal, table);
  return fmt::format(
      "SELECT table_rows FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = {}", literal);
}

Result<std::unique_ptr<RowSet>> Mysql::GetTableColumnInfosRows(std::string_view /*schema*/,
                                                                   std::string_view table) const {
  std::string literal;
  AppendMysqlStringLiteral(literal, table);
  auto rows = Query(fmt::format(kColumnInfosQuery, literal));
  if (!rows) return WrapError(std::move(rows).error(), "error getting table column infos rows");
  return rows;
}

namespace {

// The types every server of the family has. MariaDB adds others as plugins (uuid, inet4, inet6),
// which another server may lack.
constexpr std::array<std::string_view, 42> kBuiltInTypes = {
    "bit",        "tinyint",    "smallint",   "mediumint",  "int",        "integer",         "bigint",
    "decimal",    "numeric",    "float",      "double",     "real",       "bool",            "boolean",
    "date",       "time",       "datetime",   "timestamp",  "year",       "char",            "varchar",
    "binary",     "varbinary",  "tinyblob",   "blob",       "mediumblob", "longblob",        "tinytext",
    "text",       "mediumtext", "longtext",   "enum",       "set",        "json",            "geometry",
    "point",      "linestring", "polygon",    "multipoint", "multilinestring", "multipolygon", "geometrycollection",
};

bool IsNamePart(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

Result<bool> Mysql::HasDeclaredType(std::string_view declared_type) const {
  // "int(10) unsigned", "enum('a','b')", "text CHARACTER SET latin1 COLLATE latin1_swedish_ci"
  std::string type_name;
  for (const char c : declared_type) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (!IsNamePart(lower)) break;
    type_name += lower;
  }
  // Only a collation at the very end is one the catalog query added; an enum member may hold the word.
  constexpr std::string_view kCollate = " COLLATE ";
  std::string_view collation;
  if (const size_t at = declared_type.rfind(kCollate); at != std::string_view::npos) {
    collation = declared_type.substr(at + kCollate.size());
    if (collation.empty() || !std::ranges::all_of(collation, IsNamePart)) collation = {};
  }
  const bool built_in = std::ranges::find(kBuiltInTypes, type_name) != kBuiltInTypes.end();
  if (built_in && collation.empty()) return true;

  std::string sql = "SELECT ";
  if (built_in) {
    sql += "1";
  } else {
    sql += "EXISTS (SELECT 1 FROM information_schema.PLUGINS WHERE PLUGIN_TYPE = 'DATA TYPE' "
           "AND PLUGIN_STATUS = 'ACTIVE' AND PLUGIN_NAME = ";
    AppendMysqlStringLiteral(sql, type_name);
    sql += ')';
  }
  if (!collation.empty()) {
    sql += " AND EXISTS (SELECT 1 FROM information_schema.COLLATIONS WHERE COLLATION_NAME = ";
    AppendMysqlStringLiteral(sql, collation);
    sql += ')';
  }
  SingleRow answer = connection().QueryRow(sql);
  std::array<Value, 1> exists;
  RAVLEN_RETURN_IF_ERROR(answer.Scan(exists), "error asking whether the type exists");
  return ValueToBool(exists[0]);
}

std::string Mysql::BuildCreateSchemaStatement(std::string_view schema) const {
  return fmt::format("CREATE DATABASE IF NOT EXISTS {}", Escape(schema));
}

Result<std::unique_ptr<System>> NewMysql(const ConnectionInfo& connection, std::stop_token stop) {
  auto executor = OpenMysqlPool(connection.name, connection.connection_string, ConnectOptionsOf(connection, stop));
  if (!executor) return WrapError(std::move(executor).error(), "error opening mysql db");
  // Asked once: which types and decimal scales a created table may use depends on the server.
  SingleRow version_row = (*executor)->QueryRow("SELECT VERSION()");
  std::array<Value, 1> version;
  if (auto scanned = version_row.Scan(version); !scanned) {
    return WrapError(std::move(scanned).error(), "error opening mysql db :: error reading the server's version");
  }
  auto version_text = ValueToString(version[0]);
  if (!version_text) {
    return WrapError(std::move(version_text).error(), "error opening mysql db :: error reading the server's version");
  }
  return std::make_unique<Mysql>(connection.name, std::move(*executor), MysqlServer::FromVersion(*version_text));
}

// CRC32 takes any value as its string form and answers an unsigned 32-bit number.
std::string Mysql::PartitionHashExpression(std::string_view column_sql, int count) const {
  return fmt::format("MOD(CRC32({}), {})", column_sql, count);
}

}  // namespace ravlen
