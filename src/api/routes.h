// The API's routes, and the recovery layer around them.
#pragma once

#include "api/handlers.h"
#include "api/router.h"

namespace ravlen::api {

// The router with every endpoint of the API, its not-found and method-not-allowed answers.
Router BuildRouter(ApiContext& context);

// Serves through `router`; a handler that fails unexpectedly (throws) is answered with 500,
// "Connection: close" and the failure's text, and the server goes on serving.
Handler RecoverPanic(Router router);

// Lets a request through to `next` only when it carries "Authorization: Bearer <token>" (compared in
// constant time), or asks for the health check, which load balancers call without credentials, or
// for the web page, which holds no data and asks for the token itself; any other is answered 401
// with the usual error body.
Handler RequireToken(Handler next, std::string token);

// Whether an Authorization header's value is "Bearer <token>". Both sides are hashed first, so the
// time taken tells nothing about the token, not even its length.
bool IsBearerOf(std::string_view authorization, std::string_view token);

// BuildRouter wrapped in RecoverPanic, behind RequireToken when the context has a token: the handler
// the server is given.
Handler Routes(ApiContext& context);

}  // namespace ravlen::api
