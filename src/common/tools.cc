#include "common/tools.h"

#include <string>
#include <vector>

#include "common/log.h"
#include "common/process.h"

namespace ravlen {
namespace {

struct ProbeOutcome {
  bool ran = false;  // started at all
  bool succeeded = false;
  std::string failure;
  std::string output;
};

ProbeOutcome Probe(std::vector<std::string> argv) {
  ProbeOutcome probe;
  auto outcome = RunProcess(ProcessRequest{.argv = std::move(argv)});
  if (!outcome) {
    probe.failure = outcome.error().message();
    return probe;
  }
  probe.ran = true;
  probe.output = std::move(outcome->output);
  probe.succeeded = outcome->Succeeded();
  if (!probe.succeeded) probe.failure = outcome->Describe();
  return probe;
}

}  // namespace

ToolAvailability CheckTools() {
  ToolAvailability tools;

  const ProbeOutcome psql = Probe({"psql", "--version"});
  tools.psql = psql.succeeded;
  if (!tools.psql) {
    LogWarning("psql not found. please install psql to transfer data to postgresql :: {} :: {}\n", psql.failure,
               psql.output);
  }

  const ProbeOutcome bcp = Probe({"bcp", "-v"});
  tools.bcp = bcp.succeeded;
  if (!tools.bcp) {
    LogWarning("bcp not found. please install bcp to transfer data to mssql :: {} :: {}\n", bcp.failure, bcp.output);
  }

  // SQL*Loader has no version switch, and the exit status of its usage text differs between
  // releases: that it starts is what counts.
  const ProbeOutcome sqlldr = Probe({"sqlldr", "help=y"});
  tools.sqlldr = sqlldr.ran;
  if (!tools.sqlldr) {
    LogWarning("sqlldr not found. please install SQL*Loader to transfer data to oracle :: {} :: {}\n", sqlldr.failure,
               sqlldr.output);
  }
  return tools;
}

}  // namespace ravlen
