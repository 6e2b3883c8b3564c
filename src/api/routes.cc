#include "api/routes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <exception>
#include <memory>
#include <string_view>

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
  router.Handle("GET", "/metrics", bind(MetricsHandler));
  router.Handle("GET", "/openapi.json", bind(OpenApiHandler));
  router.Handle("GET", "/", bind(WebPageHandler));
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
    ErrorResponse(response, request, Error(failure));
  };
}

namespace {

using Digest = std::array<unsigned char, EVP_MAX_MD_SIZE>;

Digest Sha256(std::string_view text) {
  Digest digest{};
  unsigned int size = 0;
  // A digest of a string in memory fails only when the library cannot allocate; the zero digest
  // then matches no header, as the comparison below also requires both digests to be made.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) digest.fill(0);
  return digest;
}

constexpr std::string_view kHealthCheckPath = "/healthcheck";
// The web page holds no data: it asks for the token itself and sends it with each call it makes.
constexpr std::string_view kWebPagePath = "/";

}  // namespace

bool IsBearerOf(std::string_view authorization, std::string_view token) {
  constexpr std::string_view kScheme = "Bearer ";
  // An empty token would match a header without one.
  if (token.empty()) return false;
  const std::string_view presented =
      authorization.starts_with(kScheme) ? authorization.substr(kScheme.size()) : std::string_view();
  const Digest expected = Sha256(token);
  const Digest given = Sha256(presented);
  return CRYPTO_memcmp(expected.data(), given.data(), SHA256_DIGEST_LENGTH) == 0;
}

Handler RequireToken(Handler next, std::string token) {
  return [next = std::move(next), token = std::move(token)](Request& request, httplib::Response& response) {
    if (request.http().path == kHealthCheckPath || request.http().path == kWebPagePath ||
        IsBearerOf(request.http().get_header_value("Authorization"), token)) {
      next(request, response);
      return;
    }
    response.set_header("WWW-Authenticate", "Bearer");
    ErrorResponse(response, request, Error::Unauthenticated("invalid or missing authentication token"));
  };
}

Handler Routes(ApiContext& context) {
  Handler handler = RecoverPanic(BuildRouter(context));
  if (context.api_token.empty()) return handler;
  return RequireToken(std::move(handler), context.api_token);
}

}  // namespace ravlen::api
