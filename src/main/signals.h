// SIGINT and SIGTERM end ravlen the way a client's cancel ends a transfer: loaders killed and waited
// for, work tables dropped, folders removed, the reason logged. One thread takes both signals.
#pragma once

#include <functional>
#include <thread>

namespace ravlen {

class ShutdownSignals {
 public:
  // Blocks SIGINT and SIGTERM in the calling thread, and so in every thread it starts afterwards:
  // call it before any thread exists, or a signal may land on a thread that cannot act on it.
  static void BlockInEveryThread();

  // Starts the thread that waits for the signals. The first one calls `on_first` there; a second
  // one ends the process at once with status 1.
  explicit ShutdownSignals(std::function<void()> on_first);
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;
  ~ShutdownSignals() = default;  // the thread stops and is joined

 private:
  std::jthread watcher_;
};

}  // namespace ravlen
