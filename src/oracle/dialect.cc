#include "oracle/dialect.h"

#include <array>

#include "core/loader_login.h"
#include "oracle/oracle.h"

namespace ravlen {
namespace {

// SQL*Loader connects to host:port/service itself; a port of 0 would make that address unusable.
void CheckTarget(const ConnectionInfo& target, DefinitionProblems& problems) {
  CheckLoaderLogin(target, "oracle", problems);
  if (target.port <= 0) problems.push_back({"target-port", "must be provided for target type oracle"});
}

}  // namespace

const DialectDescriptor& OracleDialect() {
  static constexpr std::array<std::string_view, 2> kProbe = {"sqlldr", "help=y"};
  static const DialectDescriptor kDescriptor{
      .type = "oracle",
      .traits = kOracleTraits,
      // SQL*Loader has no version switch, and the exit status of its usage text differs between
      // releases: that it starts is what counts.
      .loader = LoaderProgram{.program = "sqlldr",
                              .probe = kProbe,
                              .started_is_enough = true,
                              .missing_warning = "sqlldr not found. please install SQL*Loader to transfer data to oracle"},
      .missing_loader_refusal = "you must install SQL*Loader to transfer data to oracle",
      .check_target = CheckTarget,
      .open = NewOracle,
  };
  return kDescriptor;
}

}  // namespace ravlen
