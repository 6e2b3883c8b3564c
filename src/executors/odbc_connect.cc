// The ODBC environment, connection strings and their passwords, and opening one connection of the
// pool through the driver.
#include "executors/odbc_pool.h"

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "executors/odbc_pool_internal.h"

namespace ravlen {
namespace {

// One attribute of an ODBC connection string: `key=value` or `key={value with ;}}}`.
struct Attribute {
  std::string_view key;
  std::string value;  // braces and doubled closing braces undone
  std::string_view raw_value;
};

std::vector<Attribute> ParseAttributes(std::string_view text) {
  std::vector<Attribute> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t equals = text.find('=', pos);
    if (equals == std::string_view::npos) break;
    Attribute attribute;
    attribute.key = text.substr(pos, equals - pos);
    while (!attribute.key.empty() && attribute.key.front() == ' ') attribute.key.remove_prefix(1);
    while (!attribute.key.empty() && attribute.key.back() == ' ') attribute.key.remove_suffix(1);
    size_t value_start = equals + 1;
    while (value_start < text.size() && text[value_start] == ' ') ++value_start;
    size_t end = value_start;
    if (value_start < text.size() && text[value_start] == '{') {
      end = value_start + 1;
      while (end < text.size()) {
        if (text[end] == '}') {
          if (end + 1 < text.size() && text[end + 1] == '}') {
            attribute.value += '}';
            end += 2;
            continue;
          }
          ++end;
          break;
        }
        attribute.value += text[end++];
      }
      attribute.raw_value = text.substr(value_start, end - value_start);
      end = text.find(';', end);
      if (end == std::string_view::npos) end = text.size();
    } else {
      end = text.find(';', value_start);
      if (end == std::string_view::npos) end = text.size();
      attribute.raw_value = text.substr(value_start, end - value_start);
      attribute.value = std::string(attribute.raw_value);
    }
    out.push_back(std::move(attribute));
    pos = end + 1;
  }
  return out;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size())) {
    text.replace(pos, what.size(), with);
  }
}

}  // namespace

namespace odbc_pool_internal {

// One environment per process, never freed: connections of pools that outlive main's locals still
// need it while static objects are destroyed.
Result<SQLHENV> Environment() {
  static const Result<SQLHENV> environment = []() -> Result<SQLHENV> {
    SQLHENV handle = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &handle))) {
      return Fail("cannot allocate an ODBC environment");
    }
    if (!SQL_SUCCEEDED(SQLSetEnvAttr(handle, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
      std::string text = ReadDiagnostics(SQL_HANDLE_ENV, handle).text;
      SQLFreeHandle(SQL_HANDLE_ENV, handle);
      return Fail("cannot select ODBC 3 behaviour :: {}", text);
    }
    return handle;
  }();
  return environment;
}

Result<ConnectionHandle> Connect(ConnectSettings& settings) {
  SQLHDBC raw = SQL_NULL_HDBC;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, settings.environment, &raw))) {
    return Fail(
        RedactPasswords(ReadDiagnostics(SQL_HANDLE_ENV, settings.environment).text, settings.connection_string));
  }
  auto connection = std::make_unique<OdbcConnection>(raw, settings.close_problems);
  // The standard way to bound the login. psqlODBC honours it (as libpq's connect_timeout, so a
  // pqopt connect_timeout that differs is refused); MariaDB Connector/ODBC 3.1 ignores it and reads
  // only its own CONN_TIMEOUT attribute.
  SQLSetConnectAttrW(raw, SQL_ATTR_LOGIN_TIMEOUT,
                     reinterpret_cast<SQLPOINTER>(static_cast<uintptr_t>(settings.login_timeout_seconds)),
                     SQL_IS_UINTEGER);
  SQLSMALLINT out_length = 0;
  const SQLRETURN rc = SQLDriverConnectW(raw, nullptr, settings.wide_string.data(), SQL_NTS, nullptr, 0, &out_length,
                                         SQL_DRIVER_NOPROMPT);
  if (!SQL_SUCCEEDED(rc)) {
    return Fail(RedactPasswords(ReadDiagnostics(SQL_HANDLE_DBC, raw).text, settings.connection_string));
  }
  connection->SetConnected();
  return connection;
}

// Where a braced value ends is left to guessing when its brace is never closed or text follows the
// closing brace: unixODBC then takes the rest of the string, password and all, as the name of a
// driver and quotes it in its complaint. Such strings are refused before any of that.
Status CheckBracedValues(std::string_view text) {
  size_t pos = 0;
  int number = 0;
  while (pos < text.size()) {
    const size_t equals = text.find('=', pos);
    const size_t semicolon = text.find(';', pos);
    if (equals == std::string_view::npos || (semicolon != std::string_view::npos && semicolon < equals)) {
      pos = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
      continue;
    }
    ++number;
    size_t value_start = equals + 1;
    while (value_start < text.size() && text[value_start] == ' ') ++value_start;
    if (value_start >= text.size() || text[value_start] != '{') {
      pos = semicolon == std::string_view::npos ? text.size() : semicolon + 1;
      continue;
    }
    size_t end = value_start + 1;
    bool closed = false;
    while (end < text.size() && !closed) {
      if (text[end] == '}' && end + 1 < text.size() && text[end + 1] == '}') {
        end += 2;
      } else {
        closed = text[end++] == '}';
      }
    }
    if (!closed) return Fail("the value of attribute {} opens a brace that is never closed", number);
    while (end < text.size() && text[end] == ' ') ++end;
    if (end < text.size() && text[end] != ';') {
      return Fail("the value of attribute {} goes on after its closing brace", number);
    }
    pos = end + 1;
  }
  return {};
}

}  // namespace odbc_pool_internal

std::string RedactPasswords(std::string message, std::string_view connection_string) {
  for (const Attribute& attribute : ParseAttributes(connection_string)) {
    if (!EqualsIgnoreCase(attribute.key, "pwd") && !EqualsIgnoreCase(attribute.key, "password")) continue;
    ReplaceAll(message, attribute.raw_value, "***");
    ReplaceAll(message, attribute.value, "***");
  }
  return message;
}

std::optional<std::string> OdbcAttribute(std::string_view connection_string, std::string_view key) {
  std::optional<std::string> value;
  for (Attribute& attribute : ParseAttributes(connection_string)) {
    if (EqualsIgnoreCase(attribute.key, key)) value = std::move(attribute.value);
  }
  return value;
}

std::string WithPasswordIfNone(std::string_view connection_string, std::string_view password) {
  std::string full(connection_string);
  if (password.empty()) return full;
  for (const Attribute& attribute : ParseAttributes(connection_string)) {
    if (EqualsIgnoreCase(attribute.key, "pwd") || EqualsIgnoreCase(attribute.key, "password")) return full;
  }
  // Braced, so that a ; or } in it cannot end the value early; a } inside is doubled.
  std::string braced = "{";
  for (const char c : password) {
    braced += c;
    if (c == '}') braced += '}';
  }
  braced += '}';
  if (!full.empty() && full.back() != ';') full += ';';
  return full + "PWD=" + braced + ";";
}

}  // namespace ravlen
