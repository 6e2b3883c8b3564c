/*
 * Runs the store and the keeper against a real SQLite database in a temporary folder made for each
 * test. Most tests save transfers built by one helper, then load them and compare the masked JSON
 * a client would get, so a difference in any answered field shows. Where a test opens the folder
 * twice, the first store or keeper has to be gone, since the folder's lock admits one at a time.
 * The keeper's tests poll with a time limit, because folder removal and figure saving happen on
 * other threads.
 */
#include "state/transfer_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "state/state_keeper.h"
#include "support/fakes.h"
#include "transfers/model_json.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Each value is planted by FullTransfer in the kind of field its text names. They differ from one
// another, so a match in the folder's bytes tells which field got through.
constexpr std::string_view kSecrets[] = {"pw-in-string-7731", "pw-field-5512", "user-field-0923", "param-8844"};

class TransferStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it must be writable and not a string
    // literal.
    char pattern[] = "/tmp/ravlen-state-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Only named here, not created, so opening a store also covers making the folder.
    state_dir_ = root_ / "state";
  }
  void TearDown() override { fs::remove_all(root_); }

  // A definition with every part the answers show, secrets in every field that holds them.
  Transfer FullTransfer(const std::string& id) {
    Input input;
    // The quotes and the non-ASCII sign would come back changed if the name were pasted into SQL
    // or escaped wrongly on the way.
    input.name = "nightly \"orders\" ✓";
    input.keep_temp_tables = true;
    input.null = "NULL-MARK";
    input.source_info.connection_info = {.name = "pg",
                                         .type = "postgresql",
                                         .connection_string = "postgres://u:pw-in-string-7731@h/db",
                                         .database = "db",
                                         .schema = "public",
                                         .password = "pw-field-5512"};
    input.source_info.table = "orders";
    input.source_info.partition = {.column = "id", .count = 4, .index = 2, .bounds = "1,100"};
    input.target_info.connection_info = {.name = "ms",
                                         .type = "mysql",
                                         .connection_string = "u:pw-in-string-7731@tcp(h:3306)/db",
                                         .port = 3306,
                                         .username = "user-field-0923",
                                         .parameters = "param-8844"};
    input.target_info.table = "orders_copy";
    input.target_info.create_table_if_not_exists = true;
    input.merge_info = std::make_shared<MergeInfo>();
    input.merge_info->update = true;
    input.merge_info->columns_excluded_on_update = {"created"};
    input.schedule_info = std::make_shared<ScheduleInfo>(ScheduleInfo{.name = "s", .cron_expression = "0 1 * * *"});
    const fs::path tmp = root_ / "ravlen" / id;
    // The folder really exists on disk, so a test can watch the keeper remove it.
    fs::create_directories(tmp / "pipe-files");
    Transfer transfer = BuildTransfer(id, input, TransferDirs{.tmp_dir = tmp.string(),
                                                              .pipe_file_dir = (tmp / "pipe-files").string(),
                                                              .final_csv_dir = (tmp / "final-csv").string()});
    // Every transfer starts with 1,234 rows read, the base for the sums in the tests below. The
    // status is left as BuildTransfer sets it, which is "queued".
    transfer.progress->MarkStarted();
    transfer.progress->SetEstimatedRows(1'000'000);
    transfer.progress->AddRowsRead(1234, 56789);
    transfer.progress->AddPipeFile();
    return transfer;
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failure gives
  // null, so callers assert the pointer before they use it.
  std::unique_ptr<TransferStore> OpenStore() {
    auto store = TransferStore::Open(state_dir_);
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().message());
    return store ? std::move(*store) : nullptr;
  }

  // Every byte SQLite has written in the folder, journal included.
  std::string FolderBytes() const {
    std::string bytes;
    for (const auto& entry : fs::directory_iterator(state_dir_)) bytes += testing::ReadWholeFile(entry.path().string());
    return bytes;
  }

  fs::path root_;
  fs::path state_dir_;
};

// Compares transfers as a client would see them. Masking both sides is needed: the loaded one is
// masked already, while the one built here still holds its plain values.
std::string AnswerOf(const Transfer& transfer) { return ToJson(Masked(transfer)).dump(); }

