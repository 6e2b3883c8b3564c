#include "common/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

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

}  // namespace

std::string FormatLogLine(LogLevel level, const std::tm& local_time, const std::source_location* location,
                          std::string_view message) {
  std::string line;
  line.reserve(message.size() + 64);
  line += Prefix(level);
  fmt::format_to(std::back_inserter(line), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", local_time.tm_year + 1900,
                 local_time.tm_mon + 1, local_time.tm_mday, local_time.tm_hour, local_time.tm_min, local_time.tm_sec);
  if (level == LogLevel::kError && location != nullptr) {
    fmt::format_to(std::back_inserter(line), "{}:{}: ", BaseName(location->file_name()), location->line());
  }
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  return line;
}

void WriteLogLine(LogLevel level, std::string_view message, const std::source_location* location) {
  const std::time_t now = std::time(nullptr);
  std::tm local_time{};
  localtime_r(&now, &local_time);
  const std::string line = FormatLogLine(level, local_time, location, message);
  WriteAll(level == LogLevel::kError ? STDERR_FILENO : STDOUT_FILENO, line);
}

}  // namespace ravlen
