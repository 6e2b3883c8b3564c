// Which external bulk loaders this machine can run. Checked once at start; a missing loader only
// makes validation refuse transfers to the target types that need it.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

namespace ravlen {

// One loader program and how to tell that it runs.
struct LoaderProgram {
  std::string_view program;                 // "psql"
  std::span<const std::string_view> probe;  // the arguments of a harmless run, program first
  // Some loaders have no switch that exits cleanly; for them starting at all is the proof.
  bool started_is_enough = false;
  std::string_view missing_warning;  // logged at start when the probe fails
};

class ToolAvailability {
 public:
  static ToolAvailability Of(std::initializer_list<std::string_view> programs) {
    ToolAvailability tools;
    for (const std::string_view program : programs) tools.MarkAvailable(program);
    return tools;
  }

  void MarkAvailable(std::string_view program) { available_.emplace(program); }
  bool Has(std::string_view program) const { return available_.contains(program); }

 private:
  std::set<std::string, std::less<>> available_;
};

// Probes each loader once (a program listed twice is probed once) and logs its warning for each
// one that cannot be run.
ToolAvailability CheckTools(std::span<const LoaderProgram> loaders);

}  // namespace ravlen
