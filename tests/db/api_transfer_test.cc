// Transfers created over HTTP between the real test servers: they run in the background to the
// end, many at once, and a client can cancel one while its loader works.
#include <libpq-fe.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/api_server.h"
#include "support/late_failures.h"
#include "support/test_dialects.h"
#include "support/test_servers.h"

namespace ravlen {
namespace {

using ::ravlen::testing::kMysql;
using ::ravlen::testing::kPostgresql;
using ::ravlen::testing::ParseBody;
using ::ravlen::testing::QueryMariadb;
using ::ravlen::testing::QueryPsql;
using ::ravlen::testing::RunMariadb;
using ::ravlen::testing::RunPsql;
using ::ravlen::testing::TestApiServer;
using ::ravlen::testing::TestDialect;
using Json = nlohmann::json;

// Strips every trailing newline and carriage return, so the output of a command-line client can be
// compared with an exact string. Text made only of line breaks becomes empty; blanks and tabs
// stay.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A failed statement is recorded with its SQL and error text but does not stop the test; whatever
// was printed is still returned. A caller that parses a number from the result therefore throws on
// empty output.
std::string PgScalar(std::string_view sql) {
  auto result = QueryPsql(sql);
  EXPECT_EQ(result.exit_status, 0) << sql << "\n" << result.err;
  return Trimmed(result.out);
}

std::string MysqlScalar(std::string_view sql) {
  auto result = QueryMariadb(sql);
  EXPECT_EQ(result.exit_status, 0) << sql << "\n" << result.err;
  return Trimmed(result.out);
}

// The schema key is left out for a dialect without a schema rather than sent as an empty string.
Json Connection(const TestDialect& dialect, std::string_view name) {
  Json connection = {{"name", name}, {"type", std::string(dialect.type)}, {"connection-string", dialect.connection()}};
  if (!dialect.schema.empty()) connection["schema"] = std::string(dialect.schema);
  return connection;
}

// Sets both the drop and the create flag, so a target table left by an earlier run is replaced.
// Tests that prepare their own target table must erase both flags from the result.
Json Definition(const TestDialect& source, std::string_view source_table, const TestDialect& target,
                std::string_view target_table) {
  return {{"name", "api-test"},
          {"source-info", {{"source-connection", Connection(source, "src")}, {"source-table", source_table}}},
          {"target-info",
           {{"target-connection", Connection(target, "dst")},
            {"target-table", target_table},
            {"target-table-drop-if-exists", true},
            {"target-table-create-if-not-exists", true}}}};
}

// GoogleTest builds a new fixture object for each test, so every test has its own server object
// and freshly filled source tables. The checks on exact transfer counts and on metrics starting at
// zero depend on that.
class ApiTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test starts against a
    // missing server or an unfilled source table.
    ASSERT_TRUE(server_.ok());
    // Row i holds the amount i * 1.25, which makes the totals predictable: row 17 is 'name 17'
    // with 21.25, and the last row has 3125.00.
    ASSERT_EQ(RunPsql("DROP TABLE IF EXISTS public.api_src; "
                      "CREATE TABLE public.api_src (id int PRIMARY KEY, name text, amount numeric(12,2)); "
                      "INSERT INTO public.api_src SELECT i, 'name ' || i, i * 1.25 FROM generate_series(1, 2500) i")
                  .exit_status,
              0);
    // The same 2500 rows as in PostgreSQL, so both directions can be checked against one expected
    // string. seq_1_to_2500 is a virtual table of MariaDB's Sequence engine, which the test server
    // must provide.
    ASSERT_EQ(RunMariadb("DROP TABLE IF EXISTS api_src; "
                         "CREATE TABLE api_src (id int PRIMARY KEY, name text, amount decimal(12,2)); "
                         "INSERT INTO api_src SELECT seq, concat('name ', seq), seq * 1.25 FROM seq_1_to_2500")
                  .exit_status,
              0);
  }

  // The created transfers' identifiers, in the order of the answer.
  std::vector<std::string> Create(const Json& definitions) {
    auto result = client_->Post("/transfers/create", definitions.dump(), "application/json");
    std::vector<std::string> ids;
    // The function returns a value, so the ASSERT macros cannot be used here. The failure is
    // recorded and an empty list returned, and the size check in the calling test then stops it.
    if (!result) {
      ADD_FAILURE() << "no answer";
      return ids;
    }
    EXPECT_EQ(result->status, 201) << result->body;
    const Json created = ParseBody(result)["transfers"];
    // The answer's "transfers" is an object keyed by identifier, so the keys are collected and the
    // values ignored.
    for (const auto& [id, ignored] : created.items()) ids.push_back(id);
    return ids;
  }

