#include "mssql/dialect.h"

#include <algorithm>
#include <array>

#include "core/loader_login.h"
#include "mssql/mssql.h"

namespace ravlen {
namespace {

void CheckTarget(const ConnectionInfo& target, DefinitionProblems& problems) {
  // bcp takes the port after a comma in its server argument.
  if (target.port != 0) {
    problems.push_back({"target-port",
                        "to change the target port for mssql, enter it after a comma in the target-hostname flag like "
                        "127.0.0.1,1433"});
  }
  CheckLoaderLogin(target, "mssql", problems);
}

// bcp takes a field or row terminator of at most 10 characters ("-t field_term ... can be up to 10
// characters"), written in its notation (a backslash doubled), and loads into a table that its own
// session can see: a local temporary table (#name) of ravlen's connection is not one of them, and
// @name is a table variable to SQL Server.
void CheckLoads(const TargetLoads& loads, DefinitionProblems& problems) {
  constexpr size_t kBcpTerminatorLimit = 10;
  const auto bcp_length = [](std::string_view text) {
    return text.size() + static_cast<size_t>(std::ranges::count(text, '\\')) +
           static_cast<size_t>(std::ranges::count(text, '\0'));
  };
  if (bcp_length(loads.delimiter) > kBcpTerminatorLimit) {
    problems.push_back({"delimiter", "must be at most 10 characters for target type mssql, as bcp writes it"});
  }
  if (bcp_length(loads.newline) > kBcpTerminatorLimit) {
    problems.push_back({"newline", "must be at most 10 characters for target type mssql, as bcp writes it"});
  }
  if (loads.table.starts_with('#') || loads.table.starts_with('@')) {
    problems.push_back({"target-table",
                        "must not start with # or @ for target type mssql: bcp loads from a session of its own, which "
                        "sees no temporary table of another session, and @ names a table variable"});
  }
}

}  // namespace

const DialectDescriptor& MssqlDialect() {
  static constexpr std::array<std::string_view, 2> kProbe = {"bcp", "-v"};
  static const DialectDescriptor kDescriptor{
      .type = "mssql",
      .traits = kMssqlTraits,
      .loader = LoaderProgram{.program = "bcp",
                              .probe = kProbe,
                              .missing_warning = "bcp not found. please install bcp to transfer data to mssql"},
      .missing_loader_refusal = "you must install bcp to transfer data to mssql",
      .check_target = CheckTarget,
      .check_loads = CheckLoads,
      .open = NewMssql,
  };
  return kDescriptor;
}

}  // namespace ravlen
