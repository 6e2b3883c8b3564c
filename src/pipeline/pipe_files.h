// The first pipeline stage: reads the source row set to its end and writes its rows, formatted by
// the source dialect, into numbered pipe files of about 10 MB, handing each finished file on.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "model/column.h"
#include "executors/executor.h"
#include "pipeline/pipeline.h"
#include "core/system.h"

namespace ravlen {

// A pipe file is closed and handed on after the row that takes its formatted texts above this.
inline constexpr int64_t kPipeFileRotationBytes = 10'000'000;

// "<32 binary digits>.pipe", so that names sort in file order.
std::string PipeFileName(int64_t number);

// Returns at once; a background task in `tasks` fills the queue and closes it when it ends. The row
// set must stay open until that task has ended. A file is handed on once it holds more than
// `transfer.pipe_file_rotation_bytes` of formatted texts.
PipeFileQueue CreatePipeFiles(std::span<const ColumnInfo> columns, RowSet& rows, const System& source,
                              const TransferJob& transfer, StageTasks& tasks);

}  // namespace ravlen
