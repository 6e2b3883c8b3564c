/*
 * Runs a harmless command line of each listed loader and records which programs proved usable.
 * CheckTools walks the list and judges the ProbeOutcome that Probe makes of one run; a loader that
 * fails costs a logged warning, not an error.
 */
#include "common/tools.h"

#include <set>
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
  // Set before the exit is judged: a loader with started_is_enough passes even if Succeeded() is
  // false.
  probe.ran = true;
  probe.output = std::move(outcome->output);
  probe.succeeded = outcome->Succeeded();
  if (!probe.succeeded) probe.failure = outcome->Describe();
  return probe;
}

}  // namespace

ToolAvailability CheckTools(std::span<const LoaderProgram> loaders) {
  ToolAvailability tools;
  std::set<std::string_view> probed;
  for (const LoaderProgram& loader : loaders) {
    // insert gives false for a repeated program, so its first entry decides.
    if (!probed.insert(loader.program).second) continue;
    const ProbeOutcome probe = Probe(std::vector<std::string>(loader.probe.begin(), loader.probe.end()));
    if (loader.started_is_enough ? probe.ran : probe.succeeded) {
      tools.MarkAvailable(loader.program);
    } else {
      LogWarning("{} :: {} :: {}\n", loader.missing_warning, probe.failure, probe.output);
    }
  }
  return tools;
}

}  // namespace ravlen
