// What the three pipeline stages (pipe files, final CSV files, loading) share: the messages they hand
// over, their queues, the threads they run on and how a stage reports its failure.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/hand_over_queue.h"

namespace ravlen {

class SafeTransferMap;
struct Transfer;

// A finished pipe file (and, when written, the pk file of the same rows).
struct PipeFileInfo {
  std::string file_path;
  std::string pk_file_path;
};

// A finished final CSV file; `insert_info` is what the target's loader reads, the same path unless a
// dialect stage between conversion and loading replaces it.
struct FinalCsvInfo {
  std::string file_path;
  std::string insert_info;
};

using PipeFileQueue = std::shared_ptr<HandOverQueue<PipeFileInfo>>;
using FinalCsvQueue = std::shared_ptr<HandOverQueue<FinalCsvInfo>>;

// The background stages of one transfer. Destruction waits for all of them, so a transfer's
// resources (its row set, its connection pools) outlive every thread that uses them.
class StageTasks {
 public:
  StageTasks() = default;
  StageTasks(const StageTasks&) = delete;
  StageTasks& operator=(const StageTasks&) = delete;
  ~StageTasks() { JoinAll(); }

  void Start(std::function<void()> task) { threads_.emplace_back(std::move(task)); }
  void JoinAll() {
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

// What a stage needs besides its own inputs: the registry in which it records a failure, and the
// task group it starts its thread in.
struct PipelineEnv {
  SafeTransferMap& registry;
  StageTasks& tasks;
};

// How a background stage fails: the message becomes the transfer's error and the status "error"
// (which also signals the transfer's cancellation), and, with `log`, a line on the error logger.
void ReportStageFailure(Transfer& transfer, SafeTransferMap& registry, std::string message, bool log = true);

}  // namespace ravlen
