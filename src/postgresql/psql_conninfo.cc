#include "postgresql/psql_conninfo.h"

#include <utility>

#include "executors/postgres_pool.h"

namespace ravlen {
namespace {

// libpq reads a single-quoted value up to the next unescaped quote, taking a backslash as escaping
// the character after it.
void AppendConninfoValue(std::string& out, std::string_view value) {
  out += '\'';
  for (const char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
}

}  // namespace

Result<PsqlLogin> SplitPsqlLogin(std::string_view connection_string) {
  auto settings = ParsePostgresConnectionString(connection_string);
  if (!settings) return WrapError(std::move(settings).error(), "error parsing postgresql connection string");

  PsqlLogin login;
  for (PostgresSetting& setting : *settings) {
    if (setting.keyword == "password") {
      login.password = std::move(setting.value);
      continue;
    }
    if (!login.conninfo.empty()) login.conninfo += ' ';
    login.conninfo += setting.keyword;
    login.conninfo += '=';
    AppendConninfoValue(login.conninfo, setting.value);
  }
  return login;
}

}  // namespace ravlen
