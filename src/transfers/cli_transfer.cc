#include "transfers/cli_transfer.h"

#include <unistd.h>

#include "common/log.h"
#include "common/uuid.h"
#include "transfers/progress_report.h"
#include "transfers/run.h"
#include "transfers/tmp_dirs.h"
#include "transfers/validation.h"

namespace ravlen {

int HandleCliTransfer(const Input& input, Runtime& runtime) {
  auto id = NewUuidV4();
  auto dirs = id ? CreateTransferTmpDirs(runtime.tmp_root, *id) : std::unexpected(id.error());
  if (!dirs) {
    LogError("error creating transfer tmp dirs :: {}", dirs.error().message());
    return 1;
  }

  Transfer transfer = BuildTransfer(*id, input, *dirs);
  if (const ValidationErrors errors = Validate(transfer, runtime.tools); !errors.empty()) {
    LogError("error validating transfer :: {}", FormatValidationErrors(errors));
    return 1;
  }

  runtime.registry.Set(transfer.id, transfer);
  LogInfo("created transfer {} from {} to {}", transfer.id, transfer.source_info.connection_info.name,
          transfer.target_info.connection_info.name);

  Status ran;
  {
    const ProgressReporter reporter(transfer.id, transfer.progress, ::isatty(STDERR_FILENO) == 1);
    ran = RunTransferCatchingUnexpected(transfer, runtime.registry);
  }
  if (!ran) {
    const bool cancelled = RecordFailedRun(transfer, ran.error(), runtime.registry);
    if (cancelled) LogError("{}", transfer.error);
    LogTransferSummary(transfer, cancelled ? status::kCancelled : status::kError);
    // The folder of a failed transfer stays so that its files can be looked at.
    if (!cancelled) return 1;
    // Stopped on request (a signal): its loaders are gone and nothing is half-loaded, but the files
    // of a stopped transfer invite loading them again by hand, so they go unless asked to stay.
    if (!transfer.keep_files) RemoveTransferTmpDir(transfer.tmp_dir);
    return 1;
  }

  LogTransferSummary(transfer, status::kComplete);
  if (!transfer.keep_files) RemoveTransferTmpDir(transfer.tmp_dir);
  return 0;
}

}  // namespace ravlen