TEST_F(TransferStoreTest, ARecordReadsBackAsTheAnswerShowedItAndHoldsNoSecret) {
  // The identifiers ascend in the order of saving, and LoadAll sorts by identifier, so the
  // positions 0, 1 and 2 below are known.
  Transfer running = FullTransfer("00000000-0000-4000-8000-000000000001");
  running.status = "running";
  Transfer complete = FullTransfer("00000000-0000-4000-8000-000000000002");
  complete.status = "complete";
  complete.progress->AddLoadedFile(1234);
  complete.progress->MarkVerified();
  complete.progress->MarkEnded();
  Transfer failed = FullTransfer("00000000-0000-4000-8000-000000000003");
  // Without the merge and schedule parts this record shows that optional parts left out stay left
  // out after loading.
  failed.merge_info.reset();
  failed.schedule_info.reset();
  failed.status = "error";
  failed.error = "error loading :: the server said no";
  failed.progress->MarkRolledBack();
  failed.progress->MarkEnded();
  {
    // The store ends with this block, which frees the lock and makes the later comparison read
    // from the file alone.
    auto store = OpenStore();
    ASSERT_TRUE(store);
    for (const Transfer* transfer : {&running, &complete, &failed}) ASSERT_TRUE(store->Save(*transfer));
  }
  // The search covers raw file bytes and not just the loaded fields, so a value left in any column
  // or journal would be found.
  for (std::string_view secret : kSecrets) EXPECT_THAT(FolderBytes(), Not(HasSubstr(secret)));
  EXPECT_EQ(fs::status(state_dir_ / kStateDatabaseName).permissions() & fs::perms::all, fs::perms::owner_read |
                                                                                          fs::perms::owner_write);

  auto store = OpenStore();
  ASSERT_TRUE(store);
  auto loaded = store->LoadAll();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 3u);
  // The running one's clock stopped when it was stored, so its answer is compared as stored.
  EXPECT_EQ(AnswerOf((*loaded)[1]), AnswerOf(complete));
  EXPECT_EQ(AnswerOf((*loaded)[2]), AnswerOf(failed));
  EXPECT_EQ((*loaded)[0].status, "running");
  // The count comes from FullTransfer, stored by the full save without any progress update.
  EXPECT_EQ((*loaded)[0].progress->Snapshot().rows_read, 1234);
  EXPECT_EQ(ToJson(Masked((*loaded)[0]))["source-info"], ToJson(Masked(running))["source-info"]);
}

TEST_F(TransferStoreTest, ASecondStoreOnTheFolderIsRefusedUntilTheFirstCloses) {
  auto first = OpenStore();
  ASSERT_TRUE(first);
  // Both stores live in one process, yet the second is refused, because the lock belongs to an
  // opening of the file and not to the process. That is also why the pid in the message is this
  // test's own.
  auto second = TransferStore::Open(state_dir_);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(),
            fmt::format("state folder {} is in use by another running ravlen (pid {}); give each server its own "
                        "-state-dir",
                        state_dir_.string(), ::getpid()));
  // Destroying the first store closes its descriptor, and the folder can be opened again at once.
  first.reset();
  EXPECT_TRUE(OpenStore());
}

TEST_F(TransferStoreTest, FiguresNeverOverwriteAFinalStatus) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  Transfer transfer = FullTransfer("00000000-0000-4000-8000-000000000004");
  transfer.status = "running";
  ASSERT_TRUE(store->Save(transfer));
  // The figures saver took its copy while the transfer ran; the run's end is stored before it writes.
  const Transfer taken_while_running = transfer;
  transfer.progress->AddRowsRead(10, 10);
  // The stored status is still "running", so this update goes through and brings the record to
  // 1,234 + 10 = 1,244 rows.
  ASSERT_TRUE(store->SaveProgress(std::span(&taken_while_running, 1)));
  transfer.status = "complete";
  transfer.progress->MarkEnded();
  ASSERT_TRUE(store->Save(transfer));
  // Taken before the next rows are added, because the copy and the original share one progress
  // object.
  const std::string final_answer = AnswerOf(transfer);
  transfer.progress->AddRowsRead(99, 99);
  // The copy still says "running" and its figures now stand at 1,343 rows, but the stored status
  // is "complete". The update matches no row and reports success, and the record keeps 1,244.
  ASSERT_TRUE(store->SaveProgress(std::span(&taken_while_running, 1)));

  auto loaded = store->LoadAll();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(AnswerOf((*loaded)[0]), final_answer);
}

TEST_F(TransferStoreTest, EndedRecordsArePrunedByAge) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  Transfer ended = FullTransfer("00000000-0000-4000-8000-000000000005");
  ended.status = "complete";
  Transfer running = FullTransfer("00000000-0000-4000-8000-000000000006");
  running.status = "running";
  ASSERT_TRUE(store->Save(ended));
  ASSERT_TRUE(store->Save(running));
  // Save stamps the finish time from the system clock, so moving the cutoff an hour either way
  // makes the record too young or old enough without any waiting.
  const auto now = std::chrono::system_clock::now();
  auto none = store->ForgetEndedBefore(now - std::chrono::hours(1));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto forgotten = store->ForgetEndedBefore(now + std::chrono::hours(1));
  ASSERT_TRUE(forgotten.has_value());
  // The running record has no finish time, so even a cutoff in the future leaves it in place.
  EXPECT_EQ(*forgotten, std::vector<std::string>{ended.id});
  auto left = store->LoadAll();
  ASSERT_TRUE(left.has_value());
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, running.id);
}

