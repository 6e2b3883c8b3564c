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

void ClientErrorResponse(httplib::Response& response, const Request& /*request*/, int status, const Error& error) {
  WriteErrorBody(response, status, 400, Envelope{{"error", error.message()}});
}

void ServerErrorResponse(httplib::Response& response, const Request& request, int status, const Error& error) {
  LogError("error handling {} request to {} :: {}", request.method(), request.target(), error.message());
  WriteErrorBody(response, status, 500, Envelope{{"error", error.message()}});
}

void NotFoundResponse(httplib::Response& response, const Request& request) {
  ClientErrorResponse(response, request, 404, Error("the requested resource could not be found"));
}

void MethodNotAllowedResponse(httplib::Response& response, const Request& request) {
  ClientErrorResponse(response, request, 405,
                      Error(fmt::format("the {} method is not supported for this resource", request.method())));
}

void FailedValidationResponse(httplib::Response& response, const Request& /*request*/,
                              const std::map<std::string, std::string>& errors) {
  WriteErrorBody(response, 422, 500,
                 Envelope{{"error", SortedObject(errors, [](const std::string& message) { return Json(message); })}});
}

}  // namespace ravlen::api
