// The dialect contract: everything that differs between the database systems sits behind System;
// the shared SQL steps and the pipeline call it and never name a database.
//
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/column.h"
#include "executors/executor.h"
#include "model/csv.h"
#include "model/formatters.h"
#include "model/files.h"
#include "model/transfer_job.h"
#include "core/insert_session.h"
#include "core/work_table.h"

namespace ravlen {

// How a database reads a name written without quotes, so that a name a user wrote bare can be
// matched with the column it stands for.
enum class UnquotedNames {
  kFoldLower,        // Name and NAME read name
  kFoldUpper,        // name and Name read NAME
  kCaseInsensitive,  // names compare without regard to case
};

// How final files are named after the number of the pipe file they come from.
enum class FinalFileNaming {
  kDecimal,  // 32 decimal digits, ".csv"
  kBinary,   // 32 binary digits, ".csv": the pipe file's own number
};

// How the target's bulk loader reads its final files; every file is UTF-8. In an unquoted layout
// the converter refuses a value whose text would read as another row, another field or a null.
struct FinalFileFormat {
  RecordLayout layout;
  std::string null_text;  // how a null stands, unquoted
  FinalFileNaming naming = FinalFileNaming::kDecimal;
  // A file of one column gets an empty second field on every record, for a loader that reads an
  // empty null text only as a field: alone on its line it would be an empty line (or "", a text).
  bool pad_lone_field = false;
};

// The keys of a table its catalog lists: its primary key, or its unique indexes other than it.
enum class TableKey { kPrimary, kUnique };

// A table as the statements of the shared steps name it: schema and table as given, and the
// schema-qualified name with each part escaped where it needs it.
struct TableName {
  std::string_view schema;
  std::string_view table;
  std::string_view qualified;
};

// A final file in a form of the target's own rather than delimited text (PostgreSQL's binary COPY),
// written field by field from the pipe files' texts, with the column types the target table has.
// It takes a value only where the target then stores exactly what its text layout would have made
// of the same value; for any other value it answers false, and the converter writes that file in
// the text layout instead, so that the target's own reading (and its refusals) stay as they were.
class FinalFileEncoder {
 public:
  virtual ~FinalFileEncoder() = default;
  // The ending of the file names, after the file number (".csv" is text).
  virtual std::string_view FileExtension() const = 0;
  virtual void AppendFileStart(std::string& out) const = 0;
  virtual void AppendRecordStart(std::string& out) const = 0;
  virtual void AppendNull(std::string& out) const = 0;
  // Column `column` of the transfer's column list, holding the pipe-file text `text`.
  virtual bool AppendField(size_t column, std::string_view text, std::string& out) const = 0;
  virtual void AppendFileEnd(std::string& out) const = 0;
};

// A step between conversion and loading, for a target whose loader reads files from somewhere other
// than the local disk (a server-side stage they are uploaded to). The pipeline runs Stage on a task
// of its own, one file ahead of the loader, so that an upload overlaps the previous file's load.
class FinalFileStaging {
 public:
  virtual ~FinalFileStaging() = default;
  // Before the first file is converted: makes the place ready, or says why the load cannot start.
  virtual Status Prepare() = 0;
  // Puts one final file where the loader reads it, and points `csv.insert_info` there.
  virtual Status Stage(FinalCsvInfo& csv) = 0;
  // Once every file is staged.
  virtual void Finished() {}
  // After a failed or cancelled load, once Stage has ended: removes whatever was staged.
  virtual void Discard() = 0;
};

// What a load would start, built by the code the load itself runs, for a dry run to show.
struct LoadDescription {
  // The loader program's argument vector with every secret as "***"; empty when the client library
  // loads.
  std::vector<std::string> argv;
  // What the load sends through the client library, in order.
  std::vector<std::string> statements;
  // The target columns a merge matches rows by; empty for an insert.
  std::vector<std::string> merge_key;
};

// What a dialect is, fixed for its system: shared by its descriptor (which validation reads before
// any connection) and by every System it opens, so that each fact is written once.
struct DialectTraits {
  // A table is named schema.table; without a schema the system names tables alone.
  bool schema_required = true;
  // Every non-empty name is quoted, whatever it holds.
  bool escapes_every_identifier = false;
  UnquotedNames unquoted_names = UnquotedNames::kFoldLower;
  // A session can export a snapshot that other sessions then read on (ExportSnapshot), so that
  // separate readers of one source see one state of it.
  bool exports_snapshots = false;
};

// An open transaction that exported a snapshot; other sessions can read on it while this lives.
class HeldSnapshot {
 public:
  virtual ~HeldSnapshot() = default;
  virtual const std::string& id() const = 0;
};

// One open database: its connection pool, and the dialect's words for what the pipeline asks of
// every system. Statements and queries run through the same wrapping for all, outside the virtual
// table; a dialect overrides only what it says differently.
class System {
 public:
  System(std::string name, const DialectTraits& traits, std::unique_ptr<DbExecutor> connection);
  virtual ~System() = default;

