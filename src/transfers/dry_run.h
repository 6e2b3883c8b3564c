// A transfer planned but not run: what it would read, which statements it would run on the target,
// the loader it would start, and the checks that would stop it, found by reading the source's and
// the target's catalogs only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/tools.h"
#include "model/column.h"
#include "core/system.h"
#include "transfers/model.h"
#include "transfers/run.h"

namespace ravlen {

struct TransferPlan {
  std::vector<ColumnInfo> source_columns;
  // Schema, drop and create, in the order the run would send them.
  std::vector<std::string> target_statements;
  // Absent when the load cannot be described: the table does not exist yet, or a check failed first.
  std::optional<LoadDescription> load;
  // Why the load is not described, when it is not.
  std::string load_note;
  std::vector<std::string> failed_checks;
  // A partitioned source: how it is split, then each partition's condition and rows.
  std::vector<std::string> partitions;

  bool CouldRun() const { return failed_checks.empty(); }
};

// Validates the transfer, opens both connections, reads the source's columns and the target's
// catalog, and builds every statement and loader start without sending or starting any, so that the
// target stays as it was. A check that fails ends the plan where nothing after it can be known.
TransferPlan PlanTransfer(const Transfer& transfer, const ToolAvailability& tools, const RunOptions& options = {});

// The plan as the command line prints it, ending with whether the transfer could run.
std::string FormatTransferPlan(const Transfer& transfer, const TransferPlan& plan);

}  // namespace ravlen
