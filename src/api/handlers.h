// The API's endpoint handlers.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <httplib.h>

#include "api/router.h"
#include "transfers/runtime.h"

namespace ravlen::api {

struct ApiContext {
  Runtime& runtime;
  // The process's arguments as "/debug/vars" shows them, secrets already masked.
  std::vector<std::string> command_line;
  // When not empty, every route but the health check wants "Authorization: Bearer <api_token>".
  std::string api_token;
  // How long a cancel waits for the run to end before it answers 202 with the transfer still running.
  std::chrono::milliseconds cancel_answer_wait{20'000};
};

// GET /healthcheck: {"status": "available", "system_info": {"version": ...}}.
void HealthCheckHandler(ApiContext& context, Request& request, httplib::Response& response);

// GET /debug/vars: {"cmdline": [...], "memstats": {...}}.
void DebugVarsHandler(ApiContext& context, Request& request, httplib::Response& response);

// GET /metrics: the Prometheus text format: transfers by status, rows and bytes moved, loader runs
// and failures by target type, transfer durations, and the process's resident memory and threads.
void MetricsHandler(ApiContext& context, Request& request, httplib::Response& response);

// GET /openapi.json: the API's OpenAPI 3 description.
void OpenApiHandler(ApiContext& context, Request& request, httplib::Response& response);

// GET /: the web page that lists the transfers (src/api/web/index.html), with a Content-Security-Policy
// that allows nothing but the page's own inline script and style and calls to the API.
void WebPageHandler(ApiContext& context, Request& request, httplib::Response& response);

// POST /transfers/create: a JSON array of transfer definitions; each valid one is registered and
// started on its own thread.
void CreateTransferHandler(ApiContext& context, Request& request, httplib::Response& response);

// GET /transfers/show/:id
void ShowTransferHandler(ApiContext& context, Request& request, httplib::Response& response);

// GET /transfers/list[?status=...]
void ListTransfersHandler(ApiContext& context, Request& request, httplib::Response& response);

// PATCH /transfers/cancel/:id: only a running transfer can be cancelled. Answers once the run has
// ended: 200 when it ended cancelled, 400 naming the status when it ended otherwise (its commit came
// first), 202 when it is still winding down after the wait.
void CancelTransferHandler(ApiContext& context, Request& request, httplib::Response& response);

// DELETE /transfers/clear: forgets every transfer; running ones go on.
void ClearTransferHandler(ApiContext& context, Request& request, httplib::Response& response);

// The arguments with the values of the connection-string, user name, password and parameters
// options replaced by "***", as every other place that shows connection details does.
std::vector<std::string> MaskedCommandLine(const std::vector<std::string>& args);

}  // namespace ravlen::api
