// A server that accepts the connection but never answers must fail the ping once its limit has
// passed, not hang the transfer.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "executors/open_connection_pool.h"

namespace ravlen {
namespace {

// A listening socket nobody serves: the kernel completes the handshake, then nothing is said.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 4);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PingLimit, SilentServersFailTheOpenInsteadOfHanging) {
  SilentServer server;
  const std::string port = std::to_string(server.port());
  const struct {
    std::string_view client;
    Result<std::unique_ptr<DbExecutor>> (*open)(std::string_view, std::string_view, std::chrono::seconds);
    std::string connection_string;
  } cases[] = {
      {"libpq", OpenPostgresPool, "host=127.0.0.1 port=" + port + " dbname=x user=u password=pw"},
      {"mariadb", OpenMysqlPool, "u:pw@tcp(127.0.0.1:" + port + ")/x?parseTime=true&loc=UTC"},
  };
  for (const auto& c : cases) {
    auto executor = c.open("silent", c.connection_string, std::chrono::seconds(1));
    ASSERT_FALSE(executor) << c.client;
    EXPECT_THAT(executor.error().message(), ::testing::StartsWith("error pinging silent :: ")) << c.client;
  }
}

}  // namespace
}  // namespace ravlen
