#include "snowflake/snowflake.h"

#include <sql.h>
#include <sqlext.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "common/text.h"
#include "core/column_names.h"
#include "executors/open_connection_pool.h"

namespace ravlen {
namespace {

// Sorted, so that membership is a binary search. Snowflake reads these words as keywords in any
// case, but a name is only ever compared here as the catalog holds it, and every name is quoted
// anyway.
constexpr auto kReservedWords = [] {
  std::array<std::string_view, 56> words = {
      "alter", "and", "as", "between", "by", "case", "cast", "check", "collate", "column", "create", "current_date",
      "current_time", "current_timestamp", "delete", "desc", "distinct", "drop", "else", "exists", "false", "for",
      "from", "full", "grant", "group", "having", "in", "inner", "insert", "intersect", "into", "is", "join", "left",
      "like", "not", "null", "on", "or", "order", "outer", "revoke", "right", "select", "set", "table", "then", "true",
      "union", "update", "using", "values", "when", "where", "with",
  };
  std::ranges::sort(words);
  return words;
}();
static_assert(std::ranges::none_of(kReservedWords, [](std::string_view word) { return word.empty(); }),
              "every reserved word is given");

using TypeTable = std::unordered_map<std::string_view, PipeType>;

// The names SnowflakeDriverTypeName gives a result column's type: those of the driver's own type
// table, where all fixed-point numbers are FIXED and all floats REAL.
const TypeTable& DriverTypes() {
  static const TypeTable table = {
      {"BOOLEAN", PipeType::kBool},
      {"FIXED", PipeType::kDecimal},
      {"REAL", PipeType::kFloat64},
      {"DATE", PipeType::kDate},
      {"TIME", PipeType::kTime},
      {"TIMESTAMP_NTZ", PipeType::kDatetime},
      {"TIMESTAMP_LTZ", PipeType::kDatetimetz},
      {"TIMESTAMP_TZ", PipeType::kDatetimetz},
      {"BINARY", PipeType::kVarbinary},
      {"TEXT", PipeType::kNvarchar},
      // Semi-structured values come as their JSON text.
      {"VARIANT", PipeType::kNvarchar},
      {"OBJECT", PipeType::kNvarchar},
      {"ARRAY", PipeType::kNvarchar},
  };
  return table;
}

// INFORMATION_SCHEMA.COLUMNS.DATA_TYPE. A table's geography or geometry is read as bytes; a query's
// is refused, since the driver describes it only as binary.
const TypeTable& CatalogTypes() {
  static const TypeTable table = {
      {"BOOLEAN", PipeType::kBool},
      {"NUMBER", PipeType::kDecimal},
      {"FLOAT", PipeType::kFloat64},
      {"DATE", PipeType::kDate},
      {"TIME", PipeType::kTime},
      {"TIMESTAMP_NTZ", PipeType::kDatetime},
      {"TIMESTAMP_LTZ", PipeType::kDatetimetz},
      {"TIMESTAMP_TZ", PipeType::kDatetimetz},
      {"TEXT", PipeType::kNvarchar},
      // JSON texts, which written as hex bytes would no longer be the same values.
      {"VARIANT", PipeType::kNvarchar},
      {"ARRAY", PipeType::kNvarchar},
      {"OBJECT", PipeType::kNvarchar},
      {"BINARY", PipeType::kVarbinary},
      {"GEOGRAPHY", PipeType::kVarbinary},
      {"GEOMETRY", PipeType::kVarbinary},
  };
  return table;
}

Result<PipeType> LookUp(const TypeTable& table, std::string_view name) {
  if (auto found = table.find(name); found != table.end()) return found->second;
  return Fail("unsupported database type for snowflake: {}", name);
}

std::string AsciiUpper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

// Snowflake's type names and their synonyms, as the driver type table names them. The driver
// describes all three timestamps as SQL_TYPE_TIMESTAMP, so only the name tells them apart.
// TIMESTAMP alone is not among them: which of the three it means is a session setting.
const std::unordered_map<std::string_view, std::string_view>& DriverNames() {
  static const std::unordered_map<std::string_view, std::string_view> names = {
      {"NUMBER", "FIXED"},          {"DECIMAL", "FIXED"},          {"NUMERIC", "FIXED"},
      {"INT", "FIXED"},             {"INTEGER", "FIXED"},          {"BIGINT", "FIXED"},
      {"SMALLINT", "FIXED"},        {"TINYINT", "FIXED"},          {"BYTEINT", "FIXED"},
      {"FIXED", "FIXED"},           {"FLOAT", "REAL"},             {"FLOAT4", "REAL"},
      {"FLOAT8", "REAL"},           {"DOUBLE", "REAL"},            {"DOUBLE PRECISION", "REAL"},
      {"REAL", "REAL"},             {"VARCHAR", "TEXT"},           {"CHAR", "TEXT"},
      {"CHARACTER", "TEXT"},        {"STRING", "TEXT"},            {"TEXT", "TEXT"},
      {"BINARY", "BINARY"},         {"VARBINARY", "BINARY"},       {"BOOLEAN", "BOOLEAN"},
      {"DATE", "DATE"},             {"TIME", "TIME"},              {"DATETIME", "TIMESTAMP_NTZ"},
      {"TIMESTAMP_NTZ", "TIMESTAMP_NTZ"}, {"TIMESTAMP_LTZ", "TIMESTAMP_LTZ"}, {"TIMESTAMP_TZ", "TIMESTAMP_TZ"},
      {"VARIANT", "VARIANT"},       {"OBJECT", "OBJECT"},          {"ARRAY", "ARRAY"},
  };
  return names;
}

// The codes older drivers report for Snowflake's own types.
constexpr SQLSMALLINT kSqlSfTimestampLtz = 2000;
constexpr SQLSMALLINT kSqlSfTimestampTz = 2001;
constexpr SQLSMALLINT kSqlSfTimestampNtz = 2002;
constexpr SQLSMALLINT kSqlSfArray = 2003;
constexpr SQLSMALLINT kSqlSfObject = 2004;
constexpr SQLSMALLINT kSqlSfVariant = 2005;

// For a driver that leaves the type name out.
std::string_view NameOfSqlType(SQLSMALLINT sql_type) {
  switch (sql_type) {
    case kSqlSfTimestampLtz: return "TIMESTAMP_LTZ";
    case kSqlSfTimestampTz: return "TIMESTAMP_TZ";
    case kSqlSfTimestampNtz: return "TIMESTAMP_NTZ";
    case kSqlSfArray: return "ARRAY";
    case kSqlSfObject: return "OBJECT";
    case kSqlSfVariant: return "VARIANT";
    case SQL_DECIMAL:
    case SQL_NUMERIC:
    case SQL_INTEGER:
    case SQL_BIGINT:
    case SQL_SMALLINT:
    case SQL_TINYINT: return "FIXED";
    case SQL_DOUBLE:
    case SQL_FLOAT:
    case SQL_REAL: return "REAL";
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR: return "TEXT";
    case SQL_BIT: return "BOOLEAN";
    case SQL_TYPE_DATE: return "DATE";
    case SQL_TYPE_TIME: return "TIME";
    case SQL_TYPE_TIMESTAMP: return "TIMESTAMP_NTZ";
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return "BINARY";
    default: return {};
  }
}

// Names are compared exactly, as the catalog holds them (upper case for a name created without
// quotes), so a table whose name differs from another only in case is still found alone.
constexpr std::string_view kColumnInfosQuery =
    "\n\t\tSELECT\n\t\t\tcolumns.COLUMN_NAME AS col_name,\n\t\t\tcolumns.DATA_TYPE AS col_type,\n\t\t\t"
    "coalesce(columns.NUMERIC_PRECISION, -1) AS col_precision,\n\t\t\tcoalesce(columns.NUMERIC_SCALE, -1) AS "
    "col_scale,\n\t\t\tcoalesce(columns.CHARACTER_MAXIMUM_LENGTH, -1) AS col_length,\n\t\t\tfalse as "
    "is_primary_key\n\t\tFROM\n\t\t\tINFORMATION_SCHEMA.COLUMNS columns\n\t\tWHERE \n\t\t\tcolumns.TABLE_SCHEMA = "
    "{}\n\t\t\tAND columns.TABLE_NAME = {}\n\t\tORDER BY\n\t\t\tcolumns.ORDINAL_POSITION;";

// Keys as the shared index readers take them: table name, key name, and the key's columns each in
// double quotes (quotes inside doubled) joined by ", ", one row per key. Held in memory, since
// SHOW answers one row per key column and the grouping happens here.
class KeyListRows final : public RowSet {
 public:
  using Row = std::array<std::string, 3>;