  // Naming.
  std::string_view GetSystemName() const { return name_; }
  const DialectTraits& traits() const { return traits_; }
  virtual std::string Escape(std::string_view identifier) const = 0;
  virtual bool IsReservedKeyword(std::string_view identifier) const = 0;

  // Types.
  virtual Result<PipeType> DbTypeToPipeType(std::string_view catalog_type) const = 0;
  virtual Result<PipeType> DriverTypeToPipeType(const ColumnType& column, std::string_view database_type) const = 0;
  virtual Result<std::string> PipeTypeToCreateType(const ColumnInfo& column) const = 0;
  // Whether this database knows a column type as another database of the same system declared it
  // (ColumnInfo::declared_type), so that a table made here can keep it.
  virtual Result<bool> HasDeclaredType(std::string_view declared_type) const = 0;
  // The declared types of a query's result columns, in column order; empty texts (or none at all)
  // where the dialect cannot tell.
  virtual Result<std::vector<std::string>> GetQueryColumnDeclaredTypes(std::span<const ColumnType>) const {
    return std::vector<std::string>();
  }

  // Catalog. The key query may answer no row set (a null pointer) and no error.
  virtual Result<std::unique_ptr<RowSet>> GetTableColumnInfosRows(std::string_view schema,
                                                                      std::string_view table) const = 0;
  virtual Result<std::unique_ptr<RowSet>> GetTableKeyRows(TableKey, std::string_view, std::string_view) const {
    return nullptr;
  }

  // The statement whose one row and column estimate how many rows a table holds, from the catalog's
  // statistics rather than a count (which would read the table twice); empty when the database
  // keeps no such figure. Schema and table come unescaped.
  virtual std::string BuildTableRowEstimateQuery(std::string_view, std::string_view) const { return {}; }

  // Statements, each failure naming the system and the statement. A dialect whose statements can
  // hold a secret overrides Exec to keep it out of the message.
  virtual Status Exec(std::string_view sql) const;
  Result<std::unique_ptr<RowSet>> Query(std::string_view sql) const;
  Status CloseConnectionPool(bool log_errors) const;
  DbExecutor& connection() const { return *connection_; }

  // The statements of the shared steps, in this database's words; the schema of the first comes
  // unescaped, column definitions and key columns escaped, and the drop's table schema-qualified
  // and escaped. Each creates or drops only what is there or missing, and its own failure is the
  // step's.
  virtual std::string BuildCreateSchemaStatement(std::string_view schema) const;
  virtual std::string BuildCreateTableStatement(const TableName& table, std::string_view column_definitions,
                                                std::string_view primary_key_columns) const;
  virtual std::string BuildDropTableStatement(std::string_view table) const;

  // Formatter tables, built on each call and then only read.
  virtual PipeFileFormatters GetPipeFileFormatters() const = 0;
  virtual FinalCsvFormatters GetFinalCsvFormatters() const = 0;
  // The layout and null text of this target's final files, for the transfer's markers. In a quoted
  // layout a text equal to the null text is written quoted, so the loader can tell the two apart.
  // By default quoted CSV with the transfer's null marker.
  virtual FinalFileFormat GetFinalFileFormat(const TransferJob& transfer) const;
  // The statement that reads every row of a source table whose columns are `columns`.
  virtual std::string SelectTableQuery(std::string_view table_reference, std::span<const ColumnInfo> columns) const;
  // The database's own hash of the value `column_sql` as a number in [0, count), for a source read
  // in `count` shares split by hash; NULL for a NULL value.
  virtual std::string PartitionHashExpression(std::string_view column_sql, int count) const = 0;
  // Exports a snapshot of the database (traits().exports_snapshots), held until the result goes.
  virtual Result<std::unique_ptr<HeldSnapshot>> ExportSnapshot() const;

