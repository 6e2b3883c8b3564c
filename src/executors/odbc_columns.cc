// What an ODBC result column is described as, and how its values are fetched.
#include "executors/odbc_pool.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "executors/odbc_pool_internal.h"

namespace ravlen {
namespace {

using odbc_pool_internal::FailWith;
using odbc_pool_internal::Fetch;
using odbc_pool_internal::FetchFor;
using odbc_pool_internal::ReadDiagnostics;

// Narrow and wide character types alike. Together with IsBinaryType this decides in OdbcColumnType
// whether column_size is reported as a length; it has no say in fetching, where FetchFor sends
// these types to its text default.
bool IsCharacterType(SQLSMALLINT sql_type) {
  switch (sql_type) {
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_LONGVARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR:
    case SQL_WLONGVARCHAR:
      return true;
    default:
      return false;
  }
}

bool IsBinaryType(SQLSMALLINT sql_type) {
  return sql_type == SQL_BINARY || sql_type == SQL_VARBINARY || sql_type == SQL_LONGVARBINARY;
}

// Reads a string attribute of a column; SQLColAttributeW counts its length in bytes.
Result<std::string> ColumnTextAttribute(SQLHSTMT statement, SQLUSMALLINT column, SQLUSMALLINT field,
                                        std::vector<SQLWCHAR>& scratch) {
  // The caller's buffer is reused between calls, so old text is cleared before the terminator
  // search below can mistake it for part of this value. The buffer must hold at least one unit,
  // because that search stops at end() - 1.
  std::fill(scratch.begin(), scratch.end(), 0);
  SQLSMALLINT length = 0;
  SQLRETURN rc = SQLColAttributeW(statement, column, field, scratch.data(),
                                  static_cast<SQLSMALLINT>(scratch.size() * sizeof(SQLWCHAR)), &length, nullptr);
  // The length leaves out the terminator, so a length equal to the buffer's size already means
  // truncation. With two-byte units, a 128-unit buffer has 256 bytes; a reported 300 bytes grows
  // it to 300 / 2 + 1 = 151 units for the second call.
  if (SQL_SUCCEEDED(rc) && static_cast<size_t>(length) >= scratch.size() * sizeof(SQLWCHAR)) {
    scratch.assign(static_cast<size_t>(length) / sizeof(SQLWCHAR) + 1, 0);
    rc = SQLColAttributeW(statement, column, field, scratch.data(),
                          static_cast<SQLSMALLINT>(scratch.size() * sizeof(SQLWCHAR)), &length, nullptr);
  }
  if (!SQL_SUCCEEDED(rc)) return FailWith(ReadDiagnostics(SQL_HANDLE_STMT, statement));
  // Some drivers count characters instead of bytes; the terminator settles it.
  const size_t units = std::find(scratch.begin(), scratch.end() - 1, 0) - scratch.begin();
  std::string out;
  AppendUtf16AsUtf8(out, std::span<const SQLWCHAR>(scratch.data(), units));
  return out;
}

}  // namespace

namespace odbc_pool_internal {

// The one place that maps an SQL type to a way of fetching. OdbcScanKind builds on it, so the kind
// a column announces follows from how it is fetched.
Fetch FetchFor(const OdbcColumnDescription& description) {
  switch (description.sql_type) {
    case SQL_TINYINT:
    case SQL_SMALLINT:
    case SQL_INTEGER:
      return Fetch::kInt;
    // Unsigned BIGINT values above INT64_MAX would not survive SQL_C_SBIGINT.
    case SQL_BIGINT:
      // An unsigned column is fetched as text whatever its values: 18446744073709551615 has no
      // int64_t form, and the choice is made per column, before a row is seen.
      return description.is_unsigned ? Fetch::kText : Fetch::kInt;
    case SQL_REAL:
    case SQL_FLOAT:
    case SQL_DOUBLE:
      return Fetch::kFloat;
    case SQL_BIT:
      return Fetch::kBool;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY:
      return Fetch::kBytes;
    // Drivers may report the ODBC 3 code or the older ODBC 2 one; both lead to the same fetch, and
    // likewise for dates below.
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
      return Fetch::kTimestamp;
    case SQL_TYPE_DATE:
    case SQL_DATE:
      return Fetch::kDate;
    // DECIMAL and NUMERIC end up here too, so their digits are not rounded through a double.
    default:
      return Fetch::kText;
  }
}

Result<OdbcColumnDescription> DescribeColumn(SQLHSTMT statement, SQLUSMALLINT column, std::vector<SQLWCHAR>& scratch) {
  OdbcColumnDescription description;
  std::vector<SQLWCHAR> name(256);
  SQLSMALLINT name_length = 0;
  SQLRETURN rc = SQL_SUCCESS;
  // The name's length is counted in characters without the terminator. A 300-character name does
  // not fit the first 256 units, so the buffer becomes 301 and the second attempt reads it whole.
  for (int attempt = 0; attempt < 2; ++attempt) {
    rc = SQLDescribeColW(statement, column, name.data(), static_cast<SQLSMALLINT>(name.size()), &name_length,
                         &description.sql_type, &description.column_size, &description.decimal_digits,
                         &description.nullable);
    if (!SQL_SUCCEEDED(rc) || static_cast<size_t>(name_length) < name.size()) break;
    name.assign(static_cast<size_t>(name_length) + 1, 0);
  }
  if (!SQL_SUCCEEDED(rc)) return FailWith(ReadDiagnostics(SQL_HANDLE_STMT, statement));
  // Clamps what the driver reported: a negative length becomes an empty name, and one still too
  // long after the second attempt stays inside the buffer.
  const size_t units = std::min(static_cast<size_t>(std::max<SQLSMALLINT>(name_length, 0)), name.size() - 1);
  AppendUtf16AsUtf8(description.name, std::span<const SQLWCHAR>(name.data(), units));

  auto type_name = ColumnTextAttribute(statement, column, SQL_DESC_TYPE_NAME, scratch);
  if (!type_name) return std::unexpected(std::move(type_name).error());
  description.type_name = std::move(*type_name);

  // ODBC also answers SQL_TRUE for columns that are not numeric, so the flag means something only
  // beside a numeric sql_type; FetchFor consults it for BIGINT alone.
  SQLLEN is_unsigned = SQL_FALSE;
  if (!SQL_SUCCEEDED(SQLColAttributeW(statement, column, SQL_DESC_UNSIGNED, nullptr, 0, nullptr, &is_unsigned))) {
    return FailWith(ReadDiagnostics(SQL_HANDLE_STMT, statement));
  }
  description.is_unsigned = is_unsigned == SQL_TRUE;
  return description;
}

}  // namespace odbc_pool_internal

ValueKind OdbcScanKind(const OdbcColumnDescription& description) {
  switch (FetchFor(description)) {
    case Fetch::kInt:
      return ValueKind::kInt;
    case Fetch::kFloat:
      return ValueKind::kFloat;
    case Fetch::kBool:
      return ValueKind::kBool;
    case Fetch::kBytes:
      return ValueKind::kBytes;
    case Fetch::kTimestamp:
    case Fetch::kDate:
      return ValueKind::kTime;
    case Fetch::kText:
      return ValueKind::kText;
  }
  return ValueKind::kText;
}

// An empty type_namer is allowed and leaves the driver's own type name in place.
ColumnType OdbcColumnType(const OdbcColumnDescription& description, const OdbcTypeNamer& type_namer) {
  ColumnType type{
      .name = description.name,
      .database_type = type_namer ? type_namer(description) : description.type_name,
      .scan_type = OdbcScanKind(description),
  };
  // column_size changes meaning with the type: 40 for a VARCHAR(40) is a length, while 10 for a
  // DECIMAL(10,2) is a precision, with decimal_digits 2 as its scale.
  if (IsCharacterType(description.sql_type) || IsBinaryType(description.sql_type)) {
    type.has_length = true;
    type.length = static_cast<int64_t>(description.column_size);
  }
  if (description.sql_type == SQL_DECIMAL || description.sql_type == SQL_NUMERIC) {
    type.has_precision_scale = true;
    type.precision = static_cast<int64_t>(description.column_size);
    type.scale = description.decimal_digits;
  }
  // A driver may also answer that it does not know; has_nullable is then not set, rather than
  // guessing either way.
  if (description.nullable == SQL_NO_NULLS || description.nullable == SQL_NULLABLE) {
    type.has_nullable = true;
    type.nullable = description.nullable == SQL_NULLABLE;
  }
  return type;
}

}  // namespace ravlen
