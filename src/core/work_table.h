// Loads through a work table: rows go first into a table shaped like the file, and statements then
// move them into the target (a merge by key, or an insert of them all). A dialect plans such a load
// from its catalog and says, in its own words, how to make the work table, fill it, move its rows on
// and drop it; the recipes that run those steps, record the table for its drop and word every
// failure are the same for every target: a merge goes through one work table per file, an
// all-or-nothing insert through one work table for the whole transfer.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/column.h"
#include "core/insert_session.h"
#include "model/files.h"
#include "model/transfer_job.h"

namespace ravlen {

struct LoadDescription;
class System;

// The way of a merge's file, or of all an insert's files, through a work table. Work table names come bare, as the recipe made them; each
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

  // A merge that deletes the target rows the source lacks may gather the keys of every file in one
  // key table, so that the delete is one anti-join whatever the number of files, and each file's
  // work table goes as soon as its rows are merged. Without it the delete reads every work table.
  virtual bool GathersKeys() const { return false; }
  // Where it gathers them: the statement that makes the (empty) key table from a work table's key
  // columns, and the one that adds a work table's keys to it.
  virtual std::string CreateKeyTableStatement(std::string_view /*key_table*/,
                                              std::string_view /*work_table*/) const {
    return {};
  }
  virtual std::string CopyKeysStatement(std::string_view /*key_table*/, std::string_view /*work_table*/) const {
    return {};
  }
};

// Fails when a loader reported taking another number of rows than the final file holds, naming the
// file and both numbers; a file nobody counted passes.
Status CheckLoadedRows(const FinalCsvInfo& csv, int64_t taken);

// Merges one final file into the target table through a work table of its own. The work table is
// recorded in the transfer's channel as soon as it exists, so that the delete of unmatched rows can
// read it and the loader drops it on every path.
Status MergeThroughWorkTable(const System& target, const FinalCsvInfo& csv, const TransferJob& transfer,
                             std::span<const ColumnInfo> columns, std::string_view schema, std::string_view table);

// An insert that loads every file into one work table and moves all its rows into the target with
// one statement after the last file: all or nothing for a target whose loader commits each load on
// its own, since a failure or a cancel before that statement leaves the target as it was. The
// dialect plans it with PlanWorkTableLoad for a transfer without merge settings. The work table is
// dropped when the session ends, on every path, unless the transfer keeps its work tables.
class WorkTableInsert final : public InsertSession {
 public:
  WorkTableInsert(const System& target, const TransferJob& transfer) : target_(target), transfer_(transfer) {}
  WorkTableInsert(const WorkTableInsert&) = delete;
  WorkTableInsert& operator=(const WorkTableInsert&) = delete;
  ~WorkTableInsert() override;

  Result<int64_t> Insert(const FinalCsvInfo& csv, std::span<const ColumnInfo> columns, std::string_view schema,
                         std::string_view table) override;
  Status Commit() override;

 private:
  Status Start(std::span<const ColumnInfo> columns, std::string_view schema, std::string_view table);

  const System& target_;
  const TransferJob& transfer_;
  std::unique_ptr<WorkTableLoad> plan_;
  std::string table_;
  std::string work_table_;
  std::string drop_;  // set once the work table may exist
};

// One file of an insert that commits each file on its own, through a work table of its own (a
// WorkTableInsert of one file): for a file whose straight load would differ from what the
// all-or-nothing insert leaves, since the target's own conversions, constraints, triggers and
// identity rules then apply to it. Answers the rows the loader took.
Result<int64_t> InsertFileThroughWorkTable(const System& target, const FinalCsvInfo& csv, const TransferJob& transfer,
                                           std::span<const ColumnInfo> columns, std::string_view schema,
                                           std::string_view table);

// Appends what MergeThroughWorkTable, or a WorkTableInsert, would run for `sample_file`, and the key
// a merge matches by.
Status DescribeThroughWorkTable(const System& target, const TransferJob& transfer,
                                     std::span<const ColumnInfo> columns, std::string_view schema,
                                     std::string_view table, std::string_view sample_file,
                                     LoadDescription& description);

}  // namespace ravlen
