// The dialect contract: everything that differs between the database systems sits behind System;
// the shared SQL steps and the pipeline call it and never name a database.
//
// An operation whose name ends in Override lets a dialect replace one shared step: it answers
// handled (the shared step then does nothing more and its result is the override's) or not handled
// (the shared step runs).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "core/column.h"
#include "core/executor.h"
#include "core/formatters.h"

namespace ravlen {

struct ConnectionInfo;

struct OverrideResult {
  bool handled = false;
  Status status;

  static OverrideResult NotHandled() { return {}; }
};

class System {
 public:
  virtual ~System() = default;

  // Naming.
  virtual std::string_view GetSystemName() const = 0;
  virtual bool IsSchemaRequired() const = 0;
  virtual std::string Escape(std::string_view identifier) const = 0;
  virtual bool IsReservedKeyword(std::string_view identifier) const = 0;
  // Dialects that quote every non-empty name, whatever it holds.
  virtual bool EscapesEveryIdentifier() const = 0;

  // Types.
  virtual Result<PipeType> DbTypeToPipeType(std::string_view catalog_type) const = 0;
  virtual Result<PipeType> DriverTypeToPipeType(const ColumnType& column, std::string_view database_type) const = 0;
  virtual Result<std::string> PipeTypeToCreateType(const ColumnInfo& column) const = 0;

  // Catalog. The index queries may answer no row set (a null pointer) and no error.
  virtual Result<std::unique_ptr<RowsScanner>> GetTableColumnInfosRows(std::string_view schema,
                                                                      std::string_view table) const = 0;
  virtual Result<std::unique_ptr<RowsScanner>> GetTableUniqueIndexesInfosRows(std::string_view schema,
                                                                             std::string_view table) const = 0;
  virtual Result<std::unique_ptr<RowsScanner>> GetTablePrimaryKeysInfosRows(std::string_view schema,
                                                                           std::string_view table) const = 0;

  // Statements.
  virtual Status Exec(std::string_view sql) const = 0;
  virtual Result<std::unique_ptr<RowsScanner>> Query(std::string_view sql) const = 0;
  virtual Status CloseConnectionPool(bool log_errors) const = 0;

  // Replaceable shared steps.
  virtual OverrideResult CreateSchemaIfNotExistsOverride(std::string_view schema) const = 0;
  virtual OverrideResult CreateTableIfNotExistsOverride(std::string_view schema, std::string_view table,
                                                        std::span<const ColumnInfo> columns,
                                                        bool with_primary_key) const = 0;
  virtual OverrideResult DropTableIfExistsOverride(std::string_view schema, std::string_view table) const = 0;

  // Formatter tables, built on each call and then only read.
  virtual PipeFileFormatters GetPipeFileFormatters() const = 0;
  virtual FinalCsvFormatters GetFinalCsvFormatters() const = 0;
  virtual SqlFormatters GetSqlFormatters() const = 0;
};

// The part every dialect shares: a name, an executor, the three uniform statement operations and
// the not-overridden answers.
class SqlSystem : public System {
 public:
  SqlSystem(std::string name, std::unique_ptr<DbExecutor> connection);

  std::string_view GetSystemName() const override { return name_; }
  Status Exec(std::string_view sql) const override;
  Result<std::unique_ptr<RowsScanner>> Query(std::string_view sql) const override;
  Status CloseConnectionPool(bool log_errors) const override;

  OverrideResult CreateSchemaIfNotExistsOverride(std::string_view) const override { return {}; }
  OverrideResult CreateTableIfNotExistsOverride(std::string_view, std::string_view, std::span<const ColumnInfo>,
                                                bool) const override {
    return {};
  }
  OverrideResult DropTableIfExistsOverride(std::string_view, std::string_view) const override { return {}; }
  Result<std::unique_ptr<RowsScanner>> GetTableUniqueIndexesInfosRows(std::string_view,
                                                                     std::string_view) const override {
    return nullptr;
  }
  Result<std::unique_ptr<RowsScanner>> GetTablePrimaryKeysInfosRows(std::string_view,
                                                                   std::string_view) const override {
    return nullptr;
  }

  DbExecutor& connection() const { return *connection_; }

 private:
  std::string name_;
  std::unique_ptr<DbExecutor> connection_;
};

// Opens the dialect that `connection.type` names, over a freshly opened and pinged connection pool.
Result<std::unique_ptr<System>> NewSystem(const ConnectionInfo& connection);

// Shared SQL steps. Schema and table arguments are unescaped; escaping happens here.
std::string GetSchemaPeriodTable(std::string_view schema, std::string_view table, const System& system, bool escape);
bool NeedsEscaping(std::string_view identifier, const System& system);
std::string EscapeIfNeeded(std::string_view identifier, const System& system);
Status CreateSchemaIfNotExists(std::string_view schema, const System& system);
Status CreateTableIfNotExists(std::string_view schema, std::string_view table, std::span<const ColumnInfo> columns,
                              const System& system, bool with_primary_key);
Status DropTableIfExists(std::string_view schema, std::string_view table, const System& system);
// "<prefix>Temp<sqids of three random numbers below 999>".
std::string GenerateTempTableName(std::string_view prefix);

}  // namespace ravlen
