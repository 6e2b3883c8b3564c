// The files a transfer hands from stage to stage: pipe files from the reader to the converter, final
// CSV files from the converter to the loader, each through a hand-over queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "model/hand_over_queue.h"

namespace ravlen {

struct PipeFileInfo {
  std::string file_path;
};

// A finished final CSV file; `insert_info` is what the target's loader reads, the same path unless a
// dialect stage between conversion and loading replaces it.
struct FinalCsvInfo {
  std::string file_path;
  std::string insert_info;
  int64_t row_count = -1;  // the records the file holds; -1 where nobody counted them
  bool encoded = false;     // in the target's own form (its FinalFileEncoder), not its text layout
};

using PipeFileQueue = std::shared_ptr<HandOverQueue<PipeFileInfo>>;
using FinalCsvQueue = std::shared_ptr<HandOverQueue<FinalCsvInfo>>;

}  // namespace ravlen
