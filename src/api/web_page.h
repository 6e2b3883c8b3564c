// The web page served at "GET /": one self-contained HTML file (src/api/web/index.html, built in)
// that lists the transfers and cancels running ones through the API itself.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace ravlen::api {

// The page as src/api/web/index.html holds it.
std::string_view WebPageDocument();

// The Content-Security-Policy the page is served with: nothing but its own inline <script> and
// <style> elements (allowed by their SHA-256 hashes) and calls to its own origin. Fails when the
// page lacks either element, since the page would then be served unable to run or unstyled.
Result<std::string> WebPageSecurityPolicy(std::string_view page);

}  // namespace ravlen::api
