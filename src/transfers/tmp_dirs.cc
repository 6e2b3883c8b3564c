/*
 * Makes and removes the folders a transfer works in. Creation goes from the transfer folder to its
 * two sub-folders, and a sub-folder's failure hands the whole transfer folder to a detached thread
 * for removal while the caller gets the error. Removal at the end of a transfer runs on the
 * caller's thread instead.
 */
#include "transfers/tmp_dirs.h"

#include <system_error>
#include <thread>

#include "common/log.h"

namespace ravlen {
namespace {

void RemoveInBackground(std::string tmp_dir, std::string_view reason) {
  // The thread owns its copy of the path but only a view of the reason, which must therefore
  // outlive the detached thread; both callers pass string literals.
  std::thread([tmp_dir = std::move(tmp_dir), reason] {
    std::error_code error;
    std::filesystem::remove_all(tmp_dir, error);
    if (error) {
      LogError("error removing temp dir {} :: {}", tmp_dir, error.message());
    } else {
      LogInfo("temp dir {} removed because {} creation failed", tmp_dir, reason);
    }
  }).detach();
}

}  // namespace

Status CreateDir(const std::filesystem::path& path) {
  std::error_code error;
  // The return value is false for a folder that already exists, so only the error code tells a
  // failure.
  std::filesystem::create_directories(path, error);
  if (error) return Fail("mkdir {}: {}", path.string(), error.message());
  return {};
}

Result<TransferDirs> CreateTransferTmpDirs(const std::filesystem::path& root, const std::string& id) {
  const std::filesystem::path tmp_dir = root / id;
  const std::filesystem::path pipe_file_dir = tmp_dir / kPipeFileDirName;
  const std::filesystem::path final_csv_dir = tmp_dir / kFinalCsvDirName;

  // Nothing is cleaned up when this first step fails.
  RAVLEN_RETURN_IF_ERROR(CreateDir(tmp_dir), "error creating temp dir");
  LogInfo("temp dir {} created", tmp_dir.string());

  if (auto created = CreateDir(pipe_file_dir); !created) {
    RemoveInBackground(tmp_dir.string(), "pipe file dir");
    return WrapError(created.error(), "error creating pipe file dir");
  }
  LogInfo("pipe file dir {} created", pipe_file_dir.string());

  if (auto created = CreateDir(final_csv_dir); !created) {
    RemoveInBackground(tmp_dir.string(), "final csv dir");
    return WrapError(created.error(), "error creating final csv dir");
  }
  LogInfo("final csv dir {} created", final_csv_dir.string());

  return TransferDirs{
      .tmp_dir = tmp_dir.string(), .pipe_file_dir = pipe_file_dir.string(), .final_csv_dir = final_csv_dir.string()};
}

void RemoveTransferTmpDir(const std::string& tmp_dir) {
  std::error_code error;
  std::filesystem::remove_all(tmp_dir, error);
  if (error) {
    LogError("error removing temp dir {} :: {}", tmp_dir, error.message());
  } else {
    LogInfo("temp dir {} removed", tmp_dir);
  }
}

}  // namespace ravlen
