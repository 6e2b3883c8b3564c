// Runs a release step when a scope ends, on every path.
#pragma once

#include <utility>

namespace ravlen {

template <typename Release>
class ScopeExit {
 public:
  explicit ScopeExit(Release release) : release_(std::move(release)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { release_(); }

 private:
  Release release_;
};

}  // namespace ravlen
