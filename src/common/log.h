// The three line loggers: information and warning lines go to standard output, error lines to standard
// error with the base name and line of the logging call. Every line is
// "<PREFIX>\t<YYYY/MM/DD> <HH:MM:SS> [file.cc:123: ]message\n" in local time.
#pragma once

#include <ctime>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace ravlen {

enum class LogLevel { kInfo, kWarning, kError };

// Builds one complete log line; `location` is only printed for errors.
std::string FormatLogLine(LogLevel level, const std::tm& local_time, const std::source_location* location,
                          std::string_view message);

// Writes one line with the current local time. The line goes out in one write so that lines of
// concurrent transfers never interleave.
void WriteLogLine(LogLevel level, std::string_view message, const std::source_location* location = nullptr);

// From now on every log line goes to standard error, for a mode whose standard output is its result
// (the dry run's plan).
void SendLogLinesToStandardError();

// A line kept at the bottom of the terminal on standard error and redrawn in place, such as a
// transfer's progress: log lines written while it shows go above it, and it is drawn again after
// them. Only for a standard error that is a terminal; the line is cut to the terminal's width so
// that redrawing it never leaves a wrapped remainder behind.
void ShowStatusLine(std::string_view text);
// Erases the line, if one shows.
void ClearStatusLine();

// A format string that also captures where the logging call is, so that error lines can name it
// without a macro at every call site.
template <typename... Args>
struct FormatAt {
  template <typename S>
  consteval FormatAt(const S& text, std::source_location where = std::source_location::current())
      : format(text), location(where) {}
  fmt::format_string<Args...> format;
  std::source_location location;
};

template <typename... Args>
void LogInfo(fmt::format_string<Args...> format, Args&&... args) {
  WriteLogLine(LogLevel::kInfo, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void LogWarning(fmt::format_string<Args...> format, Args&&... args) {
  WriteLogLine(LogLevel::kWarning, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void LogError(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  WriteLogLine(LogLevel::kError, fmt::format(format.format, std::forward<Args>(args)...), &format.location);
}

}  // namespace ravlen
