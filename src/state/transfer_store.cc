/*
 * Writes transfer records to one SQLite table and reads them back. Opening a store makes the
 * folder private, takes its lock, then opens the database and checks its layout, and only then is
 * a store built that owns both handles. A whole record goes in masked through one upsert, while
 * running figures take a narrower update that leaves ended records alone; both statements share
 * one parameter numbering. Loading goes the other way, rebuilding each transfer from its stored
 * definition and laying status, error and figures over it. Every method that uses the connection
 * holds the store's mutex and prepares its own statement.
 */
#include "state/transfer_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/scope_exit.h"
#include "common/time_text.h"
#include "transfers/model_json.h"

namespace ravlen {
namespace {

// Written into the database so that an older ravlen never misreads a newer layout.
constexpr int kSchemaVersion = 1;

// Runs at each open, so every statement in it must do nothing when its object already exists.
// STRICT makes SQLite refuse a value that does not fit its column's type. The columns without NOT
// NULL hold facts that may not be known yet: finished_unix stays NULL while a transfer is queued
// or running, and the index on it serves the pruning.
constexpr std::string_view kCreateSchema = R"sql(
CREATE TABLE IF NOT EXISTS transfers (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  created_at TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT NOT NULL,
  definition TEXT NOT NULL,
  tmp_dir TEXT NOT NULL,
  pipe_file_dir TEXT NOT NULL,
  final_csv_dir TEXT NOT NULL,
  rows_read INTEGER NOT NULL,
  pipe_file_bytes INTEGER NOT NULL,
  pipe_files INTEGER NOT NULL,
  final_files INTEGER NOT NULL,
  files_loaded INTEGER NOT NULL,
  rows_loaded INTEGER NOT NULL,
  failed_loads INTEGER NOT NULL,
  rolled_back INTEGER NOT NULL,
  verified INTEGER NOT NULL,
  estimated_rows INTEGER,
  started_at TEXT,
  ended_at TEXT,
  elapsed_seconds REAL NOT NULL,
  finished_unix INTEGER
) STRICT;
CREATE INDEX IF NOT EXISTS transfers_finished ON transfers (finished_unix);
)sql";

// The columns after the definition, in the order every statement below binds and reads them.
constexpr std::string_view kSaveTransfer = R"sql(
INSERT INTO transfers (id, name, created_at, status, error, definition, tmp_dir, pipe_file_dir, final_csv_dir,
  rows_read, pipe_file_bytes, pipe_files, final_files, files_loaded, rows_loaded, failed_loads, rolled_back,
  verified, estimated_rows, started_at, ended_at, elapsed_seconds, finished_unix)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23)
ON CONFLICT (id) DO UPDATE SET name = excluded.name, created_at = excluded.created_at, status = excluded.status,
  error = excluded.error, definition = excluded.definition, tmp_dir = excluded.tmp_dir,
  pipe_file_dir = excluded.pipe_file_dir, final_csv_dir = excluded.final_csv_dir, rows_read = excluded.rows_read,
  pipe_file_bytes = excluded.pipe_file_bytes, pipe_files = excluded.pipe_files, final_files = excluded.final_files,
  files_loaded = excluded.files_loaded, rows_loaded = excluded.rows_loaded, failed_loads = excluded.failed_loads,
  rolled_back = excluded.rolled_back, verified = excluded.verified, estimated_rows = excluded.estimated_rows,
  started_at = excluded.started_at, ended_at = excluded.ended_at, elapsed_seconds = excluded.elapsed_seconds,
  finished_unix = COALESCE(transfers.finished_unix, excluded.finished_unix)
)sql";

// Keeps the parameter numbers of the full save, so BindProgress fills both statements. The status
// is tested inside the UPDATE itself: a record that ended or was deleted after the caller took its
// copy matches no row, which is no error and does not bring the record back.
constexpr std::string_view kSaveProgress = R"sql(
UPDATE transfers SET rows_read = ?10, pipe_file_bytes = ?11, pipe_files = ?12, final_files = ?13,
  files_loaded = ?14, rows_loaded = ?15, failed_loads = ?16, rolled_back = ?17, verified = ?18,
  estimated_rows = ?19, started_at = ?20, ended_at = ?21, elapsed_seconds = ?22
