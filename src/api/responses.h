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

// {"error": error text} with the status; not logged, since it is the client's doing.
void ClientErrorResponse(httplib::Response& response, const Request& request, int status, const Error& error);

// Logs "error handling <method> request to <url> :: <error>", then answers {"error": error text}.
void ServerErrorResponse(httplib::Response& response, const Request& request, int status, const Error& error);

// 404 "the requested resource could not be found".
void NotFoundResponse(httplib::Response& response, const Request& request);

// 405 "the <method> method is not supported for this resource".
void MethodNotAllowedResponse(httplib::Response& response, const Request& request);

// 422 {"error": {field: message, ...}}.
void FailedValidationResponse(httplib::Response& response, const Request& request,
                              const std::map<std::string, std::string>& errors);

}  // namespace ravlen::api
