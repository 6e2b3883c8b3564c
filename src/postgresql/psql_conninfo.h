// How a target's connection string reaches psql: the password travels in psql's environment, the
// rest as a conninfo argument, so that the password never shows in the process list.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace ravlen {

struct PsqlLogin {
  // key='value' pairs of every setting the connection string gave but the password, in libpq's
  // keyword order; empty when it gave nothing else.
  std::string conninfo;
  // Absent when the connection string named no password, so that psql falls back to its usual
  // sources (an inherited PGPASSWORD, the password file).
  std::optional<std::string> password;
};

// Accepts what the executor accepts (ParsePostgresConnectionString): a conninfo text or a
// postgres:// or postgresql:// URI (whose percent-encoded parts come out decoded).
Result<PsqlLogin> SplitPsqlLogin(std::string_view connection_string);

}  // namespace ravlen
