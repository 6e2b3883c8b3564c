/*
 * Checks path cleaning, client addresses and route matching without opening a socket. Requests are
 * filled in by hand and passed straight to the code under test. The matching test registers one
 * route, sends it several paths and reads the outcome from the status and from text its handler
 * captured.
 */
#include "api/router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ravlen::api {
namespace {

TEST(CleanPathTest, RemovesRepeatedSlashesAndDotSegments) {
  // A dot segment at the end leaves a trailing slash, and climbing above the root stops there:
  // "/a/../../b" becomes "/b".
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", "/"},
      {"/", "/"},
      {"a/b", "/a/b"},
      {"//a///b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/../../b", "/b"},
      {"/a/b/..", "/a/"},
      {"/..", "/"},
      {"/a/.", "/a/"},
  };
  for (const auto& [path, cleaned] : cases) EXPECT_EQ(CleanPath(path), cleaned) << path;
}

TEST(RequestTest, ClientAddressReadsLikeAnAddressAndPort) {
  // An IPv4-mapped address loses its "::ffff:" prefix; other IPv6 addresses get brackets to keep
  // their colons apart from the port's.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "127.0.0.1:5000"},
      {"::ffff:10.1.2.3", "10.1.2.3:5000"},
      {"::1", "[::1]:5000"},
      {"fe80::1", "[fe80::1]:5000"},
  };
  for (const auto& [ip, expected] : cases) {
    httplib::Request http;
    http.remote_addr = ip;
    http.remote_port = 5000;
    EXPECT_EQ(Request(http, nullptr).ClientAddress(), expected) << ip;
  }
}

TEST(RouterTest, NamedSegmentsMatchOneWholeSegment) {
  Router router;
  std::string seen;
  router.Handle("GET", "/items/:id/parts/:part", [&](Request& request, httplib::Response&) {
    seen = fmt::format("{}+{}", request.Param("id"), request.Param("part"));
  });
  const auto serve = [&](std::string path) {
    httplib::Request http;
    http.method = "GET";
    http.path = path;
    http.target = path;
    httplib::Response response;
    Request request(http, nullptr);
    router.Serve(request, response);
    return response.status;
  };
  EXPECT_EQ(serve("/items/a%2Fb/parts/7"), -1);  // handled; the handler set no status
  // An encoded slash does not split a segment and reaches the handler undecoded.
  EXPECT_EQ(seen, "a%2Fb+7");
  EXPECT_EQ(serve("/items/x/parts"), 404);
  EXPECT_EQ(serve("/items/x/y/parts/7"), 404);
  EXPECT_EQ(serve("/ITEMS/x/Parts/Y"), 301);  // the parameter keeps its spelling
}

}  // namespace
}  // namespace ravlen::api
