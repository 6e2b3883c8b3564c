#include "mysql/loading.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "common/log.h"
#include "core/column_names.h"
#include "core/system.h"
#include "executors/value.h"

namespace ravlen {
namespace {

// DATABASE() limits the search to the connection's current database. The order matters: a file
// without described fields is matched to the columns by position.
constexpr std::string_view kColumnsQuery = R"(
		SELECT COLUMN_NAME, DATA_TYPE, COLUMN_KEY = 'PRI'
		  FROM information_schema.COLUMNS
		 WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = {0}
		 ORDER BY ORDINAL_POSITION)";

// Unique indexes other than the primary key sort first, so that a natural key wins over a
// surrogate one, as it does for the other targets.
constexpr std::string_view kMergeKeyQuery = R"(
		SELECT INDEX_NAME, COLUMN_NAME
		  FROM information_schema.STATISTICS
		 WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = {0} AND NON_UNIQUE = 0
		 ORDER BY INDEX_NAME = 'PRIMARY', INDEX_NAME, SEQ_IN_INDEX)";

// Used by the merge delete when the job names no alias of its own.
constexpr std::string_view kDefaultTargetAlias = "t";
// Names the target inside the insert's NOT EXISTS, apart from the outer statement's target.
constexpr std::string_view kCurrentRowAlias = "ravlen_current";

// Gives the text as a quoted SQL literal, for use where a value is meant; identifiers go through
// Escape instead.
std::string MysqlLiteral(std::string_view text) {
  std::string literal;
  AppendMysqlStringLiteral(literal, text);
  return literal;
}

// A null cell becomes an empty string instead of an error, so a caller cannot tell the two apart.
Result<std::string> ScannedText(const Value& value) {
  if (value.IsNull()) return std::string();
  return ValueToString(value);
}

// What a final CSV field needs on its way into its column. The file holds bytes as hex, a uuid as
// 36 characters and a flag as true or false; the load statement alone would store those texts.
enum class FieldConversion {
  // The field is stored as the server reads it, so it needs no variable unless the null marker has
  // to be compared.
  kNone,
  kUnhex,
  // Dashes go first, which leaves 32 hex digits and so 16 bytes.
  kUuidToBytes,
  kFlagToNumber,
  kFlagToBit,
  kBinaryDigitsToBit,
  kTextToGeometry,
};

// Compares the bare lower-case type name without a length, so "binary" matches and "binary(16)"
// would not.
bool IsByteType(std::string_view data_type) {
  static constexpr std::array<std::string_view, 6> kTypes = {"binary", "varbinary", "tinyblob",
                                                             "blob",   "mediumblob", "longblob"};
  return std::ranges::find(kTypes, data_type) != kTypes.end();
}

// The bit type is left out on purpose of the caller's order: ConversionFor has dealt with it
// before it asks here.
bool IsNumberType(std::string_view data_type) {
  static constexpr std::array<std::string_view, 11> kTypes = {"tinyint", "smallint", "mediumint", "int",
                                                              "integer", "bigint",   "decimal",   "numeric",
                                                              "float",   "double",   "real"};
  return std::ranges::find(kTypes, data_type) != kTypes.end();
}

// The choice needs both sides, the field's type and the column's. A uuid going into binary is
// turned into bytes but into char stays text, while binary data is unhexed whatever the column is,
// because the file holds hex in either case.
FieldConversion ConversionFor(PipeType pipe_type, std::string_view data_type) {
  switch (pipe_type) {
    case PipeType::kVarbinary:
    case PipeType::kBlob: return FieldConversion::kUnhex;
    case PipeType::kUuid: return IsByteType(data_type) ? FieldConversion::kUuidToBytes : FieldConversion::kNone;
    case PipeType::kBool:
      // A CASE mixing numbers and texts yields text, which a BIT column would take as bytes.
      if (data_type == "bit") return FieldConversion::kFlagToBit;
      // A text column keeps the words true and false; a numeric one could not read them.
      return IsNumberType(data_type) ? FieldConversion::kFlagToNumber : FieldConversion::kNone;
    case PipeType::kVarbit: return data_type == "bit" ? FieldConversion::kBinaryDigitsToBit : FieldConversion::kNone;
    // A spatial column reads its value from the standard text (WKT) a spatial source writes.
    case PipeType::kNvarchar:
    case PipeType::kVarchar:
    case PipeType::kNtext:
    case PipeType::kText:
      // An ordinary text column takes the field as it stands; only a spatial one needs the text
      // parsed.
      return IsMysqlSpatialType(data_type) ? FieldConversion::kTextToGeometry : FieldConversion::kNone;
    default: return FieldConversion::kNone;
  }
}

