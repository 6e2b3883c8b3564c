// How the API writes its answers: JSON bodies and the error answers every handler shares.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>

#include "api/router.h"
#include "common/error.h"
#include "common/json_writer.h"

namespace ravlen::api {

// Every answer body is one JSON object; its keys are written in ascending order.
using Envelope = std::map<std::string, Json>;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Writes `data` tab-indented with sorted keys and <, >, & escaped, followed by a line break, as
// "application/json" with the status and extra headers. Fails, leaving the response as it was,
// when the data cannot be encoded.
Status WriteJSON(httplib::Response& response, int status, const Envelope& data, const Headers& headers = {});

// The HTTP status that answers an error of `kind`: the one place where a failure's kind becomes a
// status (invalid input 400, unauthenticated 401, not found 404, conflict 409, cancelled 499,
// unavailable 503, internal 500).
int HttpStatusOf(ErrorKind kind);

// {"error": error text} with the status of the error's kind. A server-side failure (5xx) is also
// logged as "error handling <method> request to <url> :: <error>"; a client's is not.
void ErrorResponse(httplib::Response& response, const Request& request, const Error& error);

// 404 "the requested resource could not be found".
void NotFoundResponse(httplib::Response& response, const Request& request);

// 405 "the <method> method is not supported for this resource".
void MethodNotAllowedResponse(httplib::Response& response, const Request& request);

// 422 {"error": {field: message, ...}}.
void FailedValidationResponse(httplib::Response& response, const Request& request,
                              const std::map<std::string, std::string>& errors);

}  // namespace ravlen::api
