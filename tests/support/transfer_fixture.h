// Running whole transfers in the test process between the real test servers, as the command line
// does, and reading the servers back.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/uuid.h"
#include "support/fakes.h"
#include "support/test_servers.h"
#include "transfers/run.h"
#include "transfers/runtime.h"
#include "transfers/tmp_dirs.h"
#include "transfers/validation.h"

namespace ravlen::testing {

// One side of a transfer.
struct Side {
  bool postgres;
  std::string type() const { return postgres ? "postgresql" : "mysql"; }
  std::string connection() const { return postgres ? PostgresUri() : MysqlDsn(); }
  std::string schema() const { return postgres ? "public" : ""; }
  std::string Qualified(std::string_view table) const {
    return postgres ? fmt::format("public.{}", table) : std::string(table);
  }
};

inline const Side kPostgres{true};
inline const Side kMysql{false};

inline void Sql(const Side& side, std::string_view sql) {
  auto result = side.postgres ? RunPsql(sql) : RunMariadb(sql);
  ASSERT_EQ(result.exit_status, 0) << sql << "\n" << result.err;
}

inline std::string Scalar(const Side& side, std::string_view sql) {
  auto result = side.postgres ? QueryPsql(sql) : QueryMariadb(sql);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::string out = result.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class TransferFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.tools.MarkAvailable("psql");
    runtime_.tmp_root = tmp_.path();
  }

  Input MakeInput(const Side& source, std::string_view source_table, const Side& target,
                  std::string_view target_table) {
    Input input;
    input.name = "test";
    input.source_info.connection_info = {.name = "src", .type = source.type(),
                                         .connection_string = source.connection(), .schema = source.schema()};
    input.source_info.table = source_table;
    input.target_info.connection_info = {.name = "dst", .type = target.type(),
                                         .connection_string = target.connection(), .schema = target.schema()};
    input.target_info.table = target_table;
    return input;
  }

  // Registers and runs the transfer as the command line does, without ending the process.
  Status Run(const Input& input) {
    auto id = NewUuidV4();
    EXPECT_TRUE(id);
    auto dirs = CreateTransferTmpDirs(runtime_.tmp_root, *id);
    EXPECT_TRUE(dirs) << dirs.error().message();
    transfer_ = BuildTransfer(*id, input, *dirs);
    const ValidationErrors errors = Validate(transfer_, runtime_.tools);
    EXPECT_TRUE(errors.empty()) << FormatValidationErrors(errors);
    runtime_.registry.Set(transfer_.id, transfer_);
    return RunTransfer(transfer_, runtime_.registry);
  }

  std::string RecordedStatus() const { return runtime_.registry.Get(transfer_.id)->status; }

  TempDir tmp_;
  Runtime runtime_;
  Transfer transfer_;
};

}  // namespace ravlen::testing
