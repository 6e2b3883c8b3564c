// Value formatters of the SQL Server dialect.
#include "core/formatters.h"

#include "mssql/mssql.h"

namespace ravlen {
namespace {

Status NotYet(const Value&, std::string&) { return Fail("mssql pipe-file formatters are not built yet"); }
Status NotYetText(std::string_view, std::string&) { return Fail("mssql final csv formatters are not built yet"); }

}  // namespace

PipeFileFormatters Mssql::GetPipeFileFormatters() const { return PipeFileFormatters::Filled(NotYet); }
FinalCsvFormatters Mssql::GetFinalCsvFormatters() const { return FinalCsvFormatters::Filled(NotYetText); }

FinalFileFormat Mssql::GetFinalFileFormat(const TransferJob& transfer) const {
  return FinalFileFormat{
      .layout = {.quoted = false, .field_separator = transfer.delimiter, .row_terminator = transfer.newline},
      .null_text = std::string(),
  };
}

}  // namespace ravlen
