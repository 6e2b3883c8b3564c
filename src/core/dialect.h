// What the rest of the program knows of one database system: a descriptor that the system's own
// folder fills in and the list of registered dialects names. Validation, the transfer defaults, the
// loader checks at start and the opening of a dialect all ask it, so no shared code names a system.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/tools.h"
#include "core/system.h"
#include "model/transfer_job.h"

namespace ravlen {

// One refusal of a transfer's definition: the option it concerns and why.
struct DefinitionProblem {
  std::string key;
  std::string message;
};
using DefinitionProblems = std::vector<DefinitionProblem>;

// What a transfer asks of the loads into its target, for the rules of the target's loader.
struct TargetLoads {
  std::string_view table;
  std::string_view delimiter;
  std::string_view newline;
};

struct DialectDescriptor {
  std::string_view type;  // the system type a connection names, e.g. "postgresql"
  DialectTraits traits;
  // The null marker of a transfer into this system whose client set none; empty: the shared one.
  std::string_view default_null;
  // The bulk loader a transfer into this system runs, if it runs one, and the refusal of such a
  // transfer on a machine without it.
  std::optional<LoaderProgram> loader;
  std::string_view missing_loader_refusal;
  // The loader program runs only for transfers that ask for it; the others load through the client
  // library, and need no program.
  bool loader_on_request = false;
  // What a source or target connection of this system must hold besides the shared fields.
  void (*check_source)(const ConnectionInfo& source, DefinitionProblems& problems) = nullptr;
  void (*check_target)(const ConnectionInfo& target, DefinitionProblems& problems) = nullptr;
  // What this system's loader cannot take of the loads a transfer asks for.
  void (*check_loads)(const TargetLoads& loads, DefinitionProblems& problems) = nullptr;
  // Why this system's loader would misread `null` as the null marker of a transfer into it; empty
  // when it reads it as written. Asked after the shared rules held.
  std::string_view (*null_marker_problem)(std::string_view null) = nullptr;
  // Opens the dialect over a fresh, pinged connection pool whose connects end when `stop` is signalled.
  Result<std::unique_ptr<System>> (*open)(const ConnectionInfo& connection, std::stop_token stop) = nullptr;
};

}  // namespace ravlen
