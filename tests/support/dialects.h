// Helpers for dialect tests: opening a dialect on a test server, a fixture that closes it, points
// in time from their fields, and a row formatted by the dialect's pipe-file formatters.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/system.h"
#include "dialects/dialects.h"
#include "transfers/model.h"

namespace ravlen::testing {

inline std::unique_ptr<System> OpenSystem(std::string name, std::string type, std::string connection_string) {
  auto system = NewSystem(
      ConnectionInfo{.name = std::move(name), .type = std::move(type), .connection_string = std::move(connection_string)});
  EXPECT_TRUE(system) << system.error().message();
  return system ? std::move(*system) : nullptr;
}

// Opens the dialect a test names before each test and closes its pool after it.
class DialectTest : public ::testing::Test {
 protected:
  virtual std::unique_ptr<System> OpenForTest() = 0;

  void SetUp() override {
    system_ = OpenForTest();
    ASSERT_NE(system_, nullptr);
  }
  void TearDown() override {
    if (system_) {
      EXPECT_TRUE(system_->CloseConnectionPool(true));
    }
  }

  std::unique_ptr<System> system_;
};

// One column of a table that holds every type of a dialect.
struct ExpectedColumn {
  std::string_view name;
  PipeType by_catalog;
  PipeType by_query;
  std::string_view first_row;  // pipe-file text of the first row's value
};

inline TimeWithOffset TimeAt(int year, int month, int day, int hour, int minute, int second, int32_t nanos,
                             int32_t offset_seconds) {
  TimeWithOffset time;
  EXPECT_TRUE(MakeTime(CivilFields{year, month, day, hour, minute, second, nanos}, offset_seconds, time));
  return time;
}

// The pipe-file texts of one row; a NULL gives "<null>", a failure "<error: message>".
inline std::vector<std::string> FormatRow(const System& system, std::span<const ColumnInfo> columns,
                                          std::span<const Value> row) {
  const PipeFileFormatters formatters = system.GetPipeFileFormatters();
  std::vector<std::string> texts;
  for (size_t i = 0; i < row.size() && i < columns.size(); ++i) {
    std::string text;
    if (row[i].IsNull()) {
      text = "<null>";
    } else if (auto formatted = formatters[columns[i].pipe_type](row[i], text); !formatted) {
      text = "<error: " + formatted.error().message() + ">";
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace ravlen::testing
