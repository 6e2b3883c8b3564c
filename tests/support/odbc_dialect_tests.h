// What the tests of the dialects without a test server (they reach their database through ODBC and a
// loader program that cannot run here) share: a dialect over a scripted database, a stand-in loader
// program on PATH, the converter run over pipe files, and work-table names made comparable.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <regex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "model/column.h"
#include "model/transfer_job.h"
#include "pipeline/final_csvs.h"
#include "pipeline/pipe_files.h"
#include "pipeline/pipeline.h"
#include "support/fakes.h"
#include "support/scripted_executor.h"

namespace ravlen::testing {

// A dialect whose every statement and query goes to a scripted database.
template <typename Dialect>
struct ScriptedDialect {
  std::shared_ptr<ScriptedDatabase> database = std::make_shared<ScriptedDatabase>();
  Dialect dialect{"target", std::make_unique<ScriptedExecutor>(database)};
};

// A dialect for its pure words (names, types, formatters): nothing it could run is answered.
template <typename Dialect>
Dialect UnconnectedDialect() {
  return Dialect("t", std::make_unique<FakeExecutor>(std::make_shared<FakeDatabase>()));
}

// The stand-in loader programs (tests/support/bin) first on PATH while it lives, with the variables
// that steer them (`variables`, each set to `directory` when it is the first, else cleared) put back
// as they were afterwards.
class StubLoaderOnPath {
 public:
  StubLoaderOnPath(std::string_view program, std::string directory_variable, std::string directory,
                   std::initializer_list<const char*> steering_variables)
      : directory_variable_(std::move(directory_variable)), steering_(steering_variables) {
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    present_ = std::filesystem::exists(std::filesystem::path(BinDir()) / program);
    ::setenv("PATH", (BinDir() + ":" + saved_path_).c_str(), 1);
    ::setenv(directory_variable_.c_str(), directory.c_str(), 1);
    for (const char* name : steering_) ::unsetenv(name);
  }
  StubLoaderOnPath(const StubLoaderOnPath&) = delete;
  StubLoaderOnPath& operator=(const StubLoaderOnPath&) = delete;
  ~StubLoaderOnPath() {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv(directory_variable_.c_str());
    for (const char* name : steering_) ::unsetenv(name);
  }

  bool present() const { return present_; }
  // tests/support/bin in the source tree.
  static std::string BinDir() {
    return (std::filesystem::path(__FILE__).parent_path() / "bin").string();
  }

 private:
  std::string directory_variable_;
  std::vector<const char*> steering_;
  std::string saved_path_;
  bool present_ = false;
};

// Work tables are named "<table>Temp<random>"; statements compare with the random part as "#".
inline std::string NormalizedWorkTables(const std::string& text) {
  static const std::regex kWorkSuffix("Temp[0-9A-Za-z]+");
  return std::regex_replace(text, kWorkSuffix, "Temp#");
}
inline std::vector<std::string> NormalizedWorkTables(const std::vector<std::string>& texts) {
  std::vector<std::string> normalized;
  for (const std::string& text : texts) normalized.push_back(NormalizedWorkTables(text));
  return normalized;
}

// The final files the converter handed on, and the failure it reported.
struct Conversion {
  std::vector<FinalCsvInfo> final_csvs;
  std::string failure;
};

// Runs the converter for `target` over pipe files as the pipeline would hand them over.
inline Conversion ConvertPipeFilesFor(const System& target, std::span<const ColumnInfo> columns, TransferJob job,
                                      const std::vector<std::string>& paths) {
  std::stop_source stop;
  std::string failure;
  job.cancellation = stop.get_token();
  job.channel = std::make_shared<ChannelInfo>();
  job.fail_transfer = [&](const std::string& message) {
    failure = message;
    stop.request_stop();
  };
  Conversion conversion;
  {
    StageTasks tasks(job);
    const PipeFileQueue pipe_files = HandOverQueue<PipeFileInfo>::Make();
    const FinalCsvQueue final_csvs = ConvertPipeFiles(pipe_files, columns, target, job, tasks);
    std::thread sender([&] {
      for (const std::string& path : paths) {
        if (!pipe_files->Send(PipeFileInfo{path}, job.cancellation)) break;
      }
      pipe_files->Close();
    });
    while (auto csv = final_csvs->Receive(job.cancellation)) conversion.final_csvs.push_back(*csv);
    sender.join();
  }
  conversion.failure = failure;
  return conversion;
}

// A transfer's folders and markers for a conversion test, and its pipe files.
class ConversionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job_.id = "t1";
    job_.null = "{nll}";
    job_.pipe_file_dir = dir_.Sub("pipe-files");
    job_.final_csv_dir = dir_.Sub("final-csv");
  }

  // Writes pipe file number `number` with `content` and returns its path.
  std::string PipeFile(int64_t number, const std::string& content) const {
    const std::string path = (std::filesystem::path(job_.pipe_file_dir) / PipeFileName(number)).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  TempDir dir_;
  TransferJob job_;
};

}  // namespace ravlen::testing
