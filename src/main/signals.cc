#include "main/signals.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/log.h"

namespace ravlen {
namespace {

sigset_t ShutdownSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void ShutdownSignals::BlockInEveryThread() {
  const sigset_t set = ShutdownSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

ShutdownSignals::ShutdownSignals(std::function<void()> on_first)
    : watcher_([on_first = std::move(on_first)](std::stop_token stop) {
        const sigset_t set = ShutdownSet();
        bool first_seen = false;
        // Woken now and then to notice that the process is ending on its own.
        const timespec poll_interval{.tv_sec = 0, .tv_nsec = 200'000'000};
        while (!stop.stop_requested()) {
          const int signal = sigtimedwait(&set, nullptr, &poll_interval);
          if (signal < 0) continue;  // EAGAIN on time-out, EINTR
          if (first_seen) {
            LogError("received {} again, exiting at once", ::strsignal(signal));
            std::_Exit(1);
          }
          first_seen = true;
          LogWarning("received {}, cancelling every running transfer", ::strsignal(signal));
          on_first();
        }
      }) {}

}  // namespace ravlen
