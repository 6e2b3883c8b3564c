// The PostgreSQL executor: statements and queries over a pool of libpq connections, and its opening.
#include "executors/postgres_pool.h"

#include <charconv>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libpq-fe.h>

#include "common/text.h"
#include "executors/postgres_executor.h"
#include "executors/postgres_pool_internal.h"

namespace ravlen {
namespace {

using postgres_pool_internal::Connect;
using postgres_pool_internal::ConnectTarget;
using postgres_pool_internal::kCursorName;
using postgres_pool_internal::MakePostgresRows;
using postgres_pool_internal::MakePostgresSession;
using postgres_pool_internal::Pool;
using postgres_pool_internal::ResultError;
using postgres_pool_internal::ResultPtr;
using postgres_pool_internal::RowDelivery;
using postgres_pool_internal::SendFetch;
using postgres_pool_internal::TrimmedMessage;

// Parameters as libpq wants them: NUL-terminated texts.
std::vector<const char*> ParamPointers(BindValues params) {
  // The pointers borrow the buffers of `params`, so the strings must stay alive and unchanged
  // until libpq has sent them. Each text ends at its first NUL byte, and since no entry is a null
  // pointer, SQL NULL cannot be passed this way.
  std::vector<const char*> pointers;
  pointers.reserve(params.size());
  for (const std::string& param : params) pointers.push_back(param.c_str());
  return pointers;
}

// A dropped column matches no row, which LookUpNotNull reports as a failure rather than as a
// nullable column.
constexpr std::string_view kNullableQuery =
    "SELECT attnotnull\n"
    "         FROM pg_attribute\n"
    "         WHERE attrelid = $1 AND attnum = $2 AND NOT attisdropped";

// Size of the fetch QueryThroughCursor makes itself: of 1000 rows, 256 come with it and 744 stay
// on the cursor for the row set to fetch.
constexpr int kFirstBatchRows = 256;

// Every statement and query takes its own lease, so two calls in a row may run on different
// connections. Work that relies on a shared transaction or on session settings belongs in a
// session from OpenSession, which holds one lease throughout.
class PostgresPool final : public PostgresExecutor {
 public:
  // `snapshot` is pasted between quotes into SQL by BeginOnSnapshot, so it must have passed the
  // character check in OpenPostgresPool.
  PostgresPool(std::string name, std::shared_ptr<Pool> pool, std::string snapshot)
      : name_(std::move(name)), pool_(std::move(pool)), snapshot_(std::move(snapshot)) {}
  // An executor closed explicitly and then destroyed closes its pool twice, so Pool::Close has to
  // accept a repeated call.
  ~PostgresPool() override { pool_->Close(); }

  Status Close(bool /*log_errors*/) override {
    pool_->Close();
    return {};
  }

 protected:
  Result<int64_t> DoExec(std::string_view sql, BindValues params) override {
    auto lease = pool_->Acquire();
    if (!lease) return std::unexpected(std::move(lease).error());
    const std::string statement(sql);
    ResultPtr result;
    if (params.empty()) {
      // The simple protocol, so that a text holding several statements runs as one.
      result.reset(PQexec(lease->get(), statement.c_str()));
    } else {
      // The extended protocol takes a single statement, so a text holding several fails as soon as
      // it has parameters. No parameter types are given, which leaves the server to infer them,
      // and the final 0 asks for results in text form.
      const auto pointers = ParamPointers(params);
      result.reset(PQexecParams(lease->get(), statement.c_str(), static_cast<int>(pointers.size()), nullptr,
                                pointers.data(), nullptr, nullptr, 0));
    }
    // A null result, as when libpq runs out of memory, reads as PGRES_FATAL_ERROR and so takes the
    // error path. PGRES_TUPLES_OK counts as success because a SELECT or a RETURNING clause answers
    // rows.
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      // An error in the SQL leaves the connection usable; only a lost connection is withheld from
      // later callers.
      if (PQstatus(lease->get()) != CONNECTION_OK) lease->MarkBroken();
      return Fail(ResultError(result.get(), lease->get()));
    }
    // With several statements in one text, PQexec answers the last result only: tags "DELETE 5"
    // then "INSERT 0 2" give 2.
    return AffectedRowsFromCommandTag(PQcmdStatus(result.get()));
  }

