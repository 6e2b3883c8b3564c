// Matching column names between what a source or a user names and what a target table has: the
// loaders name every column they fill, and merge settings name columns in comma-separated lists.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/column.h"
#include "core/system.h"

namespace ravlen {

// One name of a list as the user wrote it: bare, or in double quotes or backticks (the quote written
// twice inside).
struct WrittenName {
  std::string text;
  bool quoted = false;

  friend bool operator==(const WrittenName&, const WrittenName&) = default;
};

// Splits at the commas outside quotes and trims blanks around each name; empty items are skipped.
// Fails on an unterminated quote or text after a closing quote.
Result<std::vector<WrittenName>> ParseNameList(std::string_view list);

// The target column `name` stands for: the column of exactly that name, else, unless it was quoted,
// the one column the target's own folding of unquoted names makes it (SameUnquotedName of system.h).
// Null when none, or when the folding leaves several candidates.
const std::string* FindColumn(const WrittenName& name, std::span<const std::string> columns, const System& target);

// For each source column, in order, the target column that receives it. Fails naming a source column
// the target lacks, or two source columns that would fill the same target column.
Result<std::vector<std::string>> MatchSourceColumns(std::span<const ColumnInfo> source,
                                                    std::span<const std::string> target_columns,
                                                    const System& target, std::string_view target_table);

// The target columns a user's list names, in the list's order, without repeats. `setting` names the
// list in the error for a name that is not a column of the target.
Result<std::vector<std::string>> ResolveColumnList(std::string_view list, std::span<const std::string> target_columns,
                                                   const System& target, std::string_view target_table,
                                                   std::string_view setting);

// The columns' names, in order.
std::vector<std::string> ColumnNames(std::span<const ColumnInfo> columns);

// Whether `names` holds `name` exactly.
bool Holds(std::span<const std::string> names, std::string_view name);

// The names escaped by the system's own quoting and joined by ", ".
std::string JoinEscaped(std::span<const std::string> names, const System& system);

// "<left>.<k1> = <right>.<k1> AND ...", each key column escaped: a key's match, column by column
// (joined texts would take (1, '23') and (12, '3') for the same key).
std::string KeyMatch(std::span<const std::string> key, std::string_view left, std::string_view right,
                     const System& system);

// The columns a merge matches rows by: those of the first unique index that is not the primary key,
// else those of the primary key, as the dialect's catalog answers them.
Result<std::vector<std::string>> ReadMergeKey(std::string_view schema, std::string_view table, const System& system);

// The columns a merge into one target table works with.
struct MergeColumns {
  std::vector<std::string> filled;        // the target columns the source fills, in the file's field order
  std::vector<std::string> key;           // the columns rows are matched by
  std::vector<std::string> primary_key;   // never updated
  std::vector<std::string> excluded;      // kept as they are on update
  std::vector<std::string> current_time;  // take the current time
};

// Matches the source's columns and the transfer's merge settings against the target's columns.
// Fails when the source fills no column of the key, or a setting names a column the target lacks.
Result<MergeColumns> PlanMergeColumns(const TransferJob& transfer, std::span<const ColumnInfo> source,
                                      std::span<const std::string> target_columns, std::vector<std::string> key,
                                      std::vector<std::string> primary_key, const System& target,
                                      std::string_view target_table);

// What a merge into one target table works with, read from the catalog once per file.
struct MergeTarget {
  std::string target;                      // the qualified, escaped table name
  std::vector<ColumnInfo> table_columns;   // as the catalog lists them
  MergeColumns columns;
};

// Plans a merge into `table` by `key`: reads the table's columns and matches the source's against
// them. The primary key (never updated) is the columns the catalog marks as such, or, for a catalog
// whose column query knows no keys, the table's declared primary key.
Result<MergeTarget> PlanMergeTarget(const System& system, const TransferJob& transfer, std::string_view schema,
                                    std::string_view table, std::span<const ColumnInfo> columns,
                                    std::vector<std::string> key, bool catalog_marks_primary_key);

// The lists of a MERGE that fills `plan.filled` from the work table aliased `source`: the columns
// inserted (the filled ones, then the current-time ones the source lacks), their values
// ("<source>.<column>", or `current_time` for a current-time column, on insert and on update
// alike), and the SET list of an update, which leaves out the key, the primary key and the excluded
// columns; each assignment is "<update_target><column> = <value>".
struct MergeLists {
  std::string inserted_columns;
  std::string values;
  std::string update_list;  // empty when no column is to be updated
};
MergeLists BuildMergeLists(const MergeColumns& plan, const System& system, std::string_view source,
                           std::string_view current_time, std::string_view update_target);

// The WHERE clause of the delete after a merge's last file: the target rows (aliased `target`) whose
// key none of the transfer's work tables (in `schema`, each aliased `source` after `alias_keyword`)
// holds (or, when the merge gathered its keys in one key table, that table alone: one anti-join), and the user's condition in parentheses, so that an OR in it cannot reach past it. Empty
// when there is neither: with no work table at all (a source without rows) the delete takes every
// row the condition picks.
std::string MergeDeleteWhere(const TransferJob& transfer, std::string_view schema, std::span<const std::string> key,
                             std::string_view source, std::string_view target, std::string_view alias_keyword,
                             const System& system);

}  // namespace ravlen
