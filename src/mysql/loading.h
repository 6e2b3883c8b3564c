// How final CSV files reach a MySQL table: the load statement, the field list that turns the file's
// texts into the table's values, and the statements that merge a loaded work table into its target.
// Tables are those of the connection's current database; a schema plays no part.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/column.h"
#include "core/column_names.h"
#include "mysql/mysql.h"

namespace ravlen {


// One column of a table in the connection's database, as information_schema lists it.
struct MysqlTableColumn {
  std::string name;
  std::string data_type;  // DATA_TYPE: int, varbinary, binary, bit, ...
  bool is_primary_key = false;
};

Result<std::vector<MysqlTableColumn>> ReadMysqlTableColumns(const Mysql& system, std::string_view table);

// The columns rows are matched by when merging: those of the first unique index that is not the
// primary key, else those of the primary key.
Result<std::vector<std::string>> ReadMysqlMergeKey(const Mysql& system, std::string_view table);

// The column list (and the SET clause, when some field needs converting) that the load statement
// needs, as " (`a`, @v2) SET `b` = ...". `fields` describe the file's fields in order and land in
// the columns of their names (empty: one plain text field per table column, in the table's order);
// a field whose column `table` lacks fails the load.
Result<std::string> BuildMysqlLoadFieldClause(std::span<const ColumnInfo> fields, std::string_view table,
                                              std::span<const MysqlTableColumn> table_columns,
                                              std::string_view null_marker, const Mysql& system);

std::string BuildMysqlLoadStatement(std::string_view path, std::string_view table, std::string_view field_clause,
                                    const Mysql& system);

// The columns a merge into `table` works with, read from the catalog once per file.
Result<MergeColumns> PlanMysqlMerge(const Mysql& system, const TransferJob& transfer, std::string_view table,
                                    std::span<const ColumnInfo> columns);

struct MysqlMergeStatements {
  std::string update;  // empty when the transfer asks for no update or no column is left to update
  std::string insert;
};

// Upserts the work table's rows into `table` by the plan's key: matched rows are updated as the
// transfer's MergeInfo asks, rows with new keys are inserted.
MysqlMergeStatements BuildMysqlMergeStatements(const TransferJob& transfer, std::string_view table,
                                               std::string_view work_table, const MergeColumns& plan,
                                               const Mysql& system);

}  // namespace ravlen