WHERE id = ?1 AND status = 'running'
)sql";

// ReadTransfer reads these columns by position, counted from 0, so column n here is parameter n +
// 1 of the full save: rows_read is column 9 and parameter 10. A column added in the middle shifts
// every later index there.
constexpr std::string_view kLoadTransfers = R"sql(
SELECT id, name, created_at, status, error, definition, tmp_dir, pipe_file_dir, final_csv_dir, rows_read,
  pipe_file_bytes, pipe_files, final_files, files_loaded, rows_loaded, failed_loads, rolled_back, verified,
  estimated_rows, started_at, ended_at, elapsed_seconds
FROM transfers ORDER BY id
)sql";

// Call this straight after the failing call: sqlite3_errmsg describes the connection's latest
// failure, and another call on it may replace the text. The connection is null only when SQLite
// could not allocate one.
Error SqliteError(sqlite3* db, std::string_view doing) {
  return Error(fmt::format("{} :: {}", doing, db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement, finalized when it goes out of scope.
class Statement {
 public:
  // Compiles just the first statement in the text, so scripts of several go through Execute. The
  // length is passed along, so the view needs no terminating zero. On failure SQLite leaves the
  // pointer null and there is nothing to finalize.
  static Result<Statement> Prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK) {
      return std::unexpected(SqliteError(db, "error preparing a state statement"));
    }
    return Statement(db, statement);
  }
  // The source is left with a null statement, and finalizing null does nothing, so exactly one of
  // the two objects finalizes it.
  Statement(Statement&& other) noexcept : db_(other.db_), statement_(std::exchange(other.statement_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(statement_); }

  // Parameters count from 1, while the columns read below count from 0. SQLITE_TRANSIENT has
  // SQLite copy the text before the call returns; callers rely on that when they bind a temporary,
  // such as a freshly formatted time, that is gone before the statement runs.
  void Bind(int index, std::string_view text) {
    sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void Bind(int index, int64_t value) { sqlite3_bind_int64(statement_, index, value); }
  void Bind(int index, double value) { sqlite3_bind_double(statement_, index, value); }
  // An empty value becomes NULL and not 0, so an estimate that is not known stays distinct from an
  // estimate of no rows.
  void Bind(int index, std::optional<int64_t> value) {
    if (value) {
      Bind(index, *value);
    } else {
      sqlite3_bind_null(statement_, index);
    }
  }
  void Bind(int index, const std::optional<TimeWithOffset>& time) {
    if (time) {
      Bind(index, std::string_view(FormatRfc3339Nano(*time)));
    } else {
      sqlite3_bind_null(statement_, index);
    }
  }

  // True while a row is there to read; an error ends the rows with the error.
  Result<bool> Step() {
    const int stepped = sqlite3_step(statement_);
    if (stepped == SQLITE_ROW) return true;
    if (stepped == SQLITE_DONE) return false;
    return std::unexpected(SqliteError(db_, "error writing or reading the state database"));
  }
  // For statements that return no rows. The reset lets the statement be bound again, which SQLite
  // refuses on one still in progress, and clearing the bindings keeps one transfer's values out of
  // the next one's row. After an error neither happens, so the caller must drop the statement, as
  // the callers here do by returning.
  Status Run() {
    auto stepped = Step();
    if (!stepped) return std::unexpected(stepped.error());
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    return {};
  }

  // The text must be fetched before its length, since fetching may convert the value and change
  // its byte count. The result is a copy because SQLite's pointer ends with the next step. NULL
  // reads as an empty string; use IsNull where the difference matters.
  std::string Text(int column) const {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return text != nullptr ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement_, column)))
                           : std::string();
  }
  bool IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }
  int64_t Integer(int column) const { return sqlite3_column_int64(statement_, column); }
  double Real(int column) const { return sqlite3_column_double(statement_, column); }

 private:
  Statement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
  sqlite3* db_;
  sqlite3_stmt* statement_;
};

