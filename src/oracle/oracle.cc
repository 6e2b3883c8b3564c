#include "oracle/oracle.h"

#include <sql.h>
#include <sqlext.h>
#include <sys/random.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "common/text.h"
#include "executors/open_connection_pool.h"

namespace ravlen {
namespace {

using TypeTable = std::unordered_map<std::string_view, PipeType>;

// The names OracleDriverTypeName gives a result column's type.
const TypeTable& DriverTypes() {
  static const TypeTable table = {
      {"CHAR", PipeType::kNvarchar},
      {"NCHAR", PipeType::kNvarchar},
      {"ROWID", PipeType::kNvarchar},
      {"UROWID", PipeType::kNvarchar},
      {"IntervalDS_DTY", PipeType::kNvarchar},
      {"IntervalYM_DTY", PipeType::kNvarchar},
      {"LONG", PipeType::kNtext},
      {"OCIClobLocator", PipeType::kNtext},
      {"NUMBER", PipeType::kDecimal},
      {"IBFloat", PipeType::kFloat32},
      {"IBDouble", PipeType::kFloat64},
      {"DATE", PipeType::kDatetime},
      {"TimeStampDTY", PipeType::kDatetime},
      {"TimeStampTZ_DTY", PipeType::kDatetimetz},
      {"TimeStampLTZ_DTY", PipeType::kDatetimetz},
      {"RAW", PipeType::kVarbinary},
      {"OCIBlobLocator", PipeType::kBlob},
      {"OCIFileLocator", PipeType::kBlob},
  };
  return table;
}

// The names the column query reports: all_tab_columns.data_type with the precision of timestamps
// taken out and every interval as "INTERVAL". An Oracle DATE holds a time of day to the second, so
// it is a datetime, not a date.
const TypeTable& CatalogTypes() {
  static const TypeTable table = {
      {"CHAR", PipeType::kNvarchar},
      {"NCHAR", PipeType::kNvarchar},
      {"VARCHAR2", PipeType::kNvarchar},
      {"UROWID", PipeType::kNvarchar},
      {"INTERVAL", PipeType::kNvarchar},
      {"CLOB", PipeType::kNtext},
      {"NCLOB", PipeType::kNtext},
      {"NUMBER", PipeType::kDecimal},
      {"FLOAT", PipeType::kFloat64},
      {"BINARY_DOUBLE", PipeType::kFloat64},
      {"BINARY_FLOAT", PipeType::kFloat32},
      {"DATE", PipeType::kDatetime},
      {"TIMESTAMP", PipeType::kDatetime},
      {"TIMESTAMP WITH TIME ZONE", PipeType::kDatetimetz},
      {"TIMESTAMP WITH LOCAL TIME ZONE", PipeType::kDatetimetz},
      {"RAW", PipeType::kVarbinary},
      {"BLOB", PipeType::kBlob},
  };
  return table;
}

Result<PipeType> LookUp(const TypeTable& table, std::string_view name) {
  if (auto found = table.find(name); found != table.end()) return found->second;
  return Fail("unsupported database type for oracle: {}", name);
}

std::string AsciiUpper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// "TIMESTAMP(6) WITH TIME ZONE" as "TIMESTAMP WITH TIME ZONE", "INTERVAL DAY(2) TO SECOND(6)" as
// "INTERVAL DAY TO SECOND": the driver names some types with their precision.
std::string WithoutPrecision(std::string_view name) {
  std::string bare;
  int depth = 0;
  for (const char c : name) {
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      bare += c;
    }
  }
  return bare;
}

// What the Oracle ODBC driver names each type (SQL_DESC_TYPE_NAME), as the driver type table knows
// it. The name decides, not the code: the driver describes DATE (which keeps its time of day) and
// every TIMESTAMP, with a zone or without, alike as SQL_TYPE_TIMESTAMP; NUMBER(p,s) as a decimal of
// that precision but FLOAT as a double, as it does BINARY_DOUBLE; CLOB as character data. A
// timestamp's or an interval's name may carry its precision ("TIMESTAMP(6) WITH TIME ZONE", as JDBC
// names it), which is taken out here. An interval may not get that far: the driver has been seen to
// fail describing a query that selects one.
const std::unordered_map<std::string_view, std::string_view>& DriverNames() {
  static const std::unordered_map<std::string_view, std::string_view> names = {
      {"CHAR", "CHAR"},
      {"VARCHAR2", "CHAR"},
      {"VARCHAR", "CHAR"},
      {"NCHAR", "NCHAR"},
      {"NVARCHAR2", "NCHAR"},
      {"NUMBER", "NUMBER"},
      {"FLOAT", "NUMBER"},  // a NUMBER whose precision counts bits
      {"BINARY_FLOAT", "IBFloat"},
      {"BINARY_DOUBLE", "IBDouble"},
      {"DATE", "DATE"},
      {"TIMESTAMP", "TimeStampDTY"},
      {"TIMESTAMP WITH TIME ZONE", "TimeStampTZ_DTY"},
      {"TIMESTAMP WITH LOCAL TIME ZONE", "TimeStampLTZ_DTY"},
      {"INTERVAL DAY TO SECOND", "IntervalDS_DTY"},
      {"INTERVAL YEAR TO MONTH", "IntervalYM_DTY"},
      {"CLOB", "OCIClobLocator"},
      {"NCLOB", "OCIClobLocator"},
      {"BLOB", "OCIBlobLocator"},
      {"LONG RAW", "OCIBlobLocator"},  // bytes, like a BLOB's
      {"BFILE", "OCIFileLocator"},
      {"RAW", "RAW"},
      {"LONG", "LONG"},
      {"ROWID", "ROWID"},
      {"UROWID", "UROWID"},
  };
  return names;
}

// For a driver that leaves the type name out.
std::string_view NameOfSqlType(SQLSMALLINT sql_type) {
  switch (sql_type) {
    case SQL_CHAR:
    case SQL_VARCHAR: return "CHAR";
    case SQL_WCHAR:
    case SQL_WVARCHAR: return "NCHAR";
    case SQL_DECIMAL:
    case SQL_NUMERIC: return "NUMBER";
    case SQL_REAL: return "IBFloat";
    case SQL_FLOAT:
    case SQL_DOUBLE: return "IBDouble";
    case SQL_TYPE_DATE: return "DATE";
    case SQL_TYPE_TIMESTAMP: return "TimeStampDTY";
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR: return "OCIClobLocator";
    case SQL_LONGVARBINARY: return "OCIBlobLocator";
    case SQL_BINARY:
    case SQL_VARBINARY: return "RAW";
    case SQL_INTERVAL_DAY_TO_SECOND: return "IntervalDS_DTY";
    case SQL_INTERVAL_YEAR_TO_MONTH: return "IntervalYM_DTY";
    default: return {};
  }
}

// Names inside a string literal of a catalog query or statement.
std::string Literal(std::string_view text) { return OracleStringLiteral(text); }

// Names are compared exactly: the catalog holds them as created, upper case for a name created
// without quotes. Numbers travel as text (TO_CHAR), so that the shared readers get "10" however the
// driver describes a computed NUMBER (as a decimal, or as a double, which they do not read as a
// count). A timestamp's precision is taken out of its type name, and every interval is "INTERVAL".
// A length is a character column's length in characters, a RAW's in bytes, and -1 for the rest.
constexpr std::string_view kColumnInfosQuery = R"sql(SELECT col.column_name AS col_name,
       CASE WHEN col.data_type LIKE 'INTERVAL%' THEN 'INTERVAL'
            ELSE REGEXP_REPLACE(col.data_type, '\(\d+\)', '') END AS col_type,
       TO_CHAR(COALESCE(col.data_precision, -1)) AS col_precision,
       TO_CHAR(COALESCE(col.data_scale, -1)) AS col_scale,
       TO_CHAR(CASE WHEN col.data_type IN ('CHAR', 'NCHAR', 'VARCHAR2', 'NVARCHAR2') THEN col.char_length
                    WHEN col.data_type = 'RAW' THEN col.data_length
                    ELSE -1 END) AS col_length,
       CASE WHEN pk.column_name IS NULL THEN '0' ELSE '1' END AS col_is_primary
  FROM all_tab_columns col
  LEFT JOIN (SELECT cc.column_name
               FROM all_constraints c
               JOIN all_cons_columns cc
                 ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name AND cc.table_name = c.table_name
              WHERE c.constraint_type = 'P' AND c.owner = {0} AND c.table_name = {1}) pk
    ON pk.column_name = col.column_name
 WHERE col.owner = {0} AND col.table_name = {1}
 ORDER BY col.column_id)sql";