// The value is an SQL expression, not data: a variable such as @v2 or a NULLIF around one. A null
// passes through each of these forms as null, so the null check can sit inside the conversion.
std::string Converted(FieldConversion conversion, std::string_view value) {
  switch (conversion) {
    case FieldConversion::kNone: return std::string(value);
    case FieldConversion::kUnhex: return fmt::format("UNHEX({})", value);
    case FieldConversion::kUuidToBytes: return fmt::format("UNHEX(REPLACE({}, '-', ''))", value);
    case FieldConversion::kFlagToNumber:
      // The ELSE lets a flag already written as a number through, so '1' stays '1'.
      return fmt::format("CASE {0} WHEN 'true' THEN 1 WHEN 'false' THEN 0 ELSE {0} END", value);
    case FieldConversion::kFlagToBit:
      return fmt::format("CAST(CASE {0} WHEN 'true' THEN 1 WHEN 'false' THEN 0 ELSE {0} END AS UNSIGNED)", value);
    // CONV answers text, so '101' in base 2 gives '5', and the cast makes it the number 5. Without
    // the cast a BIT column would store the character's byte.
    case FieldConversion::kBinaryDigitsToBit: return fmt::format("CAST(CONV({}, 2, 10) AS UNSIGNED)", value);
    case FieldConversion::kTextToGeometry: return fmt::format("ST_GeomFromText({})", value);
  }
  // Each enumerator returns above; this covers a value outside the enumeration.
  return std::string(value);
}

// The load statement reads only an unquoted NULL as a null value; any other marker is compared by
// the statement itself.
bool MarkerNeedsComparing(std::string_view null_marker) { return null_marker != Mysql::kFinalNull; }

// A non-empty insert_info takes precedence over file_path. The view points into csv, which
// therefore has to outlive it.
std::string_view FinalCsvPath(const FinalCsvInfo& csv) {
  return csv.insert_info.empty() ? std::string_view(csv.file_path) : std::string_view(csv.insert_info);
}

// With three warnings counted and one kept, the text ends like "left 3 warnings and its rows were
// rolled back :: Warning 1265: ...; and 2 more".
std::string DescribeWarnings(const LocalLoadOutcome& outcome, std::string_view path, std::string_view table) {
  std::string text = fmt::format("loading {} into {} left {} warning{}{}", path, table, outcome.warning_count,
                                 outcome.warning_count == 1 ? "" : "s",
                                 outcome.rolled_back ? " and its rows were rolled back" : "");
  std::string_view separator = " :: ";
  for (const StatementWarning& warning : outcome.warnings) {
    text += fmt::format("{}{} {}: {}", separator, warning.level, warning.code, warning.message);
    separator = "; ";
  }
  // The count can exceed the warnings kept. If none were kept, the separator is still " :: ", so
  // the sentence stays well formed.
  if (outcome.warning_count > outcome.warnings.size()) {
    text += fmt::format("{}and {} more", separator, outcome.warning_count - outcome.warnings.size());
  }
  return text;
}

// The statement that loads the file at `path` into the existing `table`, column by column.
Result<std::string> BuildLoadOfFile(const Mysql& system, std::string_view path, std::string_view null_marker,
                                    std::span<const ColumnInfo> fields, std::string_view table) {
  // The columns come from the server at this moment, so the table has to exist. A merge that is
  // only described has no work table yet and builds its clause from the target's columns instead.
  auto table_columns = ReadMysqlTableColumns(system, table);
  if (!table_columns) return WrapError(std::move(table_columns).error(), "error reading the columns to load into");
  auto clause = BuildMysqlLoadFieldClause(fields, table, *table_columns, null_marker, system);
  if (!clause) return std::unexpected(std::move(clause).error());
  return BuildMysqlLoadStatement(path, table, *clause, system);
}

