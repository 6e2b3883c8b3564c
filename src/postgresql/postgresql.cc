#include "postgresql/postgresql.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "common/text.h"
#include "executors/open_connection_pool.h"

namespace ravlen {
namespace {

constexpr std::array<std::string_view, 86> kReservedWords = {
    "all",          "analyse",         "analyze",        "and",          "any",
    "array",        "as",              "asc",            "asymmetric",   "both",
    "case",         "cast",            "check",          "collate",      "column",
    "constraint",   "create",          "current_catalog", "current_date", "current_role",
    "current_time", "current_timestamp", "current_user", "default",      "desc",
    "distinct",     "do",              "else",           "end",          "except",
    "false",        "for",             "foreign",        "from",         "full",
    "grant",        "group",           "having",         "in",           "initially",
    "inner",        "intersect",       "into",           "is",           "join",
    "leading",      "left",            "like",           "limit",        "localtime",
    "localtimestamp", "natural",       "not",            "null",         "offset",
    "on",           "only",            "or",             "order",        "outer",
    "overlaps",     "placing",         "primary",        "references",   "returning",
    "right",        "select",          "session_user",   "similar",      "some",
    "symmetric",    "table",           "then",           "to",           "trailing",
    "true",         "union",           "unique",         "user",         "using",
    "variadic",     "verbose",         "when",           "where",        "window",
    "with",
};

using TypeTable = std::unordered_map<std::string_view, PipeType>;

const TypeTable& DriverTypes() {
  static const TypeTable table = [] {
    TypeTable types = {
        {"BOOL", PipeType::kBool},         {"INT2", PipeType::kInt16},        {"INT4", PipeType::kInt32},
        {"INT8", PipeType::kInt64},        {"FLOAT4", PipeType::kFloat32},    {"FLOAT8", PipeType::kFloat64},
        {"NUMERIC", PipeType::kDecimal},   {"DATE", PipeType::kDate},         {"TIME", PipeType::kTime},
        {"TIMESTAMP", PipeType::kDatetime}, {"TIMESTAMPTZ", PipeType::kDatetimetz}, {"TEXT", PipeType::kNtext},
        {"BYTEA", PipeType::kBlob},        {"JSON", PipeType::kJson},         {"JSONB", PipeType::kJson},
        {"UUID", PipeType::kUuid},         {"BIT", PipeType::kVarbit},        {"VARBIT", PipeType::kVarbit},
        {"142", PipeType::kXml},
    };
    for (std::string_view name : {"VARCHAR", "BPCHAR", "INTERVAL", "INET", "CIDR", "MACADDR", "POINT", "LINE", "LSEG",
                                  "BOX", "PATH", "POLYGON", "CIRCLE", "774", "1266", "2970", "3220", "3614", "3615",
                                  "5038"}) {
      types.emplace(name, PipeType::kNvarchar);
    }
    return types;
  }();
  return table;
}

const TypeTable& CatalogTypes() {
  static const TypeTable table = [] {
    TypeTable types = {
        {"boolean", PipeType::kBool},
        {"smallint", PipeType::kInt16},
        {"integer", PipeType::kInt32},
        {"bigint", PipeType::kInt64},
        {"real", PipeType::kFloat32},
        {"double precision", PipeType::kFloat64},
        {"numeric", PipeType::kDecimal},
        {"date", PipeType::kDate},
        {"time without time zone", PipeType::kTime},
        {"timestamp without time zone", PipeType::kDatetime},
        {"timestamp with time zone", PipeType::kDatetimetz},
        {"text", PipeType::kNtext},
        {"bytea", PipeType::kBlob},
        {"json", PipeType::kJson},
        {"jsonb", PipeType::kJson},
        {"uuid", PipeType::kUuid},
        {"bit", PipeType::kVarbit},
        {"bit varying", PipeType::kVarbit},
        {"xml", PipeType::kXml},
    };
    for (std::string_view name :
         {"character varying", "character", "time with time zone", "interval", "inet", "cidr", "macaddr", "point",
          "line", "lseg", "box", "path", "polygon", "circle", "pg_lsn", "tsvector", "tsquery", "pg_snapshot",
          "txid_snapshot"}) {
      types.emplace(name, PipeType::kNvarchar);
    }
    return types;
  }();
  return table;
}

// Every PostgreSQL value has a text form that its type reads back (what the server prints), so a
// type without a pipe type of its own (an array, an enum, a range, an extension's type, money...)
// travels as that text.
PipeType LookUp(const TypeTable& table, std::string_view name) {
  if (auto found = table.find(name); found != table.end()) return found->second;
  return PipeType::kNvarchar;
}

// The type of `type_oid` with modifier `type_modifier` (SQL expressions) as a CREATE TABLE in
// another database writes it: format_type's text, which leaves out the schema of a type on the
// search path, with the schema of every type outside pg_catalog (or of an array's element type) put
// back, since the other database's search path may differ ("ravlen.hstore", "public.mood[]").
// NULL for an unknown type.
std::string DeclaredTypeSql(std::string_view type_oid, std::string_view type_modifier) {
  return fmt::format(
      "(SELECT CASE WHEN en.nspname <> 'pg_catalog' AND pg_type_is_visible(et.oid)"
      " THEN quote_ident(en.nspname) || '.' ELSE '' END || format_type(t.oid, {1})"
      " FROM pg_type t"
      " JOIN pg_type et ON et.oid = CASE WHEN t.typcategory = 'A' AND t.typelem <> 0 THEN t.typelem ELSE t.oid END"
      " JOIN pg_namespace en ON en.oid = et.typnamespace"
      " WHERE t.oid = {0})",
      type_oid, type_modifier);
}

// The declared type of the information_schema.columns row at hand.
std::string ColumnDeclaredTypeSql() {
  return fmt::format(
      "(SELECT {} FROM pg_attribute a JOIN pg_class c ON c.oid = a.attrelid"
      " JOIN pg_namespace n ON n.oid = c.relnamespace"
      " WHERE n.nspname = columns.table_schema AND c.relname = columns.table_name"
      " AND a.attname = columns.column_name AND NOT a.attisdropped)",
      DeclaredTypeSql("a.atttypid", "a.atttypmod"));
}

constexpr std::string_view kColumnInfosQuery =
    "\n\t\tWITH PrimaryKeys AS (\n\t\t\tSELECT kcu.column_name\n\t\t\t  FROM information_schema.key_column_usage AS "
    "kcu\n\t\t\t  JOIN information_schema.table_constraints AS tc\n\t\t\t\tON (kcu.constraint_name = "
    "tc.constraint_name AND kcu.table_name = tc.table_name AND kcu.table_schema = tc.table_schema)\n\t\t\t WHERE "
    "tc.constraint_type = 'PRIMARY KEY'\n\t\t\t   AND kcu.table_schema = {}\n\t\t\t   AND kcu.table_name = "
    "{}\n\t\t)\n\t\tSELECT columns.column_name AS col_name,\n\t\t\t   columns.data_type AS col_type,\n\t\t\t   "
    "COALESCE(columns.numeric_precision, -1) AS col_precision,\n\t\t\t   COALESCE(columns.numeric_scale, -1) AS "
    "col_scale,\n\t\t\t   COALESCE(columns.character_maximum_length, -1) AS col_length,\n\t\t\t   CASE WHEN "
    "pk.column_name IS NOT NULL THEN true ELSE false END AS col_is_primary,\n\t\t\t   {} AS "
    "col_declared_type\n\t\t  FROM information_schema.columns\n\t\t "
    " LEFT JOIN PrimaryKeys pk ON columns.column_name = pk.column_name\n\t\t WHERE columns.table_schema = "
    "{}\n\t\t   AND columns.table_name = {}\n\t\t ORDER BY columns.ordinal_position;";

// The two index queries differ only in which indexes they keep. They look at the one table the
// schema and the exact name address (a LIKE over every schema would let a table of the same name
// elsewhere, or a name holding "_", supply another table's key), list the key columns quoted with
// any quote inside doubled, and answer the indexes in name order, so "the first" is always the same.
std::string IndexQuery(std::string_view index_filter, std::string_view schema, std::string_view table) {
  return fmt::format(
      "\n\t\tSELECT table_name,\n\t\t       index_name,\n\t\t       concat('\"', string_agg(replace(column_name, "
      "'\"', '\"\"'), '\", \"' ORDER BY i), '\"') as index_columns\n\t\t  FROM (\n\t\t       SELECT t.relname AS "
      "table_name,\n\t\t       \t\t  i.relname "
      "AS index_name,\n\t\t       \t\t  a.attname AS column_name,\n\t\t         \t  (SELECT i\n\t\t            \t FROM "
      "(SELECT *, row_number() OVER () i\n\t\t                \t\t FROM unnest(indkey) WITH ORDINALITY AS a(v)) "
      "a\n\t\t           \t\tWHERE v = attnum)\n\t\t         FROM pg_class t, pg_class i, pg_index ix, pg_attribute "
      "a, pg_namespace n\n\t\t        WHERE t.oid = ix.indrelid\n\t\t          AND i.oid = ix.indexrelid\n\t\t          AND "
      "a.attrelid = t.oid\n\t\t          AND a.attnum = ANY (ix.indkey)\n\t\t          AND n.oid = t.relnamespace\n\t\t"
      "          AND t.relkind = 'r'\n{}\t\t          AND n.nspname = {}\n\t\t          AND t.relname = {}\n\t\t"
      "        ORDER BY table_name, index_name, i\n\t\t       ) raw\n\t\t GROUP BY table_name, index_name\n\t\t ORDER BY "
      "index_name;",
      index_filter, Quoted(schema, '\''), Quoted(table, '\''));
}

// Every column by name with its primary-key flag and its type's oid, for which the binary COPY form
// writes each value.
constexpr std::string_view kColumnNamesQuery =
    "SELECT a.attname, COALESCE(a.attnum = ANY (ix.indkey), false), a.atttypid::int8\n"
    "  FROM pg_attribute a\n"
    "  JOIN pg_class t ON t.oid = a.attrelid\n"
    "  JOIN pg_namespace n ON n.oid = t.relnamespace\n"
    "  LEFT JOIN pg_index ix ON ix.indrelid = t.oid AND ix.indisprimary\n"
    " WHERE n.nspname = {} AND t.relname = {} AND a.attnum > 0 AND NOT a.attisdropped\n"
    " ORDER BY a.attnum";

}  // namespace

std::string Postgresql::Escape(std::string_view identifier) const { return Quoted(identifier, '"'); }

bool Postgresql::IsReservedKeyword(std::string_view identifier) const {
  return std::ranges::find(kReservedWords, identifier) != kReservedWords.end();
}

Result<PipeType> Postgresql::DbTypeToPipeType(std::string_view catalog_type) const {
  return LookUp(CatalogTypes(), catalog_type);
}

Result<PipeType> Postgresql::DriverTypeToPipeType(const ColumnType& column, std::string_view /*database_type*/) const {
  return LookUp(DriverTypes(), column.database_type);
}

Result<bool> Postgresql::HasDeclaredType(std::string_view declared_type) const {
  SingleRow answer = connection().QueryRow(fmt::format("SELECT to_regtype({}) IS NOT NULL", Quoted(declared_type, '\'')));
  std::array<Value, 1> exists;
  RAVLEN_RETURN_IF_ERROR(answer.Scan(exists), "error asking whether the type exists");
  return ValueToBool(exists[0]);
}

Result<std::vector<std::string>> Postgresql::GetQueryColumnDeclaredTypes(std::span<const ColumnType> columns) const {
  if (columns.empty()) return std::vector<std::string>();
  std::string type_ids;
  std::string type_modifiers;
  for (const ColumnType& column : columns) {
    if (!type_ids.empty()) {
      type_ids += ',';
      type_modifiers += ',';
    }
    type_ids += std::to_string(column.type_id);
    type_modifiers += std::to_string(column.type_modifier);
  }
  // One statement for every column, in column order.
  auto rows = Query(fmt::format(
      "SELECT COALESCE({}, '') FROM unnest('{{{}}}'::oid[], '{{{}}}'::int4[]) WITH ORDINALITY AS c(type_id, "
      "type_modifier, position) ORDER BY c.position",
      DeclaredTypeSql("c.type_id", "c.type_modifier"), type_ids, type_modifiers));
  if (!rows) return std::unexpected(std::move(rows).error());
  std::vector<std::string> declared_types;
  std::array<Value, 1> row;
  while ((*rows)->Next()) {
    RAVLEN_RETURN_IF_ERROR((*rows)->Scan(row), "error reading declared types");
    auto text = ValueToString(row[0]);
    if (!text) return WrapError(std::move(text).error(), "error reading declared types");
    declared_types.push_back(std::move(*text));
  }
  RAVLEN_RETURN_IF_ERROR((*rows)->Err(), "error reading declared types");
  (void)(*rows)->Close();
  return declared_types;
}

Result<std::string> Postgresql::PipeTypeToCreateType(const ColumnInfo& column) const {
  switch (column.pipe_type) {
    case PipeType::kBool: return "boolean";
    case PipeType::kInt16: return "smallint";
    case PipeType::kInt32: return "integer";
    case PipeType::kInt64: return "bigint";
    case PipeType::kFloat32: return "real";  // "float" alone is double precision
    case PipeType::kFloat64: return "double precision";
    // PostgreSQL's money keeps the two decimals of its locale; another system's money (SQL Server's
    // has four) stays exact as a decimal.
    case PipeType::kMoney:
    case PipeType::kDecimal:
      if (column.decimal_ok && column.scale >= 0 && column.scale <= 1000 && column.precision >= 1 &&
          column.precision <= 1000 && column.precision >= column.scale) {
        return fmt::format("decimal({},{})", column.precision, column.scale);
      }
      return "decimal";  // unconstrained: any exact value
    case PipeType::kDate: return "date";
    case PipeType::kTime: return "time";
    case PipeType::kDatetime: return "timestamp";
    case PipeType::kDatetimetz: return "timestamptz";
    case PipeType::kVarchar:
    case PipeType::kNvarchar:
    case PipeType::kText:
    case PipeType::kNtext: return "text";
    case PipeType::kVarbinary:
    case PipeType::kBlob: return "bytea";
    case PipeType::kJson: return "jsonb";
    case PipeType::kUuid: return "uuid";
    case PipeType::kXml: return "xml";
    case PipeType::kVarbit: return "varbit";
  }
  return Fail("unsupported pipeType for postgresql: {}", PipeTypeName(column.pipe_type));
}

// reltuples is what the last VACUUM or ANALYZE counted, and below zero while neither has run.
std::string Postgresql::BuildTableRowEstimateQuery(std::string_view schema, std::string_view table) const {
  return fmt::format(
      "SELECT c.reltuples::bigint FROM pg_catalog.pg_class AS c JOIN pg_catalog.pg_namespace AS n ON n.oid = "
      "c.relnamespace WHERE n.nspname = {} AND c.relname = {}",
      Quoted(schema, '\''), Quoted(table, '\''));
}

Result<std::unique_ptr<RowSet>> Postgresql::GetTableColumnInfosRows(std::string_view schema,
                                                                        std::string_view table) const {
  const std::string quoted_schema = Quoted(schema, '\'');
  const std::string quoted_table = Quoted(table, '\'');
  auto rows = Query(fmt::format(kColumnInfosQuery, quoted_schema, quoted_table, ColumnDeclaredTypeSql(), quoted_schema,
                                quoted_table));
  if (!rows) return WrapError(std::move(rows).error(), "error getting table column infos rows");
  return rows;
}

Result<std::unique_ptr<RowSet>> Postgresql::GetTableKeyRows(TableKey key, std::string_view schema,
                                                    std::string_view table) const {
  const bool primary = key == TableKey::kPrimary;
  auto rows = primary ? Query(IndexQuery("\t\t          AND ix.indisprimary = true\n", schema, table))
                      : Query(IndexQuery("\t\t          AND ix.indisunique = true\n\t\t          AND ix.indisprimary = false\n",
                               schema, table));
  if (!rows) return WrapError(std::move(rows).error(), "error getting table unique indexes infos rows");
  return rows;
}

Result<std::vector<PostgresTableColumn>> Postgresql::ReadTableColumns(std::string_view schema, std::string_view table) const {
  auto rows = Query(fmt::format(kColumnNamesQuery, Quoted(schema, '\''), Quoted(table, '\'')));
  if (!rows) return WrapError(std::move(rows).error(), "error getting table column infos rows");
  std::vector<PostgresTableColumn> columns;
  std::array<Value, 3> row;
  while ((*rows)->Next()) {
    RAVLEN_RETURN_IF_ERROR((*rows)->Scan(row), "error scanning table column infos rows");
    RAVLEN_ASSIGN_OR_RETURN(std::string name, ValueToString(row[0]), "error scanning table column infos rows");
    RAVLEN_ASSIGN_OR_RETURN(const bool is_primary_key, ValueToBool(row[1]), "error scanning table column infos rows");
    RAVLEN_ASSIGN_OR_RETURN(const int64_t type_oid, ValueToInt64(row[2]), "error scanning table column infos rows");
    columns.push_back({.name = std::move(name),
                       .is_primary_key = is_primary_key,
                       .type_oid = static_cast<uint32_t>(type_oid)});
  }
  RAVLEN_RETURN_IF_ERROR((*rows)->Err(), "error scanning table column infos rows");
  (void)(*rows)->Close();
  if (columns.empty()) return Fail("no columns found for table {}.{}", schema, table);
  return columns;
}

Result<std::unique_ptr<System>> NewPostgresql(const ConnectionInfo& connection, std::stop_token stop) {
  auto executor = OpenPostgresPool(connection.name, connection.connection_string, ConnectOptionsOf(connection, stop));
  if (!executor) return WrapError(std::move(executor).error(), "error opening postgresql db");
  return std::make_unique<Postgresql>(connection.name, std::move(*executor));
}

// hashtext is PostgreSQL's own hash of a text (an int4); every type has a text form.
std::string Postgresql::PartitionHashExpression(std::string_view column_sql, int count) const {
  return fmt::format("mod(abs(hashtext(({})::text)::bigint), {})", column_sql, count);
}

namespace {

// The exporting transaction stays open on its own connection; "the snapshot can be imported only
// as long as the transaction that exported it is open". Rolled back as the session goes.
class PostgresHeldSnapshot final : public HeldSnapshot {
 public:
  PostgresHeldSnapshot(std::unique_ptr<PostgresSession> session, std::string id)
      : session_(std::move(session)), id_(std::move(id)) {}
  const std::string& id() const override { return id_; }

 private:
  std::unique_ptr<PostgresSession> session_;
  std::string id_;
};

}  // namespace

Result<std::unique_ptr<HeldSnapshot>> Postgresql::ExportSnapshot() const {
  RAVLEN_ASSIGN_OR_RETURN(std::unique_ptr<PostgresSession> session, postgres_connection().OpenSession(),
                          "error exporting a snapshot");
  RAVLEN_RETURN_IF_ERROR(session->Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"),
                         "error exporting a snapshot");
  RAVLEN_ASSIGN_OR_RETURN(std::string id, session->QueryValue("SELECT pg_export_snapshot()"),
                          "error exporting a snapshot");
  return std::make_unique<PostgresHeldSnapshot>(std::move(session), std::move(id));
}

}  // namespace ravlen
