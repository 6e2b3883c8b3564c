// Loading into Oracle with SQL*Loader, and the merge through work tables.
#include "oracle/oracle.h"

namespace ravlen {

Status Oracle::RunInsertCmd(const FinalCsvInfo&, const TransferJob&, std::span<const ColumnInfo>, std::string_view,
                            std::string_view) const {
  return Fail("failed to upload csv to oracle :: not built yet");
}

Status Oracle::RunMergeCmd(const FinalCsvInfo&, const TransferJob&, std::span<const ColumnInfo>, std::string_view,
                           std::string_view) const {
  return Fail("error upserting csv into oracle :: not built yet");
}

Result<std::string> Oracle::BuildMergeDeleteQuery(const TransferJob&, std::string_view, std::string_view) const {
  return std::string();
}

Result<std::string> Oracle::BuildDropTempTableQuery(const TransferJob&, std::string_view, std::string_view,
                                                    std::string_view) const {
  return std::string();
}

}  // namespace ravlen
