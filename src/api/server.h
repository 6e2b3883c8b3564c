// The HTTP server the API runs on.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "api/router.h"
#include "common/error.h"

namespace httplib {
class Server;
}

namespace ravlen::api {

struct ServerLimits {
  std::chrono::seconds read_timeout{10};   // waiting for the parts of a request
  std::chrono::seconds write_timeout{10};  // sending an answer
  std::chrono::seconds idle_timeout{60};   // a kept-alive connection without a new request
};

class ApiServer {
 public:
  explicit ApiServer(Handler handler, ServerLimits limits = {});
  ApiServer(const ApiServer&) = delete;
  ApiServer& operator=(const ApiServer&) = delete;
  ~ApiServer();

  // Listens at `port` on `address` (every interface when empty); 0 picks a free port. Fails when the
  // port is taken or the address is not this machine's.
  Status Bind(int port, const std::string& address = {});
  int port() const { return port_; }

  // Answers requests until Stop() is called (then returns success) or the listener fails.
  Status Serve();
  // True from when Serve() has started answering until it ends. Stop() has no effect before.
  bool IsServing() const;
  void Stop();

 private:
  std::unique_ptr<httplib::Server> server_;
  Handler handler_;
  int port_ = 0;
};

}  // namespace ravlen::api
