// A small pool of client connections shared by the concurrent stages of one transfer. Client
// libraries (libpq, Connector/C, ODBC) give single connections only; this adds the sharing.
// Connections are made on demand and kept for reuse without limit, as the stages need at most a
// few at a time. A lease hands its connection back when it ends unless it was marked broken.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.h"

namespace ravlen {

// `Connection` is a move-only owning handle (a unique_ptr with the library's close as deleter).
template <typename Connection>
class ConnectionPool : public std::enable_shared_from_this<ConnectionPool<Connection>> {
 public:
  using Factory = std::function<Result<Connection>()>;

  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<ConnectionPool> pool, Connection connection)
        : pool_(std::move(pool)), connection_(std::move(connection)) {}
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&& other) noexcept {
      if (this != &other) {
        Return();
        pool_ = std::move(other.pool_);
        connection_ = std::move(other.connection_);
        broken_ = other.broken_;
      }
      return *this;
    }
    ~Lease() { Return(); }

    auto* get() const { return connection_.get(); }
    // The connection is in an unknown state (an abandoned result, a lost link): close it instead
    // of handing it to the next caller.
    void MarkBroken() { broken_ = true; }

   private:
    void Return() {
      if (pool_ && connection_) pool_->Release(std::move(connection_), broken_);
      pool_.reset();
    }

    std::shared_ptr<ConnectionPool> pool_;
    Connection connection_;
    bool broken_ = false;
  };

  static std::shared_ptr<ConnectionPool> Make(Factory factory) {
    return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(factory)));
  }

  Result<Lease> Acquire() {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return Fail("sql: database is closed");
      if (!idle_.empty()) {
        Connection connection = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this->shared_from_this(), std::move(connection));
      }
    }
    // Connecting takes a round trip or more; it happens outside the lock.
    auto connection = factory_();
    if (!connection) return std::unexpected(std::move(connection).error());
    return Lease(this->shared_from_this(), std::move(*connection));
  }

  // Closes the idle connections now; leased ones are closed when their lease ends.
  void Close() {
    std::vector<Connection> idle;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      idle.swap(idle_);
    }
  }

 private:
  explicit ConnectionPool(Factory factory) : factory_(std::move(factory)) {}

  void Release(Connection connection, bool broken) {
    std::lock_guard lock(mutex_);
    if (broken || closed_) return;  // the handle's deleter closes it
    idle_.push_back(std::move(connection));
  }

  Factory factory_;
  std::mutex mutex_;
  std::vector<Connection> idle_;
  bool closed_ = false;
};

}  // namespace ravlen
