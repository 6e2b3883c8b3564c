// Reading a request body as one JSON value into a destination record.
#pragma once

#include <cstddef>
#include <string>

#include <httplib.h>

#include "api/router.h"
#include "common/error.h"
#include "common/json_reader.h"

namespace ravlen::api {

// The whole body, or "body must not be larger than <limit> bytes" when it is longer. The rest of
// an oversized body is read and dropped, up to a bound, so that the connection stays usable.
Result<std::string> ReadLimitedBody(const Request& request, size_t limit);

// Reads the body into `destination`. The error texts are the ones the client is shown: malformed
// or truncated JSON, wrong types (with the key path), unknown keys, an empty or oversized body,
// more than one value.
// Every failure is the client's body, so each is invalid input.
template <typename T>
Status ReadJSON(httplib::Response& /*response*/, const Request& request, T& destination) {
  auto body = ReadLimitedBody(request, kMaxJsonBodyBytes);
  Status decoded = body ? DecodeJsonBody(*body, destination, kMaxJsonBodyBytes) : Status(std::unexpected(body.error()));
  if (!decoded) return Fail(Error::InvalidInput(decoded.error().message()));
  return {};
}

}  // namespace ravlen::api
