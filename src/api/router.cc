/*
 * Keeps the routes in a list and finds the one for a request by comparing path segments in the
 * order the routes were added. Serve drives it all: it tries an exact match first, then a redirect
 * to a corrected path, then an OPTIONS or 405 answer built from the other methods, and last the
 * not-found answer. Matching and redirects both work on the decoded path, so a redirect encodes it
 * again. Lookup hands out pointers into the route list, so all routes must be added before
 * requests are served.
 */
#include "api/router.h"

#include <algorithm>

#include <cctype>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.h"

namespace ravlen::api {
namespace {

// Returns one part more than there are slashes, empty ones included: "a//b/" gives "a", "", "b",
// "". The parts are views into `text`, which must outlive them.
std::vector<std::string_view> SplitOnSlash(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t slash = text.find('/'); slash != std::string_view::npos; slash = text.find('/', start)) {
    parts.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// "/a/b" -> {"a", "b"}; "/" -> {}; "/a/" -> {"a", ""}. Empty for a path that is not absolute,
// which no route matches.
std::optional<std::vector<std::string_view>> SplitPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::nullopt;
  path.remove_prefix(1);
  // Without this case the split would return one empty part, and "/" would no longer equal a route
  // with no segments.
  if (path.empty()) return std::vector<std::string_view>{};
  return SplitOnSlash(path);
}

// Percent-encodes what may not stand in a URL path, as browsers and clients expect in Location.
std::string EscapePath(std::string_view path) {
  // The percent sign is not among the kept characters: the path is already decoded, so a literal
  // "%" has to become "%25".
  static constexpr std::string_view kKept = "-._~$&+,/:;=@";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    // The cast matters because std::isalnum is undefined for negative values, which bytes of UTF-8
    // text can be where char is signed. "é" comes out as "%C3%A9".
    if (std::isalnum(static_cast<unsigned char>(c)) || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Each input character is replaced once, so the "&" of an inserted entity is not escaped again.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void Redirect(const Request& request, httplib::Response& response, std::string_view new_path) {
  std::string location = EscapePath(new_path);
  // The query is copied from the raw target, still encoded as the client sent it; escaping it
  // again would turn "%20" into "%2520".
  if (const size_t query = request.target().find('?'); query != std::string::npos) {
    location += request.target().substr(query);
  }
  // GET keeps its method through a permanent redirect; other methods need 307 to keep theirs and
  // their body.
  const bool is_get = request.method() == "GET";
  response.status = is_get ? 301 : 307;
  response.set_header("Location", location);
  if (is_get) {
    // Old user agents show this instead of following the redirect.
    response.set_content(fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", HtmlEscape(location)),
                         "text/html; charset=utf-8");
  }
}

}  // namespace

// The view points into the request's own parameters and is valid until they are replaced or the
// request is destroyed.
std::string_view Request::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

std::string Request::ClientAddress() const {
  std::string_view ip = http_.remote_addr;
  // A dual-stack listener sees IPv4 clients as IPv4-mapped IPv6 addresses.
  if (EqualsIgnoreCase(ip.substr(0, 7), "::ffff:") && ip.find('.') != std::string_view::npos) ip.remove_prefix(7);
  if (ip.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", ip, http_.remote_port);
  return fmt::format("{}:{}", ip, http_.remote_port);
}

// Order matters: where two patterns fit the same path, the one added first wins. A pattern without
// a leading slash yields no segments and would be stored as "/".
void Router::Handle(std::string method, std::string_view pattern, Handler handler) {
  Route route{.method = std::move(method), .handler = std::move(handler)};
  for (const std::string_view segment : SplitPath(pattern).value_or(std::vector<std::string_view>{})) {
    if (segment.starts_with(':')) {
      route.segments.push_back({.text = std::string(segment.substr(1)), .is_param = true});
    } else {
      route.segments.push_back({.text = std::string(segment)});
    }
  }
  routes_.push_back(std::move(route));
}

std::optional<Router::Match> Router::Lookup(std::string_view method, std::string_view path) const {
  const auto segments = SplitPath(path);
  if (!segments) return std::nullopt;
  for (const Route& route : routes_) {
    if (route.method != method || route.segments.size() != segments->size()) continue;
    Match match{.route = &route};
    bool matched = true;
    for (size_t i = 0; i < segments->size() && matched; ++i) {
      const Segment& expected = route.segments[i];
      const std::string_view actual = (*segments)[i];
      if (expected.is_param) {
        // A parameter never matches an empty segment, so "/transfers/show/" does not reach
        // "/transfers/show/:id" with an empty id.
        matched = !actual.empty();
        if (matched) match.params.emplace_back(expected.text, std::string(actual));
      } else {
        matched = expected.text == actual;
      }
    }
    if (matched) return match;
  }
  return std::nullopt;
}

bool Router::HasMethod(std::string_view method) const {
  return std::ranges::any_of(routes_, [&](const Route& route) { return route.method == method; });
}

std::optional<std::string> Router::FindCaseInsensitivePath(std::string_view method, std::string_view path) const {
  const auto try_path = [&](std::string_view candidate) -> std::optional<std::string> {
    const auto segments = SplitPath(candidate);
    if (!segments) return std::nullopt;
    for (const Route& route : routes_) {
      if (route.method != method || route.segments.size() != segments->size()) continue;
      std::string fixed;
      bool matched = true;
      for (size_t i = 0; i < segments->size() && matched; ++i) {
        const Segment& expected = route.segments[i];
        const std::string_view actual = (*segments)[i];
        matched = expected.is_param ? !actual.empty() : EqualsIgnoreCase(expected.text, actual);
        // Literals take the registered spelling while parameter values keep the client's:
        // "/Transfers/SHOW/AbC" becomes "/transfers/show/AbC".
        fixed += '/';
        fixed += expected.is_param ? actual : std::string_view(expected.text);
      }
      if (matched) return fixed.empty() ? "/" : fixed;
    }
    return std::nullopt;
  };
  if (auto fixed = try_path(path)) return fixed;
  // A superfluous or missing trailing slash is fixed in the same step.
  if (path.size() > 1 && path.ends_with('/')) return try_path(path.substr(0, path.size() - 1));
  return try_path(std::string(path) + "/");
}

std::string Router::Allowed(std::string_view path, std::string_view method) const {
  std::vector<std::string> allowed;
  for (const Route& route : routes_) {
    // OPTIONS is left out here and added once at the end, and only if another method fits; an
    // unknown path thus gives an empty result, which Serve answers as not found.
    if (route.method == method || route.method == "OPTIONS") continue;
    if (std::ranges::find(allowed, route.method) != allowed.end()) continue;
    if (Lookup(route.method, path)) allowed.push_back(route.method);
  }
  if (allowed.empty()) return {};
  allowed.emplace_back("OPTIONS");
  // For a path with GET and POST routes, a DELETE request gets "GET, OPTIONS, POST".
  std::ranges::sort(allowed);
  return fmt::format("{}", fmt::join(allowed, ", "));
}

void Router::Serve(Request& request, httplib::Response& response) const {
  const std::string& method = request.method();
  const std::string& path = request.path();

  if (HasMethod(method)) {
    if (auto match = Lookup(method, path)) {
      // The parameters must be set before the handler runs, since it reads them through Param.
      request.SetParams(std::move(match->params));
      match->route->handler(request, response);
      return;
    }
    // The root has no other spelling to redirect to, and the target of a CONNECT request is not a
    // path.
    if (method != "CONNECT" && path != "/") {
      if (path.size() > 1 && path.ends_with('/')) {
        // The other spelling is looked up before redirecting, so a client is only sent to a path
        // that has a route for its method.
        if (const std::string_view trimmed(path.data(), path.size() - 1); Lookup(method, trimmed)) {
          Redirect(request, response, trimmed);
          return;
        }
      } else if (const std::string slashed = path + "/"; Lookup(method, slashed)) {
        Redirect(request, response, slashed);
        return;
      }
      // Cleaning comes before the comparison without case: "//Transfers/./LIST" is first cleaned
      // to "/Transfers/LIST" and then matched to "/transfers/list".
      if (auto fixed = FindCaseInsensitivePath(method, CleanPath(path))) {
        Redirect(request, response, *fixed);
        return;
      }
    }
  }

  if (method == "OPTIONS") {
    if (std::string allow = Allowed(path, method); !allow.empty()) {
      response.status = 200;
      response.set_header("Allow", allow);
      return;
    }
  } else if (std::string allow = Allowed(path, method); !allow.empty()) {
    // The header is set before the handler is called, so a custom 405 handler need not work out
    // the methods itself.
    response.set_header("Allow", allow);
    if (method_not_allowed_) {
      method_not_allowed_(request, response);
    } else {
      response.status = 405;
    }
    return;
  }

  if (not_found_) {
    not_found_(request, response);
  } else {
    response.status = 404;
  }
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> kept;
  for (const std::string_view segment : SplitOnSlash(path)) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string cleaned = fmt::format("/{}", fmt::join(kept, "/"));
  // A final "." or ".." names a directory, so it counts as a trailing slash: "/a/b/.." becomes
  // "/a/". The size test below keeps the root from becoming "//".
  const bool trailing = path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..");
  if (trailing && cleaned.size() > 1) cleaned += '/';
  return cleaned;
}

std::vector<std::pair<std::string, std::string>> Router::Routes() const {
  std::vector<std::pair<std::string, std::string>> routes;
  for (const Route& route : routes_) {
    std::string pattern;
    for (const Segment& segment : route.segments) pattern += (segment.is_param ? "/:" : "/") + segment.text;
    // The root route has no segments, so its rebuilt pattern is empty and is shown as "/".
    routes.emplace_back(route.method, pattern.empty() ? "/" : pattern);
  }
  return routes;
}

}  // namespace ravlen::api
