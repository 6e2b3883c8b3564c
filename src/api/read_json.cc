#include "api/read_json.h"

namespace ravlen::api {
namespace {

// How much of an oversized body is still read (and dropped) so that the client, which may still be
// sending, receives the answer instead of a reset connection. Past this the read stops and the
// connection is closed after the answer.
constexpr size_t kDrainFactor = 8;

}  // namespace

Result<std::string> ReadLimitedBody(const Request& request, size_t limit) {
  std::string body;
  size_t total = 0;
  const size_t drain_limit = limit * kDrainFactor;
  const bool complete = request.ReadBody([&](std::string_view piece) {
    total += piece.size();
    if (total <= limit) {
      body.append(piece);
      return true;
    }
    body.clear();
    body.shrink_to_fit();
    return total <= drain_limit;
  });
  if (total > limit) return Fail("body must not be larger than {} bytes", limit);
  if (!complete) return Fail("error reading request body");
  return body;
}

}  // namespace ravlen::api
