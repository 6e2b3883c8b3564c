#include <openssl/evp.h>

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/handlers.h"
#include "api/responses.h"
#include "api/web_page.h"

namespace ravlen::api {
namespace {

// The text between `<element>` and its closing tag, as the browser hashes it for the policy. The
// tag must stand exactly once in the page: a second element would be blocked, as the policy allows
// only one hash, and the tag's text in a comment or a string would be taken for the element.
Result<std::string_view> InlineElementText(std::string_view page, std::string_view element) {
  const std::string tag_start = fmt::format("<{}", element);
  const std::string opening = fmt::format("<{}>", element);
  const std::string closing = fmt::format("</{}>", element);
  const size_t open = page.find(tag_start);
  if (open == std::string_view::npos) return Fail("the web page has no {} element", opening);
  if (page.find(tag_start, open + 1) != std::string_view::npos) {
    return Fail("the web page holds {} more than once", tag_start);
  }
  if (!page.substr(open).starts_with(opening)) return Fail("the web page's {} element has attributes", opening);
  const size_t start = open + opening.size();
  const size_t end = page.find(closing, start);
  if (end == std::string_view::npos) return Fail("the web page's {} element is not closed", opening);
  return page.substr(start, end - start);
}

// "'sha256-<base64 digest>'", the form a policy names an inline element by.
Result<std::string> Sha256Source(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    return Fail("cannot compute the SHA-256 digest of the web page's inline element");
  }
  // Base64 writes 4 characters for every 3 bytes, and a terminating NUL.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
  const int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(size));
  return fmt::format("'sha256-{}'", std::string_view(reinterpret_cast<const char*>(encoded.data()),
                                                     static_cast<size_t>(length)));
}

}  // namespace

Result<std::string> WebPageSecurityPolicy(std::string_view page) {
  RAVLEN_ASSIGN_OR_RETURN(const std::string_view script, InlineElementText(page, "script"));
  RAVLEN_ASSIGN_OR_RETURN(const std::string_view style, InlineElementText(page, "style"));
  RAVLEN_ASSIGN_OR_RETURN(const std::string script_source, Sha256Source(script));
  RAVLEN_ASSIGN_OR_RETURN(const std::string style_source, Sha256Source(style));
  // No other origin, no plugin, no frame around the page (its Cancel buttons must not be
  // clickable through another site's frame), and no form that posts anywhere.
  return fmt::format(
      "default-src 'none'; script-src {}; style-src {}; connect-src 'self'; base-uri 'none'; form-action 'none'; "
      "frame-ancestors 'none'",
      script_source, style_source);
}

void WebPageHandler(ApiContext& /*context*/, Request& request, httplib::Response& response) {
  // The page is fixed at build time, so its policy is worked out once.
  static const Result<std::string> policy = WebPageSecurityPolicy(WebPageDocument());
  if (!policy) {
    ErrorResponse(response, request, policy.error());
    return;
  }
  const std::string_view page = WebPageDocument();
  response.status = 200;
  response.set_header("Content-Security-Policy", *policy);
  response.set_header("X-Content-Type-Options", "nosniff");
  // The page holds no data, but an old copy would call the API the way an old build did.
  response.set_header("Cache-Control", "no-store");
  response.set_header("Referrer-Policy", "no-referrer");
  response.set_content(page.data(), page.size(), "text/html; charset=utf-8");
}

}  // namespace ravlen::api
