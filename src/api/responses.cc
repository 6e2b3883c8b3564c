#include "api/responses.h"

#include <exception>

#include "common/log.h"

namespace ravlen::api {
namespace {

// A failed answer keeps its status but no body: the client still learns what kind of failure it was.
void WriteErrorBody(httplib::Response& response, int status, int status_without_body, const Envelope& body) {
  if (auto written = WriteJSON(response, status, body); !written) {
    LogError("error writing json :: {}", written.error().message());
    response.status = status_without_body;
    response.body.clear();
  }
}

}  // namespace

Status WriteJSON(httplib::Response& response, int status, const Envelope& data, const Headers& headers) {
  std::string body;
  try {
    body = WriteJsonIndented(SortedObject(data));
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  for (const auto& [name, value] : headers) response.set_header(name, value);
  response.status = status;
  response.set_content(std::move(body), "application/json");
  return {};
}

int HttpStatusOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInvalidInput:
      return 400;
    case ErrorKind::kUnauthenticated:
      return 401;
    case ErrorKind::kNotFound:
      return 404;
    case ErrorKind::kConflict:
      return 409;
    // The status that gRPC's mapping and common proxies give a request whose caller gave up.
    case ErrorKind::kCancelled:
      return 499;
    case ErrorKind::kUnavailable:
      return 503;
    case ErrorKind::kInternal:
      break;
  }
  return 500;
}

void ErrorResponse(httplib::Response& response, const Request& request, const Error& error) {
  const int status = HttpStatusOf(error.kind());
  // A client's mistake is its own to read in the answer; the server's failures go to the log too.
  if (status >= 500) {
    LogError("error handling {} request to {} :: {}", request.method(), request.target(), error.message());
  }
  WriteErrorBody(response, status, status >= 500 ? 500 : 400, Envelope{{"error", error.message()}});
}

void NotFoundResponse(httplib::Response& response, const Request& request) {
  ErrorResponse(response, request, Error::NotFound("the requested resource could not be found"));
}

// Not a failure of the request's work but of its routing, so it has no error kind.
void MethodNotAllowedResponse(httplib::Response& response, const Request& request) {
  WriteErrorBody(response, 405, 400,
                 Envelope{{"error", fmt::format("the {} method is not supported for this resource", request.method())}});
}

void FailedValidationResponse(httplib::Response& response, const Request& /*request*/,
                              const std::map<std::string, std::string>& errors) {
  WriteErrorBody(response, 422, 500,
                 Envelope{{"error", SortedObject(errors, [](const std::string& message) { return Json(message); })}});
}

}  // namespace ravlen::api
