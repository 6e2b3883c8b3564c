// Whole transfers whose one side is a database that cannot run here: that side's dialect runs over a
// scripted executor (support/scripted_executor.h), its bulk loader is a stub of tests/support/bin
// that records each call, and the other side is a real test server.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dialects/dialects.h"
#include "support/fakes.h"
#include "support/scripted_executor.h"
#include "support/transfer_fixture.h"

namespace ravlen::testing {

inline const std::string kStubLoaderBin =
    (std::filesystem::path(__FILE__).parent_path() / "bin").string();

// The stub loaders record in $RAVLEN_STUB_<LOADER>_DIR and take $RAVLEN_STUB_<LOADER>_MODE; each
// call's arguments go to "argv", one a line, with "--" after each call, and its input to
// "input-<n>".
class ScriptedServerTransfer : public TransferFixture {
 protected:
  // `type` is the scripted system's type, `loader` the stub's program name, `variable` its
  // environment prefix (RAVLEN_STUB_BCP); both empty for a system that loads through its driver.
  void SetUpScripted(std::string type, std::string loader, std::string variable,
                     std::function<std::unique_ptr<System>(const ConnectionInfo&, std::unique_ptr<DbExecutor>)> open) {
    TransferFixture::SetUp();
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    variable_ = std::move(variable);
    if (!loader.empty()) {
      runtime_.tools.MarkAvailable(loader);
      stub_dir_ = tmp_.Sub(loader);
      setenv("PATH", (kStubLoaderBin + ":" + saved_path_).c_str(), 1);
      setenv((variable_ + "_DIR").c_str(), stub_dir_.c_str(), 1);
      unsetenv((variable_ + "_MODE").c_str());
      unsetenv((variable_ + "_FAIL_CALL").c_str());
    }
    options_.pipe_file_rotation_bytes = 1;  // a file per row
    options_.open_system = [database = database_, type = std::move(type), open = std::move(open)](
                               const ConnectionInfo& connection) -> Result<std::unique_ptr<System>> {
      if (connection.type != type) return NewSystem(connection);
      return open(connection, std::make_unique<ScriptedExecutor>(database));
    };
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    if (variable_.empty()) return;
    unsetenv((variable_ + "_DIR").c_str());
    unsetenv((variable_ + "_MODE").c_str());
    unsetenv((variable_ + "_FAIL_CALL").c_str());
  }

  void SetLoaderMode(const char* mode) { setenv((variable_ + "_MODE").c_str(), mode, 1); }
  // The loader's call `call` (from 1) fails, every other one answers as its mode says.
  void FailLoaderCall(int call) { setenv((variable_ + "_FAIL_CALL").c_str(), std::to_string(call).c_str(), 1); }

  // Every loader call's arguments, one list per call.
  std::vector<std::vector<std::string>> LoaderCalls() const {
    std::vector<std::vector<std::string>> calls(1);
    const std::string recorded = ReadWholeFile(stub_dir_ + "/argv");
    size_t start = 0;
    for (size_t end; (end = recorded.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = recorded.substr(start, end - start);
      if (line == "--") {
        calls.emplace_back();
      } else {
        calls.back().push_back(std::move(line));
      }
    }
    calls.pop_back();
    return calls;
  }
  // One recorded file of every call, in call order: "input" gives what the loader was given to load.
  std::string Recorded(std::string_view name) const {
    std::string all;
    for (size_t i = 1; i <= LoaderCalls().size(); ++i) all += ReadWholeFile(fmt::format("{}/{}-{}", stub_dir_, name, i));
    return all;
  }

  std::shared_ptr<ScriptedDatabase> database_ = std::make_shared<ScriptedDatabase>();
  RunOptions options_;
  std::string stub_dir_;

 private:
  std::string variable_;
  std::string saved_path_;
};

}  // namespace ravlen::testing
