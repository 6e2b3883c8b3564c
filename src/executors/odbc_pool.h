// The ODBC executor (unixODBC): one executor for every server reached through a driver, whose
// dialects name column types from the raw ODBC column descriptions published here.
#pragma once

#include <sqltypes.h>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <optional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "executors/executor.h"
#include "executors/open_connection_pool.h"

namespace ravlen {

// One result column as the driver describes it (SQLDescribeColW and SQLColAttributeW).
struct OdbcColumnDescription {
  std::string name;  // UTF-8
  SQLSMALLINT sql_type = 0;
  SQLULEN column_size = 0;
  SQLSMALLINT decimal_digits = 0;
  SQLSMALLINT nullable = 0;  // SQL_NO_NULLS, SQL_NULLABLE or SQL_NULLABLE_UNKNOWN
  std::string type_name;     // SQL_DESC_TYPE_NAME, the driver's own name
  bool is_unsigned = false;  // SQL_DESC_UNSIGNED

  friend bool operator==(const OdbcColumnDescription&, const OdbcColumnDescription&) = default;
};

// Computes ColumnType::database_type from a description.
using OdbcTypeNamer = std::function<std::string(const OdbcColumnDescription&)>;

// The row sets that the ODBC executor's Query answers; dialects reach the descriptions through a
// dynamic_cast of the RowSet. Whether rows stream is the driver's choice: psqlODBC streams only
// with UseDeclareFetch=1 in the connection string, and MariaDB Connector/ODBC 3.1 always reads the
// whole result into memory before the first row.
class OdbcRows : public RowSet {
 public:
  virtual const std::vector<OdbcColumnDescription>& Descriptions() const = 0;
};

// As OpenOdbcPool(name, connection_string, options) of open_connection_pool.h, with database_type from
// `type_namer` (the driver's type_name when it is empty).
Result<std::unique_ptr<DbExecutor>> OpenOdbcPool(std::string_view name, std::string_view connection_string,
                                                 const ConnectOptions& options, OdbcTypeNamer type_namer);

// The pure parts of the executor, public so that they can be tested without a driver.

// The kind of Value a column is delivered as: integers (signed ones only for BIGINT), floats, bits,
// binaries, timestamps and dates natively; everything else as text.
ValueKind OdbcScanKind(const OdbcColumnDescription& description);

ColumnType OdbcColumnType(const OdbcColumnDescription& description, const OdbcTypeNamer& type_namer);

// UTF-16 as SQLWCHAR holds it on unixODBC, to and from UTF-8. Unpaired surrogates and bytes that are
// not UTF-8 become U+FFFD.
void AppendUtf16AsUtf8(std::string& out, std::span<const SQLWCHAR> text);
void AppendUtf8AsUtf16(std::vector<SQLWCHAR>& out, std::string_view text);

// Replaces the password values of an ODBC connection string (PWD=, Password=, braced or not) with
// "***" wherever they appear in `message`: some drivers quote what they were given.
std::string RedactPasswords(std::string message, std::string_view connection_string);

// The connection string with PWD={password} added when it names no password (PWD or Password) of
// its own; unchanged when it does or the password is empty.
std::string WithPasswordIfNone(std::string_view connection_string, std::string_view password);

// The value of the last attribute `key` (compared without regard to case) of an ODBC connection
// string, braces undone; nothing when it names none.
std::optional<std::string> OdbcAttribute(std::string_view connection_string, std::string_view key);

}  // namespace ravlen
