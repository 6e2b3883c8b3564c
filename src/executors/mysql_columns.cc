// What a MySQL result column is described as: its type's name, the kind of value it is read into,
// its nullability, and its length, precision and scale.
#include "executors/mysql_pool_internal.h"

#include <mysql.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"

namespace ravlen::mysql_pool_internal {
namespace {

// Separates binary from text columns where the protocol gives both the same field type: a
// MYSQL_TYPE_BLOB field with this character set is a BLOB, with another one a TEXT.
constexpr unsigned kBinaryCharset = 63;

// MariaDB sends a JSON column with a text field type, so only the format attribute in the extended
// metadata tells it from ordinary text. A field without that attribute answers false.
bool IsJsonFormat(const MYSQL_FIELD& field) {
  MARIADB_CONST_STRING format{};
  return mariadb_field_attr(&format, &field, MARIADB_FIELD_ATTR_FORMAT_NAME) == 0 && format.str != nullptr &&
         EqualsIgnoreCase(std::string_view(format.str, format.length), "json");
}

// MYSQL_TYPE_TIME is left out on purpose: a MySQL TIME can be negative or exceed 24 hours, so it
// is no point in time and stays bytes even with parse_time.
bool IsTimeType(enum_field_types type) {
  return type == MYSQL_TYPE_DATE || type == MYSQL_TYPE_NEWDATE || type == MYSQL_TYPE_DATETIME ||
         type == MYSQL_TYPE_TIMESTAMP;
}

// Combines the field type with the character set and flags, since the type alone does not separate
// text from binary or ENUM from CHAR. A type not listed gives an empty name.
std::string_view BaseTypeName(const MYSQL_FIELD& field) {
  const bool binary = field.charsetnr == kBinaryCharset;
  switch (field.type) {
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_TINY_BLOB: return binary ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB: return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB: return binary ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_BLOB: return binary ? "BLOB" : "TEXT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE: return "DATE";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_INT24: return "MEDIUMINT";
    case MYSQL_TYPE_LONG: return "INT";
    case MYSQL_TYPE_LONGLONG: return "BIGINT";
    case MYSQL_TYPE_SHORT: return "SMALLINT";
    case MYSQL_TYPE_TINY: return "TINYINT";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_STRING:
      // ENUM and SET values arrive as plain strings marked by a flag, so the flags are tested
      // before the character set; otherwise such columns would be named CHAR or BINARY.
      if (field.flags & ENUM_FLAG) return "ENUM";
      if (field.flags & SET_FLAG) return "SET";
      return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    default: return "";
  }
}

// Only the integer types take the prefix: the server also flags YEAR (and unsigned DECIMAL, FLOAT,
// DOUBLE) as unsigned, and those keep their plain names.
bool TakesUnsignedPrefix(enum_field_types type) {
  return type == MYSQL_TYPE_TINY || type == MYSQL_TYPE_SHORT || type == MYSQL_TYPE_INT24 || type == MYSQL_TYPE_LONG ||
         type == MYSQL_TYPE_LONGLONG;
}

// ENUM and SET are excluded because their field width is not a declared length.
bool HasCharacterLength(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_STRING: return (field.flags & (ENUM_FLAG | SET_FLAG)) == 0;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: return true;
    default: return false;
  }
}

// MariaDB's own types (UUID, INET4, INET6) travel as strings and name themselves in the field's
// extended metadata; empty for every other type.
std::string ExtendedTypeName(const MYSQL_FIELD& field) {
  MARIADB_CONST_STRING name{};
  if (mariadb_field_attr(&name, &field, MARIADB_FIELD_ATTR_DATA_TYPE_NAME) != 0 || name.str == nullptr) return {};
  std::string upper(name.str, name.length);
  for (char& c : upper) {
    // Folds ASCII letters only, so the name does not depend on the process locale: "inet6" becomes
    // "INET6".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace

// Settles the type name in order of precedence: the JSON format first, then a name from the
// extended metadata, then the one derived from the field type. The numeric details further down
// still follow the field type, whichever name won.
ColumnType DescribeField(const MYSQL_FIELD& field, bool parse_time) {
  ColumnType column;
  column.name.assign(field.name, field.name_length);
  const bool json = IsJsonFormat(field);
  std::string extended = json ? std::string() : ExtendedTypeName(field);
  if (json) {
    column.database_type = "JSON";
  } else if (!extended.empty()) {
    column.database_type = std::move(extended);
  } else {
    // The prefix goes in first and the base name is appended, so an unsigned MYSQL_TYPE_LONG
    // becomes "UNSIGNED INT".
    if ((field.flags & UNSIGNED_FLAG) && TakesUnsignedPrefix(field.type)) column.database_type = "UNSIGNED ";
    column.database_type += BaseTypeName(field);
  }
  // Everything but a parsed date or timestamp is delivered as bytes, numbers included.
  column.scan_type = parse_time && IsTimeType(field.type) ? ValueKind::kTime : ValueKind::kBytes;
  column.has_nullable = true;
  column.nullable = (field.flags & NOT_NULL_FLAG) == 0;

  switch (field.type) {
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: {
      // The display width counts the point and the sign besides the digits.
      int64_t precision = static_cast<int64_t>(field.length);
      // A signed DECIMAL(10,2) has a width of 12: less the point 11, less the sign 10. With scale
      // 0 there is no point to take off, and an unsigned column has no sign.
      if (field.decimals > 0) --precision;
      if ((field.flags & UNSIGNED_FLAG) == 0) --precision;
      column.has_precision_scale = true;
      column.precision = precision;
      column.scale = field.decimals;
      break;
    }
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIME:
      column.has_precision_scale = true;
      // For these types decimals counts the fractional digits of the second, so DATETIME(6) gets 6
      // as both precision and scale.
      column.precision = field.decimals;
      column.scale = field.decimals;
      break;
    default: break;
  }

  // JSON has to be ruled out by name here, as its underlying text type would otherwise pass and
  // report a length.
  if (!json && HasCharacterLength(field)) {
    // The server counts the width in bytes of the connection's character set.
    unsigned bytes_per_char = 1;
    if (field.charsetnr != kBinaryCharset) {
      if (const MARIADB_CHARSET_INFO* charset = mariadb_get_charset_by_nr(field.charsetnr);
          charset != nullptr && charset->char_maxlen > 0) {
        // With utf8mb4, at most 4 bytes a character, a VARCHAR(50) comes as 200 and is reported as
        // 50. Binary columns and character sets the client does not know keep the divisor 1, so
        // their length stays in bytes; the check for a positive maximum also rules out a division
        // by zero.
        bytes_per_char = charset->char_maxlen;
      }
    }
    column.has_length = true;
    column.length = static_cast<int64_t>(field.length / bytes_per_char);
  }
  return column;
}

}  // namespace ravlen::mysql_pool_internal
