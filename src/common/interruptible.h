// Waiting for a client library's connect so that a transfer's cancellation ends the wait at once,
// whatever the network does: a server that accepts the connection and never answers must not hold
// a cancelled transfer (or a process asked to stop) until the library's own time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "common/error.h"

namespace ravlen {

enum class SocketWait {
  kReady,
  kTimedOut,
  kStopped,
};

// The stop a connect watches. A connect that starts after the stop has come belongs to the clean-up
// of a stopped transfer (stopping its load on the server, dropping its work tables) and must go
// through, bounded by the client's own time-outs; only a connect already under way is cut short.
inline std::stop_token StopForConnect(std::stop_token stop) { return stop.stop_requested() ? std::stop_token() : stop; }

// Waits until `fd` is ready for `events` (poll's POLLIN, POLLOUT, ...), `deadline` passes or `stop` is
// signalled, whichever comes first. `revents` receives what poll reported when ready. A failing poll
// is an error.
Result<SocketWait> WaitForSocket(int fd, short events, std::chrono::steady_clock::time_point deadline,
                                 std::stop_token stop, short* revents = nullptr);

// For a library that only offers a blocking connect: runs `blocking` on a thread of its own and waits
// for its result or for `stop` (StopForConnect). On a stop the caller gets "context cancelled" at once, and the thread
// finishes alone, bounded by the library's own time-out; whatever it then yields is destroyed there
// (a connection is closed). `blocking` must own everything it uses.
template <typename T>
Result<T> ConnectUnlessStopped(std::stop_token stop, std::function<Result<T>()> blocking) {
  stop = StopForConnect(std::move(stop));
  if (!stop.stop_possible()) return blocking();
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any done;
    std::optional<Result<T>> result;
    bool abandoned = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, blocking = std::move(blocking)] {
    Result<T> result = blocking();
    std::unique_lock lock(shared->mutex);
    if (shared->abandoned) {
      lock.unlock();
      return;  // `result` is destroyed here, outside the lock
    }
    shared->result.emplace(std::move(result));
    shared->done.notify_all();
  }).detach();

  std::unique_lock lock(shared->mutex);
  shared->done.wait(lock, stop, [&] { return shared->result.has_value(); });
  if (!shared->result) {
    shared->abandoned = true;
    return Fail(Error::Cancelled());
  }
  return std::move(*shared->result);
}

}  // namespace ravlen
