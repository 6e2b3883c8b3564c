// Which external bulk loaders this machine can run. Checked once at start; a missing loader only
// makes validation refuse transfers to its target type.
#pragma once

namespace ravlen {

struct ToolAvailability {
  bool psql = false;
  bool bcp = false;
  bool sqlldr = false;
};

// Runs each loader once and logs a warning for each one that cannot be run.
ToolAvailability CheckTools();

}  // namespace ravlen
