// One connection held for a series of statements, and the files it feeds to COPY ... FROM STDIN.
#include "executors/postgres_pool_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <libpq-fe.h>

#include "common/scope_exit.h"
#include "executors/postgres_executor.h"
#include "executors/postgres_pool.h"

namespace ravlen::postgres_pool_internal {
namespace {

// A copy's failure names the line and column of the file it stopped at, which the server gives as
// the error's context ("COPY orders, line 2, column id: \"x\"").
std::string CopyError(const PGresult* result, PGconn* connection) {
  std::string text = ResultError(result, connection);
  if (const char* context = result ? PQresultErrorField(result, PG_DIAG_CONTEXT) : nullptr) {
    fmt::format_to(std::back_inserter(text), " at {}", TrimmedMessage(context));
  }
  return text;
}

struct CancelFreer {
  void operator()(PGcancel* cancel) const { PQfreeCancel(cancel); }
};

// One CopyData message per this many bytes of a file: large enough that the per-message cost
// vanishes, small enough that a cancellation is noticed between two of them at once, and that
// libpq's output buffer (which grows to hold twice a message) stays small.
constexpr size_t kCopyChunkBytes = size_t{256} << 10;

class PostgresPoolSession final : public PostgresSession {
 public:
  explicit PostgresPoolSession(Pool::Lease lease) : lease_(std::move(lease)) {}

  ~PostgresPoolSession() override {
    PGconn* connection = lease_.get();
    const PGTransactionStatusType state = PQtransactionStatus(connection);
    if (state == PQTRANS_IDLE) return;
    if (state == PQTRANS_INTRANS || state == PQTRANS_INERROR) {
      ResultPtr undone(PQexec(connection, "ROLLBACK"));
      if (PQresultStatus(undone.get()) == PGRES_COMMAND_OK) return;
    }
    // Closing the connection ends whatever it was doing, and the server rolls its transaction back.
    lease_.MarkBroken();
  }

  Result<int64_t> Exec(std::string_view sql) override {
    PGconn* connection = lease_.get();
    const std::string statement(sql);
    ResultPtr result(PQexec(connection, statement.c_str()));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      if (PQstatus(connection) != CONNECTION_OK) lease_.MarkBroken();
      return Fail(ResultError(result.get(), connection));
    }
    return AffectedRowsFromCommandTag(PQcmdStatus(result.get()));
  }

  Result<std::string> QueryValue(std::string_view sql) override {
    PGconn* connection = lease_.get();
    const std::string statement(sql);
    ResultPtr result(PQexec(connection, statement.c_str()));
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      if (PQstatus(connection) != CONNECTION_OK) lease_.MarkBroken();
      return Fail(ResultError(result.get(), connection));
    }
    if (PQntuples(result.get()) == 0 || PQnfields(result.get()) == 0 || PQgetisnull(result.get(), 0, 0)) {
      return std::string();
    }
    return std::string(PQgetvalue(result.get(), 0, 0), static_cast<size_t>(PQgetlength(result.get(), 0, 0)));
  }

  Status Commit() override {
    PGconn* connection = lease_.get();
    ResultPtr result(PQexec(connection, "COMMIT"));
    if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
      if (PQstatus(connection) != CONNECTION_OK) lease_.MarkBroken();
      return Fail(ResultError(result.get(), connection));
    }
    // A transaction that failed earlier answers COMMIT with the tag ROLLBACK, and no error.
    if (std::string_view(PQcmdStatus(result.get())) != "COMMIT") {
      return Fail("the server rolled the transaction back instead of committing it");
    }
    return {};
  }

  Result<int64_t> CopyFromFile(std::string_view copy_statement, const std::string& path,
                               std::stop_token stop) override {
    if (stop.stop_requested()) return std::unexpected(Error::Cancelled());
    const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0) return Fail("open {}: {}", path, std::strerror(errno));
    ScopeExit close_file([opened] { ::close(opened); });
    (void)posix_fadvise(opened, 0, 0, POSIX_FADV_SEQUENTIAL);

    PGconn* connection = lease_.get();
    const std::unique_ptr<PGcancel, CancelFreer> canceller(PQgetCancel(connection));
    if (!canceller) return Fail("error preparing the copy's cancellation: {}", TrimmedMessage(PQerrorMessage(connection)));
    // The server is told over a link of its own, which reaches it whatever this thread is blocked
    // in: a lock wait before the copy starts, sending, or waiting for the copy's end.
    std::stop_callback cancel_on_stop(stop, [&canceller] {
      std::array<char, 256> ignored{};
      PQcancel(canceller.get(), ignored.data(), static_cast<int>(ignored.size()));
    });

    const std::string statement(copy_statement);
    ResultPtr started(PQexec(connection, statement.c_str()));
    if (PQresultStatus(started.get()) != PGRES_COPY_IN) {
      if (PQstatus(connection) != CONNECTION_OK) lease_.MarkBroken();
      if (stop.stop_requested()) return std::unexpected(Error::Cancelled());
      return Fail(CopyError(started.get(), connection));
    }
    started.reset();

    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kCopyChunkBytes);
    std::optional<std::string> abandoned;
    for (;;) {
      if (stop.stop_requested()) {
        abandoned = "cancelled";
        break;
      }
      const ssize_t got = ::read(opened, buffer_.get(), kCopyChunkBytes);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        abandoned = fmt::format("read {}: {}", path, std::strerror(errno));
        break;
      }
      if (got == 0) break;
      // A refused send means a lost connection, which the copy's result reports.
      if (PQputCopyData(connection, buffer_.get(), static_cast<int>(got)) != 1) break;
    }
    // With a reason the server aborts the copy and stores none of its rows.
    (void)PQputCopyEnd(connection, abandoned ? abandoned->c_str() : nullptr);
    ResultPtr finished(PQgetResult(connection));
    while (ResultPtr rest{PQgetResult(connection)}) {
    }
    if (PQstatus(connection) != CONNECTION_OK) lease_.MarkBroken();
    if (stop.stop_requested()) return std::unexpected(Error::Cancelled());
    if (abandoned) return Fail(std::move(*abandoned));
    if (PQresultStatus(finished.get()) != PGRES_COMMAND_OK) return Fail(CopyError(finished.get(), connection));
    return AffectedRowsFromCommandTag(PQcmdStatus(finished.get()));
  }

 private:
  Pool::Lease lease_;
  std::unique_ptr<char[]> buffer_;  // reused for every file of the session
};

}  // namespace

std::unique_ptr<PostgresSession> MakePostgresSession(Pool::Lease lease) {
  return std::make_unique<PostgresPoolSession>(std::move(lease));
}

}  // namespace ravlen::postgres_pool_internal
