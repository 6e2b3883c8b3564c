#include "postgresql/psql_conninfo.h"

#include <memory>

#include <libpq-fe.h>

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

std::string ParseErrorText(char* message) {
  std::string text = message != nullptr ? message : "cannot parse the connection string";
  PQfreemem(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

Result<PsqlLogin> SplitPsqlLogin(std::string_view connection_string) {
  const std::string text(connection_string);
  char* parse_error = nullptr;
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfoParse(text.c_str(), &parse_error),
                                                                        &PQconninfoFree);
  if (!options) return Fail("error parsing postgresql connection string :: {}", ParseErrorText(parse_error));

  PsqlLogin login;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    if (std::string_view(option->keyword) == "password") {
      login.password = option->val;
      continue;
    }
    if (!login.conninfo.empty()) login.conninfo += ' ';
    login.conninfo += option->keyword;
    login.conninfo += '=';
    AppendConninfoValue(login.conninfo, option->val);
  }
  return login;
}

}  // namespace ravlen