// Columns the source lacks leave a merge's work table (and any index over them), so that one that
// cannot be empty does not refuse the load; the target gives them their defaults. Empty when the
// source fills every column.
std::string BuildDropUnfilledColumns(const Mysql& system, std::string_view work_table,
                                     std::span<const MysqlTableColumn> columns, std::span<const std::string> filled) {
  // For a target with id, name and note and a source filling id and name, this gives one ALTER
  // TABLE that drops note.
  std::string unfilled;
  for (const MysqlTableColumn& column : columns) {
    if (Holds(filled, column.name)) continue;
    unfilled += unfilled.empty() ? " DROP COLUMN " : ", DROP COLUMN ";
    unfilled += system.Escape(column.name);
  }
  return unfilled.empty() ? std::string() : fmt::format("ALTER TABLE {}{}", system.Escape(work_table), unfilled);
}

// Loads one final CSV into `table` and treats a load that left warnings as failed: the server
// reports bad values of a local file only as warnings, having stored zeros or cut texts instead.
// Without a session the load runs on a connection of the pool, in a transaction of its own.
// Answers the rows the server reported taking.
Result<int64_t> LoadFinalCsv(const Mysql& system, MysqlSession* session, std::string_view path,
                             std::string_view null_marker, std::span<const ColumnInfo> fields, std::string_view table,
                             std::stop_token stop) {
  // The statement is built before a connection is used, so a field that matches no column fails
  // without touching the table.
  auto statement = BuildLoadOfFile(system, path, null_marker, fields, table);
  if (!statement) return std::unexpected(std::move(statement).error());
  const std::string& sql = *statement;
  // The path is passed beside the statement that already names it, and kRollBack asks for the rows
  // to be undone when warnings appear. Either way the stop token goes along, so a cancelled
  // transfer can interrupt the load.
  auto outcome = session ? session->ExecWithLocalFile(sql, path, OnLoadWarnings::kRollBack, std::move(stop))
                         : system.mysql_connection().ExecWithLocalFile(sql, path, OnLoadWarnings::kRollBack,
                                                                       std::move(stop));
  if (!outcome) {
    return WrapError(std::move(outcome).error(),
                     fmt::format("error running ddl/dml on {} :: {}", system.GetSystemName(), sql));
  }
  // The statement itself succeeded here, so without this check altered values would count as
  // loaded.
  if (outcome->warning_count > 0) return Fail(DescribeWarnings(*outcome, path, system.Escape(table)));
  return outcome->affected_rows;
}

std::vector<std::string> Names(std::span<const MysqlTableColumn> columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const MysqlTableColumn& column : columns) names.push_back(column.name);
  return names;
}

// For the key a, b this gives "l.a = r.a AND l.b = r.b", with the columns escaped. The two sides
// are inserted as given, so callers escape them first. An empty key would give an empty condition,
// which is why ReadMysqlMergeKey fails rather than answer one.
std::string JoinKeyMatch(std::span<const std::string> key, std::string_view left, std::string_view right,
                         std::string_view equals, const Mysql& system) {
  std::string match;
  for (const std::string& column : key) {
    if (!match.empty()) match += " AND ";
    const std::string escaped = system.Escape(column);
    match += fmt::format("{}.{} {} {}.{}", left, escaped, equals, right, escaped);
  }
  return match;
}

}  // namespace

