/*
 * Keeps transfer records across restarts of the process. Start prunes the store, reads the
 * remaining records into the registry, marks those stored as queued or running as interrupted, and
 * only then attaches the store as recorder and starts the saver thread. That thread stores the
 * figures of running transfers once per progress interval and prunes about once a day. The
 * destructor uses the registry, so the registry must outlive the keeper.
 */
#include "state/state_keeper.h"

#include <condition_variable>
#include <mutex>

#include "common/log.h"
#include "transfers/tmp_dirs.h"

namespace ravlen {
namespace {

constexpr std::chrono::hours kPruneInterval{24};

// When the last stored figures were taken: the nearest the records come to when the process stopped.
TimeWithOffset AfterSeconds(TimeWithOffset time, double seconds) {
  const auto whole = static_cast<int64_t>(seconds);
  // The fraction can carry into the seconds: 2.5 s added to a time with 700'000'000 nanos gives
  // 1'200'000'000, so the seconds grow by 3 and 200'000'000 nanos remain.
  int64_t nanos = time.nanos + static_cast<int64_t>((seconds - static_cast<double>(whole)) * 1e9);
  time.seconds += std::chrono::seconds(whole + nanos / 1'000'000'000);
  time.nanos = static_cast<int32_t>(nanos % 1'000'000'000);
  return time;
}

// The folder a stored record names is removed only when it is one ravlen made for that transfer:
// the record is read from a file, and a path in it must never lead the removal elsewhere.
bool IsTransferFolder(const std::filesystem::path& folder, const std::string& id) {
  // The empty id needs its own check: a path ending in "ravlen/" has an empty filename and would
  // match it, putting the whole parent folder up for removal.
  return !id.empty() && folder.is_absolute() && folder.filename() == id &&
         folder.parent_path().filename() == "ravlen";
}

void MarkInterrupted(Transfer& transfer) {
  // Built before the status is overwritten, since the message quotes the stored one.
  transfer.error = InterruptedReason(transfer.status);
  transfer.status = std::string(status::kError);
  ProgressSnapshot figures = transfer.progress->Snapshot();
  // A transfer that never started gets no end time, and an end already stored is kept.
  if (figures.started_at && !figures.ended_at) {
    figures.ended_at = AfterSeconds(*figures.started_at, figures.elapsed_seconds);
    transfer.progress->Restore(figures);
  }
  if (transfer.keep_files) return;
  if (IsTransferFolder(transfer.tmp_dir, transfer.id)) {
    std::error_code error;
    if (std::filesystem::exists(transfer.tmp_dir, error)) RemoveTransferTmpDir(transfer.tmp_dir);
  } else {
    LogError("transfer {}: its folder {} is not one ravlen made for it and is left as it is", transfer.id,
             transfer.tmp_dir);
  }
}

}  // namespace

std::string InterruptedReason(std::string_view stored_status) {
  return fmt::format("interrupted: ravlen stopped while the transfer was {}, and a restart does not resume it",
                     stored_status);
}

Result<std::unique_ptr<StateKeeper>> StateKeeper::Start(const StateOptions& options, SafeTransferMap& registry) {
  RAVLEN_ASSIGN_OR_RETURN(std::unique_ptr<TransferStore> store, TransferStore::Open(options.dir));
  std::unique_ptr<StateKeeper> keeper(new StateKeeper(std::move(store), registry, options));
  keeper->Prune();
  RAVLEN_ASSIGN_OR_RETURN(std::vector<Transfer> transfers, keeper->store_->LoadAll(),
                          fmt::format("error reading the records in {}", options.dir.string()));
  size_t interrupted = 0;
  for (Transfer& transfer : transfers) {
    if (transfer.status == status::kQueued || transfer.status == status::kRunning) {
      MarkInterrupted(transfer);
      ++interrupted;
      // Stored at once, so the next start finds an error and does not mark the transfer again.
      RAVLEN_RETURN_IF_ERROR(keeper->store_->Save(transfer),
                             fmt::format("error saving transfer {} in the state folder", transfer.id));
    }
    registry.Set(transfer.id, transfer);
  }
  LogInfo("state folder {}: {} transfers read back, {} of them interrupted", options.dir.string(), transfers.size(),
          interrupted);
  registry.SetRecorder(keeper->store_.get());
  // The raw pointer stays valid when the unique_ptr is moved to the caller, and the destructor
  // joins the thread before the members go.
  keeper->saver_ = std::jthread([raw = keeper.get()](std::stop_token stop) { raw->KeepSaving(std::move(stop)); });
  return keeper;
}

StateKeeper::StateKeeper(std::unique_ptr<TransferStore> store, SafeTransferMap& registry, const StateOptions& options)
    : store_(std::move(store)), registry_(registry), options_(options) {}

StateKeeper::~StateKeeper() {
  // There is no thread to join when Start returned early on an error.
  if (saver_.joinable()) {
    saver_.request_stop();
    saver_.join();
  }
  registry_.SetRecorder(nullptr);
}

void StateKeeper::KeepSaving(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  auto last_prune = std::chrono::steady_clock::now();
  while (true) {
    {
      std::unique_lock lock(mutex);
      // Nothing notifies and the predicate is always false, so the wait ends only by timeout or by
      // a stop request, which cuts it short.
      if (woken.wait_for(lock, stop, options_.progress_interval, [] { return false; }) || stop.stop_requested()) {
        return;
      }
    }
    const std::vector<Transfer> running = registry_.GetWithStatus(status::kRunning);
    if (auto saved = store_->SaveProgress(running); !saved) {
      LogError("error saving progress in the state folder :: {}", saved.error().message());
    }
    if (std::chrono::steady_clock::now() - last_prune >= kPruneInterval) {
      // Set before pruning, so a failed prune also waits a full interval before the next try.
      last_prune = std::chrono::steady_clock::now();
      Prune();
    }
  }
}

void StateKeeper::Prune() {
  // Zero or negative days keep every record.
  if (options_.keep_days <= 0) return;
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::days(options_.keep_days);
  auto forgotten = store_->ForgetEndedBefore(cutoff);
  if (!forgotten) {
    LogError("error pruning the state folder :: {}", forgotten.error().message());
    return;
  }
  for (const std::string& id : *forgotten) registry_.Delete(id);
  if (!forgotten->empty()) {
    LogInfo("forgot {} transfers that ended more than {} days ago", forgotten->size(), options_.keep_days);
  }
}

}  // namespace ravlen
