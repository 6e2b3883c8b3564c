// A transfer's own temporary folder "<root>/<id>" with its "pipe-files" and "final-csv" folders.
#pragma once

#include <filesystem>
#include <string>

#include "common/error.h"
#include "transfers/model.h"

namespace ravlen {

inline constexpr std::string_view kPipeFileDirName = "pipe-files";
inline constexpr std::string_view kFinalCsvDirName = "final-csv";

// Creates a folder with its missing parents (permissions 0777 less the umask); an existing folder
// counts as created.
Status CreateDir(const std::filesystem::path& path);

// Creates the three folders (existing ones are fine). When a sub-folder cannot be made, the transfer
// folder is removed again in the background and the error returned at once.
Result<TransferDirs> CreateTransferTmpDirs(const std::filesystem::path& root, const std::string& id);

// Removes a transfer folder and everything in it, logging the outcome.
void RemoveTransferTmpDir(const std::string& tmp_dir);

}  // namespace ravlen