  Result<std::unique_ptr<PostgresSession>> DoOpenSession() override {
    auto lease = pool_->Acquire();
    if (!lease) return std::unexpected(std::move(lease).error());
    return MakePostgresSession(std::move(*lease));
  }

  Result<std::unique_ptr<RowSet>> DoQuery(std::string_view sql, BindValues params) override {
    auto lease = pool_->Acquire();
    if (!lease) return std::unexpected(std::move(lease).error());
    const std::string statement(sql);
    const auto pointers = ParamPointers(params);
    // Three outcomes: an error or a row set is returned as it is, while a null row set means that
    // no cursor could be used, and the statement goes on to single-row mode on the same lease.
    if (auto through_cursor = QueryThroughCursor(*lease, statement, pointers); !through_cursor || *through_cursor) {
      return through_cursor;
    }
    if (!PQsendQueryParams(lease->get(), statement.c_str(), static_cast<int>(pointers.size()), nullptr,
                           pointers.data(), nullptr, nullptr, 0)) {
      lease->MarkBroken();
      return Fail(TrimmedMessage(PQerrorMessage(lease->get())));
    }
    // Rows arrive one at a time, so a table of any size streams through a fixed amount of memory.
    PQsetSingleRowMode(lease->get());
    // The first result is a row, an empty PGRES_TUPLES_OK when the query has no rows, or
    // PGRES_COMMAND_OK for a statement that answers none. The first two carry the column
    // descriptions.
    ResultPtr first(PQgetResult(lease->get()));
    const ExecStatusType status = PQresultStatus(first.get());
    if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
      // The message is taken before draining, and draining up to the null result is what lets the
      // connection accept another command.
      std::string message = ResultError(first.get(), lease->get());
      while (ResultPtr rest{PQgetResult(lease->get())}) {
      }
      if (PQstatus(lease->get()) != CONNECTION_OK) lease->MarkBroken();
      return Fail(std::move(message));
    }
    auto fields = Describe(first.get());
    if (!fields) {
      // Unread rows of the query are still on their way, possibly a whole table, so the connection
      // is given up instead of drained.
      lease->MarkBroken();
      return std::unexpected(std::move(fields).error());
    }
    // `first` may already hold a row, so it is handed on with the lease; dropping it would lose
    // that row.
    return MakePostgresRows(std::move(*lease), std::move(first), std::move(*fields), RowDelivery::kSingleRow);
  }

