/*
 * Builds log lines and writes them out while a redrawable status line may stand on the terminal. A
 * log call formats its text first, then takes one mutex, erases the status line, writes the log
 * line and draws the status line again. Showing and clearing the status line take the same mutex,
 * so the remembered text and the screen change together.
 */
#include "common/log.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>

namespace ravlen {
namespace {

std::string_view Prefix(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo:
      return "INFO\t";
    case LogLevel::kWarning:
      return "WARNING\t";
    case LogLevel::kError:
      return "ERROR\t";
  }
  return "";
}

std::string_view BaseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Repeats write() until the text is out, since one call may take just part of it: if 5 of 12 bytes
// go out, the next call starts at byte 5. An interrupted call is tried again.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log stream
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

constexpr std::string_view kEraseLine = "\r\x1b[K";

// Guards the status line and orders log lines around it.
std::mutex& StatusLineMutex() {
  static std::mutex mutex;
  return mutex;
}
// The text now on screen, empty when none shows; callers must hold StatusLineMutex().
std::string& StatusLine() {
  static std::string line;
  return line;
}

size_t TerminalColumns() {
  winsize size{};
  // Widths of 0 and 1 fall back to 80 because ShowStatusLine() subtracts one: 0 would wrap round
  // to a huge length, and 1 would leave no room for text.
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
  return 80;
}

}  // namespace

void ShowStatusLine(std::string_view text) {
  std::lock_guard lock(StatusLineMutex());
  std::string& line = StatusLine();
  // One column short: a line that fills the last column leaves the cursor waiting to wrap.
  line.assign(text.substr(0, TerminalColumns() - 1));
  WriteAll(STDERR_FILENO, std::string(kEraseLine) + line);
}

void ClearStatusLine() {
  std::lock_guard lock(StatusLineMutex());
  std::string& line = StatusLine();
  if (line.empty()) return;
  line.clear();
  WriteAll(STDERR_FILENO, kEraseLine);
}

std::string FormatLogLine(LogLevel level, const std::tm& local_time, const std::source_location* location,
                          std::string_view message) {
  std::string line;
  line.reserve(message.size() + 64);
  line += Prefix(level);
  // std::tm counts years from 1900 and months from 0, so 124 and 4 print as 2024/05.
  fmt::format_to(std::back_inserter(line), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local_time.tm_year + 1900,
                 local_time.tm_mon + 1, local_time.tm_mday, local_time.tm_hour, local_time.tm_min, local_time.tm_sec);
  if (level == LogLevel::kError && location != nullptr) {
    fmt::format_to(std::back_inserter(line), "{}:{}: ", BaseName(location->file_name()), location->line());
  }
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

namespace {
std::atomic<bool> all_lines_to_stderr{false};
}  // namespace

void SendLogLinesToStandardError() { all_lines_to_stderr.store(true, std::memory_order_relaxed); }

void WriteLogLine(LogLevel level, std::string_view message, const std::source_location* location) {
  const std::time_t now = std::time(nullptr);
  std::tm local_time{};
  localtime_r(&now, &local_time);
  // Built before the lock is taken, so that other threads wait just for the writes.
  const std::string line = FormatLogLine(level, local_time, location, message);
  std::lock_guard lock(StatusLineMutex());
  const std::string& status_line = StatusLine();
  if (!status_line.empty()) WriteAll(STDERR_FILENO, kEraseLine);
  const bool to_stderr = level == LogLevel::kError || all_lines_to_stderr.load(std::memory_order_relaxed);
  WriteAll(to_stderr ? STDERR_FILENO : STDOUT_FILENO, line);
  if (!status_line.empty()) WriteAll(STDERR_FILENO, status_line);
}

}  // namespace ravlen
