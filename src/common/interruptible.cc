#include "common/interruptible.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ravlen {
namespace {

// An eventfd that the stop makes readable, so that one poll waits for the socket and the stop alike.
class StopEvent {
 public:
  explicit StopEvent(std::stop_token stop)
      : event_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)}, on_stop_(std::move(stop), [fd = event_.fd] {
          if (fd >= 0) {
            const uint64_t one = 1;
            (void)!::write(fd, &one, sizeof one);
          }
        }) {}
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  int fd() const { return event_.fd; }

 private:
  struct OwnedFd {
    int fd;
    ~OwnedFd() {
      if (fd >= 0) ::close(fd);
    }
  };
  // Closed after the callback is gone: the callback's destruction waits for a run of it on the
  // stopping thread, which must not write to a descriptor closed (or already reused) meanwhile.
  OwnedFd event_;
  std::stop_callback<std::function<void()>> on_stop_;
};

}  // namespace

Result<SocketWait> WaitForSocket(int fd, short events, std::chrono::steady_clock::time_point deadline,
                                 std::stop_token stop, short* revents) {
  if (stop.stop_requested()) return SocketWait::kStopped;
  const StopEvent stop_event(stop);
  if (stop_event.fd() < 0) return Fail("eventfd failed: {}", std::strerror(errno));
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return SocketWait::kTimedOut;
    pollfd descriptors[2] = {{.fd = fd, .events = events, .revents = 0},
                             {.fd = stop_event.fd(), .events = POLLIN, .revents = 0}};
    // poll takes an int of milliseconds; a longer wait is taken in several rounds.
    const int ready = ::poll(descriptors, 2, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail("poll failed: {}", std::strerror(errno));
    }
    if (descriptors[1].revents != 0 || stop.stop_requested()) return SocketWait::kStopped;
    if (descriptors[0].revents != 0) {
      if (revents != nullptr) *revents = descriptors[0].revents;
      return SocketWait::kReady;
    }
  }
}

}  // namespace ravlen
