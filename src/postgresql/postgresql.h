// The PostgreSQL dialect: naming, type mappings, catalog queries and value formatters.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/system.h"
#include "executors/postgres_executor.h"

namespace ravlen {

// A column of a target table as the loaders need it: whatever its type, by name.
struct PostgresTableColumn {
  std::string name;
  bool is_primary_key = false;
};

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

  // The statement a final CSV file is copied into `table` with, its data following on the connection.
  Result<std::string> BuildCopyFromStdin(std::string_view null_marker, std::span<const ColumnInfo> columns,
                                         std::string_view schema, std::string_view table) const;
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
