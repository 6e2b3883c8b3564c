// What the files of the PostgreSQL executor share: libpq's handles and the pool, the types read into
// native values, the messages of failures, and the row sets and sessions the executor hands out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <libpq-fe.h>

#include "common/error.h"
#include "common/time_text.h"
#include "executors/connection_pool.h"
#include "executors/executor.h"
#include "executors/postgres_executor.h"

namespace ravlen::postgres_pool_internal {

// Type identifiers the executor reads into native values.
enum TypeOid : uint32_t {
  kBoolOid = 16,
  kByteaOid = 17,
  kInt8Oid = 20,
  kInt2Oid = 21,
  kInt4Oid = 23,
  kOidOid = 26,
  kFloat4Oid = 700,
  kFloat8Oid = 701,
  kBpcharOid = 1042,
  kVarcharOid = 1043,
  kDateOid = 1082,
  kTimestampOid = 1114,
  kTimestamptzOid = 1184,
  kNumericOid = 1700,
};

struct ConnCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnCloser>;

struct ResultCloser {
  void operator()(PGresult* result) const { PQclear(result); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

using Pool = ConnectionPool<Connection>;

std::string TrimmedMessage(const char* message);
std::string ResultError(const PGresult* result, PGconn* connection);

// What one connection of the pool is opened with.
struct ConnectTarget {
  std::string conninfo;
  std::string fallback_password;  // used when the conninfo names none
  std::chrono::seconds limit;
  bool libpq_times_out;  // the conninfo sets connect_timeout
  std::stop_token stop;
};

Result<Connection> Connect(const ConnectTarget& target);

bool ParsePostgresTime(std::string_view text, bool with_clock, bool with_offset, TimeWithOffset& out);
bool DecodeByteaHex(std::string_view text, std::string& out);

// How a query's rows arrive. Through a cursor they come in batches of many rows, each one result:
// libpq's single-row mode makes a result per row, copying the column descriptions into each, which
// cost more than the rest of reading a row. The next batch is asked for as soon as one arrives, so
// that the server produces it while the rows before it are written.
enum class RowDelivery { kSingleRow, kCursor };

inline constexpr std::string_view kCursorName = "ravlen_rows";

bool SendFetch(PGconn* connection, int rows);
// The rows of a query whose first result is `first`; the lease is held until they end.
std::unique_ptr<RowSet> MakePostgresRows(Pool::Lease lease, ResultPtr first, std::vector<ColumnType> fields,
                                              RowDelivery delivery);

std::unique_ptr<PostgresSession> MakePostgresSession(Pool::Lease lease);

}  // namespace ravlen::postgres_pool_internal
