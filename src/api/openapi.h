// The API's description in OpenAPI 3, as docs/openapi.json holds it, for client generators.
#pragma once

#include <string_view>

namespace ravlen::api {

std::string_view OpenApiDocument();

}  // namespace ravlen::api
