#include "api/routes.h"

#include <exception>
#include <memory>

#include "api/responses.h"

namespace ravlen::api {

Router BuildRouter(ApiContext& context) {
  Router router;
  router.SetNotFound([](Request& request, httplib::Response& response) { NotFoundResponse(response, request); });
  router.SetMethodNotAllowed(
      [](Request& request, httplib::Response& response) { MethodNotAllowedResponse(response, request); });

  const auto bind = [&context](void (*handler)(ApiContext&, Request&, httplib::Response&)) {
    return [&context, handler](Request& request, httplib::Response& response) { handler(context, request, response); };
  };
  router.Handle("GET", "/healthcheck", bind(HealthCheckHandler));
  router.Handle("POST", "/transfers/create", bind(CreateTransferHandler));
  router.Handle("GET", "/transfers/show/:id", bind(ShowTransferHandler));
  router.Handle("GET", "/transfers/list", bind(ListTransfersHandler));
  router.Handle("DELETE", "/transfers/clear", bind(ClearTransferHandler));
  router.Handle("PATCH", "/transfers/cancel/:id", bind(CancelTransferHandler));
  router.Handle("GET", "/debug/vars", bind(DebugVarsHandler));
  return router;
}

Handler RecoverPanic(Router router) {
  return [router = std::make_shared<const Router>(std::move(router))](Request& request, httplib::Response& response) {
    std::string failure;
    try {
      router->Serve(request, response);
      return;
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    // Whatever the handler had put into the answer is dropped; the connection may be in an
    // unknown state, so it is closed after this answer.
    response.headers.clear();
    response.body.clear();
    response.set_header("Connection", "close");
    ServerErrorResponse(response, request, 500, Error(failure));
  };
}

Handler Routes(ApiContext& context) { return RecoverPanic(BuildRouter(context)); }

}  // namespace ravlen::api
