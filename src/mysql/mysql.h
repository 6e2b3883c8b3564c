// The MySQL dialect: naming, type mappings, the catalog query and value formatters.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/text.h"
#include "core/system.h"
#include "executors/mysql_executor.h"

namespace ravlen {

// What a created table may use depends on the server: MariaDB takes larger decimal scales.
struct MysqlServer {
  bool mariadb = false;
  int major = 0;
  int minor = 0;

  // From the text VERSION() answers, e.g. "10.11.6-MariaDB-0+deb12u1" or "8.0.36".
  static MysqlServer FromVersion(std::string_view version);
  int64_t MaxDecimalScale() const;
};

// MySQL has no schema level below the database: tables are named alone. Column names compare
// without regard to case.
inline constexpr DialectTraits kMysqlTraits{
    .schema_required = false, .escapes_every_identifier = true, .unquoted_names = UnquotedNames::kCaseInsensitive};

class Mysql final : public System {
 public:
  Mysql(std::string name, std::unique_ptr<MysqlExecutor> connection, MysqlServer server = {})
      : System(std::move(name), kMysqlTraits, std::move(connection)), server_(server) {}

  std::string Escape(std::string_view identifier) const override;
  bool IsReservedKeyword(std::string_view) const override { return false; }
  // The null marker of transfers into MySQL unless they name one. A marker compared in the load
  // statement could not tell a text equal to it from a null, so the loads never compare one.
  static constexpr std::string_view kFinalNull = "NULL";
  // LOAD DATA reads the final files in its escaped form: a tab between fields, a line feed after
  // each row, \N for a null and a backslash, tab, line feed or carriage return in a value written as
  // \\, \t, \n or \r. The server parses it a few per cent faster than the same rows as enclosed
  // CSV, and every byte arrives as it was ("\N" as text is "\\N").
  static constexpr std::string_view kFinalNullText = "\\N";
  FinalFileFormat GetFinalFileFormat(const TransferJob&) const override {
    return FinalFileFormat{
        .layout = {.quoted = false, .field_separator = "\t", .row_terminator = "\n", .backslash_escaped = true},
        .null_text = std::string(kFinalNullText)};
  }
  // MariaDB prints FLOAT values with six significant digits (16777217 reads "16777200"); read as
  // DOUBLE they show every digit of the stored single-precision value.
  std::string SelectTableQuery(std::string_view table_reference, std::span<const ColumnInfo> columns) const override;

  Result<PipeType> DbTypeToPipeType(std::string_view catalog_type) const override;
  Result<PipeType> DriverTypeToPipeType(const ColumnType& column, std::string_view database_type) const override;
  Result<std::string> PipeTypeToCreateType(const ColumnInfo& column) const override;

  // A type the family's servers all have, or a data type plugin this server has loaded, with the
  // declared collation (if any) one it knows.
  Result<bool> HasDeclaredType(std::string_view declared_type) const override;

  // The catalog's row count estimate of a table, for a transfer's progress.
  std::string BuildTableRowEstimateQuery(std::string_view schema, std::string_view table) const override;
  Result<std::unique_ptr<RowSet>> GetTableColumnInfosRows(std::string_view schema,
                                                              std::string_view table) const override;

  // A MySQL schema is a database.
  std::string BuildCreateSchemaStatement(std::string_view schema) const override;

  PipeFileFormatters GetPipeFileFormatters() const override;
  FinalCsvFormatters GetFinalCsvFormatters() const override;

  // Loading: LOAD DATA LOCAL INFILE per file, with local-file permission for exactly that file. A
  // load that leaves warnings has stored altered values, so it fails and its rows are rolled back.
  // A merge loads each file into its own work table and upserts that into the target by its key.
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

  const MysqlServer& server() const { return server_; }
  // The pool's own interface, with local-file loads; the constructor takes no other executor.
  MysqlExecutor& mysql_connection() const { return static_cast<MysqlExecutor&>(connection()); }

 private:
  MysqlServer server_;
};

// Whether a column's declared type ("point", "GEOMETRY", "polygon NOT NULL") is one of the spatial
// types, whose values travel as their standard text (WKT).
bool IsMysqlSpatialType(std::string_view declared_type);

Result<std::unique_ptr<System>> NewMysql(const ConnectionInfo& connection, std::stop_token stop = {});

// Longer names are refused by the server.
inline constexpr size_t kMysqlMaxIdentifierLength = 64;

// `text` as a single-quoted MySQL string literal, quotes and backslashes doubled, so that no value
// can end the literal early.
void AppendMysqlStringLiteral(std::string& out, std::string_view text);

}  // namespace ravlen