TEST_F(TransferStoreTest, AtStartUnfinishedTransfersBecomeErrorsAndTheirFoldersGo) {
  Transfer running = FullTransfer("00000000-0000-4000-8000-000000000007");
  running.status = "running";
  // No status is set, so this one is stored as "queued" and covers the second kind of unfinished
  // transfer.
  Transfer queued = FullTransfer("00000000-0000-4000-8000-000000000008");
  Transfer complete = FullTransfer("00000000-0000-4000-8000-000000000009");
  complete.status = "complete";
  complete.progress->MarkEnded();
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    for (const Transfer* transfer : {&running, &queued, &complete}) ASSERT_TRUE(store->Save(*transfer));
  }

  // Declared outside the keeper's block, because the keeper holds a reference to the registry and
  // must be destroyed first.
  SafeTransferMap registry;
  {
    // The complete record ended moments ago, so the pruning at start with 30 days to keep leaves
    // it for the checks below.
    auto keeper = StateKeeper::Start(StateOptions{.dir = state_dir_, .keep_days = 30, .tmp_root = root_ / "ravlen"},
                                     registry);
    ASSERT_TRUE(keeper.has_value()) << keeper.error().message();
    const auto restored = registry.Get(running.id);
    ASSERT_TRUE(restored.has_value());
    EXPECT_EQ(restored->status, "error");
    EXPECT_EQ(restored->error, InterruptedReason("running"));
    const ProgressSnapshot figures = restored->progress->Snapshot();
    // The interrupted transfer got an end time at start, so its clock does not run on.
    EXPECT_TRUE(figures.ended_at.has_value());
    EXPECT_FALSE(figures.EstimatedPercent().has_value());
    EXPECT_EQ(registry.Get(queued.id)->error, InterruptedReason("queued"));
    EXPECT_EQ(AnswerOf(*registry.Get(complete.id)), AnswerOf(complete));
    // A removal runs in the background; the folder is gone once it has.
    for (int wait = 0; wait < 200 && fs::exists(running.tmp_dir); ++wait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop above waits at most 200 times 10 ms, about two seconds, so a removal that never
    // comes fails here instead of hanging the test.
    EXPECT_FALSE(fs::exists(running.tmp_dir));

    // From now on the registry's changes reach the folder.
    Transfer created = FullTransfer("00000000-0000-4000-8000-00000000000a");
    // Neither call touches the store directly: the new record and the deletion can reach the
    // folder only through the keeper attached to the registry.
    registry.Set(created.id, created);
    registry.Delete(complete.id);
  }
  // The keeper is gone by now, and with it the lock, so what is loaded is what it left on disk.
  auto store = OpenStore();
  ASSERT_TRUE(store);
  auto loaded = store->LoadAll();
  ASSERT_TRUE(loaded.has_value());
  std::vector<std::pair<std::string, std::string>> statuses;
  for (const Transfer& transfer : *loaded) statuses.emplace_back(transfer.id, transfer.status);
  // The identifiers ending in 7, 8 and a remain, in that order; the one ending in 9 was deleted
  // above.
  EXPECT_EQ(statuses, (std::vector<std::pair<std::string, std::string>>{
                          {running.id, "error"},
                          {queued.id, "error"},
                          {"00000000-0000-4000-8000-00000000000a", "queued"}}));
}

TEST_F(TransferStoreTest, RunningFiguresAreSavedWhileTheTransferRuns) {
  SafeTransferMap registry;
  // An interval of 5 ms instead of the default second keeps the test short. The keeper is declared
  // after the registry, so it is destroyed first.
  auto keeper = StateKeeper::Start(StateOptions{.dir = state_dir_, .progress_interval = std::chrono::milliseconds(5)},
                                   registry);
  ASSERT_TRUE(keeper.has_value()) << keeper.error().message();
  Transfer transfer = FullTransfer("00000000-0000-4000-8000-00000000000b");
  transfer = registry.SetStatus(transfer.id, status::kRunning, transfer);
  // Adding rows changes only the figures in memory, with no status change to trigger a save, so
  // the new count can reach the database only through the periodic saver.
  transfer.progress->AddRowsRead(1'000'000, 1);

  sqlite3* reader = nullptr;
  // A second TransferStore would be refused by the folder's lock, so the test reads through a
  // plain SQLite connection, which that lock does not concern. It is read-only and, with WAL, can
  // read while the keeper writes.
  ASSERT_EQ(sqlite3_open_v2((state_dir_ / kStateDatabaseName).c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  int64_t stored_rows = 0;
  // Waits for 1,234 + 1,000,000 rows, for at most 500 times 10 ms, about five seconds.
  for (int wait = 0; wait < 500 && stored_rows != 1'001'234; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sqlite3_stmt* query = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT rows_read FROM transfers", -1, &query, nullptr), SQLITE_OK);
    if (sqlite3_step(query) == SQLITE_ROW) stored_rows = sqlite3_column_int64(query, 0);
    // Finalizing ends the read, so the next pass sees what has been committed since and not the
    // same snapshot.
    sqlite3_finalize(query);
  }
  sqlite3_close(reader);
  EXPECT_EQ(stored_rows, 1'001'234);
}

}  // namespace
}  // namespace ravlen