Result<std::vector<MysqlTableColumn>> ReadMysqlTableColumns(const Mysql& system, std::string_view table) {
  auto rows = system.Query(fmt::format(kColumnsQuery, MysqlLiteral(table)));
  if (!rows) return WrapError(std::move(rows).error(), "error getting table column infos rows");
  std::vector<MysqlTableColumn> columns;
  // One cell for each column of the select list, reused for every row; the texts are moved out
  // before the next Scan.
  std::array<Value, 3> row;
  while ((*rows)->Next()) {
    RAVLEN_RETURN_IF_ERROR((*rows)->Scan(row), "error scanning table column infos rows");
    auto name = ScannedText(row[0]);
    auto data_type = ScannedText(row[1]);
    auto is_primary_key = ValueToBool(row[2]);
    if (!name) return WrapError(std::move(name).error(), "error scanning table column infos rows");
    if (!data_type) return WrapError(std::move(data_type).error(), "error scanning table column infos rows");
    if (!is_primary_key) return WrapError(std::move(is_primary_key).error(), "error scanning table column infos rows");
    columns.push_back({.name = std::move(*name), .data_type = std::move(*data_type), .is_primary_key = *is_primary_key});
  }
  // Next also ends the loop when reading fails, so this tells a broken read from a complete one.
  // Otherwise a partial column list would pass as the whole table.
  RAVLEN_RETURN_IF_ERROR((*rows)->Err(), "error scanning table column infos rows");
  (void)(*rows)->Close();
  // An unknown table is no error to the catalog, it just has no rows, so it is caught here.
  if (columns.empty()) return Fail("no columns found for table {}", table);
  return columns;
}

// Takes all columns of the first index in the sorted answer. With PRIMARY on id, ux_b on email and
// ux_a on code and region, the rows of ux_a come first and the key is code, region; PRIMARY is
// used only when no other unique index exists.
Result<std::vector<std::string>> ReadMysqlMergeKey(const Mysql& system, std::string_view table) {
  auto rows = system.Query(fmt::format(kMergeKeyQuery, MysqlLiteral(table)));
  if (!rows) return WrapError(std::move(rows).error(), "error getting table index infos rows");
  std::optional<std::string> chosen_index;
  std::vector<std::string> key;
  std::array<Value, 2> row;
  while ((*rows)->Next()) {
    RAVLEN_RETURN_IF_ERROR((*rows)->Scan(row), "error scanning table index infos rows");
    auto index = ScannedText(row[0]);
    auto column = ScannedText(row[1]);
    if (!index) return WrapError(std::move(index).error(), "error scanning table index infos rows");
    if (!column) return WrapError(std::move(column).error(), "error scanning table index infos rows");
    // The first row settles the index. Rows of later ones are read and passed over, so columns of
    // two indexes never mix.
    if (!chosen_index) chosen_index = *index;
    if (*index == *chosen_index) key.push_back(std::move(*column));
  }
  RAVLEN_RETURN_IF_ERROR((*rows)->Err(), "error scanning table index infos rows");
  (void)(*rows)->Close();
  if (key.empty()) return Fail("no primary key found for table {}", table);
  return key;
}

// For an int field id and a blob field data this gives " (`id`, @v2) SET `data` = UNHEX(@v2)". The
// leading space lets it follow the rest of the load statement directly.
Result<std::string> BuildMysqlLoadFieldClause(std::span<const ColumnInfo> fields, std::string_view table,
                                              std::span<const MysqlTableColumn> table_columns,
                                              std::string_view null_marker, const Mysql& system) {
  // Each field goes into the column of its name; a file described by nothing holds one field per
  // table column, in the table's order.
  std::vector<const MysqlTableColumn*> receivers;
  if (fields.empty()) {
    for (const MysqlTableColumn& column : table_columns) receivers.push_back(&column);
  } else {
    // The answer must hold one name per field in the fields' order, because the loop below pairs
    // receivers and fields by index.
    auto matched = MatchSourceColumns(fields, Names(table_columns), system, system.Escape(table));
    if (!matched) return std::unexpected(std::move(matched).error());
    for (const std::string& name : *matched) {
      // Going back from name to column gives access to its data type. The search relies on matched
      // names being drawn from this table's list, and the pointers stay valid only as long as
      // table_columns does.
      receivers.push_back(&*std::ranges::find(table_columns, name, &MysqlTableColumn::name));
    }
  }
  const bool compare_marker = MarkerNeedsComparing(null_marker);
  const std::string marker = compare_marker ? MysqlLiteral(null_marker) : std::string();
  std::string targets;
  std::string assignments;
  for (size_t field_idx = 0; field_idx < receivers.size(); ++field_idx) {
    const MysqlTableColumn& column = *receivers[field_idx];
    // Without described fields there is no pipe type to go by, so nothing is converted.
    const FieldConversion conversion =
        fields.empty() ? FieldConversion::kNone : ConversionFor(fields[field_idx].pipe_type, column.data_type);
    if (!targets.empty()) targets += ", ";
    // The server can put the field straight into the column. With a marker to compare, even a
    // field without conversion has to take the longer way through a variable.
    if (conversion == FieldConversion::kNone && !compare_marker) {
      targets += system.Escape(column.name);
      continue;
    }
    // Numbered by the field's position, so numbers can be skipped: if only the second of three
    // fields goes in directly, the others use @v1 and @v3.
    const std::string variable = fmt::format("@v{}", field_idx + 1);
    targets += variable;
    // The marker is compared before any conversion; once unhexed or cast, the text would no longer
    // match it.
    const std::string value = compare_marker ? fmt::format("NULLIF({}, {})", variable, marker) : variable;
    if (!assignments.empty()) assignments += ", ";
    assignments += fmt::format("{} = {}", system.Escape(column.name), Converted(conversion, value));
  }
  if (assignments.empty()) return fmt::format(" ({})", targets);
  return fmt::format(" ({}) SET {}", targets, assignments);
}