// Each index's columns in double quotes (quotes inside doubled) joined by ", ", as the merge's
// name-list reader takes them. all_indexes.owner owns the index and table_owner the table; the
// primary key's constraint belongs to the table's owner. A function-based index's columns are
// expressions under generated names, not columns a merge can compare.
constexpr std::string_view kUniqueIndexesQuery = R"sql(SELECT i.table_name AS table_name,
       i.index_name AS index_name,
       LISTAGG('"' || REPLACE(c.column_name, '"', '""') || '"', ', ')
         WITHIN GROUP (ORDER BY c.column_position) AS index_columns
  FROM all_indexes i
  JOIN all_ind_columns c ON c.index_owner = i.owner AND c.index_name = i.index_name
 WHERE i.table_owner = {0}
   AND i.table_name = {1}
   AND i.uniqueness = 'UNIQUE'
   AND i.index_type NOT LIKE 'FUNCTION-BASED%'
   AND NOT EXISTS (SELECT 1
                     FROM all_constraints k
                    WHERE k.constraint_type = 'P'
                      AND k.owner = i.table_owner
                      AND k.table_name = i.table_name
                      AND k.index_name = i.index_name)
 GROUP BY i.table_name, i.index_name
 ORDER BY i.index_name)sql";

constexpr std::string_view kPrimaryKeysQuery = R"sql(SELECT c.table_name AS table_name,
       c.constraint_name AS index_name,
       LISTAGG('"' || REPLACE(cc.column_name, '"', '""') || '"', ', ')
         WITHIN GROUP (ORDER BY cc.position) AS index_columns
  FROM all_constraints c
  JOIN all_cons_columns cc
    ON cc.owner = c.owner AND cc.constraint_name = c.constraint_name AND cc.table_name = c.table_name
 WHERE c.constraint_type = 'P'
   AND c.owner = {0}
   AND c.table_name = {1}
 GROUP BY c.table_name, c.constraint_name
 ORDER BY c.constraint_name)sql";