// Runs every statement in the text, in order, and stops at the first that fails. The text is
// copied into a string because sqlite3_exec needs a terminating zero.
Status Execute(sqlite3* db, std::string_view sql, std::string_view doing) {
  char* message = nullptr;
  if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
  // The cause is copied first, because SQLite allocated the message and the next line frees it.
  const std::string cause = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return Fail("{} :: {}", doing, cause);
}

// Any status other than these two counts as ended, so a newly introduced status for unfinished
// work must be added here, or its records get a finish time and become open to pruning.
bool IsFinal(std::string_view stored_status) {
  return stored_status != status::kQueued && stored_status != status::kRunning;
}

// The answer's fields that make up the definition (the same keys a client creates it with), so
// that reading it back takes the create request's own decoder.
std::string DefinitionJson(const Transfer& masked) {
  // The keys erased below are stored in columns of their own, so each fact has one place. What
  // stays is the request part, such as "source-info" and "target-info".
  Json object = ToJson(masked);
  for (const char* key :
       {"id", "name", "created-at", "status", "error", "final-csv-dir", "pipe-file-dir", "tmp-dir", "progress"}) {
    object.erase(key);
  }
  // With the replace handler a byte that is not valid UTF-8 is written as the replacement
  // character; the default handler would throw and the record would not be saved.
  return object.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

// The numbers are fixed by the two statements that use them, the full save and the progress
// update. Both must change together with this list.
void BindProgress(Statement& statement, const ProgressSnapshot& progress) {
  statement.Bind(10, progress.rows_read);
  statement.Bind(11, progress.pipe_file_bytes);
  statement.Bind(12, progress.pipe_files);
  statement.Bind(13, progress.final_files);
  statement.Bind(14, progress.files_loaded);
  statement.Bind(15, progress.rows_loaded);
  statement.Bind(16, progress.failed_loads);
  // The cast picks the overload: a plain bool converts equally well to int64_t and to double, and
  // the call would be ambiguous. It is stored as 0 or 1 and read back with != 0.
  statement.Bind(17, int64_t{progress.rolled_back});
  statement.Bind(18, int64_t{progress.verified});
  statement.Bind(19, progress.estimated_rows);
  statement.Bind(20, progress.started_at);
  statement.Bind(21, progress.ended_at);
  statement.Bind(22, progress.elapsed_seconds);
}

// NULL is a valid answer, a time that has not come yet, and gives an empty optional. Text that
// does not parse is an error.
Result<std::optional<TimeWithOffset>> ReadTime(const Statement& row, int column) {
  if (row.IsNull(column)) return std::optional<TimeWithOffset>();
  RAVLEN_ASSIGN_OR_RETURN(TimeWithOffset time, ParseRfc3339(row.Text(column)));
  return std::optional<TimeWithOffset>(time);
}

// Expects the statement to stand on a row of the load query. The definition was masked when it was
// stored, so the transfer shows what the answers showed but does not carry the original
// credentials.
Result<Transfer> ReadTransfer(const Statement& row) {
  Input input;
  if (auto decoded = DecodeJsonBody(row.Text(5), input, std::numeric_limits<size_t>::max()); !decoded) {
    return WrapError(decoded.error(), "error reading the definition");
  }
  // The name was erased from the stored definition, so it has to be put back before the transfer
  // is built from the input.
  input.name = row.Text(1);
  Transfer transfer =
      BuildTransfer(row.Text(0), input, TransferDirs{.tmp_dir = row.Text(6), .pipe_file_dir = row.Text(7),
                                                     .final_csv_dir = row.Text(8)});
  // From here on the stored values replace what BuildTransfer set for a new transfer, which would
  // otherwise look as if it had just been created.
  RAVLEN_ASSIGN_OR_RETURN(transfer.created_at, ParseRfc3339(row.Text(2)));
  transfer.status = row.Text(3);
  transfer.error = row.Text(4);
  ProgressSnapshot progress{
      .rows_read = row.Integer(9),
      .pipe_file_bytes = row.Integer(10),
      .pipe_files = row.Integer(11),
      .final_files = row.Integer(12),
      .files_loaded = row.Integer(13),
      .rows_loaded = row.Integer(14),
      .failed_loads = row.Integer(15),
      .rolled_back = row.Integer(16) != 0,
      .verified = row.Integer(17) != 0,
      .estimated_rows = row.IsNull(18) ? std::nullopt : std::optional<int64_t>(row.Integer(18)),
      .elapsed_seconds = row.Real(21),
  };
  // The two times are read outside the initializer because parsing them can fail and must then
  // return the error.
  RAVLEN_ASSIGN_OR_RETURN(progress.started_at, ReadTime(row, 19));
  RAVLEN_ASSIGN_OR_RETURN(progress.ended_at, ReadTime(row, 20));
  transfer.progress->Restore(progress);
  return transfer;
}

// The lock is the kernel's and goes with the process, so a crashed server never leaves the folder
// locked. The holder's pid in the file only serves the refusal's message.
Result<int> LockStateDir(const std::filesystem::path& dir) {
  const std::filesystem::path lock_path = dir / kStateLockName;
  // The file is not truncated here, as it may hold the pid of a running holder. O_CLOEXEC keeps
  // the descriptor out of programs the server starts: an flock lives as long as any copy of its
  // descriptor, so such a child could hold the folder after the server has ended. O_NOFOLLOW makes
  // the open fail if the name is a symbolic link.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail("error opening {} :: {}", lock_path.string(), std::strerror(errno));
  // Does not wait for the holder. The lock belongs to this one opening of the file, so a second
  // store in the same process is refused too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept now, because the read and the close below may overwrite errno.
    const int cause = errno;
    std::array<char, 32> holder{};
    const ssize_t read = ::pread(fd, holder.data(), holder.size() - 1, 0);
    ::close(fd);
    if (cause == EWOULDBLOCK) {
      // The file is empty when the holder has the lock but has not written its pid yet; the
      // message then shows "?".
      const std::string pid = read > 0 ? std::string(holder.data(), static_cast<size_t>(read)) : std::string("?");
      return Fail("state folder {} is in use by another running ravlen (pid {}); give each server its own -state-dir",
                  dir.string(), pid);
    }
    return Fail("error locking {} :: {}", lock_path.string(), std::strerror(cause));
  }
  // Only a refused second server's message would lack the pid, so a failed write is let pass.
  const std::string pid = std::to_string(::getpid());
  // The old content goes first, or a shorter pid would leave digits behind: 987 written over 12345
  // would read 98745. The descriptor is returned open, since closing it gives up the lock.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  return fd;
}

