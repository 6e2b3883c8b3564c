// The PostgreSQL dialect: naming, type mappings, catalog queries and value formatters.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/system.h"
#include "executors/postgres_executor.h"

namespace ravlen {

// A column of a target table as the loaders need it: by name, with its type for the binary form.
struct PostgresTableColumn {
  std::string name;
  bool is_primary_key = false;
  uint32_t type_oid = 0;
};

// One field of COPY's binary form: its length, then the value as the column type's receive
// function reads it. False where that form would not store exactly what the text form stores
// (FinalFileEncoder).
using BinaryFieldEncoder = bool (*)(std::string_view text, std::string& out);
// The encoder of a pipe-file value of `pipe_type` bound for a column of the built-in type
// `column_type_oid`; null where ravlen writes no binary form of that pair.
BinaryFieldEncoder FindBinaryFieldEncoder(PipeType pipe_type, uint32_t column_type_oid);
// Whether the binary form of the built-in type counts time (date, time, timestamp, timestamptz).
bool IsBinaryTimeType(uint32_t column_type_oid);
// Final files in COPY's binary form, one field encoder per column of the transfer.
std::unique_ptr<FinalFileEncoder> MakeBinaryCopyEncoder(std::vector<BinaryFieldEncoder> fields);

// Unquoted names fold to lower case; every name is quoted in what ravlen writes.
inline constexpr DialectTraits kPostgresTraits{.schema_required = true,
                                              .escapes_every_identifier = true,
                                              .unquoted_names = UnquotedNames::kFoldLower,
                                              .exports_snapshots = true};

class Postgresql final : public System {
 public:
  Postgresql(std::string name, std::unique_ptr<DbExecutor> connection)
      : System(std::move(name), kPostgresTraits, std::move(connection)) {}

  std::string Escape(std::string_view identifier) const override;
  bool IsReservedKeyword(std::string_view identifier) const override;

  Result<PipeType> DbTypeToPipeType(std::string_view catalog_type) const override;
  Result<PipeType> DriverTypeToPipeType(const ColumnType& column, std::string_view database_type) const override;
  Result<std::string> PipeTypeToCreateType(const ColumnInfo& column) const override;
  // Asks the catalog (to_regtype), so that an enum or an extension's type this database lacks
  // counts as missing.
  Result<bool> HasDeclaredType(std::string_view declared_type) const override;
  Result<std::vector<std::string>> GetQueryColumnDeclaredTypes(std::span<const ColumnType> columns) const override;

  // The catalog's row count estimate of a table, for a transfer's progress.
  std::string BuildTableRowEstimateQuery(std::string_view schema, std::string_view table) const override;
  Result<std::unique_ptr<RowSet>> GetTableColumnInfosRows(std::string_view schema,
                                                              std::string_view table) const override;
  Result<std::unique_ptr<RowSet>> GetTableKeyRows(TableKey key, std::string_view schema,
                                                  std::string_view table) const override;

  PipeFileFormatters GetPipeFileFormatters() const override;
  FinalCsvFormatters GetFinalCsvFormatters() const override;
  // The client library's COPY reads COPY's own text form, which the server parses faster than CSV
  // (no quote state per byte); psql's \copy keeps reading CSV.
  FinalFileFormat GetFinalFileFormat(const TransferJob& transfer) const override;
  // The client library's COPY reads the binary form where every column's type has one ravlen writes,
  // which the server takes in about half the time of the text form.
  Result<std::unique_ptr<FinalFileEncoder>> PlanFinalFileEncoder(const TransferJob& transfer,
                                                                 std::span<const ColumnInfo> columns,
                                                                 std::string_view schema,
                                                                 std::string_view table) const override;

  // Loading: COPY ... FROM STDIN through the client library, every file of an insert load on one
  // connection and (unless the transfer commits per file) in one transaction; or, when the transfer
  // asks for the loader program, psql's \copy with one process per file. A merge loads each file
  // into a work table in the schema "ravlen" and upserts it into the target with INSERT ... ON CONFLICT.
  Result<std::unique_ptr<InsertSession>> OpenInsertSession(const TransferJob& transfer) const override;
  Result<LoadDescription> DescribeLoad(const TransferJob& transfer, std::span<const ColumnInfo> columns,
                                       std::string_view schema, std::string_view table,
                                       std::string_view sample_file) const override;
  Result<int64_t> RunInsertCmd(const FinalCsvInfo& csv, const TransferJob& transfer,
                               std::span<const ColumnInfo> columns, std::string_view schema,
                               std::string_view table) const;
  std::string PartitionHashExpression(std::string_view column_sql, int count) const override;
  Result<std::unique_ptr<HeldSnapshot>> ExportSnapshot() const override;
  Result<std::unique_ptr<WorkTableLoad>> PlanWorkTableLoad(const TransferJob& transfer,
                                                           std::span<const ColumnInfo> columns,
                                                           std::string_view schema,
                                                           std::string_view table) const override;
  Result<std::string> BuildMergeDeleteStatement(const TransferJob& transfer, std::string_view schema,
                                            std::string_view table) const override;
  // Drops a work table a merge made in `schema`.
  std::string BuildDropWorkTableStatement(std::string_view schema, std::string_view work_table) const;

  // The statement a final file is copied into `table` with, its data following on the connection:
  // in COPY's text form, or its binary form for a file the binary encoder wrote.
  Result<std::string> BuildCopyFromStdin(std::string_view null_marker, std::span<const ColumnInfo> columns,
                                         std::string_view schema, std::string_view table, bool binary) const;
  PostgresExecutor& postgres_connection() const { return static_cast<PostgresExecutor&>(connection()); }
  // The table's columns in order; fails naming the table when it has none (it does not exist).
  Result<std::vector<PostgresTableColumn>> ReadTableColumns(std::string_view schema, std::string_view table) const;
};

// The schema that holds the work tables of a merge; it must exist in the target database.
inline constexpr std::string_view kPostgresWorkSchema = "ravlen";

// Longer names are cut by the server, so two work tables could end up with the same name.
inline constexpr size_t kPostgresMaxIdentifierBytes = 63;

Result<std::unique_ptr<System>> NewPostgresql(const ConnectionInfo& connection, std::stop_token stop = {});

}  // namespace ravlen
