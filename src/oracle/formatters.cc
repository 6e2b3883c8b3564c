// Value formatters of the Oracle dialect.
#include "core/formatters.h"

#include "oracle/oracle.h"

namespace ravlen {
namespace {

Status NotYet(const Value&, std::string&) { return Fail("oracle pipe-file formatters are not built yet"); }
Status NotYetText(std::string_view, std::string&) { return Fail("oracle final csv formatters are not built yet"); }

}  // namespace

PipeFileFormatters Oracle::GetPipeFileFormatters() const { return PipeFileFormatters::Filled(NotYet); }
FinalCsvFormatters Oracle::GetFinalCsvFormatters() const { return FinalCsvFormatters::Filled(NotYetText); }

FinalFileFormat Oracle::GetFinalFileFormat(const TransferJob&) const {
  return FinalFileFormat{.layout = {}, .null_text = std::string()};
}

}  // namespace ravlen