Status PrepareSchema(sqlite3* db) {
  // WAL lets the answers read while a write is under way; FULL makes a committed status survive a
  // power cut, not only a crash of the process. Writes are few: one per status change and at most
  // one a second for the figures of every running transfer together.
  // The page cache is kept small (SQLite's default is 2 MB): a write touches a few pages, and the
  // whole file is read once, at start; the server's memory should not grow with its history.
  RAVLEN_RETURN_IF_ERROR(Execute(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA cache_size = -256",
                                 "error setting up the state database"));
  // A statement that finds the database locked by another connection, such as a reader with its
  // own tool, retries for up to 5 seconds before it fails.
  sqlite3_busy_timeout(db, 5000);
  RAVLEN_ASSIGN_OR_RETURN(Statement version_query, Statement::Prepare(db, "PRAGMA user_version"));
  RAVLEN_ASSIGN_OR_RETURN(bool has_row, version_query.Step());
  // A new database reports 0, so it passes the check and gets its tables. The check stands before
  // the schema is touched: a file marked 2 is refused with its tables as they were.
  const int64_t version = has_row ? version_query.Integer(0) : 0;
  if (version > kSchemaVersion) {
    return Fail("the state database was written by a newer ravlen (layout {}, this one reads {})", version,
                kSchemaVersion);
  }
  RAVLEN_RETURN_IF_ERROR(Execute(db, kCreateSchema, "error creating the state database's tables"));
  return Execute(db, fmt::format("PRAGMA user_version = {}", kSchemaVersion), "error setting up the state database");
}

}  // namespace

