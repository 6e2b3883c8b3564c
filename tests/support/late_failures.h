// Transfers that fail or are stopped while a loader is busy: source tables several chunks long whose
// late rows hold a value the other system refuses, and sessions that hold a target table locked so
// that its loader waits inside its load until the transfer stops it.
#pragma once

#include <errmsg.h>
#include <libpq-fe.h>
#include <mysql.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_servers.h"

namespace ravlen::testing {

// 24000 rows of about a kilobyte: three pipe files. Row 15000, in the second file, holds what the
// other system cannot store: a text with NUL for a PostgreSQL target, a NaN for a MySQL target.
inline constexpr int kLateRows = 24000;
inline constexpr int kLateBadRow = 15000;

// late_nul (MySQL, to PostgreSQL) and late_nan (PostgreSQL, to MySQL), and their empty targets
// late_nul_dst and late_nan_dst, made afresh.
// Call it as ASSERT_NO_FATAL_FAILURE(MakeLateFailureTables()).
inline void MakeLateFailureTables() {
  auto pg = RunPsql(fmt::format(
      "DROP TABLE IF EXISTS public.late_nan, public.late_nul_dst; "
      "CREATE TABLE public.late_nan (id int, v text, f float8); "
      "INSERT INTO public.late_nan SELECT i, repeat('x', 1000), CASE WHEN i = {1} THEN 'NaN'::float8 ELSE i END "
      "FROM generate_series(1, {0}) i; "
      "CREATE TABLE public.late_nul_dst (id int, v text)",
      kLateRows, kLateBadRow));
  ASSERT_EQ(pg.exit_status, 0) << pg.err;
  auto my = RunMariadb(fmt::format(
      "DROP TABLE IF EXISTS late_nul, late_nan_dst; "
      "CREATE TABLE late_nul (id int, v longtext); "
      "INSERT INTO late_nul SELECT seq, IF(seq = {1}, CONCAT('a', CHAR(0), 'b'), REPEAT('x', 1000)) "
      "FROM seq_1_to_{0}; "
      "CREATE TABLE late_nan_dst (id int, v longtext, f double)",
      kLateRows, kLateBadRow));
  ASSERT_EQ(my.exit_status, 0) << my.err;
}

// Holds `table` of the PostgreSQL test server locked for as long as it lives.
class PostgresTableLock {
 public:
  explicit PostgresTableLock(std::string_view table) : connection_(PQconnectdb(PostgresConninfo().c_str())) {
    EXPECT_EQ(PQstatus(connection_), CONNECTION_OK) << PQerrorMessage(connection_);
    const std::string sql = fmt::format("BEGIN; LOCK TABLE {} IN ACCESS EXCLUSIVE MODE", table);
    PGresult* result = PQexec(connection_, sql.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(connection_);
    PQclear(result);
  }
  PostgresTableLock(const PostgresTableLock&) = delete;
  PostgresTableLock& operator=(const PostgresTableLock&) = delete;
  ~PostgresTableLock() {
    PQclear(PQexec(connection_, "ROLLBACK"));
    PQfinish(connection_);
  }

 private:
  PGconn* connection_;
};

// Holds `table` of the MariaDB test server write-locked for as long as it lives.
class MysqlTableLock {
 public:
  explicit MysqlTableLock(std::string_view table) : connection_(mysql_init(nullptr)) {
    internal::MysqlLogin login;
    EXPECT_TRUE(internal::ParseMysqlDsn(MysqlDsn(), login));
    const unsigned tcp = MYSQL_PROTOCOL_TCP;
    mysql_options(connection_, MYSQL_OPT_PROTOCOL, &tcp);
    EXPECT_NE(mysql_real_connect(connection_, login.host.c_str(), login.user.c_str(), login.password.c_str(),
                                 login.database.c_str(), static_cast<unsigned>(std::stoul(login.port)), nullptr, 0),
              nullptr)
        << mysql_error(connection_);
    const std::string sql = fmt::format("LOCK TABLES {} WRITE", table);
    EXPECT_EQ(mysql_query(connection_, sql.c_str()), 0) << mysql_error(connection_);
  }
  MysqlTableLock(const MysqlTableLock&) = delete;
  MysqlTableLock& operator=(const MysqlTableLock&) = delete;
  ~MysqlTableLock() {
    (void)mysql_query(connection_, "UNLOCK TABLES");
    mysql_close(connection_);
  }

 private:
  MYSQL* connection_;
};

// Loads that wait on a lock: in PostgreSQL a psql COPY, in MariaDB a LOAD DATA.
inline int WaitingPostgresCopies(std::string_view table) {
  auto result = QueryPsql(fmt::format(
      "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'COPY%{}%'", table));
  return result.exit_status == 0 ? std::atoi(result.out.c_str()) : -1;
}

inline int RunningMysqlLoads(std::string_view table) {
  auto result = QueryMariadb(fmt::format(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'load data local infile%{}%'", table));
  return result.exit_status == 0 ? std::atoi(result.out.c_str()) : -1;
}

// Waits up to `limit` for `done`; its last answer.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace ravlen::testing
