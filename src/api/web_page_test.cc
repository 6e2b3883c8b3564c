/*
 * Checks the policy text built from a page's inline elements, first on small literal pages and
 * then on the page the program serves. The literal pages cover one success, compared in full, and
 * the refusals, compared by exact error text, so rewording either in the handler breaks these
 * tests.
 */
#include "api/web_page.h"

#include <string>

#include <gtest/gtest.h>

namespace ravlen::api {
namespace {

// sha256("x") and sha256("p{}") in base64, as `printf %s x | openssl dgst -sha256 -binary | base64` gives them.
constexpr const char* kScriptHash = "'sha256-LXEWQrcmsEQBYnyp+6wy9chTD7GQPMTbAiWHF5IaSIE='";
constexpr const char* kStyleHash = "'sha256-gG2yISYereRMiG2lMXrbiUgi0Ubw9p7QCeWcroOvy9Y='";

// The style stands before the script here, yet script-src comes first in the policy: each element
// is found by name, not by position.
TEST(WebPageSecurityPolicy, AllowsTheHashesOfThePagesOwnScriptAndStyleAndNothingElse) {
  const auto policy = WebPageSecurityPolicy("<html><style>p{}</style><p>text</p><script>x</script></html>");
  ASSERT_TRUE(policy) << policy.error().message();
  EXPECT_EQ(*policy, std::string("default-src 'none'; script-src ") + kScriptHash + "; style-src " + kStyleHash +
                         "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

// A page the browser would run otherwise than the policy says is refused rather than served broken.
TEST(WebPageSecurityPolicy, RefusesAPageWhoseElementsTheHashesWouldMiss) {
  struct Case {
    const char* name;
    const char* page;
    const char* error;
  };
  // The opening tag is searched for without its ">", so `<script type="module">` is found and
  // refused for its attributes rather than reported as absent.
  const Case cases[] = {
      {"no script", "<style>p{}</style>", "the web page has no <script> element"},
      {"no style", "<script>x</script>", "the web page has no <style> element"},
      {"a tag in a comment first", "<!-- one <script> --><style>p{}</style><script>x</script>",
       "the web page holds <script more than once"},
      {"two scripts", "<style>p{}</style><script>x</script><script>y</script>",
       "the web page holds <script more than once"},
      {"attributes", "<style>p{}</style><script type=\"module\">x</script>",
       "the web page's <script> element has attributes"},
      {"not closed", "<style>p{}</style><script>x", "the web page's <script> element is not closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto policy = WebPageSecurityPolicy(c.page);
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().message(), c.error);
  }
}

// The handler keeps its first policy result for the life of the process, so a built-in page that
// failed here would get an error on every request.
TEST(WebPageSecurityPolicy, TakesTheBuiltInPage) {
  const auto policy = WebPageSecurityPolicy(WebPageDocument());
  EXPECT_TRUE(policy) << policy.error().message();
}

}  // namespace
}  // namespace ravlen::api
