// The SQL Server dialect: naming, type mappings, catalog queries, value formatters, and loading with
// bcp.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/system.h"
#include "executors/odbc_pool.h"

namespace ravlen {

// Plain lower-case names stay bare, as SQL Server users write them; the default collations compare
// names without regard to case.
inline constexpr DialectTraits kMssqlTraits{
    .schema_required = true, .escapes_every_identifier = false, .unquoted_names = UnquotedNames::kCaseInsensitive};

// The options of the bcp on PATH that ravlen passes when it has them.
struct BcpFeatures {
  bool code_page = false;                 // -C: the Windows bcp has it, the Linux one does not
  bool trust_server_certificate = false;  // -u, since bcp 18
  bool encryption = false;                // -Y, since bcp 18
};

class Mssql final : public System {
 public:
  Mssql(std::string name, std::unique_ptr<DbExecutor> connection)
      : System(std::move(name), kMssqlTraits, std::move(connection)) {}

  // "[name]", with every "]" in the name doubled.
  std::string Escape(std::string_view identifier) const override;
  bool IsReservedKeyword(std::string_view identifier) const override;

  Result<PipeType> DbTypeToPipeType(std::string_view catalog_type) const override;
  // Reads ColumnType::database_type as MssqlDriverTypeName named it.
  Result<PipeType> DriverTypeToPipeType(const ColumnType& column, std::string_view database_type) const override;
  Result<std::string> PipeTypeToCreateType(const ColumnInfo& column) const override;
  // The catalog query reports no declared types, so a created table always takes the pipe types'.
  Result<bool> HasDeclaredType(std::string_view) const override { return false; }

  // The catalog's row count estimate of a table, for a transfer's progress.
  std::string BuildTableRowEstimateQuery(std::string_view schema, std::string_view table) const override;
  Result<std::unique_ptr<RowSet>> GetTableColumnInfosRows(std::string_view schema,
                                                              std::string_view table) const override;
  Result<std::unique_ptr<RowSet>> GetTableKeyRows(TableKey key, std::string_view schema,
                                                  std::string_view table) const override;

  // SQL Server has neither CREATE SCHEMA IF NOT EXISTS nor CREATE TABLE IF NOT EXISTS; each asks
  // the catalog first. CREATE SCHEMA must be alone in its batch, hence the EXEC.
  std::string BuildCreateSchemaStatement(std::string_view schema) const override;
  std::string BuildCreateTableStatement(const TableName& table, std::string_view column_definitions,
                                        std::string_view primary_key_columns) const override;

  PipeFileFormatters GetPipeFileFormatters() const override;
  FinalCsvFormatters GetFinalCsvFormatters() const override;
  // bcp reads unquoted fields between the transfer's delimiter and newline texts; an empty field is
  // a null and a NUL byte an empty string.
  FinalFileFormat GetFinalFileFormat(const TransferJob& transfer) const override;

  // Loading: bcp per file. A merge loads each file into its own work table in the target schema and
  // merges it into the target by its key; the work tables stay until the loader's clean-up, so that
  // one delete after the last file can compare the target with every file.
  // Every file into one work table and one INSERT ... SELECT after the last (all or nothing), or,
  // when the transfer commits per file, each file on its own through RunInsertCmd.
  Result<std::unique_ptr<InsertSession>> OpenInsertSession(const TransferJob& transfer) const override;
  Result<int64_t> RunInsertCmd(const FinalCsvInfo& csv, const TransferJob& transfer,
                               std::span<const ColumnInfo> columns, std::string_view schema,
                               std::string_view table) const;
  std::string PartitionHashExpression(std::string_view column_sql, int count) const override;
  Result<std::unique_ptr<WorkTableLoad>> PlanWorkTableLoad(const TransferJob& transfer,
                                                           std::span<const ColumnInfo> columns,
                                                           std::string_view schema,
                                                           std::string_view table) const override;
  Result<LoadDescription> DescribeLoad(const TransferJob& transfer, std::span<const ColumnInfo> columns,
                                       std::string_view schema, std::string_view table,
                                       std::string_view sample_file) const override;
  Result<std::string> BuildMergeDeleteStatement(const TransferJob& transfer, std::string_view schema,
                                            std::string_view table) const override;
  // Drops a work table a merge made in `schema`.
  std::string BuildDropWorkTableStatement(std::string_view schema, std::string_view work_table) const;
  // Makes the empty key table of a merge that deletes unmatched rows: `key_list` of `work_table`.
  std::string BuildKeyTableStatement(std::string_view key_table, std::string_view key_list,
                                     std::string_view work_table) const;

  // Which options the bcp on PATH takes; asked once.
  BcpFeatures ProbeBcp(std::stop_token stop) const;

 private:
  mutable std::once_flag bcp_probed_;
  mutable BcpFeatures bcp_features_;
};

// SQL Server's longest identifier, in characters.
inline constexpr size_t kMssqlMaxIdentifierLength = 128;

// The name of a result column's type as the SQL Server type tables know it ("INT", "DATETIME2",
// "UNIQUEIDENTIFIER"), from what the ODBC driver (Microsoft's or FreeTDS) reports: the driver's
// type name where it is one of SQL Server's, else the SQL type code's.
std::string MssqlDriverTypeName(const OdbcColumnDescription& description);

// `text` as an N'...' literal (single quotes doubled), for names that statements compare as text.
std::string MssqlStringLiteral(std::string_view text);

Result<std::unique_ptr<System>> NewMssql(const ConnectionInfo& connection, std::stop_token stop = {});

}  // namespace ravlen