bool IsAsciiAlphanumeric(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Masks every `IDENTIFIED BY "<password>"` whose password is made of the letters and digits
// RandomPrintableAsciiCharacters draws; a quote in a user's own name is not taken for one.
std::string MaskPasswords(std::string_view text) {
  static constexpr std::string_view kClause = "IDENTIFIED BY \"";
  std::string masked;
  size_t start = 0;
  for (size_t at = text.find(kClause); at != std::string_view::npos; at = text.find(kClause, at + 1)) {
    const size_t password = at + kClause.size();
    size_t end = password;
    while (end < text.size() && IsAsciiAlphanumeric(text[end])) ++end;
    if (end == password || end >= text.size() || text[end] != '"') continue;
    masked.append(text.substr(start, at - start));
    masked += "IDENTIFIED BY ***";
    start = end + 1;
    at = end;
  }
  masked.append(text.substr(start));
  return masked;
}

}  // namespace

std::string Oracle::Escape(std::string_view identifier) const { return Quoted(identifier, '"'); }

Status Oracle::Exec(std::string_view sql) const {
  auto executed = System::Exec(sql);
  if (executed) return executed;
  return Fail(Error(MaskPasswords(executed.error().message()), executed.error().kind()));
}

Result<PipeType> Oracle::DbTypeToPipeType(std::string_view catalog_type) const {
  return LookUp(CatalogTypes(), catalog_type);
}

Result<PipeType> Oracle::DriverTypeToPipeType(const ColumnType& column, std::string_view /*database_type*/) const {
  return LookUp(DriverTypes(), column.database_type);
}