std::string BuildMysqlLoadStatement(std::string_view path, std::string_view table, std::string_view field_clause,
                                    const Mysql& system) {
  std::string sql = "load data local infile ";
  AppendMysqlStringLiteral(sql, path);
  sql += " into table ";
  sql += system.Escape(table);
  // The files are UTF-8, and without this the server reads them in the database's default
  // character set, whatever the table's or the connection's: in a latin1 database "ï" would arrive
  // as "Ã¯".
  sql += " character set utf8mb4 fields terminated by '\\t' escaped by '\\\\'\n\t\tlines terminated by '\\n'";
  sql += field_clause;
  sql += ';';
  return sql;
}

// Collects two keys that may differ: the one rows are matched by, which can be another unique
// index, and the primary key, whose columns a merge never overwrites.
Result<MergeColumns> PlanMysqlMerge(const Mysql& system, const TransferJob& transfer, std::string_view table,
                                    std::span<const ColumnInfo> columns) {
  auto key = ReadMysqlMergeKey(system, table);
  if (!key) return WrapError(std::move(key).error(), "error scanning table primary index infos rows");
  auto table_columns = ReadMysqlTableColumns(system, table);
  if (!table_columns) return WrapError(std::move(table_columns).error(), "error scanning table column infos rows");
  std::vector<std::string> primary_key;
  for (const MysqlTableColumn& column : *table_columns) {
    if (column.is_primary_key) primary_key.push_back(column.name);
  }
  return PlanMergeColumns(transfer, columns, Names(*table_columns), std::move(*key), std::move(primary_key), system,
                          system.Escape(table));
}

