// An API server in the test process on a free loopback port, with its own registry and temporary
// root, and small helpers to talk to it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "api/handlers.h"
#include "api/routes.h"
#include "api/server.h"
#include "support/fakes.h"
#include "transfers/runtime.h"

namespace ravlen::testing {

class TestApiServer {
 public:
  // `add_routes` may register extra routes beside the API's own; with an `api_token`, every route
  // but the health check wants it.
  explicit TestApiServer(const std::function<void(api::Router&)>& add_routes = {}, std::string api_token = {}) {
    runtime_.tools.MarkAvailable("psql");
    runtime_.tmp_root = tmp_.path();
    api::Router router = api::BuildRouter(context_);
    if (add_routes) add_routes(router);
    api::Handler handler = api::RecoverPanic(std::move(router));
    if (!api_token.empty()) handler = api::RequireToken(std::move(handler), std::move(api_token));
    server_ = std::make_unique<api::ApiServer>(std::move(handler));
    bound_ = server_->Bind(0);
    if (!bound_) return;
    serving_ = std::thread([this] { (void)server_->Serve(); });
    // Stop() only reaches a server that has started serving.
    while (!server_->IsServing()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  TestApiServer(const TestApiServer&) = delete;
  TestApiServer& operator=(const TestApiServer&) = delete;
  ~TestApiServer() {
    server_->Stop();
    if (serving_.joinable()) serving_.join();
    runtime_.background_runs.CancelAndWaitAll();
  }

  bool ok() const { return bound_.has_value(); }
  int port() const { return server_->port(); }
  Runtime& runtime() { return runtime_; }
  api::ApiContext& context() { return context_; }
  const std::string& tmp_root() const { return tmp_.path(); }

  std::unique_ptr<httplib::Client> Client() const {
    auto client = std::make_unique<httplib::Client>("127.0.0.1", port());
    client->set_read_timeout(std::chrono::seconds(30));
    return client;
  }

  // Waits until every background run has ended.
  bool WaitForRuns(std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (runtime_.background_runs.Unfinished() != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  TempDir tmp_;
  Runtime runtime_;
  api::ApiContext context_{.runtime = runtime_, .command_line = {"ravlen", "-port", "0"}};
  std::unique_ptr<api::ApiServer> server_;
  Status bound_;
  std::thread serving_;
};

inline nlohmann::json ParseBody(const httplib::Result& result) {
  if (!result) return nullptr;
  return nlohmann::json::parse(result->body, nullptr, /*allow_exceptions=*/false);
}

}  // namespace ravlen::testing
