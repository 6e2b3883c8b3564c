// What the files of the MySQL executor share: Connector/C's handles and the pool, the failures of
// statements, and the connections, row sets, loads and sessions the executor is made of.
#pragma once

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>

#include "common/error.h"
#include "executors/connection_pool.h"
#include "executors/executor.h"
#include "executors/mysql_dsn.h"
#include "executors/mysql_executor.h"

namespace ravlen::mysql_pool_internal {

struct MysqlCloser {
  void operator()(MYSQL* connection) const noexcept { mysql_close(connection); }
};
using MysqlHandle = std::unique_ptr<MYSQL, MysqlCloser>;
using MysqlPool = ConnectionPool<MysqlHandle>;

Error ServerError(MYSQL* connection);
std::unexpected<Error> StatementFailure(MysqlPool::Lease& lease);

unsigned WholeSecondsAtLeastOne(std::chrono::nanoseconds duration);
Result<MysqlHandle> Connect(const MysqlDsn& dsn, unsigned connect_timeout_seconds, std::string_view fallback_password,
                            std::stop_token stop);

Result<int64_t> RunStatement(MysqlPool::Lease& lease, std::string_view sql, uint64_t* warnings = nullptr);

ColumnType DescribeField(const MYSQL_FIELD& field, bool parse_time);

// The rows of `result`, null for a statement without a result set; the lease is held until they end.
std::unique_ptr<RowSet> MakeMysqlRows(MysqlPool::Lease lease, MYSQL_RES* result, bool parse_time);

Result<LocalLoadOutcome> LoadLocalFile(const std::shared_ptr<MysqlPool>& pool, MysqlPool::Lease& lease,
                                       std::string_view sql, std::string_view allowed_path, OnLoadWarnings on_warnings,
                                       std::stop_token stop);
std::unique_ptr<MysqlSession> MakeMysqlSession(std::shared_ptr<MysqlPool> pool, MysqlPool::Lease lease);

}  // namespace ravlen::mysql_pool_internal