  // No answer, or any status but 200, gives a null value without recording a failure here; it is
  // left to the caller's checks to notice it.
  Json Show(const std::string& id) {
    auto result = client_->Get("/transfers/show/" + id);
    return result && result->status == 200 ? ParseBody(result)["transfer"] : Json();
  }

  // The order of these two members matters: client_ is initialised from server_, so the server
  // must be declared first. Destruction runs in reverse, so the client goes before its server.
  TestApiServer server_;
  std::unique_ptr<httplib::Client> client_ = server_.Client();
};

// One request carries two transfers, one in each direction between the servers, so both
// definitions in the array must yield their own identifier and run.
TEST_F(ApiTransferTest, TransfersCreatedOverHttpCompleteWithEveryRow) {
  const std::vector<std::string> ids =
      Create(Json::array({Definition(kPostgresql, "api_src", kMysql, "api_pg_to_my"),
                          Definition(kMysql, "api_src", kPostgresql, "api_my_to_pg")}));
  ASSERT_EQ(ids.size(), 2u);
  // Creation answers before the rows have moved, so the statuses and target tables can be checked
  // only after the background runs have ended.
  ASSERT_TRUE(server_.WaitForRuns(std::chrono::seconds(120)));

  for (const std::string& id : ids) {
    const Json transfer = Show(id);
    EXPECT_EQ(transfer["status"], "complete") << transfer;
  }
  // Count, highest amount and sum of the source: 2500 rows, 2500 * 1.25 = 3125.00, and 1.25 *
  // (2500 * 2501 / 2) = 1.25 * 3126250 = 3907812.50. The trailing zeros also require that the
  // target column keeps two decimal places.
  const std::string expected = "2500|3125.00|3907812.50";
  EXPECT_EQ(MysqlScalar("SELECT concat_ws('|', count(*), max(amount), sum(amount)) FROM api_pg_to_my"), expected);
  EXPECT_EQ(MysqlScalar("SELECT name FROM api_pg_to_my WHERE id = 17"), "name 17");
  EXPECT_EQ(PgScalar("SELECT concat_ws('|', count(*), max(amount), sum(amount)) FROM public.api_my_to_pg"), expected);
  EXPECT_EQ(PgScalar("SELECT name FROM public.api_my_to_pg WHERE id = 2500"), "name 2500");
  // Neither kept its files.
  EXPECT_TRUE(std::filesystem::is_empty(server_.tmp_root()));
}

