#include "postgresql/postgresql.h"
#include "transfers/model.h"

namespace ravlen {

Status Postgresql::RunInsertCmd(const FinalCsvInfo&, const Transfer&, std::span<const ColumnInfo>, std::string_view,
                                std::string_view) const {
  return Fail("not built yet");
}
Status Postgresql::RunMergeCmd(const FinalCsvInfo&, const Transfer&, std::span<const ColumnInfo>, std::string_view,
                               std::string_view) const {
  return Fail("not built yet");
}
Result<std::string> Postgresql::BuildMergeDeleteQuery(const Transfer&, std::string_view, std::string_view,
                                                      std::string_view) const {
  return Fail("not built yet");
}
Result<std::string> Postgresql::BuildDropTempTableQuery(const Transfer&, std::string_view, std::string_view,
                                                        std::string_view) const {
  return Fail("not built yet");
}
std::string Postgresql::BuildCreateTempTableQuery(const Transfer&, std::string_view, std::string_view,
                                                  std::string_view) const {
  return {};
}
Status Postgresql::CreateTempTable(std::string_view, std::string_view, const Transfer&, std::string_view) const {
  return Fail("not built yet");
}
Result<std::string> Postgresql::BuildMergeQuery(const Transfer&, std::string_view, std::string_view,
                                                std::string_view) const {
  return Fail("not built yet");
}

}  // namespace ravlen