Result<std::unique_ptr<TransferStore>> TransferStore::Open(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return Fail("error creating state folder {} :: {}", dir.string(), error.message());
  // The records name databases, tables and queries; others on the machine need not read them.
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Fail("error making state folder {} private :: {}", dir.string(), std::strerror(errno));
  }
  // Taken before the database is opened, so a refused second server does not touch the first one's
  // file.
  RAVLEN_ASSIGN_OR_RETURN(const int lock_fd, LockStateDir(dir));
  sqlite3* db = nullptr;
  bool handed_over = false;
  // Covers every return between here and the hand-over. The database is closed before the lock is
  // given up, so the next holder does not meet a connection still open here. Closing a null
  // connection does nothing.
  const ScopeExit release([&] {
    if (handed_over) return;
    sqlite3_close(db);
    ::close(lock_fd);
  });

  const std::filesystem::path path = dir / kStateDatabaseName;
  // NOMUTEX turns off SQLite's own locking of the connection, so the store's mutex is what keeps
  // two threads from using it at once. Even a failed open usually leaves a handle, which carries
  // the error text and still has to be closed.
  const int opened =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (opened != SQLITE_OK) return std::unexpected(SqliteError(db, fmt::format("error opening {}", path.string())));
  // SQLite gives its journal files the database file's permissions.
  if (::chmod(path.c_str(), 0600) != 0) {
    return Fail("error making {} private :: {}", path.string(), std::strerror(errno));
  }
  // Must follow the chmod: the switch to WAL in here creates journal files, and they take over the
  // mode the database has at that moment.
  if (auto prepared = PrepareSchema(db); !prepared) {
    return WrapError(prepared.error(), fmt::format("error opening {}", path.string()));
  }
  handed_over = true;
  return std::unique_ptr<TransferStore>(new TransferStore(dir, lock_fd, db));
}

TransferStore::TransferStore(std::filesystem::path dir, int lock_fd, sqlite3* db)
    : dir_(std::move(dir)), lock_fd_(lock_fd), db_(db) {}

// Each statement is local to a method and already finalized, which sqlite3_close requires. Closing
// the descriptor then frees the folder for another server.
TransferStore::~TransferStore() {
  sqlite3_close(db_);
  ::close(lock_fd_);
}

// One unreadable record fails the whole load, and the error names its identifier. Here as in the
// other methods the guard is declared before the statement, so the statement is finalized while
// the mutex is still held.
Result<std::vector<Transfer>> TransferStore::LoadAll() {
  std::lock_guard lock(mutex_);
  RAVLEN_ASSIGN_OR_RETURN(Statement query, Statement::Prepare(db_, kLoadTransfers));
  std::vector<Transfer> transfers;
  while (true) {
    RAVLEN_ASSIGN_OR_RETURN(const bool has_row, query.Step());
    if (!has_row) break;
    auto transfer = ReadTransfer(query);
    if (!transfer) return WrapError(transfer.error(), fmt::format("error reading transfer {}", query.Text(0)));
    transfers.push_back(std::move(*transfer));
  }
  return transfers;
}

Status TransferStore::Save(const Transfer& transfer) {
  std::lock_guard lock(mutex_);
  return SaveLocked(transfer);
}

