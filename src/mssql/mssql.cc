/*
 * Turns SQL Server's types, names and catalog into the terms the rest of the program works with,
 * and back into T-SQL. NewMssql opens the ODBC pool with MssqlDriverTypeName as its type namer, so
 * that DriverTypeToPipeType later looks up the very names that function produced; types read from
 * the catalog go through a separate table. PipeTypeToCreateType maps the other way, to the
 * declarations of a created table. The catalog methods fill schema and table names into query
 * texts as quoted literals, run them through Query, and wrap a failure with what was being read.
 * The Build methods and PartitionHashExpression only return SQL text and run nothing.
 */
#include "mssql/mssql.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>

#include <fmt/format.h>

#include "common/text.h"
#include "executors/open_connection_pool.h"

namespace ravlen {
namespace {

// Sorted, so that membership is a binary search; "WITHIN GROUP" is one entry.
constexpr auto kReservedWords = [] {
  // The extent must equal the number of words. A larger one would compile and leave empty entries
  // at the end, which sort to the front and make an empty identifier count as reserved.
  std::array<std::string_view, 186> words = {
      "ADD", "ALL", "ALTER", "AND", "ANY", "AS", "ASC", "AUTHORIZATION", "BACKUP", "BEGIN", "BETWEEN", "BREAK",
      "BROWSE", "BULK", "BY", "CASCADE", "CASE", "CHECK", "CHECKPOINT", "CLOSE", "CLUSTERED", "COALESCE", "COLLATE",
      "COLUMN", "COMMIT", "COMPUTE", "CONSTRAINT", "CONTAINS", "CONTAINSTABLE", "CONTINUE", "CONVERT", "CREATE",
      "CROSS", "CURRENT", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR", "DATABASE",
      "DBCC", "DEALLOCATE", "DECLARE", "DEFAULT", "DELETE", "DENY", "DESC", "DISK", "DISTINCT", "DISTRIBUTED",
      "DOUBLE", "DROP", "DUMP", "ELSE", "END", "ERRLVL", "ESCAPE", "EXCEPT", "EXEC", "EXECUTE", "EXISTS", "EXIT",
      "EXTERNAL", "FETCH", "FILE", "FILLFACTOR", "FOR", "FOREIGN", "FREETEXT", "FREETEXTTABLE", "FROM", "FULL",
      "FUNCTION", "GOTO", "GRANT", "GROUP", "HAVING", "HOLDLOCK", "IDENTITY", "IDENTITY_INSERT", "IDENTITYCOL", "IF",
      "IN", "INDEX", "INNER", "INSERT", "INTERSECT", "INTO", "IS", "JOIN", "KEY", "KILL", "LEFT", "LIKE", "LINENO",
      "LOAD", "MERGE", "NATIONAL", "NOCHECK", "NONCLUSTERED", "NOT", "NULL", "NULLIF", "OF", "OFF", "OFFSETS", "ON",
      "OPEN", "OPENDATASOURCE", "OPENQUERY", "OPENROWSET", "OPENXML", "OPTION", "OR", "ORDER", "OUTER", "OVER",
      "PERCENT", "PIVOT", "PLAN", "PRECISION", "PRIMARY", "PRINT", "PROC", "PROCEDURE", "PUBLIC", "RAISEERROR",
      "RANGE", "READ", "READTEXT", "RECONFIGURE", "REFERENCES", "REPLICATION", "RESTORE", "RESTRICT", "RETURN",
      "REVERT", "REVOKE", "RIGHT", "ROLLBACK", "ROWCOUNT", "ROWGUIDCOL", "RULE", "SAVE", "SCHEMA", "SECURITYAUDIT",
      "SELECT", "SEMANTICKEYPHRASETABLE", "SEMANTICSIMILARITYDETAILSTABLE", "SEMANTICSIMILARITYTABLE",
      "SESSION_USER", "SET", "SETUSER", "SHUTDOWN", "SOME", "STATISTICS", "SYSTEM_USER", "TABLE", "TABLESAMPLE",
      "TEXTSIZE", "THEN", "TO", "TOP", "TRAN", "TRANSACTION", "TRIGGER", "TRUNCATE", "TRY_CONVERT", "TSEQUAL",
      "UNION", "UNIQUE", "UNPIVOT", "UPDATE", "UPDATETEXT", "USE", "USER", "VALUES", "VARYING", "VIEW", "WAITFOR",
      "WHEN", "WHERE", "WHILE", "WITH", "WITHIN GROUP", "WRITETEXT",
  };
  // The list above is not in byte order: IDENTITY_INSERT stands before IDENTITYCOL, but '_' (0x5F)
  // is greater than 'C' (0x43). Binary search compares bytes, so without this sort it could miss
  // words that are present. It runs at compile time.
  std::ranges::sort(words);
  return words;
}();

// Gives names the case that kReservedWords and DriverTypes are written in. It goes byte by byte,
// so it is meant for ASCII; a multi-byte character is not upper-cased as a whole.
std::string AsciiUpper(std::string_view text) {
  std::string upper(text);
  // The cast to unsigned char matters: toupper is undefined for negative values other than EOF,
  // which bytes above 127 are where char is signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

using TypeTable = std::unordered_map<std::string_view, PipeType>;

// The names a result column's type has as MssqlDriverTypeName gives it. The row version
// ("TIMESTAMP") is not among them: a query's rowversion column is refused, a table's is read from
// the catalog.
const TypeTable& DriverTypes() {
  // Built on first use and then only read. The keys are views of string literals, so they stay
  // valid for the life of the program. TINYINT becomes kInt16 because SQL Server's tinyint runs
  // from 0 to 255, too far for a signed byte. VARBINARY is a kBlob here but a kVarbinary in
  // CatalogTypes, so one column can get two pipe types depending on where it was read.
  static const TypeTable table = {
      {"BIT", PipeType::kBool},           {"TINYINT", PipeType::kInt16},
      {"SMALLINT", PipeType::kInt16},     {"INT", PipeType::kInt32},
      {"BIGINT", PipeType::kInt64},       {"REAL", PipeType::kFloat32},
      {"FLOAT", PipeType::kFloat64},      {"DECIMAL", PipeType::kDecimal},
      {"NUMERIC", PipeType::kDecimal},    {"MONEY", PipeType::kMoney},
      {"SMALLMONEY", PipeType::kMoney},   {"CHAR", PipeType::kVarchar},
      {"VARCHAR", PipeType::kVarchar},    {"TEXT", PipeType::kText},
      {"NCHAR", PipeType::kNvarchar},     {"NVARCHAR", PipeType::kNvarchar},
      {"NTEXT", PipeType::kNtext},        {"XML", PipeType::kXml},
      {"BINARY", PipeType::kVarbinary},   {"VARBINARY", PipeType::kBlob},
      {"IMAGE", PipeType::kBlob},         {"DATE", PipeType::kDate},
      {"TIME", PipeType::kTime},          {"DATETIME", PipeType::kDatetime},
      {"DATETIME2", PipeType::kDatetime}, {"SMALLDATETIME", PipeType::kDatetime},
      {"DATETIMEOFFSET", PipeType::kDatetimetz}, {"UNIQUEIDENTIFIER", PipeType::kUuid},
  };
  return table;
}

// Names as DATA_TYPE in INFORMATION_SCHEMA.COLUMNS spells them, in lower case, which keeps this
// table apart from DriverTypes: a name from one source finds nothing in the other's table. A row
// version is accepted here, as kVarbinary.
const TypeTable& CatalogTypes() {
  static const TypeTable table = {
      {"bit", PipeType::kBool},           {"tinyint", PipeType::kInt16},
      {"smallint", PipeType::kInt16},     {"int", PipeType::kInt32},
      {"bigint", PipeType::kInt64},       {"real", PipeType::kFloat32},
      {"float", PipeType::kFloat64},      {"decimal", PipeType::kDecimal},
      {"numeric", PipeType::kDecimal},    {"money", PipeType::kMoney},
      {"smallmoney", PipeType::kMoney},   {"char", PipeType::kVarchar},
      {"varchar", PipeType::kVarchar},    {"text", PipeType::kText},
      {"nchar", PipeType::kNvarchar},     {"nvarchar", PipeType::kNvarchar},
      {"ntext", PipeType::kNtext},        {"xml", PipeType::kXml},
      {"binary", PipeType::kVarbinary},   {"varbinary", PipeType::kVarbinary},
      {"image", PipeType::kBlob},         {"timestamp", PipeType::kVarbinary},
      {"date", PipeType::kDate},          {"time", PipeType::kTime},
      {"datetime", PipeType::kDatetime},  {"datetime2", PipeType::kDatetime},
      {"smalldatetime", PipeType::kDatetime}, {"datetimeoffset", PipeType::kDatetimetz},
      {"uniqueidentifier", PipeType::kUuid},
  };
  return table;
}

// The match is exact, including case. A name that is not in the table is an error that carries the
// name, so an unknown type stops the caller rather than passing as text.
Result<PipeType> LookUp(const TypeTable& table, std::string_view name) {
  if (auto found = table.find(name); found != table.end()) return found->second;
  return Fail("unsupported database type for mssql: {}", name);
}

// SQL Server's own ODBC type codes (msodbcsql.h; FreeTDS reports the same numbers).
constexpr SQLSMALLINT kSqlSsVariant = -150;
constexpr SQLSMALLINT kSqlSsUdt = -151;
constexpr SQLSMALLINT kSqlSsXml = -152;
constexpr SQLSMALLINT kSqlSsTime2 = -154;
constexpr SQLSMALLINT kSqlSsTimestampOffset = -155;

// Gives the name for a type code, or an empty view for a code it does not know, which
// MssqlDriverTypeName takes as the sign to fall back further. Apart from SQL_VARIANT, each name
// returned here must be a key of DriverTypes, or the lookup that follows fails.
std::string_view NameOfSqlType(SQLSMALLINT sql_type) {
  switch (sql_type) {
    case SQL_BIT: return "BIT";
    case SQL_TINYINT: return "TINYINT";
    case SQL_SMALLINT: return "SMALLINT";
    case SQL_INTEGER: return "INT";
    case SQL_BIGINT: return "BIGINT";
    case SQL_REAL: return "REAL";
    case SQL_FLOAT:
    case SQL_DOUBLE: return "FLOAT";
    case SQL_DECIMAL: return "DECIMAL";
    case SQL_NUMERIC: return "NUMERIC";
    case SQL_CHAR: return "CHAR";
    case SQL_VARCHAR: return "VARCHAR";
    case SQL_LONGVARCHAR: return "TEXT";
    case SQL_WCHAR: return "NCHAR";
    case SQL_WVARCHAR: return "NVARCHAR";
    case SQL_WLONGVARCHAR: return "NTEXT";
    case SQL_BINARY: return "BINARY";
    case SQL_VARBINARY: return "VARBINARY";
    case SQL_LONGVARBINARY: return "IMAGE";
    case SQL_TYPE_DATE: return "DATE";
    case SQL_TYPE_TIME:
    case kSqlSsTime2: return "TIME";
    // The code alone does not tell datetime, smalldatetime and datetime2 apart. DriverTypes maps
    // all three to kDatetime, so one name serves for them.
    case SQL_TYPE_TIMESTAMP: return "DATETIME2";
    case kSqlSsTimestampOffset: return "DATETIMEOFFSET";
    case SQL_GUID: return "UNIQUEIDENTIFIER";
    case kSqlSsXml: return "XML";
    // Named although DriverTypes has no such entry, so that the lookup's error says SQL_VARIANT
    // and not a bare number.
    case kSqlSsVariant: return "SQL_VARIANT";
    default: return {};
  }
}

// Names inside a string literal of a catalog query or statement.
std::string Literal(std::string_view text) { return Quoted(text, '\''); }

// The column query reads the primary key of the one table the schema and name address.
constexpr std::string_view kColumnInfosQuery =
    "\n\t\tWITH PrimaryKeys AS (\n\t\t\tSELECT c.COLUMN_NAME\n\t\t\t  FROM INFORMATION_SCHEMA.TABLE_CONSTRAINTS AS "
    "tc\n\t\t\t  JOIN INFORMATION_SCHEMA.KEY_COLUMN_USAGE AS c \n\t\t\t\tON (tc.CONSTRAINT_NAME = c.CONSTRAINT_NAME "
    "AND tc.CONSTRAINT_SCHEMA = c.CONSTRAINT_SCHEMA AND tc.TABLE_NAME = c.TABLE_NAME)\n\t\t\t WHERE "
    "tc.CONSTRAINT_TYPE = 'PRIMARY KEY'\n\t\t\t   AND tc.TABLE_SCHEMA = {0}\n\t\t\t   AND tc.TABLE_NAME = "
    "{1}\n\t\t)\n\t\t\n\t\tSELECT columns.COLUMN_NAME AS col_name,\n\t\t\t   columns.DATA_TYPE AS col_type,\n\t\t\t "
    "  COALESCE(columns.NUMERIC_PRECISION, -1) AS col_precision,\n\t\t\t   COALESCE(columns.NUMERIC_SCALE, -1) AS "
    "col_scale,\n\t\t\t   COALESCE(columns.CHARACTER_MAXIMUM_LENGTH, -1) AS col_length,\n\t\t\t   CASE WHEN "
    "pk.COLUMN_NAME IS NOT NULL THEN 1 ELSE 0 END AS col_is_primary\n\t\t  FROM INFORMATION_SCHEMA.COLUMNS AS "
    "columns\n\t\t  LEFT JOIN PrimaryKeys pk ON (columns.COLUMN_NAME = pk.COLUMN_NAME)\n\t\t WHERE "
    "columns.TABLE_SCHEMA = {0}\n\t\t   AND columns.TABLE_NAME = {1}\n\t\t ORDER BY columns.ORDINAL_POSITION;";

// The index queries look at the one table the schema and name address, and list each index's
// columns in double quotes (quotes inside doubled) joined by ", ", as the merge's name-list reader
// takes them, so that a column name holding a comma stays one name. FOR XML PATH would write "&",
// "<" and ">" as entities; reading the result back as a value undoes that.
std::string IndexQuery(std::string_view index_filter, std::string_view schema, std::string_view table) {
  // The placeholders are filled in order: filter, schema, table. The filter goes in as raw SQL, so
  // it must be fixed text, as both calls in GetTableKeyRows pass. The inner SELECT ends each name
  // with a comma and a blank, and LEN does not count trailing blanks, so len - 1 cuts off both:
  // for columns id and name the list is 14 characters long, LEN gives 13, and the first 12 are
  // "id", "name". Columns come in the table's column order, and included columns are left out.
  return fmt::format(
      "\n  \t SELECT schema_name(t.schema_id) + '.' + t.[name] AS table_name,\n  \t        i.[name] AS index_name,\n"
      "\t    \tsubstring(column_names, 1, len(column_names)-1) AS [index_columns]\n"
      "\t   FROM sys.objects t left outer join sys.indexes i on t.object_id = i.object_id\n"
      "\t  CROSS APPLY (SELECT (SELECT '\"' + replace(col.[name], '\"', '\"\"') + '\", '\n"
      "\t                FROM sys.index_columns ic\n"
      "\t               INNER JOIN sys.columns col ON (ic.object_id = col.object_id AND ic.column_id = "
      "col.column_id)\n"
      "\t               WHERE ic.object_id = t.object_id and ic.index_id = i.index_id AND ic.is_included_column = 0\n"
      "\t               ORDER BY col.column_id\n"
      "\t                 FOR xml PATH (''), TYPE).value('.', 'nvarchar(max)')\n"
      "\t              ) D (column_names)\n"
      "\t  WHERE {}\n"
      "\t    AND t.is_ms_shipped <> 1\n"
      "\t    AND schema_name(t.schema_id) = {}\n"
      "\t    AND t.[name] = {}\n"
      "\t  ORDER BY i.[name];",
      index_filter, Literal(schema), Literal(table));
}

}  // namespace

std::string Mssql::Escape(std::string_view identifier) const {
  std::string escaped = "[";
  for (const char c : identifier) {
    escaped += c;
    // Only the closing bracket needs doubling, since it alone could end the name early: a]b
    // becomes [a]]b], while an opening bracket inside brackets is plain text.
    if (c == ']') escaped += ']';
  }
  escaped += ']';
  return escaped;
}

bool Mssql::IsReservedKeyword(std::string_view identifier) const {
  // Upper-casing first makes the test ignore case, so "order" and "Order" are both found as ORDER.
  return std::ranges::binary_search(kReservedWords, AsciiUpper(identifier));
}

Result<PipeType> Mssql::DbTypeToPipeType(std::string_view catalog_type) const {
  return LookUp(CatalogTypes(), catalog_type);
}

Result<PipeType> Mssql::DriverTypeToPipeType(const ColumnType& column, std::string_view /*database_type*/) const {
  // Expects the upper-case names of MssqlDriverTypeName. A name which that function passed through
  // without a table entry, such as TIMESTAMP or a user-defined type, ends here as an error.
  return LookUp(DriverTypes(), column.database_type);
}

Result<std::string> Mssql::PipeTypeToCreateType(const ColumnInfo& column) const {
  // Lengths count characters in the pipe model and bytes in SQL Server's declarations; doubled, a
  // text of that many two-byte characters fits.
  const int64_t length = column.length > INT64_MAX / 2 ? INT64_MAX : column.length * 2;
  // Writes a type with its doubled length. A varchar column of 50 becomes varchar(100); one of
  // 5000 doubles to 10000, which is over 8000, and becomes varchar(max). The limit for nvarchar is
  // 4000, so there 2500 already gives nvarchar(max).
  const auto sized = [&](std::string_view type, int64_t default_length, int64_t max_length) -> std::string {
    // This test comes first because the length means nothing when length_ok is false; the type
    // then takes its largest bounded size.
    if (!column.length_ok) return fmt::format("{}({})", type, default_length);
    // A zero or negative length cannot be declared and also ends as (max), as does the INT64_MAX
    // that stands in for a doubling that would overflow.
    if (length <= 0 || length > max_length) return fmt::format("{}(max)", type);
    return fmt::format("{}({})", type, length);
  };
  switch (column.pipe_type) {
    case PipeType::kBool: return "bit";
    case PipeType::kInt16: return "smallint";
    case PipeType::kInt32: return "integer";
    case PipeType::kInt64: return "bigint";
    case PipeType::kFloat32: return "real";
    case PipeType::kFloat64: return "float";
    case PipeType::kDecimal:
      // A decimal stays exact. One whose precision the source did not declare (PostgreSQL's bare
      // numeric) takes the widest decimal with room on both sides of the point.
      if (!column.decimal_ok) return "decimal(38,18)";
      // Too many digits is refused before the fallback below, so that a decimal(40,10) fails with
      // its column's name instead of being narrowed to decimal(38,18) without notice.
      if (column.precision > 38 || column.scale > 38) {
        return Fail("column {} is decimal({},{}) :: a mssql decimal holds at most 38 digits", column.name,
                    column.precision, column.scale);
      }
      // SQL Server rejects a precision below 1 or a scale outside 0 to the precision. Such a pair,
      // for example (5,7), takes the same type as an undeclared one: 20 digits before the point
      // and 18 after.
      if (column.precision < 1 || column.scale < 0 || column.scale > column.precision) return "decimal(38,18)";
      return fmt::format("decimal({},{})", column.precision, column.scale);
    case PipeType::kMoney: return "money";
    case PipeType::kVarchar:
    case PipeType::kVarbit: return sized("varchar", 8000, 8000);
    case PipeType::kNvarchar:
    case PipeType::kJson: return sized("nvarchar", 4000, 4000);
    case PipeType::kVarbinary: return sized("varbinary", 8000, 8000);
    case PipeType::kText: return "varchar(max)";
    case PipeType::kNtext: return "nvarchar(max)";
    case PipeType::kBlob: return "varbinary(max)";
    case PipeType::kDate: return "date";
    case PipeType::kTime: return "time";
    case PipeType::kDatetime:
    case PipeType::kDatetimetz: return "datetime2";
    case PipeType::kUuid: return "uniqueidentifier";
    case PipeType::kXml: return "xml";
  }
  // Reached only by a value with no case above. A new pipe type needs a case there, or creating a
  // table with it fails at run time.
  return Fail("unsupported pipeType for mssql: {}", PipeTypeName(column.pipe_type));
}

// The row counts the storage engine keeps per partition of the heap or clustered index.
std::string Mssql::BuildTableRowEstimateQuery(std::string_view schema, std::string_view table) const {
  // Index id 0 is the heap and 1 the clustered index, and a table has one or the other. Further
  // indexes have higher ids and count the same rows again, so without the filter a table with two
  // more indexes would show three times its rows. The sum runs over partitions, and is a null when
  // no table matches.
  return fmt::format(
      "SELECT SUM(p.rows) FROM sys.partitions AS p JOIN sys.tables AS t ON t.object_id = p.object_id JOIN "
      "sys.schemas AS s ON s.schema_id = t.schema_id WHERE s.name = {} AND t.name = {} AND p.index_id IN (0, 1);",
      Literal(schema), Literal(table));
}

Result<std::unique_ptr<RowSet>> Mssql::GetTableColumnInfosRows(std::string_view schema,
                                                                   std::string_view table) const {
  // The query text uses {0} and {1} twice each, for the key lookup and for the column list, so the
  // schema must stay the first argument and the table the second. Its rows hold -1 where the
  // catalog has no precision, scale or length.
  auto rows = Query(fmt::format(kColumnInfosQuery, Literal(schema), Literal(table)));
  if (!rows) return WrapError(std::move(rows).error(), "error getting table column infos rows");
  return rows;
}

Result<std::unique_ptr<RowSet>> Mssql::GetTableKeyRows(TableKey key, std::string_view schema,
                                                    std::string_view table) const {
  // Any key kind other than kPrimary is read as unique indexes.
  const bool primary = key == TableKey::kPrimary;
  auto rows = primary ? Query(IndexQuery("is_primary_key = 1", schema, table))
                      : Query(IndexQuery("is_unique = 1 AND is_primary_key = 0", schema, table));
  if (!rows) {
    return WrapError(std::move(rows).error(), primary ? "error getting table primary keys infos rows" : "error getting table unique indexes infos rows");
  }
  return rows;
}

std::string Mssql::BuildCreateSchemaStatement(std::string_view schema) const {
  // The schema's escaped name sits inside the EXEC's string literal, so its quotes are doubled too.
  const std::string create = "CREATE SCHEMA " + EscapeIfNeeded(schema, *this);
  // The name is compared as plain text in the first literal but is an identifier in the second, so
  // only the EXEC text carries the escaped form. A schema named sales gives EXEC(N'CREATE SCHEMA
  // sales') when its name needs no escaping.
  return fmt::format("\n\tIF NOT EXISTS (SELECT * FROM sys.schemas WHERE name = {})\n\tBEGIN\n\t\tEXEC({})\n\tEND",
                     MssqlStringLiteral(schema), MssqlStringLiteral(create));
}

std::string Mssql::BuildCreateTableStatement(const TableName& table, std::string_view column_definitions,
                                             std::string_view primary_key_columns) const {
  // The catalog check compares the raw names as text, while table.qualified, the column
  // definitions and the key columns go in as SQL and must already be escaped. The parenthesis
  // opened here stays open until the key clause has been added. With "id int" and key "id" the end
  // reads (id int, primary key (id)) END.
  std::string sql = fmt::format(
      "IF NOT EXISTS (SELECT * FROM sys.tables WHERE name = {} AND schema_id = SCHEMA_ID({})) BEGIN CREATE TABLE {} "
      "({}",
      MssqlStringLiteral(table.table), MssqlStringLiteral(table.schema), table.qualified, column_definitions);
  if (!primary_key_columns.empty()) fmt::format_to(std::back_inserter(sql), ", primary key ({})", primary_key_columns);
  sql += ") END";
  return sql;
}

// The N makes the literal nvarchar. Without it SQL Server converts the text to the database's code
// page, and characters that page lacks are lost.
std::string MssqlStringLiteral(std::string_view text) { return "N" + Quoted(text, '\''); }

// Tries the driver's own name first, then the type code, and at last returns whatever is left, so
// the result is never empty and an error can name the type. The name is more exact than the code:
// MONEY, for one, appears in DriverTypes but has no code in NameOfSqlType.
std::string MssqlDriverTypeName(const OdbcColumnDescription& description) {
  std::string name = AsciiUpper(description.type_name);
  // Microsoft's driver names an identity column's type "int identity".
  if (const size_t blank = name.find(' '); blank != std::string::npos) name.resize(blank);
  // TIMESTAMP is returned at once although it has no entry. Going on to the type code could turn
  // it into BINARY, and the column would then be accepted.
  if (DriverTypes().contains(name) || name == "TIMESTAMP") return name;
  if (description.sql_type == kSqlSsUdt) return name.empty() ? std::string("UDT") : name;
  if (std::string_view by_code = NameOfSqlType(description.sql_type); !by_code.empty()) return std::string(by_code);
  return name.empty() ? fmt::format("SQL TYPE {}", description.sql_type) : name;
}

Result<std::unique_ptr<System>> NewMssql(const ConnectionInfo& connection, std::stop_token stop) {
  // The namer passed here and DriverTypes belong together: changing the names one produces means
  // changing the keys of the other.
  auto executor = OpenOdbcPool(connection.name, connection.connection_string, ConnectOptionsOf(connection, stop), MssqlDriverTypeName);
  if (!executor) return WrapError(std::move(executor).error(), "error opening mssql db");
  // The pool passes to the new Mssql, which owns it from here on.
  return std::make_unique<Mssql>(connection.name, std::move(*executor));
}

// CHECKSUM is an int: widened first, so that ABS of its least value cannot overflow.
std::string Mssql::PartitionHashExpression(std::string_view column_sql, int count) const {
  // ABS comes before the remainder because in T-SQL % keeps the sign of its left side: -7 % 4 is
  // -3, while ABS(-7) % 4 is 3. The result therefore lies between 0 and count - 1 for a positive
  // count; a count of zero would make the query fail with a division by zero. The column goes in
  // as SQL and must already be escaped.
  return fmt::format("ABS(CAST(CHECKSUM({}) AS bigint)) % {}", column_sql, count);
}

}  // namespace ravlen