  // Loading. The loader loads the final CSV files in file order, from one thread; on success a
  // file's rows are in the target (appended through the insert session, or merged by key through a
  // work table).
  //
  // How one file of a merge reaches the target table through a work table, planned from the
  // catalog: fails where the merge cannot work (no key, a key the source does not fill).
  virtual Result<std::unique_ptr<WorkTableLoad>> PlanWorkTableLoad(const TransferJob& transfer,
                                                                   std::span<const ColumnInfo> columns,
                                                                   std::string_view schema,
                                                                   std::string_view table) const = 0;
  // The insert loader's session for a whole transfer.
  virtual Result<std::unique_ptr<InsertSession>> OpenInsertSession(const TransferJob& transfer) const = 0;
  // After the last merged file: the statement deleting the target rows that no merged file holds
  // (empty when the transfer asks for no delete).
  virtual Result<std::string> BuildMergeDeleteStatement(const TransferJob& transfer, std::string_view schema,
                                                        std::string_view table) const = 0;

  // What loading `sample_file`, one final file of the transfer, into the existing target table would
  // start (for a merge: its work table, load and merge statements), read from the catalog and built
  // as the load builds it, but neither run nor sent. Fails where the load would fail before its
  // loader starts: a source column the table lacks, no key for a merge.
  virtual Result<LoadDescription> DescribeLoad(const TransferJob& transfer, std::span<const ColumnInfo> columns,
                                               std::string_view schema, std::string_view table,
                                               std::string_view sample_file) const = 0;

  // The encoder of this transfer's final files into the target's own form, planned from the target
  // table's catalog; null when the files are written in the text layout (GetFinalFileFormat).
  virtual Result<std::unique_ptr<FinalFileEncoder>> PlanFinalFileEncoder(const TransferJob&,
                                                                         std::span<const ColumnInfo>,
                                                                         std::string_view /*schema*/,
                                                                         std::string_view /*table*/) const {
    return nullptr;
  }

  // The step between conversion and loading that this target needs for a transfer; null when its
  // loader reads the final files where the converter wrote them.
  virtual std::unique_ptr<FinalFileStaging> OpenFinalFileStaging(const TransferJob&) const { return nullptr; }

 private:
  std::string name_;
  DialectTraits traits_;
  std::unique_ptr<DbExecutor> connection_;
};

// How a dialect opens the connections of `connection`: each connect ends at once when `stop` is
// signalled, and a connection string that names no password takes the connection's password field
// (given on its own, or read from a file).
ConnectOptions ConnectOptionsOf(const ConnectionInfo& connection, std::stop_token stop);

// Shared SQL steps. Schema and table arguments are unescaped; escaping happens here.
//
// CreateTableIfNotExists makes a column that has a declared type with that type where the target
// has it, and otherwise (with a warning naming the column) with the type its pipe type maps to.
std::string GetSchemaPeriodTable(std::string_view schema, std::string_view table, const System& system, bool escape);
bool NeedsEscaping(std::string_view identifier, const System& system);
std::string EscapeIfNeeded(std::string_view identifier, const System& system);
// Whether a name written without quotes stands for `column` in this database (an exact match always
// does).
bool SameUnquotedName(std::string_view unquoted, std::string_view column, const System& system);

// One shared step built without running it: its statement (or why it cannot be built), the words
// that wrap its failure, and the line logged once it ran. The run takes it; a dry run shows it.
struct SqlStep {
  Result<std::string> statement;
  std::string failure;
  std::string done;
};
SqlStep CreateSchemaStep(std::string_view schema, const System& system);
SqlStep CreateTableStep(std::string_view schema, std::string_view table, std::span<const ColumnInfo> columns,
                        const System& system, bool with_primary_key);
SqlStep DropTableStep(std::string_view schema, std::string_view table, const System& system);
// A statement that could not be built fails as it is; one that fails to run, wrapped in the step's
// words.
Status RunSqlStep(const SqlStep& step, const System& system);

Status CreateSchemaIfNotExists(std::string_view schema, const System& system);
// The statement CreateTableIfNotExists runs, built without running it (a dry run shows it).
Result<std::string> BuildCreateTableIfNotExists(std::string_view schema, std::string_view table,
                                                std::span<const ColumnInfo> columns, const System& system,
                                                bool with_primary_key);
// "<name> <type>, ...": each column escaped where it needs it, with the type CreateTableIfNotExists
// gives it.
Result<std::string> BuildColumnDefinitions(std::span<const ColumnInfo> columns, const System& system);
Status CreateTableIfNotExists(std::string_view schema, std::string_view table, std::span<const ColumnInfo> columns,
                              const System& system, bool with_primary_key);
Status DropTableIfExists(std::string_view schema, std::string_view table, const System& system);
// "<prefix>Temp<sqids of three random numbers below 999>", in at most `max_bytes` bytes: a longer
// prefix is cut (at a character boundary) and followed by "_" and eight hex digits of its hash.
std::string GenerateTempTableName(std::string_view prefix, size_t max_bytes);

}  // namespace ravlen