// Take key code, primary key id, filled columns id, code and name, and current time for
// updated_at. The update then sets name from the work table and updated_at from the clock, and the
// insert writes all four. The update has to run first, or it would also go over the rows just
// inserted.
MysqlMergeStatements BuildMysqlMergeStatements(const TransferJob& transfer, std::string_view table,
                                               std::string_view work_table, const MergeColumns& plan,
                                               const Mysql& system) {
  const std::string target = system.Escape(table);
  const std::string work = system.Escape(work_table);
  // The source's columns, then those it lacks that take the current time; the target's other
  // columns take their defaults.
  std::vector<std::string> inserted = plan.filled;
  for (const std::string& column : plan.current_time) {
    // A column that is both filled and set to the current time is listed once, since an INSERT may
    // not name a column twice.
    if (!Holds(inserted, column)) inserted.push_back(column);
  }
  auto incoming_value = [&](const std::string& column) {
    // The clock wins over the source's value when a column is in both lists.
    return Holds(plan.current_time, column) ? std::string("CURRENT_TIMESTAMP") : "excluded." + system.Escape(column);
  };

  MysqlMergeStatements statements;
  const MergeInfo* merge = transfer.merge_info.get();
  // Without merge settings or with updating off, the update stays empty and rows whose key already
  // exists are left as they are.
  if (merge != nullptr && merge->update) {
    // Every value comes from the work table or the clock, never from another target column, so the
    // order in which MySQL applies the assignments cannot matter.
    std::string assignments;
    for (const std::string& column : inserted) {
      // Key columns already match or identify the row, and excluded ones are the job's choice to
      // leave alone. The insert below still writes all of them for new rows.
      if (Holds(plan.primary_key, column) || Holds(plan.key, column) || Holds(plan.excluded, column)) continue;
      if (!assignments.empty()) assignments += ", ";
      assignments += fmt::format("{}.{} = {}", target, system.Escape(column), incoming_value(column));
    }
    // When nothing but keys and excluded columns is left there is nothing to set, and an UPDATE
    // with an empty SET would be a syntax error.
    if (!assignments.empty()) {
      statements.update = fmt::format("UPDATE {0} JOIN {1} AS excluded ON {2} SET {3}", target, work,
                                      JoinKeyMatch(plan.key, target, "excluded", "=", system), assignments);
      if (!merge->update_when_matched.empty()) {
        statements.update += fmt::format(" WHERE {}.{}", target, merge->update_when_matched);
      }
    }
  }

  std::string names;
  std::string values;
  for (const std::string& column : inserted) {
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += system.Escape(column);
    values += incoming_value(column);
  }
  // The target is named twice, so the inner one needs its own alias to keep the column references
  // clear. The keys compare with =, under which a null equals nothing, so a row with a null in its
  // key is always inserted.
  statements.insert = fmt::format(
      "INSERT INTO {0} ({1}) SELECT {2} FROM {3} AS excluded WHERE NOT EXISTS (SELECT 1 FROM {0} AS {4} WHERE {5})",
      target, names, values, work, kCurrentRowAlias,
      JoinKeyMatch(plan.key, kCurrentRowAlias, "excluded", "=", system));
  return statements;
}

// Passing no session makes each call stand alone: a later file that fails does not undo this one.
Result<int64_t> Mysql::RunInsertCmd(const FinalCsvInfo& csv, const TransferJob& transfer,
                                    std::span<const ColumnInfo> columns, std::string_view /*schema*/,
                                    std::string_view table) const {
  auto loaded = LoadFinalCsv(*this, nullptr, FinalCsvPath(csv), kFinalNull, columns, table, transfer.cancellation);
  if (!loaded) return WrapError(std::move(loaded).error(), "error inserting csv into mysql");
  return *loaded;
}

namespace {

// Runs the files of a transfer one after another on the connection it owns. OpenInsertSession has
// already begun the transaction if there is to be one, so this class only has to end it.
class MysqlInsertSession final : public InsertSession {
 public:
  MysqlInsertSession(const Mysql& system, const TransferJob& transfer, std::unique_ptr<MysqlSession> session)
      : system_(system),
        stop_(transfer.cancellation),
        in_transaction_(!transfer.commit_per_file),
        session_(std::move(session)) {}

  Result<int64_t> Insert(const FinalCsvInfo& csv, std::span<const ColumnInfo> columns, std::string_view /*schema*/,
                         std::string_view table) override {
    auto loaded = LoadFinalCsv(system_, session_.get(), FinalCsvPath(csv), Mysql::kFinalNull, columns, table, stop_);
    if (!loaded) return WrapError(std::move(loaded).error(), "error inserting csv into mysql");
    return *loaded;
  }

  Status Commit() override {
    // With a commit per file no transaction was begun here, so there is nothing left to finish.
    if (!in_transaction_) return {};
    RAVLEN_RETURN_IF_ERROR(session_->Commit(), "error inserting csv into mysql");
    return {};
  }

 private:
  // Held by reference, so the dialect has to outlive the session.
  const Mysql& system_;
  std::stop_token stop_;
  // Follows the same flag that decides about Begin in OpenInsertSession; the two have to agree.
  bool in_transaction_;
  std::unique_ptr<MysqlSession> session_;
};

}  // namespace

