// The one-line messages made of libpq's errors and of the server's answers.
#include "executors/postgres_pool_internal.h"

#include <iterator>
#include <string>

#include <libpq-fe.h>

namespace ravlen::postgres_pool_internal {

std::string TrimmedMessage(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// "ERROR: relation \"x\" does not exist (SQLSTATE 42P01)": one line, with the code a user can look up.
std::string ResultError(const PGresult* result, PGconn* connection) {
  const char* primary = result ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (!primary) return TrimmedMessage(PQerrorMessage(connection));
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY);
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  std::string text = fmt::format("{}: {}", severity ? severity : "ERROR", primary);
  if (state) fmt::format_to(std::back_inserter(text), " (SQLSTATE {})", state);
  return text;
}

}  // namespace ravlen::postgres_pool_internal
