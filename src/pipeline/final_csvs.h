// The second pipeline stage: rewrites each pipe file with the target dialect's final-CSV formatters
// into the form the target's bulk loader reads (System::GetFinalFileFormat).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "model/column.h"
#include "pipeline/pipeline.h"
#include "core/system.h"

namespace ravlen {

// "<number in 32 decimal digits>.csv", or in 32 binary digits.
std::string FinalCsvName(int64_t number, FinalFileNaming naming = FinalFileNaming::kDecimal);

// The chunk number of a pipe file: its name up to the first point, read in base 2.
Result<int64_t> GetFileNum(std::string_view path);

// Returns at once; a background task in `tasks` fills the queue, in the target dialect's final file
// format (through `encoder`, when the target has one for the transfer), and closes it when it ends.
FinalCsvQueue ConvertPipeFiles(const PipeFileQueue& pipe_files, std::span<const ColumnInfo> columns,
                               const System& target, const TransferJob& transfer, StageTasks& tasks,
                               std::unique_ptr<FinalFileEncoder> encoder = nullptr);

}  // namespace ravlen