// One connection for the whole load; unless the transfer commits per file, one transaction, so that
// a failure leaves an InnoDB target as it was (a table without transactions keeps what it took).
Result<std::unique_ptr<InsertSession>> Mysql::OpenInsertSession(const TransferJob& transfer) const {
  auto session = mysql_connection().OpenSession();
  if (!session) return WrapError(std::move(session).error(), "error inserting csv into mysql");
  if (!transfer.commit_per_file) {
    // Begun before the session object exists, so a failure here gives the caller an error and no
    // half-opened session.
    RAVLEN_RETURN_IF_ERROR((*session)->Begin(), "error inserting csv into mysql");
  }
  return std::make_unique<MysqlInsertSession>(*this, transfer, std::move(*session));
}

namespace {

// Each file goes into a copy of the target (CREATE TABLE ... LIKE, less the columns the source lacks),
// whose rows then update the target's rows of the same key and insert the others.
class MysqlWorkTableMerge final : public WorkTableLoad {
 public:
  MysqlWorkTableMerge(const Mysql& system, const TransferJob& transfer, std::span<const ColumnInfo> columns,
                      std::string_view table, MergeColumns plan, std::vector<MysqlTableColumn> target_columns)
      : system_(system),
        transfer_(transfer),
        columns_(columns),
        table_(table),
        plan_(std::move(plan)),
        target_columns_(std::move(target_columns)) {}

  size_t MaxTableNameBytes() const override { return kMysqlMaxIdentifierLength; }
  // The columns that pair work rows with target rows, which need not be the primary key.
  std::vector<std::string> MatchKey() const override { return plan_.key; }
  std::vector<std::string> CreateStatements(std::string_view work_table) const override {
    // LIKE copies the column definitions and indexes but no rows, so the work table starts empty
    // and checks values as the target would.
    std::vector<std::string> statements = {
        fmt::format("CREATE TABLE {} LIKE {}", system_.Escape(work_table), system_.Escape(table_))};
    // Has to follow the CREATE, as it alters the table made there. It is left out when the source
    // fills every column.
    if (std::string drop = BuildDropUnfilledColumns(system_, work_table, target_columns_, plan_.filled);
        !drop.empty()) {
      statements.push_back(std::move(drop));
    }
    return statements;
  }
  // Loads on a pool connection, so the work table has to be an ordinary table that other
  // connections can see, not a temporary one.
  Result<int64_t> Load(const FinalCsvInfo& csv, std::string_view work_table) const override {
    return LoadFinalCsv(system_, nullptr, FinalCsvPath(csv), Mysql::kFinalNull, columns_, work_table,
                        transfer_.cancellation);
  }
  // The work table does not exist yet: its columns are the target's that the source fills.
  Status DescribeLoad(std::string_view sample_file, std::string_view work_table,
                      LoadDescription& description) const override {
    // Repeats the effect of CreateStatements on paper: the same columns in the same order, so the
    // statement shown matches the one Load will build.
    std::vector<MysqlTableColumn> work_columns;
    std::ranges::copy_if(target_columns_, std::back_inserter(work_columns),
                         [&](const MysqlTableColumn& column) { return Holds(plan_.filled, column.name); });
    auto clause = BuildMysqlLoadFieldClause(columns_, work_table, work_columns, Mysql::kFinalNull, system_);
    if (!clause) return std::unexpected(std::move(clause).error());
    description.statements.push_back(BuildMysqlLoadStatement(sample_file, work_table, *clause, system_));
    return {};
  }
  // The order is part of the result: existing rows are updated first, then the missing ones
  // inserted.
  std::vector<std::string> MoveStatements(std::string_view work_table) const override {
    MysqlMergeStatements merge = BuildMysqlMergeStatements(transfer_, table_, work_table, plan_, system_);
    std::vector<std::string> statements;
    if (!merge.update.empty()) statements.push_back(std::move(merge.update));
    statements.push_back(std::move(merge.insert));
    return statements;
  }

  std::string DropStatement(std::string_view work_table) const override {
    return system_.BuildDropWorkTableStatement({}, work_table);
  }

 private:
  const Mysql& system_;
  // The job and the column span below belong to the caller and must live as long as this object;
  // the table name is copied.
  const TransferJob& transfer_;
  std::span<const ColumnInfo> columns_;
  std::string table_;
  MergeColumns plan_;
  // Kept from planning, so that creating and describing the work table need no further catalog
  // query.
  std::vector<MysqlTableColumn> target_columns_;
};

}  // namespace

