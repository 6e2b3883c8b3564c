// Loading into SQL Server with bcp, and the merge through work tables.
#include "mssql/mssql.h"

namespace ravlen {

Status Mssql::RunInsertCmd(const FinalCsvInfo&, const TransferJob&, std::span<const ColumnInfo>, std::string_view,
                           std::string_view) const {
  return Fail("failed to upload csv to mssql :: not built yet");
}

Status Mssql::RunMergeCmd(const FinalCsvInfo&, const TransferJob&, std::span<const ColumnInfo>, std::string_view,
                          std::string_view) const {
  return Fail("error upserting csv into mssql :: not built yet");
}

Result<std::string> Mssql::BuildMergeDeleteQuery(const TransferJob&, std::string_view, std::string_view) const {
  return std::string();
}

Result<std::string> Mssql::BuildDropTempTableQuery(const TransferJob&, std::string_view, std::string_view,
                                                   std::string_view) const {
  return std::string();
}

}  // namespace ravlen