// A transfer of two pipe files, watched over HTTP while it runs: its figures only grow, the
// estimate shows while it runs, and at the end they hold every row of the table, verified.
TEST_F(ApiTransferTest, ShowAndListCarryTheFiguresOfARunningTransferAndItsVerifiedEnd) {
  constexpr int kRows = 150000;  // about 16 MB of pipe-file text
  // ANALYZE refreshes the statistics in which PostgreSQL keeps its row estimate, so a newly filled
  // table does not start out with a missing or stale one.
  ASSERT_EQ(RunPsql(fmt::format("DROP TABLE IF EXISTS public.api_progress_src; "
                                "CREATE TABLE public.api_progress_src (id int, t text); "
                                "INSERT INTO public.api_progress_src SELECT i, repeat('x', 100) "
                                "FROM generate_series(1, {}) i; ANALYZE public.api_progress_src",
                                kRows))
                .exit_status,
            0);
  const std::vector<std::string> ids =
      Create(Json::array({Definition(kPostgresql, "api_progress_src", kPostgresql, "api_progress_dst")}));
  ASSERT_EQ(ids.size(), 1u);
  std::vector<Json> seen;
  // Takes a snapshot about every 10 ms until no run is unfinished. The snapshots stay in the order
  // they were taken, which the growth check below relies on.
  while (server_.runtime().background_runs.Unfinished() != 0) {
    seen.push_back(Show(ids[0]));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Read after the last run has ended, so it holds the final state even if the loop's last
  // snapshot was still a running one. Appending it lets the growth check cover the final step too.
  const Json done = Show(ids[0]);
  seen.push_back(done);

  const char* const counters[] = {"rows-read", "pipe-file-bytes", "pipe-files", "final-files", "files-loaded",
                                  "rows-loaded"};
  bool saw_estimate_while_running = false;
  // Compares each snapshot with the one before it, so it starts at 1. The first snapshot serves
  // only as a baseline, and an estimate seen in it alone does not count.
  for (size_t i = 1; i < seen.size(); ++i) {
    for (const char* counter : counters) {
      EXPECT_LE(seen[i - 1]["progress"][counter], seen[i]["progress"][counter]) << counter << " at " << i;
    }
    const Json& progress = seen[i]["progress"];
    if (seen[i]["status"] == "running" && progress.contains("estimated-percent")) {
      saw_estimate_while_running = true;
      // The tolerance is 150000 / 10 = 15000, so an estimate from 135000 to 165000 passes.
      EXPECT_NEAR(progress["estimated-total-rows"].get<double>(), kRows, kRows / 10);
      EXPECT_TRUE(progress.contains("started-at"));
      EXPECT_FALSE(progress.contains("ended-at"));
    }
  }
  // Without this check the test would pass even if no running snapshot had carried an estimate,
  // because the expectations inside the branch would never have run.
  EXPECT_TRUE(saw_estimate_while_running) << seen.size() << " answers";

  ASSERT_EQ(done["status"], "complete") << done;
  const Json& progress = done["progress"];
  EXPECT_EQ(progress["rows-read"], kRows);
  EXPECT_EQ(progress["rows-loaded"], kRows);
  EXPECT_EQ(progress["pipe-files"], 2);
  EXPECT_EQ(progress["final-files"], 2);
  EXPECT_EQ(progress["files-loaded"], 2);
  // The text column alone gives 150000 * 100 = 15,000,000 bytes, so the bound holds with room to
  // spare whatever the separators add.
  EXPECT_GT(progress["pipe-file-bytes"].get<int64_t>(), 10'000'000);
  EXPECT_EQ(progress["verified"], true);
  EXPECT_TRUE(progress.contains("ended-at"));
  EXPECT_GT(progress["rows-per-second"].get<double>(), 0);
  EXPECT_FALSE(progress.contains("estimated-percent"));  // only while running
  EXPECT_EQ(PgScalar("SELECT count(*) FROM public.api_progress_dst"), std::to_string(kRows));

  auto listed = client_->Get("/transfers/list");
  ASSERT_TRUE(listed);
  // Compares the whole progress object, the rate included, so the figures of an ended transfer
  // must stay fixed between the two requests.
  EXPECT_EQ(ParseBody(listed)["transfers"][ids[0]]["progress"], progress);
}

// The samples of a Prometheus text answer, by name with labels; every other line must be a comment.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  size_t start = 0;
  // Handles only lines closed by a line break and leaves start just behind the last one. Any
  // unfinished tail makes start differ from the text's size, which the check after the loop
  // reports.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) continue;
    // Splits at the last blank, because label values may contain blanks themselves. For example,
    // ravlen_transfers{status="complete"} 1 gives the key ravlen_transfers{status="complete"} and
    // the value 1.
    const size_t blank = line.rfind(' ');
    EXPECT_NE(blank, std::string::npos) << line;
    // Without a blank, blank + 1 would wrap to 0 and std::stod would be given the whole line,
    // throwing on a name; the line is skipped once the failure is recorded.
    if (blank == std::string::npos) continue;
    samples[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
  }
  EXPECT_EQ(start, text.size()) << "the answer must end with a line break";
  return samples;
}

