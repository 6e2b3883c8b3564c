#include "api/server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>

#include <httplib.h>

#include "common/log.h"

namespace ravlen::api {
namespace {

// httplib serves each connection on a pool thread for as long as the connection is kept alive, so
// the pool is sized for many idle clients rather than for the two cores.
constexpr size_t kConnectionThreads = 64;
constexpr size_t kRequestsPerConnection = 1000;

// The most of an unread body that is read and dropped after the answer to keep the connection
// usable; a longer one closes the connection instead.
constexpr size_t kMaxDrainedBytes = 8 * 1024 * 1024;

bool HasBody(const httplib::Request& request) {
  return request.get_header_value<uint64_t>("Content-Length") > 0 || request.has_header("Transfer-Encoding");
}

// Reads and drops what a handler left of the body; false when it could not all be read.
bool DrainBody(const httplib::ContentReader& reader) {
  size_t drained = 0;
  return reader([&](const char*, size_t length) {
    drained += length;
    return drained <= kMaxDrainedBytes;
  });
}

void SetListenerOptions(int socket) {
  const int on = 1;
  // Restarting the server must not wait for old connections to time out. httplib would also set
  // SO_REUSEPORT, which lets a second server share a taken port instead of failing.
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // One listener for IPv6 and IPv4 clients alike; fails harmlessly on an IPv4 socket.
  const int off = 0;
  setsockopt(socket, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
}

}  // namespace

ApiServer::ApiServer(Handler handler, ServerLimits limits)
    : server_(std::make_unique<httplib::Server>()), handler_(std::move(handler)) {
  httplib::Server& server = *server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(kConnectionThreads); };
  server.set_socket_options(SetListenerOptions);
  server.set_read_timeout(limits.read_timeout);
  server.set_write_timeout(limits.write_timeout);
  server.set_keep_alive_timeout(limits.idle_timeout.count());
  server.set_keep_alive_max_count(kRequestsPerConnection);

  // Requests without a body are routed before httplib looks at them; the others go through the
  // content-reader handlers below, so that handlers read the body themselves and can limit it.
  server.set_pre_routing_handler([this](const httplib::Request& http, httplib::Response& response) {
    const std::string& method = http.method;
    if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    Request request(http, nullptr);
    handler_(request, response);
    // A body nobody reads would be taken for the next request.
    if (HasBody(http)) response.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });

  const auto with_body = [this](const httplib::Request& http, httplib::Response& response,
                                const httplib::ContentReader& reader) {
    bool read = false;
    bool complete = true;
    Request request(http, [&](const Request::BodySink& sink) {
      read = true;
      complete = reader([&](const char* data, size_t length) { return sink(std::string_view(data, length)); });
      return complete;
    });
    handler_(request, response);
    if (!read && HasBody(http)) complete = DrainBody(reader);
    if (!complete) response.set_header("Connection", "close");
  };
  server.Post(".*", with_body);
  server.Put(".*", with_body);
  server.Patch(".*", with_body);
  server.Delete(".*", with_body);

  // Handlers run inside the recovery layer; this only catches what escapes httplib's own steps.
  server.set_exception_handler([](const httplib::Request& http, httplib::Response& response, std::exception_ptr) {
    LogError("error handling {} request to {} :: unexpected failure", http.method, http.target);
    response.status = 500;
    response.set_header("Connection", "close");
  });
}

ApiServer::~ApiServer() { Stop(); }

Status ApiServer::Bind(int port, const std::string& address) {
  errno = 0;
  if (!address.empty()) {
    const int bound = port == 0 ? server_->bind_to_any_port(address) : (server_->bind_to_port(address, port) ? port : -1);
    if (bound > 0) {
      port_ = bound;
      return {};
    }
    const int cause = errno;
    return Fail("listen tcp {}:{}: bind: {}", address, port,
                cause != 0 ? std::strerror(cause) : "cannot listen at that address and port");
  }
  if (port == 0) {
    const int bound = server_->bind_to_any_port("::");
    if (bound > 0) {
      port_ = bound;
      return {};
    }
  } else if (server_->bind_to_port("::", port)) {
    port_ = port;
    return {};
  }
  // Without IPv6 the same port is opened for IPv4 only.
  if (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL) {
    errno = 0;
    if (port == 0) {
      if (const int bound = server_->bind_to_any_port("0.0.0.0"); bound > 0) {
        port_ = bound;
        return {};
      }
    } else if (server_->bind_to_port("0.0.0.0", port)) {
      port_ = port;
      return {};
    }
  }
  const int cause = errno;
  return Fail("listen tcp :{}: bind: {}", port, cause != 0 ? std::strerror(cause) : "cannot listen on the port");
}

Status ApiServer::Serve() {
  if (!server_->listen_after_bind()) return Fail("listen tcp :{}: accept failed", port_);
  return {};
}

bool ApiServer::IsServing() const { return server_->is_running(); }

void ApiServer::Stop() {
  if (server_) server_->stop();
}

}  // namespace ravlen::api
