#include "transfers/cli_transfer.h"

#include <unistd.h>

#include <cstdio>

#include "common/log.h"
#include "common/uuid.h"
#include "transfers/dry_run.h"
#include "transfers/progress_report.h"
#include "transfers/run.h"
#include "transfers/tmp_dirs.h"
#include "transfers/validation.h"

namespace ravlen {

namespace {

Result<Transfer> NewTransfer(const Input& input, const Runtime& runtime) {
  auto id = NewUuidV4();
  auto dirs = id ? CreateTransferTmpDirs(runtime.tmp_root, *id) : std::unexpected(id.error());
  if (!dirs) return WrapError(std::move(dirs).error(), "error creating transfer tmp dirs");
  return BuildTransfer(*id, input, *dirs);
}

}  // namespace

int HandleCliDryRun(const Input& input, Runtime& runtime) {
  auto transfer = NewTransfer(input, runtime);
  if (!transfer) {
    LogError("{}", transfer.error().message());
    return 1;
  }
  const TransferPlan plan = PlanTransfer(*transfer, runtime.tools);
  RemoveTransferTmpDir(transfer->tmp_dir);
  std::fputs(FormatTransferPlan(*transfer, plan).c_str(), stdout);
  std::fflush(stdout);
  return plan.CouldRun() ? 0 : 1;
}

int HandleCliTransfer(const Input& input, Runtime& runtime) {
  auto created = NewTransfer(input, runtime);
  if (!created) {
    LogError("{}", created.error().message());
    return 1;
  }
  Transfer& transfer = *created;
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