// /metrics counts what the transfers moved, by status and by target type, and how long they took.
TEST_F(ApiTransferTest, MetricsMoveWithATransfer) {
  // Returns an empty map when there is no answer. The at() calls on it then throw, which ends the
  // test as failed instead of comparing against made-up zeros.
  const auto scrape = [&] {
    auto answer = client_->Get("/metrics");
    EXPECT_TRUE(answer);
    if (!answer) return std::map<std::string, double>();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return Samples(answer->body);
  };
  const std::map<std::string, double> before = scrape();
  // at() throws for a name that is absent, so these lines also require the samples to be present
  // with the value 0 before the first transfer.
  EXPECT_EQ(before.at("ravlen_transfers{status=\"complete\"}"), 0);
  EXPECT_EQ(before.at("ravlen_transfer_duration_seconds_count"), 0);
  EXPECT_GT(before.at("process_resident_memory_bytes"), 0);
  EXPECT_GT(before.at("process_threads"), 1);

  Create(Json::array({Definition(kMysql, "api_src", kPostgresql, "api_metrics_dst")}));
  ASSERT_TRUE(server_.WaitForRuns(std::chrono::seconds(120)));
  const std::map<std::string, double> after = scrape();
  EXPECT_EQ(after.at("ravlen_transfers{status=\"complete\"}"), 1);
  EXPECT_EQ(after.at("ravlen_rows_read_total"), 2500);
  EXPECT_EQ(after.at("ravlen_rows_loaded_total"), 2500);
  // A low bound that any row exceeds: the shortest, with 1, 'name 1' and 1.25, already has 11
  // characters without separators.
  EXPECT_GT(after.at("ravlen_pipe_file_bytes_total"), 2500 * 10);
  EXPECT_EQ(after.at("ravlen_loader_runs_total{target_type=\"postgresql\"}"), 1);
  EXPECT_EQ(after.at("ravlen_loader_failures_total{target_type=\"postgresql\"}"), 0);
  EXPECT_EQ(after.at("ravlen_transfer_duration_seconds_count"), 1);
  // Histogram buckets are cumulative and +Inf takes in every observation, so this must equal the
  // count above however long the transfer took.
  EXPECT_EQ(after.at("ravlen_transfer_duration_seconds_bucket{le=\"+Inf\"}"), 1);
  EXPECT_GT(after.at("ravlen_transfer_duration_seconds_sum"), 0);

  // Forgetting the transfers forgets them by status, but what they moved stays counted.
  ASSERT_TRUE(client_->Delete("/transfers/clear"));
  const std::map<std::string, double> cleared = scrape();
  EXPECT_EQ(cleared.at("ravlen_transfers{status=\"complete\"}"), 0);
  EXPECT_EQ(cleared.at("ravlen_rows_loaded_total"), 2500);
}

// Sends ten create requests from ten threads, joins them all, and only then waits for the runs and
// checks each transfer and its target table.
TEST_F(ApiTransferTest, TenConcurrentCreatesAllFinish) {
  constexpr int kTransfers = 10;
  // Sized before the threads start, and each thread writes only to its own slot, so no lock is
  // needed. The slots may be read only after the joins.
  std::vector<std::vector<std::string>> ids(kTransfers);
  std::vector<std::thread> clients;
  for (int i = 0; i < kTransfers; ++i) {
    // The index is captured by value because the loop goes on changing i. Everything else is
    // captured by reference and outlives the threads, which are joined in this test.
    clients.emplace_back([&, i] {
      auto client = server_.Client();
      // Even numbers read from PostgreSQL and odd ones from MySQL. Each writes to its own table,
      // api_conc_0 to api_conc_9, so the transfers do not replace one another's targets.
      const Json definition = Json::array(
          {Definition(i % 2 == 0 ? kPostgresql : kMysql, "api_src", kPostgresql, "api_conc_" + std::to_string(i))});
      auto result = client->Post("/transfers/create", definition.dump(), "application/json");
      // A failed create just leaves its slot empty; the size check after the joins reports it with
      // the number of the request.
      if (!result || result->status != 201) return;
      const Json created = ParseBody(result)["transfers"];
      for (const auto& [id, ignored] : created.items()) ids[static_cast<size_t>(i)].push_back(id);
    });
  }
  for (std::thread& client : clients) client.join();
  ASSERT_TRUE(server_.WaitForRuns(std::chrono::seconds(240)));

  auto listed = client_->Get("/transfers/list");
  ASSERT_TRUE(listed);
  const Json transfers = ParseBody(listed)["transfers"];
  EXPECT_EQ(transfers.size(), static_cast<size_t>(kTransfers));
  std::set<std::string> seen;
  for (int i = 0; i < kTransfers; ++i) {
    ASSERT_EQ(ids[static_cast<size_t>(i)].size(), 1u) << "create " << i << " failed";
    const std::string& id = ids[static_cast<size_t>(i)][0];
    EXPECT_TRUE(seen.insert(id).second);
    ASSERT_TRUE(transfers.contains(id));
    EXPECT_EQ(transfers[id]["status"], "complete") << transfers[id];
    EXPECT_EQ(PgScalar("SELECT count(*) FROM public.api_conc_" + std::to_string(i)), "2500");
  }
}

