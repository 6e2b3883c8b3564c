// The frames of the work-table loads whose work table lives in the target's own schema, beside the
// target table: what every such plan holds (the target's columns and, for a merge, its key, read
// from the catalog), the work table's qualified name and its drop; for an insert also the work
// table's shape and the one statement that moves its rows. A dialect adds how the table is filled
// and, for a merge, how it is made and merged from.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/column_names.h"
#include "core/system.h"
#include "core/work_table.h"

#include <fmt/format.h>

namespace ravlen {

// `Dialect` words the drop, Dialect::BuildDropWorkTableStatement(schema, work_table), and the empty
// copy of a work table's key columns, Dialect::BuildKeyTableStatement(key_table, key_list, work_table)
// (both tables qualified).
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
  bool GathersKeys() const override { return true; }
  std::string CreateKeyTableStatement(std::string_view key_table, std::string_view work_table) const override {
    return system_.BuildKeyTableStatement(Qualified(key_table), JoinEscaped(plan_.columns.key, system_),
                                          Qualified(work_table));
  }
  std::string CopyKeysStatement(std::string_view key_table, std::string_view work_table) const override {
    const std::string key = JoinEscaped(plan_.columns.key, system_);
    return fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", Qualified(key_table), key, key,
                       Qualified(work_table));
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

// What an insert through a work table beside the target works with: the target, the columns the
// file fills (in its field order) and the work table's column definitions.
struct InsertTarget {
  MergeTarget target;  // its key is empty
  std::string work_columns;
};

// Reads the target's columns and matches the source's against them. The work table is shaped like
// the file: each field in the type this target would create for its source column (not the target
// column's own type, which may hold less, such as a datetime that takes three fractional digits),
// named as the target column it fills, and with none of the target's identity, defaults or
// constraints, so that every value the file holds goes in as it is.
// `shape` may change a work column, knowing the target column it fills (a dialect whose loader
// cannot write a type into a column of it, or whose move must still convert it).
using ShapeWorkColumn = std::function<void(ColumnInfo& work_column, const ColumnInfo& target_column)>;
Result<InsertTarget> PlanInsertTarget(const System& system, std::string_view schema, std::string_view table,
                                      std::span<const ColumnInfo> columns, const ShapeWorkColumn& shape = {});

// An insert of every file into one work table beside the target, moved on with one
// "INSERT INTO <target> (<filled>) SELECT <filled> FROM <work>": the target's own conversions,
// constraints, triggers and identity rules then apply to every row at once, and a failure before
// that statement leaves the target as it was. A dialect adds how a file fills the work table, and
// may wrap the move (MoveStatements).
template <typename Dialect>
class WorkTableInsertBesideTarget : public WorkTableBesideTarget<Dialect> {
 public:
  WorkTableInsertBesideTarget(const Dialect& system, const TransferJob& transfer, std::string_view schema,
                              InsertTarget plan)
      : WorkTableBesideTarget<Dialect>(system, transfer, schema, std::move(plan.target)),
        work_columns_(std::move(plan.work_columns)) {}

  std::vector<std::string> CreateStatements(std::string_view work_table) const override {
    return {this->system_.BuildCreateTableStatement({this->schema_, work_table, this->Qualified(work_table)},
                                                    work_columns_, "")};
  }
  std::vector<std::string> MoveStatements(std::string_view work_table) const override {
    return {InsertStatement(work_table)};
  }

 protected:
  std::string InsertStatement(std::string_view work_table) const {
    const std::string filled = JoinEscaped(this->plan_.columns.filled, this->system_);
    return fmt::format("INSERT INTO {} ({}) SELECT {} FROM {}", this->plan_.target, filled, filled,
                       this->Qualified(work_table));
  }

  std::string work_columns_;
};

}  // namespace ravlen
