// The Snowflake dialect: naming, type mappings, catalog queries, value formatters, and loading
// through an internal stage: each final file is uploaded with PUT and copied with COPY INTO, both
// through the ODBC driver, which carries out the upload itself.
//
// Names are exact: a schema, table or column is written in every statement and catalog query in
// double quotes, as given, so the name a user gives is the name as Snowflake's catalog holds it
// (PUBLIC.ORDERS for a table created without quotes).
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
inline constexpr DialectTraits kSnowflakeTraits{
    .schema_required = true, .escapes_every_identifier = true, .unquoted_names = UnquotedNames::kFoldUpper};

class Snowflake final : public System {
 public:
  Snowflake(std::string name, std::unique_ptr<DbExecutor> connection)
      : System(std::move(name), kSnowflakeTraits, std::move(connection)) {}

  // "\"name\"", with every double quote in the name doubled.
  std::string Escape(std::string_view identifier) const override;
  // One of Snowflake's 56 reserved words, exactly as written (lower case).
  bool IsReservedKeyword(std::string_view identifier) const override;

  Result<PipeType> DbTypeToPipeType(std::string_view catalog_type) const override;
  // Reads ColumnType::database_type as SnowflakeDriverTypeName named it.
  Result<PipeType> DriverTypeToPipeType(const ColumnType& column, std::string_view database_type) const override;
  Result<std::string> PipeTypeToCreateType(const ColumnInfo& column) const override;
  Result<bool> HasDeclaredType(std::string_view) const override { return false; }

  // The catalog's row count estimate of a table, for a transfer's progress.
  std::string BuildTableRowEstimateQuery(std::string_view schema, std::string_view table) const override;
  Result<std::unique_ptr<RowSet>> GetTableColumnInfosRows(std::string_view schema,
                                                              std::string_view table) const override;
  // Snowflake keeps declared keys without enforcing them; SHOW ... KEYS lists their columns one row
  // each, which this answers grouped into the shared shape (table, key name, quoted columns).
  Result<std::unique_ptr<RowSet>> GetTableKeyRows(TableKey key, std::string_view schema,
                                                  std::string_view table) const override;

  // The driver hands TIME over without its fraction and zoned timestamps without their offset: such
  // columns are selected as their full text and as their UTC reading instead.
  std::string SelectTableQuery(std::string_view table_reference, std::span<const ColumnInfo> columns) const override;

  PipeFileFormatters GetPipeFileFormatters() const override;
  FinalCsvFormatters GetFinalCsvFormatters() const override;
  // Quoted CSV; a null is an empty unquoted field, an empty string "" (COPY reads them apart with
  // EMPTY_FIELD_AS_NULL and no NULL_IF).
  FinalFileFormat GetFinalFileFormat(const TransferJob& transfer) const override;

  // Loading: the stage is made when missing, the staging PUTs each final file while the previous one
  // is copied, and the loader copies it with COPY INTO and format options of its own, checking
  // the rows the copy reports against the rows the file holds. A merge copies each file into its own
  // work table in the target schema and merges it into the target by the target's declared key.
  std::unique_ptr<FinalFileStaging> OpenFinalFileStaging(const TransferJob& transfer) const override;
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

// Snowflake takes names of up to 255 characters.
inline constexpr size_t kSnowflakeMaxIdentifierBytes = 255;

// The name of a result column's type as the Snowflake driver type table knows it ("FIXED", "REAL",
// "TEXT", "TIMESTAMP_LTZ", ...), from what Snowflake's ODBC driver reports: its type name where
// that is one of Snowflake's types, else the SQL type code (Snowflake's own codes 2000-2005
// included).
std::string SnowflakeDriverTypeName(const OdbcColumnDescription& description);

// `text` as a single-quoted Snowflake string literal: single quotes doubled, and backslashes doubled,
// since Snowflake reads escape sequences in string literals.
std::string SnowflakeStringLiteral(std::string_view text);

Result<std::unique_ptr<System>> NewSnowflake(const ConnectionInfo& connection, std::stop_token stop = {});

}  // namespace ravlen
