#include "mysql/mysql.h"
#include "transfers/model.h"

namespace ravlen {

Status Mysql::RunInsertCmd(const FinalCsvInfo&, const Transfer&, std::span<const ColumnInfo>, std::string_view,
                           std::string_view) const {
  return Fail("not built yet");
}
Status Mysql::RunMergeCmd(const FinalCsvInfo&, const Transfer&, std::span<const ColumnInfo>, std::string_view,
                          std::string_view) const {
  return Fail("not built yet");
}

}  // namespace ravlen
