// The MySQL executor over MariaDB Connector/C. Every query streams its rows (mysql_use_result) and
// every value is delivered in the text form the server sends, viewed in place in the row buffer.
#include "executors/mysql_executor.h"

#include <mysql.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "executors/mysql_dsn.h"
#include "executors/mysql_pool_internal.h"
#include "executors/open_connection_pool.h"

namespace ravlen {
namespace {

using mysql_pool_internal::Connect;
using mysql_pool_internal::LoadLocalFile;
using mysql_pool_internal::MakeMysqlRows;
using mysql_pool_internal::MakeMysqlSession;
using mysql_pool_internal::MysqlPool;
using mysql_pool_internal::RunStatement;
using mysql_pool_internal::StatementFailure;
using mysql_pool_internal::WholeSecondsAtLeastOne;

constexpr std::string_view kNoBindValues = "bind values are not supported by the mysql executor";

class MysqlPoolExecutor final : public MysqlExecutor {
 public:
  MysqlPoolExecutor(std::shared_ptr<MysqlPool> pool, bool parse_time)
      : pool_(std::move(pool)), parse_time_(parse_time) {}
  ~MysqlPoolExecutor() override { pool_->Close(); }

  // mysql_close reports nothing, so closing has no failure to log.
  Status Close(bool /*log_errors*/) override {
    pool_->Close();
    return {};
  }

 protected:
  Result<int64_t> DoExec(std::string_view sql, BindValues params) override {
    if (!params.empty()) return Fail(std::string(kNoBindValues));
    auto lease = pool_->Acquire();
    if (!lease) return std::unexpected(std::move(lease).error());
    return RunStatement(*lease, sql);
  }

  Result<LocalLoadOutcome> DoExecWithLocalFile(std::string_view sql, std::string_view allowed_path,
                                               OnLoadWarnings on_warnings, std::stop_token stop) override {
    auto lease = pool_->Acquire();
    if (!lease) return std::unexpected(std::move(lease).error());
    return LoadLocalFile(pool_, *lease, sql, allowed_path, on_warnings, std::move(stop));
  }

  Result<std::unique_ptr<MysqlSession>> DoOpenSession() override {
    auto lease = pool_->Acquire();
    if (!lease) return std::unexpected(std::move(lease).error());
    return MakeMysqlSession(pool_, std::move(*lease));
  }

  Result<std::unique_ptr<RowSet>> DoQuery(std::string_view sql, BindValues params) override {
    if (!params.empty()) return Fail(std::string(kNoBindValues));
    auto lease = pool_->Acquire();
    if (!lease) return std::unexpected(std::move(lease).error());
    MYSQL* connection = lease->get();
    if (mysql_real_query(connection, sql.data(), sql.size()) != 0) return StatementFailure(*lease);
    MYSQL_RES* result = mysql_use_result(connection);
    if (result == nullptr && mysql_field_count(connection) != 0) return StatementFailure(*lease);
    return MakeMysqlRows(std::move(*lease), result, parse_time_);
  }

 private:
  std::shared_ptr<MysqlPool> pool_;
  bool parse_time_;
};

}  // namespace

Result<std::unique_ptr<MysqlExecutor>> OpenMysqlPool(std::string_view name, std::string_view dsn,
                                                     const ConnectOptions& options) {
  // mysql_init would otherwise initialise the library lazily, which is not safe from two threads.
  static std::once_flag library_ready;
  std::call_once(library_ready, [] { mysql_library_init(0, nullptr, nullptr); });

  auto parsed = ParseMysqlDsn(dsn);
  if (!parsed) return WrapError(std::move(parsed).error(), fmt::format("error opening connection to {}", name));
  // Connector/C has one limit for making the connection and reading the server's greeting, which is
  // the first read: it takes the shorter of the dial and read time-outs.
  std::chrono::nanoseconds connect_limit = options.ping_limit;
  if (parsed->timeout) connect_limit = std::min(connect_limit, *parsed->timeout);
  if (parsed->read_timeout) connect_limit = std::min(connect_limit, *parsed->read_timeout);
  const unsigned connect_timeout_seconds = WholeSecondsAtLeastOne(connect_limit);

  auto settings = std::make_shared<const MysqlDsn>(std::move(*parsed));
  auto pool = MysqlPool::Make([settings, connect_timeout_seconds, password = options.password, stop = options.stop] {
    return Connect(*settings, connect_timeout_seconds, password, stop);
  });
  {
    // The first connection is the ping; its lease hands it to the pool for the first query.
    auto first = pool->Acquire();
    if (!first) return WrapError(std::move(first).error(), fmt::format("error pinging {}", name));
  }
  return std::make_unique<MysqlPoolExecutor>(std::move(pool), settings->parse_time);
}

}  // namespace ravlen
