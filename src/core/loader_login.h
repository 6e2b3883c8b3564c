// Loaders that log in on their own (bcp, SQL*Loader) need the login as separate fields besides the
// connection string.
#pragma once

#include <string_view>

#include <fmt/format.h>

#include "core/dialect.h"

namespace ravlen {

inline void CheckLoaderLogin(const ConnectionInfo& target, std::string_view type, DefinitionProblems& problems) {
  const std::string message = fmt::format("must be provided for target type {}", type);
  if (target.hostname.empty()) problems.push_back({"target-hostname", message});
  if (target.username.empty()) problems.push_back({"target-username", message});
  if (target.password.empty()) problems.push_back({"target-password", message});
  if (target.database.empty()) problems.push_back({"target-database", message});
}

}  // namespace ravlen