Result<std::string> Oracle::PipeTypeToCreateType(const ColumnInfo& column) const {
  switch (column.pipe_type) {
    case PipeType::kNvarchar:
    case PipeType::kVarchar:
    case PipeType::kXml:
    case PipeType::kVarbit: {
      // Lengths count characters in the pipe model, and a varchar2 counts bytes under the default
      // length semantics: four bytes hold any character in UTF-8. Past 4000 bytes only a clob holds
      // the text.
      const int64_t bytes = column.length > INT64_MAX / 4 ? INT64_MAX : column.length * 4;
      if (!column.length_ok || bytes <= 0) return "varchar2(4000)";
      if (bytes > 4000) return "clob";
      return fmt::format("varchar2({})", bytes);
    }
    case PipeType::kText:
    case PipeType::kNtext:
    case PipeType::kJson: return "clob";
    case PipeType::kInt16: return "number(5)";
    case PipeType::kInt32: return "number(10)";
    case PipeType::kInt64: return "number(19)";
    case PipeType::kFloat32: return "BINARY_FLOAT";
    case PipeType::kFloat64: return "BINARY_DOUBLE";
    case PipeType::kDecimal:
    case PipeType::kMoney:
      // Exact either way: a NUMBER without precision holds any value of up to 38 digits at any
      // scale. It stands in for a precision the source did not declare, and for a negative scale,
      // which is how the readers write an unknown one.
      if (!column.decimal_ok || column.precision < 1) return "number";
      if (column.precision > 38) {
        return Fail("column {} is decimal({},{}) :: an oracle number holds at most 38 digits", column.name,
                    column.precision, column.scale);
      }
      // Oracle takes a scale above the precision (number(2,5) holds 0.00012).
      if (column.scale < 0 || column.scale > 127) return "number";
      return fmt::format("number({},{})", column.precision, column.scale);
    case PipeType::kBool: return "number(1)";
    case PipeType::kDate: return "date";
    // Oracle has no time of day apart from a date; a duration (MySQL's time) fits a text as well.
    case PipeType::kTime: return "varchar2(256)";
    case PipeType::kDatetime: return "timestamp(9)";
    case PipeType::kDatetimetz: return "timestamp(9) with time zone";
    case PipeType::kUuid: return "raw(16)";
    case PipeType::kBlob: return "blob";
    case PipeType::kVarbinary:
      if (!column.length_ok || column.length <= 0) return "raw(2000)";
      if (column.length > 2000) return "blob";
      return fmt::format("raw({})", column.length);
  }
  return Fail("unsupported pipe type for oracle: {}", PipeTypeName(column.pipe_type));
}

std::string Oracle::SelectTableQuery(std::string_view table_reference, std::span<const ColumnInfo> columns) const {
  const auto zoned = [](const ColumnInfo& column) { return column.pipe_type == PipeType::kDatetimetz; };
  if (!std::ranges::any_of(columns, zoned)) return System::SelectTableQuery(table_reference, columns);
  std::string list;
  for (const ColumnInfo& column : columns) {
    if (!list.empty()) list += ", ";
    const std::string name = Escape(column.name);
    if (zoned(column)) {
      // The cast gives a TIMESTAMP WITH LOCAL TIME ZONE the session's offset, from which
      // SYS_EXTRACT_UTC reads UTC as it does from any zoned timestamp.
      fmt::format_to(std::back_inserter(list), "SYS_EXTRACT_UTC(CAST({0} AS TIMESTAMP WITH TIME ZONE)) AS {0}", name);
    } else {
      list += name;
    }
  }
  return fmt::format("SELECT {} FROM {}", list, table_reference);
}

// num_rows is what the optimizer statistics last gathered; null until they have been.
std::string Oracle::BuildTableRowEstimateQuery(std::string_view schema, std::string_view table) const {
  return fmt::format("SELECT num_rows FROM all_tables WHERE owner = {} AND table_name = {}", Literal(schema),
                     Literal(table));
}

Result<std::unique_ptr<RowSet>> Oracle::GetTableColumnInfosRows(std::string_view schema,
                                                                    std::string_view table) const {
  auto rows = Query(fmt::format(kColumnInfosQuery, Literal(schema), Literal(table)));
  if (!rows) return WrapError(std::move(rows).error(), "error getting table column infos rows");
  return rows;
}

Result<std::unique_ptr<RowSet>> Oracle::GetTableKeyRows(TableKey key, std::string_view schema,
                                                    std::string_view table) const {
  const bool primary = key == TableKey::kPrimary;
  auto rows = primary ? Query(fmt::format(kPrimaryKeysQuery, Literal(schema), Literal(table)))
                      : Query(fmt::format(kUniqueIndexesQuery, Literal(schema), Literal(table)));
  if (!rows) {
    return WrapError(std::move(rows).error(), primary ? "error getting table primary keys infos rows" : "error getting table unique indexes infos rows");
  }
  return rows;
}