  explicit KeyListRows(std::vector<Row> rows) : rows_(std::move(rows)) {}

  Status Close() override { return {}; }
  const std::vector<ColumnType>& ColumnTypes() const override {
    static const std::vector<ColumnType> types = {
        {.name = "table_name", .database_type = "TEXT", .scan_type = ValueKind::kText},
        {.name = "constraint_name", .database_type = "TEXT", .scan_type = ValueKind::kText},
        {.name = "index_columns", .database_type = "TEXT", .scan_type = ValueKind::kText},
    };
    return types;
  }
  Result<std::vector<std::string>> Columns() const override {
    std::vector<std::string> names;
    for (const ColumnType& type : ColumnTypes()) names.push_back(type.name);
    return names;
  }
  Status Err() const override { return {}; }
  bool Next() override { return ++position_ < rows_.size(); }
  Status Scan(std::span<Value> destinations) override {
    if (position_ >= rows_.size()) return Fail("no current row to scan");
    if (destinations.size() > 3) return Fail("a key row has 3 columns, not {}", destinations.size());
    for (size_t i = 0; i < destinations.size(); ++i) destinations[i] = Value::Text(rows_[position_][i]);
    return {};
  }

 private:
  std::vector<Row> rows_;
  size_t position_ = static_cast<size_t>(-1);
};

// Where each needed column of a SHOW ... KEYS answer is. SHOW names its columns in lower case;
// they are looked up without regard to case, and by name, since their order is Snowflake's.
struct KeyAnswerColumns {
  size_t table_name = 0;
  size_t column_name = 0;
  size_t key_sequence = 0;
  size_t constraint_name = 0;
};

Result<KeyAnswerColumns> FindKeyAnswerColumns(std::span<const std::string> names) {
  KeyAnswerColumns found;
  for (auto [wanted, index] :
       {std::pair{"table_name", &found.table_name}, std::pair{"column_name", &found.column_name},
        std::pair{"key_sequence", &found.key_sequence}, std::pair{"constraint_name", &found.constraint_name}}) {
    const auto at = std::ranges::find_if(names, [&](std::string_view name) { return EqualsIgnoreCase(name, wanted); });
    if (at == names.end()) return Fail("the answer has no column {}", wanted);
    *index = static_cast<size_t>(at - names.begin());
  }
  return found;
}

// One key column as SHOW lists it.
struct KeyColumn {
  int64_t sequence = 0;
  std::string name;
};

struct Key {
  std::string table_name;
  std::vector<KeyColumn> columns;
};

// Reads every row of a SHOW ... KEYS answer and groups its key columns by key, each key's columns
// in key order; the keys come in name order.
Result<std::vector<KeyListRows::Row>> GroupKeyColumns(RowSet& rows, const System& system) {
  auto names = rows.Columns();
  if (!names) return std::unexpected(std::move(names).error());
  auto at = FindKeyAnswerColumns(*names);
  if (!at) return std::unexpected(std::move(at).error());

  std::map<std::string, Key, std::less<>> keys;
  std::vector<Value> row(names->size());
  while (rows.Next()) {
    if (auto scanned = rows.Scan(row); !scanned) return WrapError(std::move(scanned).error(), "error scanning keys");
    auto table_name = ValueToString(row[at->table_name]);
    auto column_name = ValueToString(row[at->column_name]);
    auto constraint_name = ValueToString(row[at->constraint_name]);
    auto sequence = ValueToInt64(row[at->key_sequence]);
    for (const Error* error : {table_name ? nullptr : &table_name.error(), column_name ? nullptr : &column_name.error(),
                               constraint_name ? nullptr : &constraint_name.error(),
                               sequence ? nullptr : &sequence.error()}) {
      if (error) return WrapError(*error, "error scanning keys");
    }
    Key& key = keys[*constraint_name];
    key.table_name = std::move(*table_name);
    key.columns.push_back({*sequence, std::move(*column_name)});
  }
  if (auto err = rows.Err(); !err) return WrapError(std::move(err).error(), "error scanning keys");

  std::vector<KeyListRows::Row> grouped;
  for (auto& [constraint_name, key] : keys) {
    std::ranges::sort(key.columns, {}, &KeyColumn::sequence);
    std::vector<std::string> column_names;
    for (KeyColumn& column : key.columns) column_names.push_back(std::move(column.name));
    grouped.push_back({std::move(key.table_name), constraint_name, JoinEscaped(column_names, system)});
  }
  return grouped;
}

// `kind` is PRIMARY or UNIQUE.
Result<std::unique_ptr<RowSet>> KeyRows(const System& system, std::string_view kind, std::string_view schema,
                                             std::string_view table) {
  auto rows = system.Query(
      fmt::format("SHOW {} KEYS IN TABLE {}", kind, GetSchemaPeriodTable(schema, table, system, true)));
  if (!rows) return std::unexpected(std::move(rows).error());
  auto grouped = GroupKeyColumns(**rows, system);
  (void)(*rows)->Close();
  if (!grouped) return std::unexpected(std::move(grouped).error());
  return std::make_unique<KeyListRows>(std::move(*grouped));
}

}  // namespace

std::string Snowflake::Escape(std::string_view identifier) const { return Quoted(identifier, '"'); }

bool Snowflake::IsReservedKeyword(std::string_view identifier) const {
  return std::ranges::binary_search(kReservedWords, identifier);
}

Result<PipeType> Snowflake::DbTypeToPipeType(std::string_view catalog_type) const {
  return LookUp(CatalogTypes(), catalog_type);
}

Result<PipeType> Snowflake::DriverTypeToPipeType(const ColumnType& column, std::string_view /*database_type*/) const {
  return LookUp(DriverTypes(), column.database_type);
}

Result<std::string> Snowflake::PipeTypeToCreateType(const ColumnInfo& column) const {
  switch (column.pipe_type) {
    case PipeType::kBool: return "boolean";
    case PipeType::kInt16:
    case PipeType::kInt32:
    case PipeType::kInt64: return "number";
    case PipeType::kDecimal:
      // A decimal whose precision the source did not declare (PostgreSQL's bare numeric) takes the
      // widest number with room on both sides of the point.
      if (!column.decimal_ok || column.precision < 1) return "number(38,18)";
      if (column.precision > 38 || column.scale > 38) {
        return Fail("unsupported decimal for snowflake: column {} is decimal({},{}), wider than the 38 digits of "
                    "snowflake's number",
                    column.name, column.precision, column.scale);
      }
      // A negative scale is how the readers write an unknown one.
      if (column.scale < 0) return "number(38,18)";
      // A scale above the precision (Oracle's number(2,5) holds 0.00012) means values below one
      // with at most `scale` digits, all of which number(scale,scale) holds.
      if (column.scale > column.precision) return fmt::format("number({0},{0})", column.scale);
      return fmt::format("number({},{})", column.precision, column.scale);
    // A bare number has no fraction and would round the cents away.
    case PipeType::kMoney: return "number(19,4)";
    case PipeType::kFloat32:
    case PipeType::kFloat64: return "real";
    case PipeType::kDate: return "date";
    case PipeType::kTime: return "time";
    case PipeType::kDatetime: return "datetime";
    case PipeType::kDatetimetz: return "timestamp_tz";
    case PipeType::kVarchar:
    case PipeType::kNvarchar:
    case PipeType::kText:
    case PipeType::kNtext:
    case PipeType::kXml:
    case PipeType::kVarbit: return "text";
    case PipeType::kJson: return "variant";
    case PipeType::kVarbinary:
    case PipeType::kBlob:
    case PipeType::kUuid: return "varbinary";
  }
  return Fail("unsupported pipeType for snowflake: {}", PipeTypeName(column.pipe_type));
}

// Snowflake keeps each table's row count in its metadata.
std::string Snowflake::BuildTableRowEstimateQuery(std::string_view schema, std::string_view table) const {
  return fmt::format("SELECT row_count FROM INFORMATION_SCHEMA.TABLES WHERE table_schema = {} AND table_name = {}",
                     SnowflakeStringLiteral(schema), SnowflakeStringLiteral(table));
}

Result<std::unique_ptr<RowSet>> Snowflake::GetTableColumnInfosRows(std::string_view schema,
                                                                       std::string_view table) const {
  auto rows = Query(fmt::format(kColumnInfosQuery, SnowflakeStringLiteral(schema), SnowflakeStringLiteral(table)));
  if (!rows) return WrapError(std::move(rows).error(), "error getting table column infos rows");
  return rows;
}

Result<std::unique_ptr<RowSet>> Snowflake::GetTableKeyRows(TableKey key, std::string_view schema,
                                                    std::string_view table) const {
  const bool primary = key == TableKey::kPrimary;
  auto rows = primary ? KeyRows(*this, "PRIMARY", schema, table)
                      : KeyRows(*this, "UNIQUE", schema, table);
  if (!rows) {
    return WrapError(std::move(rows).error(), primary ? "error getting table primary keys infos rows" : "error getting table unique indexes infos rows");
  }
  return rows;
}

std::string Snowflake::SelectTableQuery(std::string_view table_reference, std::span<const ColumnInfo> columns) const {
  const auto converted = [](const ColumnInfo& column) {
    return column.pipe_type == PipeType::kTime || column.pipe_type == PipeType::kDatetimetz;
  };
  if (!std::ranges::any_of(columns, converted)) return System::SelectTableQuery(table_reference, columns);
  std::string list;
  for (const ColumnInfo& column : columns) {
    if (!list.empty()) list += ", ";
    const std::string name = Escape(column.name);
    if (column.pipe_type == PipeType::kTime) {
      fmt::format_to(std::back_inserter(list), "TO_VARCHAR({0}, 'HH24:MI:SS.FF9') AS {0}", name);
    } else if (column.pipe_type == PipeType::kDatetimetz) {
      // The UTC reading of the instant, whichever zone the value or the session has.
      fmt::format_to(std::back_inserter(list), "CONVERT_TIMEZONE('UTC', {0})::TIMESTAMP_NTZ(9) AS {0}", name);
    } else {
      list += name;
    }
  }
  return fmt::format("SELECT {} FROM {}", list, table_reference);
}

std::string SnowflakeDriverTypeName(const OdbcColumnDescription& description) {
  const std::string name = AsciiUpper(description.type_name);
  if (auto known = DriverNames().find(name); known != DriverNames().end()) return std::string(known->second);
  // Snowflake types no table maps keep their names for the refusal, even where the code alone would
  // map (GEOGRAPHY comes as SQL_BINARY, and which timestamp TIMESTAMP means is a session setting).
  static constexpr std::array<std::string_view, 6> kUnmapped = {"GEOGRAPHY", "GEOMETRY", "VECTOR",
                                                                "TIMESTAMP", "MAP",      "FILE"};
  if (std::ranges::find(kUnmapped, name) != kUnmapped.end()) return name;
  // Any other name (a driver's own spelling of a type) counts for less than the code.
  if (std::string_view by_code = NameOfSqlType(description.sql_type); !by_code.empty()) return std::string(by_code);
  if (!name.empty()) return name;
  return fmt::format("SQL TYPE {}", description.sql_type);
}

std::string SnowflakeStringLiteral(std::string_view text) {
  std::string literal = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') literal += c;
    literal += c;
  }
  literal += '\'';
  return literal;
}

Result<std::unique_ptr<System>> NewSnowflake(const ConnectionInfo& connection, std::stop_token stop) {
  auto executor = OpenOdbcPool(connection.name, connection.connection_string, ConnectOptionsOf(connection, stop), SnowflakeDriverTypeName);
  if (!executor) return WrapError(std::move(executor).error(), "error opening snowflake db");
  return std::make_unique<Snowflake>(connection.name, std::move(*executor));
}

// HASH answers a signed 64-bit number; MOD keeps its sign, so ABS comes after it.
std::string Snowflake::PartitionHashExpression(std::string_view column_sql, int count) const {
  return fmt::format("ABS(MOD(HASH({}), {}))", column_sql, count);
}

}  // namespace ravlen
