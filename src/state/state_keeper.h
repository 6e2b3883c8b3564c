// Ties the API's registry to its state folder: the records come back at start, every status change
// goes to the folder as it happens, the figures of running transfers once a second, and old records
// are pruned at start and then daily.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/error.h"
#include "state/transfer_store.h"
#include "transfers/registry.h"

namespace ravlen {

struct StateOptions {
  std::filesystem::path dir;
  int keep_days = 0;                 // 0: records are kept until cleared
  std::filesystem::path tmp_root;    // where the transfers' temporary folders are made
  std::chrono::milliseconds progress_interval{1000};
};

class StateKeeper {
 public:
  // Opens the folder and loads its records into `registry`. A transfer that was queued or running
  // when the last process stopped cannot go on: it becomes "error" saying so, and its temporary folder
  // is removed unless it keeps its files.
  static Result<std::unique_ptr<StateKeeper>> Start(const StateOptions& options, SafeTransferMap& registry);

  // Stops saving and detaches from the registry. Destroy it only after the transfers' runs have
  // ended, so that their final statuses are saved.
  ~StateKeeper();
  StateKeeper(const StateKeeper&) = delete;
  StateKeeper& operator=(const StateKeeper&) = delete;

 private:
  StateKeeper(std::unique_ptr<TransferStore> store, SafeTransferMap& registry, const StateOptions& options);
  void KeepSaving(std::stop_token stop);
  void Prune();

  std::unique_ptr<TransferStore> store_;
  SafeTransferMap& registry_;
  StateOptions options_;
  std::jthread saver_;
};

// The text a transfer's error reads after a restart found it unfinished.
std::string InterruptedReason(std::string_view stored_status);

}  // namespace ravlen
