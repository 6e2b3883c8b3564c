// The frame of a merge whose work table lives in the target's own schema, beside the target table:
// what every such plan holds (the target's columns and the merge's key, read from the catalog),
// the work table's qualified name and its drop. A dialect adds how the table is made, filled and
// merged from.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/column_names.h"
#include "core/system.h"
#include "core/work_table.h"

namespace ravlen {

// `Dialect` words the drop: Dialect::BuildDropWorkTableStatement(schema, work_table).
template <typename Dialect>
class WorkTableBesideTarget : public WorkTableLoad {
 public:
  WorkTableBesideTarget(const Dialect& system, const TransferJob& transfer, std::string_view schema,
                        MergeTarget plan)
      : system_(system), transfer_(transfer), schema_(schema), plan_(std::move(plan)) {}

  std::vector<std::string> MatchKey() const override { return plan_.columns.key; }
  std::string DropStatement(std::string_view work_table) const override {
    return system_.BuildDropWorkTableStatement(schema_, work_table);
  }

 protected:
  std::string Qualified(std::string_view work_table) const {
    return GetSchemaPeriodTable(schema_, work_table, system_, true);
  }

  const Dialect& system_;
  const TransferJob& transfer_;
  std::string schema_;
  MergeTarget plan_;
};

}  // namespace ravlen
