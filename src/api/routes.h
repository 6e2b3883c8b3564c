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

// BuildRouter wrapped in RecoverPanic: the handler the server is given.
Handler Routes(ApiContext& context);

}  // namespace ravlen::api
