// Running whole transfers in the test process between the real test servers, as the command line
// does, and reading the servers back.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/uuid.h"
#include "support/fakes.h"
#include "support/test_dialects.h"
#include "support/test_servers.h"
#include "transfers/run.h"
#include "transfers/runtime.h"
#include "transfers/tmp_dirs.h"
#include "transfers/validation.h"

namespace ravlen::testing {

class TransferFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.tools.MarkAvailable("psql");
    runtime_.tmp_root = tmp_.path();
  }

  Input MakeInput(const TestDialect& source, std::string_view source_table, const TestDialect& target,
                  std::string_view target_table) {
    Input input;
    input.name = "test";
    input.source_info.connection_info = {.name = "src",
                                         .type = std::string(source.type),
                                         .connection_string = source.connection(),
                                         .schema = std::string(source.schema)};
    input.source_info.table = source_table;
    input.target_info.connection_info = {.name = "dst",
                                         .type = std::string(target.type),
                                         .connection_string = target.connection(),
                                         .schema = std::string(target.schema)};
    input.target_info.table = target_table;
    return input;
  }

  // The transfer the command line builds from `input`, with its folders made.
  Transfer NewTransfer(const Input& input) {
    auto id = NewUuidV4();
    EXPECT_TRUE(id);
    auto dirs = CreateTransferTmpDirs(runtime_.tmp_root, *id);
    EXPECT_TRUE(dirs) << dirs.error().message();
    return BuildTransfer(*id, input, *dirs);
  }

  // Registers and runs the transfer as the command line does, without ending the process.
  Status Run(const Input& input, const RunOptions& options = {}) {
    transfer_ = NewTransfer(input);
    const ValidationErrors errors = Validate(transfer_, runtime_.tools);
    EXPECT_TRUE(errors.empty()) << FormatValidationErrors(errors);
    runtime_.registry.Set(transfer_.id, transfer_);
    return RunTransfer(transfer_, runtime_.registry, options);
  }

  std::string RecordedStatus() const { return runtime_.registry.Get(transfer_.id)->status; }

  TempDir tmp_;
  Runtime runtime_;
  Transfer transfer_;
};

// A TransferFixture for a test that runs once per direction.
class DirectionFixture : public TransferFixture, public ::testing::WithParamInterface<Direction> {
 protected:
  const TestDialect& source() const { return *GetParam().source; }
  const TestDialect& target() const { return *GetParam().target; }
};

}  // namespace ravlen::testing
