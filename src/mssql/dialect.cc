#include "mssql/dialect.h"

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
      .open = NewMssql,
  };
  return kDescriptor;
}

}  // namespace ravlen