 private:
  // Rows of a query that a cursor can be declared for (a SELECT, VALUES or TABLE) come through one,
  // in a transaction of their own; null when the statement cannot be declared as a cursor, and the
  // caller runs it in single-row mode, which also reports its errors in their own words. The
  // declaration goes through the extended protocol, which runs one statement and no more.
  Result<std::unique_ptr<RowSet>> QueryThroughCursor(Pool::Lease& lease, const std::string& statement,
                                                           const std::vector<const char*>& pointers) {
    // `lease` is moved from only when rows are returned; after a null result the caller still owns
    // it and runs the statement on it.
    PGconn* connection = lease.get();
    if (!snapshot_.empty()) {
      RAVLEN_RETURN_IF_ERROR(BeginOnSnapshot(lease));
    } else if (ResultPtr begun(PQexec(connection, "BEGIN")); PQresultStatus(begun.get()) != PGRES_COMMAND_OK) {
      // The caller's own attempt then meets the same trouble, such as a lost connection, and
      // reports it.
      return nullptr;
    }
    // An INSERT here becomes a syntax error and has changed nothing, so running it again outside
    // the cursor is harmless. Declaring does not fetch rows, so errors such as a division by zero
    // show up only at the fetch.
    const std::string declare = fmt::format("DECLARE {} NO SCROLL CURSOR FOR {}", kCursorName, statement);
    ResultPtr declared(PQexecParams(connection, declare.c_str(), static_cast<int>(pointers.size()), nullptr,
                                    pointers.data(), nullptr, nullptr, 0));
    if (PQresultStatus(declared.get()) != PGRES_COMMAND_OK || !SendFetch(connection, kFirstBatchRows)) {
      // Read on a snapshot, a statement no cursor takes cannot run outside it.
      std::string message = snapshot_.empty() ? std::string() : ResultError(declared.get(), connection);
      // ROLLBACK replaces the connection's error text, which is why the message is built before
      // it. It also clears the failed transaction, in which the server would refuse the caller's
      // second attempt.
      ResultPtr undone(PQexec(connection, "ROLLBACK"));
      if (PQresultStatus(undone.get()) != PGRES_COMMAND_OK) lease.MarkBroken();
      if (!snapshot_.empty()) return Fail("error reading on snapshot {} :: {}", snapshot_, message);
      return nullptr;
    }
    ResultPtr first(PQgetResult(connection));
    if (PQresultStatus(first.get()) != PGRES_TUPLES_OK) {
      // The query was accepted and failed while running, so its error is final and there is no
      // second attempt in single-row mode.
      std::string message = ResultError(first.get(), connection);
      while (ResultPtr rest{PQgetResult(connection)}) {
      }
      ResultPtr undone(PQexec(connection, "ROLLBACK"));
      if (PQresultStatus(undone.get()) != PGRES_COMMAND_OK) lease.MarkBroken();
      return Fail(std::move(message));
    }
    // The null result ends this FETCH; until it is read, libpq refuses the next one.
    while (ResultPtr rest{PQgetResult(connection)}) {
    }
    auto fields = Describe(first.get());
    if (!fields) {
      // The transaction and its cursor are still open here, and closing the connection ends both.
      lease.MarkBroken();
      return std::unexpected(std::move(fields).error());
    }
    return MakePostgresRows(std::move(lease), std::move(first), std::move(*fields), RowDelivery::kCursor);
  }

  // "SET TRANSACTION SNAPSHOT" must come first in a REPEATABLE READ (or SERIALIZABLE) transaction,
  // and the exporting transaction must still be open.
  Status BeginOnSnapshot(Pool::Lease& lease) {
    PGconn* connection = lease.get();
    for (const std::string& statement :
         {std::string("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"),
          fmt::format("SET TRANSACTION SNAPSHOT '{}'", snapshot_)}) {
      ResultPtr result(PQexec(connection, statement.c_str()));
      if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
        // If BEGIN itself was refused, ROLLBACK outside a transaction only draws a warning and
        // still succeeds, so the connection is kept.
        std::string message = ResultError(result.get(), connection);
        ResultPtr undone(PQexec(connection, "ROLLBACK"));
        if (PQresultStatus(undone.get()) != PGRES_COMMAND_OK) lease.MarkBroken();
        return Fail("error reading on snapshot {} :: {}", snapshot_, message);
      }
    }
    return {};
  }

  Result<std::vector<ColumnType>> Describe(const PGresult* result) {
    const int count = PQnfields(result);
    std::vector<ColumnType> fields;
    fields.reserve(static_cast<size_t>(count));
    // One catalog lookup per table attribute per query; the query's own connection is busy
    // streaming, so lookups use another one from the pool.
    std::map<std::pair<uint32_t, int>, bool> nullable_cache;
    // Leased at the first column that comes from a table and kept for the rest. `SELECT 1 + 1`
    // needs no second connection, but a table query does while the first is held, so the pool must
    // be able to give one caller two.
    std::optional<Pool::Lease> lookup;
    for (int i = 0; i < count; ++i) {
      ColumnType field = DescribePostgresColumn(PQfname(result, i), PQftype(result, i), PQfsize(result, i),
                                                PQfmod(result, i));
      const uint32_t table = PQftable(result, i);
      const int attribute = PQftablecol(result, i);
      // Expressions and constants have table 0, and their `has_nullable` is left as
      // DescribePostgresColumn set it.
      if (table != 0 && attribute != 0) {
        // `SELECT a, a, b FROM t` makes two lookups for three columns.
        const auto key = std::pair{table, attribute};
        auto cached = nullable_cache.find(key);
        if (cached == nullable_cache.end()) {
          if (!lookup) {
            auto acquired = pool_->Acquire();
            if (!acquired) {
              return WrapError(std::move(acquired).error(), fmt::format("fetch nullable for {} failed", field.name));
            }
            lookup.emplace(std::move(*acquired));
          }
          auto not_null = LookUpNotNull(lookup->get(), table, attribute);
          if (!not_null) {
            return WrapError(std::move(not_null).error(), fmt::format("fetch nullable for {} failed", field.name));
          }
          // The catalog stores NOT NULL, the cache its opposite: an answer of "t" is kept as
          // false.
          cached = nullable_cache.emplace(key, !*not_null).first;
        }
        field.has_nullable = true;
        field.nullable = cached->second;
      }
      fields.push_back(std::move(field));
    }
    return fields;
  }

  static Result<bool> LookUpNotNull(PGconn* connection, uint32_t table, int attribute) {
    // Both numbers travel as text, and the server converts them to the types of the columns they
    // are compared with.
    const std::string table_text = std::to_string(table);
    const std::string attribute_text = std::to_string(attribute);
    const char* values[] = {table_text.c_str(), attribute_text.c_str()};
    const std::string query(kNullableQuery);
    ResultPtr result(PQexecParams(connection, query.c_str(), 2, nullptr, values, nullptr, nullptr, 0));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) return Fail(ResultError(result.get(), connection));
    if (PQntuples(result.get()) == 0) return Fail("no rows in result set");
    return std::string_view(PQgetvalue(result.get(), 0, 0)) == "t";
  }

  std::string name_;
  std::shared_ptr<Pool> pool_;
  std::string snapshot_;  // empty: each query in a transaction of its own
};

}  // namespace

