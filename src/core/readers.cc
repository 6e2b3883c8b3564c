#include "core/readers.h"

#include <array>
#include <span>

#include "common/log.h"
#include "common/scope_exit.h"

namespace ravlen {

Result<std::string> SafeGetDbTypeName(const ColumnType& column) { return column.database_type; }

Result<std::string> SafeGetScanType(const ColumnType& column) {
  if (!column.scan_type) {
    return Fail("the driver reports no scan type for the database type {}", column.database_type);
  }
  return std::string(ValueKindName(*column.scan_type));
}

Result<std::vector<ColumnInfo>> GetQueryColumnInfos(const RowSet& rows, const System& system) {
  auto names = rows.Columns();
  if (!names) return WrapError(std::move(names).error(), "error getting column names");
  const std::vector<ColumnType>& types = rows.ColumnTypes();

  std::vector<ColumnInfo> columns;
  columns.reserve(names->size());
  for (size_t i = 0; i < names->size() && i < types.size(); ++i) {
    const ColumnType& type = types[i];
    auto database_type = SafeGetDbTypeName(type);
    if (!database_type) return WrapError(std::move(database_type).error(), "error getting db type name");
    auto pipe_type = system.DriverTypeToPipeType(type, *database_type);
    if (!pipe_type) return WrapError(std::move(pipe_type).error(), "error getting pipe types");
    auto scan_type = SafeGetScanType(type);
    if (!scan_type) LogWarning("error getting scantype for column {} :: {}", (*names)[i], scan_type.error().message());

    columns.push_back(ColumnInfo{.name = (*names)[i],
                                 .pipe_type = *pipe_type,
                                 .scan_type = scan_type.value_or(std::string()),
                                 .decimal_ok = type.has_precision_scale,
                                 .precision = type.precision,
                                 .scale = type.scale,
                                 .length_ok = type.has_length,
                                 .length = type.length,
                                 .nullable_ok = type.has_nullable,
                                 .nullable = type.nullable,
                                 .is_primary_key = false});
  }
  // Only a copy within one system needs them, and each column still has its pipe type: a failed
  // look-up costs the columns their own types, not the transfer.
  auto declared_types = system.GetQueryColumnDeclaredTypes(types);
  if (!declared_types) {
    LogWarning("error getting the declared types of the query's columns :: {}", declared_types.error().message());
  } else {
    for (size_t i = 0; i < columns.size() && i < declared_types->size(); ++i) {
      columns[i].declared_type = std::move((*declared_types)[i]);
    }
  }
  return columns;
}

Result<std::vector<ColumnInfo>> GetTableColumnInfos(std::string_view schema, std::string_view table,
                                                    const System& system) {
  auto rows = system.GetTableColumnInfosRows(schema, table);
  if (!rows) return WrapError(std::move(rows).error(), "error getting table column infos rows");

  // A seventh column, where the dialect's catalog query has one, is the column's declared type.
  const bool with_declared_type = (*rows)->ColumnTypes().size() >= 7;
  std::vector<ColumnInfo> columns;
  std::array<Value, 7> row;
  while ((*rows)->Next()) {
    auto scanned = (*rows)->Scan(std::span(row).first(with_declared_type ? 7 : 6));
    if (!scanned) return WrapError(std::move(scanned).error(), "error scanning table column infos rows");
    auto name = ValueToString(row[0]);
    auto type = ValueToString(row[1]);
    auto precision = ValueToInt64(row[2]);
    auto scale = ValueToInt64(row[3]);
    auto length = ValueToInt64(row[4]);
    auto is_primary = ValueToBool(row[5]);
    for (const Error* error : {name ? nullptr : &name.error(), type ? nullptr : &type.error(),
                               precision ? nullptr : &precision.error(), scale ? nullptr : &scale.error(),
                               length ? nullptr : &length.error(), is_primary ? nullptr : &is_primary.error()}) {
      if (error) return WrapError(*error, "error scanning table column infos rows");
    }
    auto pipe_type = system.DbTypeToPipeType(*type);
    if (!pipe_type) {
      return WrapError(std::move(pipe_type).error(), fmt::format("error getting pipe type for column {}", *name));
    }
    std::string declared_type;
    if (with_declared_type && !row[6].IsNull()) {
      auto declared = ValueToString(row[6]);
      if (!declared) return WrapError(std::move(declared).error(), "error scanning table column infos rows");
      declared_type = std::move(*declared);
    }

    columns.push_back(ColumnInfo{.name = *name,
                                 .pipe_type = *pipe_type,
                                 .decimal_ok = *precision > 0 || *scale > 0,
                                 .precision = *precision,
                                 .scale = *scale,
                                 .length_ok = *length > 0,
                                 .length = *length,
                                 .is_primary_key = *is_primary,
                                 .declared_type = std::move(declared_type)});
  }
  if (auto err = (*rows)->Err(); !err) return WrapError(std::move(err).error(), "error scanning table column infos rows");
  (void)(*rows)->Close();
  if (columns.empty()) return Fail("no columns found for table {}.{}", schema, table);
  return columns;
}

namespace {

struct IndexReaderMessages {
  std::string_view rows_failed;
  std::string_view scan_failed;
  std::string_view none_found;
};

Result<std::vector<IndexInfo>> ReadIndexInfos(Result<std::unique_ptr<RowSet>> rows, std::string_view schema,
                                              std::string_view table, const IndexReaderMessages& messages) {
  if (!rows) return WrapError(std::move(rows).error(), messages.rows_failed);
  std::vector<IndexInfo> indexes;
  if (*rows) {
    std::array<Value, 3> row;
    while ((*rows)->Next()) {
      auto scanned = (*rows)->Scan(row);
      if (!scanned) return WrapError(std::move(scanned).error(), messages.scan_failed);
      IndexInfo index;
      for (auto [value, field] : {std::pair{&row[0], &index.table_name}, std::pair{&row[1], &index.index_name},
                                  std::pair{&row[2], &index.index_columns}}) {
        auto text = ValueToString(*value);
        if (!text) return WrapError(std::move(text).error(), messages.scan_failed);
        *field = std::move(*text);
      }
      indexes.push_back(std::move(index));
    }
    if (auto err = (*rows)->Err(); !err) return WrapError(std::move(err).error(), messages.scan_failed);
    (void)(*rows)->Close();
  }
  if (indexes.empty()) return Fail("{} {}.{}", messages.none_found, schema, table);
  return indexes;
}

}  // namespace

Result<std::vector<IndexInfo>> GetTableUniqueIndexInfos(std::string_view schema, std::string_view table,
                                                        const System& system) {
  return ReadIndexInfos(system.GetTableKeyRows(TableKey::kUnique, schema, table), schema, table,
                        {.rows_failed = "error getting table unique index infos rows",
                         .scan_failed = "error scanning table unique index infos rows",
                         .none_found = "no unique index found for table"});
}

Result<std::vector<IndexInfo>> GetTablePrimaryKeyInfos(std::string_view schema, std::string_view table,
                                                       const System& system) {
  return ReadIndexInfos(system.GetTableKeyRows(TableKey::kPrimary, schema, table), schema, table,
                        {.rows_failed = "error getting table primary key infos rows",
                         .scan_failed = "error scanning table primary key infos rows",
                         .none_found = "no primary key found for table"});
}

Result<std::optional<int64_t>> EstimateTableRows(std::string_view schema, std::string_view table,
                                                 const System& system) {
  const std::string sql = system.BuildTableRowEstimateQuery(schema, table);
  if (sql.empty()) return std::optional<int64_t>();
  auto rows = system.Query(sql);
  if (!rows) return WrapError(std::move(rows).error(), "error estimating table rows");
  ScopeExit close_rows([&] { (void)(*rows)->Close(); });
  std::optional<int64_t> estimate;
  if ((*rows)->Next()) {
    std::array<Value, 1> row;
    RAVLEN_RETURN_IF_ERROR((*rows)->Scan(row), "error estimating table rows");
    if (!row[0].IsNull()) {
      auto rows_estimated = ValueToInt64(row[0]);
      if (!rows_estimated) return WrapError(std::move(rows_estimated).error(), "error estimating table rows");
      // A database that has not gathered statistics says so with a negative figure.
      if (*rows_estimated >= 0) estimate = *rows_estimated;
    }
  }
  RAVLEN_RETURN_IF_ERROR((*rows)->Err(), "error estimating table rows");
  return estimate;
}

}  // namespace ravlen
