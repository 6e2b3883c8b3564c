// Formatter tables with a fault, built only by the tests that expect their compilation to fail; the
// definition the test passes chooses the fault.
#include "model/formatters.h"

namespace ravlen {

#if defined(RAVLEN_TABLE_WITH_A_GAP)
FinalCsvFormatters TableWithAGap() {
  return {
      {PipeType::kNvarchar, FormatUnchanged},
      {PipeType::kVarchar, FormatUnchanged},
  };
}
#elif defined(RAVLEN_TABLE_WITH_A_DUPLICATE)
FinalCsvFormatters TableWithADuplicate() {
  return {
      {PipeType::kNvarchar, FormatUnchanged},
      {PipeType::kNvarchar, FormatUnchangedWithoutNul},
  };
}
#endif

}  // namespace ravlen