// Reads the digits that end the tag: "INSERT 0 5" gives 5 and "COPY 42" gives 42. "CREATE TABLE"
// ends in none, so `count` keeps its 0, as it does when the number overflows.
int64_t AffectedRowsFromCommandTag(std::string_view tag) {
  size_t start = tag.size();
  while (start > 0 && tag[start - 1] >= '0' && tag[start - 1] <= '9') --start;
  int64_t count = 0;
  std::from_chars(tag.data() + start, tag.data() + tag.size(), count);
  return count;
}

Result<std::unique_ptr<PostgresExecutor>> OpenPostgresPool(std::string_view name, std::string_view conninfo,
                                                           const ConnectOptions& options) {
  // Parsing needs no network, so a malformed string fails as an opening error before any
  // connection is tried.
  auto settings = ParsePostgresConnectionString(conninfo);
  if (!settings) return WrapError(std::move(settings).error(), fmt::format("error opening connection to {}", name));
  // Owns copies of the texts, because the pool's factory keeps the target and connects with it
  // after this call has returned. `connect_timeout=0` yields no timeout, so the ping limit applies
  // then.
  const ConnectTarget target{.conninfo = std::string(conninfo),
                             .fallback_password = options.password,
                             .limit = options.ping_limit,
                             .libpq_times_out = PostgresConnectTimeout(*settings).has_value(),
                             .stop = options.stop};
  auto pool = Pool::Make([target] { return Connect(target); });
  auto first = pool->Acquire();
  if (!first) return WrapError(std::move(first).error(), fmt::format("error pinging {}", name));
  // A snapshot id is the server's own text (hex digits and dashes); anything else would be SQL.
  if (!options.snapshot.empty() &&
      options.snapshot.find_first_not_of("0123456789ABCDEFabcdef-") != std::string::npos) {
    // Hex digits and dashes cannot close the quoted literal: "00000003-0000001B-1" passes, while
    // an id holding a quote or a space is refused.
    return Fail("error opening connection to {} :: {} is not a snapshot id", name, Quote(options.snapshot));
  }
  return std::make_unique<PostgresPool>(std::string(name), std::move(pool), options.snapshot);
}

}  // namespace ravlen
