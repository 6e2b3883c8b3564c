// Loads through a work table: a file's rows go first into a table shaped like the target, and
// statements then move them into the target (a merge by key). A dialect plans one such load per file
// from its catalog and says, in its own words, how to make the work table, fill it and move its rows
// on; the recipe that runs those steps, records the table for its drop and words every failure is
// the same for every target.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/column.h"
#include "model/files.h"
#include "model/transfer_job.h"

namespace ravlen {

struct LoadDescription;
class System;

// One file's way through a work table. Work table names come bare, as the recipe made them; each
// dialect qualifies and escapes them as its statements need. A plan refers to the transfer and the
// columns it was made for, and lives no longer than they do.
class WorkTableLoad {
 public:
  virtual ~WorkTableLoad() = default;

  // The longest table name the target keeps apart from others, for the work table's name.
  virtual size_t MaxTableNameBytes() const = 0;
  // The target columns the moved rows are matched by; empty when they are only inserted.
  virtual std::vector<std::string> MatchKey() const = 0;
  virtual std::vector<std::string> CreateStatements(std::string_view work_table) const = 0;
  // Fills the work table with one final file and answers the rows the loader reported taking.
  virtual Result<int64_t> Load(const FinalCsvInfo& csv, std::string_view work_table) const = 0;
  // What Load would start for `sample_file`: its statements or its loader's arguments.
  virtual Status DescribeLoad(std::string_view sample_file, std::string_view work_table,
                              LoadDescription& description) const = 0;
  virtual std::vector<std::string> MoveStatements(std::string_view work_table) const = 0;
  // Drops the work table, once every file is loaded and the delete that reads them has run.
  virtual std::string DropStatement(std::string_view work_table) const = 0;
};

// Fails when a loader reported taking another number of rows than the final file holds, naming the
// file and both numbers; a file nobody counted passes.
Status CheckLoadedRows(const FinalCsvInfo& csv, int64_t taken);

// Merges one final file into the target table through a work table of its own. The work table is
// recorded in the transfer's channel as soon as it exists, so that the delete of unmatched rows can
// read it and the loader drops it on every path.
Status MergeThroughWorkTable(const System& target, const FinalCsvInfo& csv, const TransferJob& transfer,
                             std::span<const ColumnInfo> columns, std::string_view schema, std::string_view table);

// Appends what MergeThroughWorkTable would run for `sample_file`, and the key it matches by.
Status DescribeMergeThroughWorkTable(const System& target, const TransferJob& transfer,
                                     std::span<const ColumnInfo> columns, std::string_view schema,
                                     std::string_view table, std::string_view sample_file,
                                     LoadDescription& description);

}  // namespace ravlen
