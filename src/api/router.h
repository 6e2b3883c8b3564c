// The path router of the API: routes with named ":name" segments, trailing-slash and fixed-path
// redirects, 405 answers listing the allowed methods, and automatic OPTIONS answers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>

namespace ravlen::api {

// One request as the handlers see it: the parsed HTTP request, the named path parameters of the
// matched route, and the body, which is read on demand so that its size can be limited.
class Request {
 public:
  // Reads the body in pieces; returns false when the sink refused a piece or the read failed.
  using BodySink = std::function<bool(std::string_view piece)>;
  using BodyReader = std::function<bool(const BodySink& sink)>;

  Request(const httplib::Request& http, BodyReader body_reader)
      : http_(http), body_reader_(std::move(body_reader)) {}

  const httplib::Request& http() const { return http_; }
  const std::string& method() const { return http_.method; }
  // The decoded path, without the query.
  const std::string& path() const { return http_.path; }
  // The path and query as the client sent them.
  const std::string& target() const { return http_.target; }

  // The value of a named path segment; empty when the route has no such segment.
  std::string_view Param(std::string_view name) const;
  void SetParams(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }

  // The client's address as "ip:port" ("[ip]:port" for IPv6); IPv4 clients of a dual-stack
  // listener show their plain IPv4 address.
  std::string ClientAddress() const;

  // Hands the body to `sink` piece by piece. A request without a body has an empty one.
  bool ReadBody(const BodySink& sink) const { return body_reader_ ? body_reader_(sink) : true; }

 private:
  const httplib::Request& http_;
  BodyReader body_reader_;
  std::vector<std::pair<std::string, std::string>> params_;
};

using Handler = std::function<void(Request& request, httplib::Response& response)>;

class Router {
 public:
  // `pattern` is an absolute path whose segments are literal or ":name".
  void Handle(std::string method, std::string_view pattern, Handler handler);

  void SetNotFound(Handler handler) { not_found_ = std::move(handler); }
  void SetMethodNotAllowed(Handler handler) { method_not_allowed_ = std::move(handler); }

  // Answers the request: the route's handler, a redirect, an OPTIONS or 405 answer, or not found.
  void Serve(Request& request, httplib::Response& response) const;

  // Every route as its method and pattern ("/transfers/show/:id"), in the order they were added.
  std::vector<std::pair<std::string, std::string>> Routes() const;

  // The methods other than `method` under which `path` has a route, with OPTIONS, sorted and
  // joined by ", "; empty when there is none.
  std::string Allowed(std::string_view path, std::string_view method) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the parameter's name
    bool is_param = false;
  };
  struct Route {
    std::string method;
    std::vector<Segment> segments;
    Handler handler;
  };
  struct Match {
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
  };

  std::optional<Match> Lookup(std::string_view method, std::string_view path) const;
  bool HasMethod(std::string_view method) const;
  // The registered spelling of a path that matches `path` when letters are compared without case.
  std::optional<std::string> FindCaseInsensitivePath(std::string_view method, std::string_view path) const;

  std::vector<Route> routes_;
  Handler not_found_;
  Handler method_not_allowed_;
};

// The path with repeated slashes, "." and ".." segments removed, rooted at "/", keeping a trailing
// slash when the original had one.
std::string CleanPath(std::string_view path);

}  // namespace ravlen::api
