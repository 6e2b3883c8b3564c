// Failures travel as values: an Error carries the whole chain "outer :: inner :: cause" as text, and
// remembers whether the root cause was a cancellation so that callers can tell the two apart after
// any number of wraps.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ravlen {

// What kind of failure the root cause was, kept through every wrap, so that a caller far away can
// answer it (an HTTP status, an exit code, "cancelled" instead of "error") without reading its text.
enum class ErrorKind {
  kInternal,         // anything not below: the program or a database failed at its work
  kInvalidInput,     // the caller asked for something that cannot be done as asked
  kNotFound,         // what the caller named does not exist
  kConflict,         // the request clashes with the state of what it names
  kUnauthenticated,  // the caller did not prove who it is
  kCancelled,        // a cancellation stopped the work
  kUnavailable,      // a server or resource could not be reached; trying again later may work
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kInternal)
      : message_(std::move(message)), kind_(kind) {}

  // The text that every layer shows when it wraps a cancellation.
  static Error Cancelled() { return Error("context cancelled", ErrorKind::kCancelled); }
  static Error InvalidInput(std::string message) { return Error(std::move(message), ErrorKind::kInvalidInput); }
  static Error NotFound(std::string message) { return Error(std::move(message), ErrorKind::kNotFound); }
  static Error Conflict(std::string message) { return Error(std::move(message), ErrorKind::kConflict); }
  static Error Unauthenticated(std::string message) {
    return Error(std::move(message), ErrorKind::kUnauthenticated);
  }
  static Error Unavailable(std::string message) { return Error(std::move(message), ErrorKind::kUnavailable); }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool IsCancelled() const { return kind_ == ErrorKind::kCancelled; }

  // "context :: cause", keeping the cause's kind.
  Error Wrap(std::string_view context) const& {
    return Error(fmt::format("{} :: {}", context, message_), kind_);
  }
  Error Wrap(std::string_view context) && {
    message_.insert(0, " :: ").insert(0, context);
    return std::move(*this);
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  ErrorKind kind_;
};

template <typename T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(Error(std::move(message))); }

template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }

// Wraps the error of a failed result: WrapError(result.error(), "error doing x").
inline std::unexpected<Error> WrapError(Error cause, std::string_view context) {
  return std::unexpected(std::move(cause).Wrap(context));
}

}  // namespace ravlen

namespace ravlen::detail {

inline std::unexpected<Error> PassOn(Error cause) { return std::unexpected(std::move(cause)); }
inline std::unexpected<Error> PassOn(Error cause, std::string_view context) {
  return WrapError(std::move(cause), context);
}

}  // namespace ravlen::detail

#define RAVLEN_CONCAT_INNER_(a, b) a##b
#define RAVLEN_CONCAT_(a, b) RAVLEN_CONCAT_INNER_(a, b)

// Returns early from the enclosing function when `expr` (a Status or Result) failed, with its error
// wrapped in `context` when one is given: RAVLEN_RETURN_IF_ERROR(CreateDir(path), "error creating temp dir");
#define RAVLEN_RETURN_IF_ERROR(expr, ...)                                                      \
  do {                                                                                         \
    if (auto ravlen_result_ = (expr); !ravlen_result_) {                                       \
      return ::ravlen::detail::PassOn(std::move(ravlen_result_).error() __VA_OPT__(, ) __VA_ARGS__); \
    }                                                                                          \
  } while (false)

// Evaluates `expr` (a Result); on failure returns its error from the enclosing function, wrapped in
// `context` when one is given, else moves its value into `lhs`, which may declare a variable:
// RAVLEN_ASSIGN_OR_RETURN(auto rows, system.Query(sql), "error reading the catalog");
#define RAVLEN_ASSIGN_OR_RETURN(lhs, expr, ...) \
  RAVLEN_ASSIGN_OR_RETURN_IMPL_(RAVLEN_CONCAT_(ravlen_assigned_, __LINE__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)

#define RAVLEN_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr, ...)                                 \
  auto result = (expr);                                                                       \
  if (!result) return ::ravlen::detail::PassOn(std::move(result).error() __VA_OPT__(, ) __VA_ARGS__); \
  lhs = std::move(*result)