std::string Oracle::BuildCreateSchemaStatement(std::string_view schema) const {
  auto password = RandomPrintableAsciiCharacters(20);
  if (!password) {
    // The step runs what this returns, so the failure is the server's to report.
    return fmt::format("BEGIN RAISE_APPLICATION_ERROR(-20000, {}); END;",
                       Literal(fmt::format("error generating random password :: {}", password.error().message())));
  }
  // A CREATE USER cannot stand in a PL/SQL block except as the text of an EXECUTE IMMEDIATE, whose
  // literal doubles the quotes of the name once more. Nobody learns the password: the schema only
  // holds tables.
  const std::string create = fmt::format("CREATE USER {} IDENTIFIED BY \"{}\"", Escape(schema), *password);
  return fmt::format(
      "DECLARE n NUMBER; BEGIN SELECT COUNT(*) INTO n FROM all_users WHERE username = {}; IF n = 0 THEN EXECUTE "
      "IMMEDIATE {}; END IF; END;",
      Literal(schema), Literal(create));
}

std::string Oracle::BuildCreateTableStatement(const TableName& table, std::string_view column_definitions,
                                              std::string_view primary_key_columns) const {
  std::string create = fmt::format("CREATE TABLE {} ({}", table.qualified, column_definitions);
  if (!primary_key_columns.empty()) fmt::format_to(std::back_inserter(create), ", PRIMARY KEY ({})", primary_key_columns);
  create += ')';
  return fmt::format(
      "DECLARE n NUMBER; BEGIN SELECT COUNT(*) INTO n FROM all_tables WHERE owner = {} AND table_name = {}; IF n = 0 "
      "THEN EXECUTE IMMEDIATE {}; END IF; END;",
      Literal(table.schema), Literal(table.table), Literal(create));
}

// ORA-00942: the table does not exist, which is what the drop wants.
std::string Oracle::BuildDropTableStatement(std::string_view table) const {
  return fmt::format(
      "BEGIN EXECUTE IMMEDIATE {}; EXCEPTION WHEN OTHERS THEN IF SQLCODE != -942 THEN RAISE; END IF; END;",
      Literal(fmt::format("DROP TABLE {} PURGE", table)));
}

std::string OracleDriverTypeName(const OdbcColumnDescription& description) {
  const std::string name = AsciiUpper(description.type_name);
  if (auto known = DriverNames().find(WithoutPrecision(name)); known != DriverNames().end()) {
    return std::string(known->second);
  }
  if (!name.empty()) return name;
  if (std::string_view by_code = NameOfSqlType(description.sql_type); !by_code.empty()) return std::string(by_code);
  return fmt::format("SQL TYPE {}", description.sql_type);
}

std::string OracleStringLiteral(std::string_view text) { return Quoted(text, '\''); }

Result<std::string> RandomPrintableAsciiCharacters(int count) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  // 248 is the largest multiple of 62 below 256: a byte from 248 up is drawn again, so that every
  // character is as likely as every other.
  static constexpr size_t kAccepted = 256 / kAlphabet.size() * kAlphabet.size();
  const size_t wanted = count > 0 ? static_cast<size_t>(count) : 0;
  std::string characters;
  characters.reserve(wanted);
  unsigned char bytes[64];
  while (characters.size() < wanted) {
    const ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail("error generating random number:: {}", std::error_code(errno, std::generic_category()).message());
    }
    for (ssize_t i = 0; i < got && characters.size() < wanted; ++i) {
      if (bytes[i] < kAccepted) characters += kAlphabet[bytes[i] % kAlphabet.size()];
    }
  }
  return characters;
}

Result<std::unique_ptr<System>> NewOracle(const ConnectionInfo& connection, std::stop_token stop) {
  auto executor = OpenOdbcPool(connection.name, connection.connection_string, ConnectOptionsOf(connection, stop), OracleDriverTypeName);
  if (!executor) return WrapError(std::move(executor).error(), "error opening oracle db");
  return std::make_unique<Oracle>(connection.name, std::move(*executor));
}

// ORA_HASH(expr, max_bucket) answers a bucket in [0, max_bucket].
std::string Oracle::PartitionHashExpression(std::string_view column_sql, int count) const {
  return fmt::format("ORA_HASH({}, {})", column_sql, count - 1);
}

}  // namespace ravlen
