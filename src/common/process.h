// Running external programs (the bulk loaders, the tool checks) with their standard output and
// standard error captured together, bound to a cancellation token: when the token is signalled the
// program and everything it started are killed.
#pragma once

#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace ravlen {

struct ProcessRequest {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  // Set in the child's environment on top of ours; how secrets such as passwords reach a loader
  // without showing up in its argument vector.
  std::vector<std::pair<std::string, std::string>> environment;
  std::stop_token stop;
};

struct ProcessOutcome {
  int exit_status = 0;     // meaningful when term_signal is 0
  int term_signal = 0;     // the signal that ended the program, or 0
  bool cancelled = false;  // the token was signalled while it ran
  std::string output;      // standard output and standard error, interleaved as written

  bool Succeeded() const { return term_signal == 0 && exit_status == 0 && !cancelled; }
  // "exit status 2", "signal: killed", ...
  std::string Describe() const;
};

// Fails only when the program could not be started; how it ended is in the outcome.
Result<ProcessOutcome> RunProcess(const ProcessRequest& request);

// Runs the program and turns anything but a normal exit with status 0 into an error
// ("exit status N", or "context cancelled" after cancellation). The captured output is returned on
// success and also through `output` when given, so callers can show it on failure.
Result<std::string> RunProcessChecked(const ProcessRequest& request, std::string* output = nullptr);

}  // namespace ravlen
