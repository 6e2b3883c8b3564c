// The readers that describe a query's or a table's columns, and a table's keys, in pipe types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/column.h"
#include "executors/executor.h"
#include "core/system.h"

namespace ravlen {

// Describes the columns of an open row set before any row is read.
Result<std::vector<ColumnInfo>> GetQueryColumnInfos(const RowSet& rows, const System& system);
Result<std::string> SafeGetDbTypeName(const ColumnType& column);
Result<std::string> SafeGetScanType(const ColumnType& column);

// Describes a table's columns from the system's catalog.
Result<std::vector<ColumnInfo>> GetTableColumnInfos(std::string_view schema, std::string_view table,
                                                    const System& system);
Result<std::vector<IndexInfo>> GetTableUniqueIndexInfos(std::string_view schema, std::string_view table,
                                                        const System& system);
Result<std::vector<IndexInfo>> GetTablePrimaryKeyInfos(std::string_view schema, std::string_view table,
                                                       const System& system);

// How many rows a table holds by its catalog's statistics (System::BuildTableRowEstimateQuery);
// none when the database keeps no figure or has not gathered one.
Result<std::optional<int64_t>> EstimateTableRows(std::string_view schema, std::string_view table,
                                                 const System& system);

}  // namespace ravlen