// The caller must hold the mutex. Everything bound below comes from the masked copy; binding a
// field of the argument instead would put its real value on disk.
Status TransferStore::SaveLocked(const Transfer& transfer) {
  const Transfer masked = Masked(transfer);
  RAVLEN_ASSIGN_OR_RETURN(Statement save, Statement::Prepare(db_, kSaveTransfer));
  save.Bind(1, std::string_view(masked.id));
  save.Bind(2, std::string_view(masked.name));
  save.Bind(3, std::string_view(FormatRfc3339Nano(masked.created_at)));
  save.Bind(4, std::string_view(masked.status));
  save.Bind(5, std::string_view(masked.error));
  save.Bind(6, std::string_view(DefinitionJson(masked)));
  save.Bind(7, std::string_view(masked.tmp_dir));
  save.Bind(8, std::string_view(masked.pipe_file_dir));
  save.Bind(9, std::string_view(masked.final_csv_dir));
  BindProgress(save, masked.progress ? masked.progress->Snapshot() : ProgressSnapshot{});
  // Left unbound, parameter 23 is NULL, which marks the record as not ended. The upsert keeps a
  // finish time that is already there: ended at 1000 and saved again at 5000, the record still
  // counts its age from 1000.
  if (IsFinal(masked.status)) {
    save.Bind(23, static_cast<int64_t>(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
  }
  return save.Run();
}

// An identifier that is not stored deletes nothing and still succeeds.
Status TransferStore::Forget(const std::string& id) {
  std::lock_guard lock(mutex_);
  RAVLEN_ASSIGN_OR_RETURN(Statement forget, Statement::Prepare(db_, "DELETE FROM transfers WHERE id = ?1"));
  forget.Bind(1, std::string_view(id));
  return forget.Run();
}

Status TransferStore::SaveProgress(std::span<const Transfer> running) {
  if (running.empty()) return {};
  std::lock_guard lock(mutex_);
  // One transaction for all transfers means one sync to disk at the commit instead of one per
  // transfer, and either all the figures are stored or none.
  RAVLEN_RETURN_IF_ERROR(Execute(db_, "BEGIN", "error saving progress"));
  bool committed = false;
  // Declared before the statement, so on an early return the statement is finalized first and the
  // rollback follows. A failed COMMIT is rolled back too, which leaves the connection ready for
  // the next BEGIN.
  const ScopeExit roll_back([&] {
    if (!committed) (void)Execute(db_, "ROLLBACK", "error rolling back");
  });
  RAVLEN_ASSIGN_OR_RETURN(Statement save, Statement::Prepare(db_, kSaveProgress));
  for (const Transfer& transfer : running) {
    if (!transfer.progress) continue;
    save.Bind(1, std::string_view(transfer.id));
    // The figures are read now, not when the caller copied the transfer: copies share one progress
    // object.
    BindProgress(save, transfer.progress->Snapshot());
    RAVLEN_RETURN_IF_ERROR(save.Run());
  }
  RAVLEN_RETURN_IF_ERROR(Execute(db_, "COMMIT", "error saving progress"));
  committed = true;
  return {};
}

// Both sides are whole seconds and the comparison is strict: a record that ended at 1000 stays
// with a cutoff of 1000 and goes with 1001. Queued and running records have no finish time and are
// never matched.
Result<std::vector<std::string>> TransferStore::ForgetEndedBefore(std::chrono::system_clock::time_point cutoff) {
  std::lock_guard lock(mutex_);
  RAVLEN_ASSIGN_OR_RETURN(Statement forget,
                          Statement::Prepare(db_, "DELETE FROM transfers WHERE finished_unix IS NOT NULL "
                                                  "AND finished_unix < ?1 RETURNING id"));
  forget.Bind(1, static_cast<int64_t>(std::chrono::system_clock::to_time_t(cutoff)));
  std::vector<std::string> forgotten;
  // The statement has to be stepped to its end, not just until the first identifier: the deletion
  // is complete only then.
  while (true) {
    RAVLEN_ASSIGN_OR_RETURN(const bool has_row, forget.Step());
    if (!has_row) break;
    forgotten.push_back(forget.Text(0));
  }
  return forgotten;
}

}  // namespace ravlen