// Counts the sessions whose current statement starts with COPY and names api_locked. A statement
// waiting for a lock still has the state 'active', so a blocked loader is counted, while this
// query itself starts with SELECT and is not.
int CountActiveCopies() {
  return std::stoi(PgScalar("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                            "AND query LIKE 'COPY%api_locked%'"));
}

TEST_F(ApiTransferTest, CancellingARunningTransferStopsItsLoader) {
  ASSERT_EQ(RunPsql("DROP TABLE IF EXISTS public.api_locked; CREATE TABLE public.api_locked (id int, name text, "
                    "amount numeric(12,2))")
                .exit_status,
            0);
  // Another session holds the target locked, so the loader waits inside its COPY.
  PGconn* blocker = PQconnectdb(::ravlen::testing::PostgresConninfo().c_str());
  ASSERT_EQ(PQstatus(blocker), CONNECTION_OK);
  // ACCESS EXCLUSIVE conflicts with every other table lock, plain reads included, and is held
  // until the transaction ends. The row count below can therefore be read only after the ROLLBACK.
  PQclear(PQexec(blocker, "BEGIN; LOCK TABLE public.api_locked IN ACCESS EXCLUSIVE MODE"));

  Json definition = Definition(kPostgresql, "api_src", kPostgresql, "api_locked");
  // Dropping the table would need the same lock and wait before any COPY began. Without the flags
  // the transfer loads into the existing, locked table.
  definition["target-info"].erase("target-table-drop-if-exists");
  definition["target-info"].erase("target-table-create-if-not-exists");
  const std::vector<std::string> ids = Create(Json::array({definition}));
  ASSERT_EQ(ids.size(), 1u);
  const std::string& id = ids[0];

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (CountActiveCopies() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Fails if the deadline passed without a COPY, so the cancellation below is sent only while the
  // loader is known to be blocked.
  ASSERT_EQ(CountActiveCopies(), 1);
  EXPECT_EQ(Show(id)["status"], "running");

  auto cancelled = client_->Patch("/transfers/cancel/" + id);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, 200) << cancelled->body;
  EXPECT_EQ(ParseBody(cancelled)["transfer"]["status"], "cancelled");
  EXPECT_EQ(cancelled->body.find("ravlen-test-pw"), std::string::npos);

  // The blocker still holds its lock here, so the COPY cannot finish by itself: the run ends only
  // if the cancellation stops it. Rolling back first would let the load complete and prove
  // nothing.
  ASSERT_TRUE(server_.WaitForRuns());
  PQclear(PQexec(blocker, "ROLLBACK"));
  PQfinish(blocker);

  // The run ended on the cancellation and left the client's status in place.
  const Json transfer = Show(id);
  EXPECT_EQ(transfer["status"], "cancelled") << transfer;
  EXPECT_EQ(PgScalar("SELECT count(*) FROM public.api_locked"), "0");
  // Its figures show how far it got: every row read, none loaded, and when it ended.
  const Json& progress = transfer["progress"];
  EXPECT_EQ(progress["rows-read"], 2500) << progress;
  EXPECT_EQ(progress["rows-loaded"], 0);
  EXPECT_EQ(progress["verified"], false);
  EXPECT_TRUE(progress.contains("ended-at"));
  // The server may list the session a little longer than the run lasts, so this polls, sharing the
  // deadline set before the first wait.
  while (CountActiveCopies() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(CountActiveCopies(), 0);
  EXPECT_TRUE(std::filesystem::is_empty(server_.tmp_root()));

  // Once it has ended it cannot be cancelled again.
  auto again = client_->Patch("/transfers/cancel/" + id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 400);
  EXPECT_EQ(ParseBody(again)["error"], "cannot cancel transfer with status of cancelled");
}

// The ordinary timing of any target above one chunk: the second chunk holds a value the target
// refuses while the first is being loaded. The target is held locked, so the first load is certainly
// under way when the failure stops it.
TEST_F(ApiTransferTest, ALateRefusedValueEndsTheTransferAsAnErrorWithItsReasonWhileALoadRuns) {
  // A fatal failure inside the helper returns only from the helper; this wrapper makes it end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(::ravlen::testing::MakeLateFailureTables());
  struct Case {
    const char* name;
    // The dialects are held by reference, not copied, because the loop tells the target apart by
    // its address.
    const TestDialect& source;
    const TestDialect& target;
    std::string source_table;
    std::string target_table;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"to mysql", kPostgresql, kMysql, "late_nan", "late_nan_dst",
       "column f :: mysql cannot store the floating-point value NaN"},
      {"to postgresql", kMysql, kPostgresql, "late_nul", "late_nul_dst",
       "column v :: the target cannot store a text with a NUL character"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const bool target_postgres = &test.target == &kPostgresql;
    Json definition = Definition(test.source, test.source_table, test.target, test.target_table);
    definition["target-info"].erase("target-table-drop-if-exists");
    definition["target-info"].erase("target-table-create-if-not-exists");
    std::string id;
    {
      // Only one of the two is set. The pointers allow the kind of lock to be chosen at run time
      // and still be held to the end of this block, past the wait for the run.
      std::unique_ptr<::ravlen::testing::PostgresTableLock> pg_lock;
      std::unique_ptr<::ravlen::testing::MysqlTableLock> my_lock;
      if (target_postgres) {
        pg_lock = std::make_unique<::ravlen::testing::PostgresTableLock>("public." + test.target_table);
      } else {
        my_lock = std::make_unique<::ravlen::testing::MysqlTableLock>(test.target_table);
      }
      const std::vector<std::string> ids = Create(Json::array({definition}));
      ASSERT_EQ(ids.size(), 1u);
      id = ids[0];
      // The run must end while the lock still holds its first load.
      ASSERT_TRUE(server_.WaitForRuns(std::chrono::seconds(120)));
    }
    // The lock is gone by now, which the row count further down needs, since it would otherwise
    // wait for the table.
    const Json transfer = Show(id);
    EXPECT_EQ(transfer["status"], "error") << transfer;
    const std::string error = transfer["error"];
    EXPECT_NE(error.find(test.reason), std::string::npos) << error;
    // The refused value also stops the load in progress. The reported error must be the refusal
    // that caused this, not the cancellation that followed from it.
    EXPECT_EQ(error.find("context cancelled"), std::string::npos) << error;
    const std::string count_sql = "SELECT count(*) FROM " + test.target.Qualified(test.target_table);
    EXPECT_EQ(target_postgres ? PgScalar(count_sql) : MysqlScalar(count_sql), "0");
    // One condition serves both cases: it waits until neither server shows a load for this target,
    // since a stopped statement may take a moment to disappear.
    EXPECT_TRUE(::ravlen::testing::WaitFor([&] {
      return ::ravlen::testing::WaitingPostgresCopies(test.target_table) == 0 &&
             ::ravlen::testing::RunningMysqlLoads(test.target_table) == 0;
    }));
    EXPECT_TRUE(std::filesystem::is_empty(server_.tmp_root()));
  }
}

// The MySQL side of the cancellation test: the table lock lives in an inner block, so the run must
// end inside it and the row count is read after it.
TEST_F(ApiTransferTest, CancellingARunningMysqlLoadStopsItAndKeepsNoneOfItsRows) {
  ASSERT_EQ(RunMariadb("DROP TABLE IF EXISTS api_my_locked; "
                       "CREATE TABLE api_my_locked (id int, name text, amount decimal(12,2))")
                .exit_status,
            0);
  Json definition = Definition(kPostgresql, "api_src", kMysql, "api_my_locked");
  definition["target-info"].erase("target-table-drop-if-exists");
  definition["target-info"].erase("target-table-create-if-not-exists");
  std::string id;
  {
    ::ravlen::testing::MysqlTableLock lock("api_my_locked");
    const std::vector<std::string> ids = Create(Json::array({definition}));
    ASSERT_EQ(ids.size(), 1u);
    id = ids[0];
    // The cancellation must meet a load already under way; sent earlier, it could end the transfer
    // before the loader started and leave the stopping of a load untested.
    ASSERT_TRUE(::ravlen::testing::WaitFor([] { return ::ravlen::testing::RunningMysqlLoads("api_my_locked") == 1; }));

    auto cancelled = client_->Patch("/transfers/cancel/" + id);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->status, 200) << cancelled->body;
    // It ends while the lock is still held: the load was stopped, not waited for.
    ASSERT_TRUE(server_.WaitForRuns(std::chrono::seconds(30)));
  }
  EXPECT_EQ(Show(id)["status"], "cancelled");
  EXPECT_EQ(MysqlScalar("SELECT count(*) FROM api_my_locked"), "0");
  EXPECT_EQ(::ravlen::testing::RunningMysqlLoads("api_my_locked"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(server_.tmp_root()));
}

}  // namespace
}  // namespace ravlen
