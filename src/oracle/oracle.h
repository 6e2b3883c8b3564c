// The Oracle dialect: naming, type mappings, catalog queries, value formatters, and loading with
// SQL*Loader.
//
// Names are exact: a schema, table or column is written in every statement, catalog query and
// control file in double quotes, as given, so the name a user gives is the name as Oracle's catalog
// holds it (HR.PEOPLE for a table created without quotes).
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/system.h"
#include "executors/odbc_pool.h"

namespace ravlen {

// Unquoted names fold to upper case; every name is quoted in what ravlen writes.
inline constexpr DialectTraits kOracleTraits{
    .schema_required = true, .escapes_every_identifier = true, .unquoted_names = UnquotedNames::kFoldUpper};

class Oracle final : public System {
 public:
  Oracle(std::string name, std::unique_ptr<DbExecutor> connection)
      : System(std::move(name), kOracleTraits, std::move(connection)) {}

  // "\"name\"", with every double quote in the name doubled.
  std::string Escape(std::string_view identifier) const override;
  bool IsReservedKeyword(std::string_view) const override { return false; }

  // A failed statement's message repeats its text; a password that a CREATE USER statement carries
  // is masked there ("IDENTIFIED BY ***").
  Status Exec(std::string_view sql) const override;

  Result<PipeType> DbTypeToPipeType(std::string_view catalog_type) const override;
  // Reads ColumnType::database_type as OracleDriverTypeName named it.
  Result<PipeType> DriverTypeToPipeType(const ColumnType& column, std::string_view database_type) const override;
  Result<std::string> PipeTypeToCreateType(const ColumnInfo& column) const override;
  Result<bool> HasDeclaredType(std::string_view) const override { return false; }

  // The catalog's row count estimate of a table, for a transfer's progress.
  std::string BuildTableRowEstimateQuery(std::string_view schema, std::string_view table) const override;
  Result<std::unique_ptr<RowSet>> GetTableColumnInfosRows(std::string_view schema,
                                                              std::string_view table) const override;
  Result<std::unique_ptr<RowSet>> GetTableKeyRows(TableKey key, std::string_view schema,
                                                  std::string_view table) const override;

  // A schema is a user: it is created, with a password nobody learns, where all_users lacks it.
  std::string BuildCreateSchemaStatement(std::string_view schema) const override;
  // Oracle has no CREATE TABLE IF NOT EXISTS nor DROP TABLE IF EXISTS: PL/SQL blocks ask the
  // catalog, or ignore ORA-00942.
  std::string BuildCreateTableStatement(const TableName& table, std::string_view column_definitions,
                                        std::string_view primary_key_columns) const override;
  std::string BuildDropTableStatement(std::string_view table) const override;

  // The driver hands a timestamp with (local) time zone over as a plain timestamp at the session's
  // time zone; such a column is selected as its reading in UTC instead.
  std::string SelectTableQuery(std::string_view table_reference, std::span<const ColumnInfo> columns) const override;

  PipeFileFormatters GetPipeFileFormatters() const override;
  FinalCsvFormatters GetFinalCsvFormatters() const override;
  // Quoted CSV; a null is an empty unquoted field (Oracle holds no empty string apart from NULL).
  FinalFileFormat GetFinalFileFormat(const TransferJob& transfer) const override;

  // Loading: SQL*Loader per final file, with a control file written beside it and the login in a
  // parameter file only its owner can read. A merge loads each file into its own work table in the
  // target schema and merges it into the target by its key; the work tables stay until the loader's
  // clean-up, so that one delete after the last file can compare the target with every file.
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
};

// Oracle 12.2 and later take names of up to 128 bytes.
inline constexpr size_t kOracleMaxIdentifierBytes = 128;
// The names ravlen makes for work tables fit every database, whatever its COMPATIBLE setting: "If
// COMPATIBLE is set to a value lower than 12.2, then names must be from 1 to 30 bytes long" (SQL
// Language Reference, Database Object Naming Rules). A longer target name is cut and followed by a
// hash of it, so work table names still differ.
inline constexpr size_t kOracleWorkTableNameBytes = 30;

// The name of a result column's type as the Oracle type table knows it ("NUMBER", "TimeStampDTY",
// "OCIClobLocator"), from what the Oracle ODBC driver reports: its type name and SQL type code.
std::string OracleDriverTypeName(const OdbcColumnDescription& description);

// `text` as a single-quoted SQL literal, quotes doubled.
std::string OracleStringLiteral(std::string_view text);

// `count` characters drawn uniformly from the 62 ASCII digits and letters by the operating
// system's random source.
Result<std::string> RandomPrintableAsciiCharacters(int count);

Result<std::unique_ptr<System>> NewOracle(const ConnectionInfo& connection, std::stop_token stop = {});

}  // namespace ravlen