// Settles key and columns once, before any work table exists, so a target without a unique key or
// with unmatched columns is refused early.
Result<std::unique_ptr<WorkTableLoad>> Mysql::PlanWorkTableLoad(const TransferJob& transfer,
                                                                std::span<const ColumnInfo> columns,
                                                                std::string_view /*schema*/,
                                                                std::string_view table) const {
  auto plan = PlanMysqlMerge(*this, transfer, table, columns);
  if (!plan) return std::unexpected(std::move(plan).error());
  // The plan holds only names, while the work table's load clause also needs each column's data
  // type.
  auto target_columns = ReadMysqlTableColumns(*this, table);
  if (!target_columns) return WrapError(std::move(target_columns).error(), "error scanning table column infos rows");
  return std::make_unique<MysqlWorkTableMerge>(*this, transfer, columns, table, std::move(*plan),
                                               std::move(*target_columns));
}

// Writes down the statements a transfer would run without loading anything. It still queries the
// catalog, so it needs a connection and an existing target.
Result<LoadDescription> Mysql::DescribeLoad(const TransferJob& transfer, std::span<const ColumnInfo> columns,
                                            std::string_view schema, std::string_view table,
                                            std::string_view sample_file) const {
  LoadDescription description;
  if (!transfer.merge_info) {
    auto load = BuildLoadOfFile(*this, sample_file, kFinalNull, columns, table);
    if (!load) return WrapError(std::move(load).error(), "error inserting csv into mysql");
    description.statements.push_back(std::move(*load));
    return description;
  }
  // A merge adds the steps around the load, which the shared helper collects from the plan made by
  // PlanWorkTableLoad.
  RAVLEN_RETURN_IF_ERROR(DescribeThroughWorkTable(*this, transfer, columns, schema, table, sample_file,
                                                       description));
  return description;
}

// Target rows whose key none of the work tables holds. Keys compare with <=>, so that a unique key
// with a null part keeps the row the merge has just inserted.
Result<std::string> Mysql::BuildMergeDeleteStatement(const TransferJob& transfer, std::string_view /*schema*/,
                                                 std::string_view table) const {
  const MergeInfo* merge = transfer.merge_info.get();
  // An empty string tells the caller that there is no delete to run.
  if (merge == nullptr || !merge->delete_) return std::string();
  // Reads the key by the same rule as the merge, so both identify rows by the same columns.
  auto key = ReadMysqlMergeKey(*this, table);
  if (!key) return WrapError(std::move(key).error(), "error scanning table primary key index infos");

  const std::string alias = Escape(merge->target_alias.empty() ? kDefaultTargetAlias : merge->target_alias);
  std::vector<std::string> conditions;
  if (transfer.channel) {
    // There is one condition per work table, joined with AND, so a row found in just one of them
    // stays. With w1 holding key 1 and w2 holding key 2, only rows with other keys go.
    for (const std::string& work_table : transfer.channel->TempTableNames()) {
      const std::string work = Escape(work_table);
      conditions.push_back(
          fmt::format("NOT EXISTS (SELECT 1 FROM {} WHERE {})", work, JoinKeyMatch(*key, work, alias, "<=>", *this)));
    }
  }
  // In parentheses, so that an OR in the user's condition cannot reach past it.
  if (!merge->delete_when_not_matched.empty()) conditions.push_back(fmt::format("({})", merge->delete_when_not_matched));

  // MySQL takes an alias in a DELETE only in this form, where the alias is named before FROM as
  // the table to delete from.
  std::string sql = fmt::format("DELETE {0} FROM {1} AS {0}", alias, Escape(table));
  for (size_t condition_idx = 0; condition_idx < conditions.size(); ++condition_idx) {
    sql += condition_idx == 0 ? " WHERE " : " AND ";
    sql += conditions[condition_idx];
  }
  sql += ';';
  return sql;
}

// The schema is ignored, as MySQL has none below the database. IF EXISTS lets a cleanup run even
// when the table was never created or is already gone.
std::string Mysql::BuildDropWorkTableStatement(std::string_view, std::string_view temp_table) const {
  return fmt::format("DROP TABLE IF EXISTS {};", Escape(temp_table));
}

}  // namespace ravlen
