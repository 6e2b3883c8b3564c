// Start-up: options, version, tool checks, the temporary root folder, then one of the two modes.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/handlers.h"
#include "api/routes.h"
#include "api/server.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/secret_file.h"
#include "common/uuid.h"
#include "common/version.h"
#include "dialects/dialects.h"
#include "main/command_line.h"
#include "main/flag_set.h"
#include "main/signals.h"
#include "state/state_keeper.h"
#include "transfers/cli_transfer.h"
#include "transfers/run.h"
#include "transfers/runtime.h"
#include "transfers/tmp_dirs.h"

namespace ravlen {
namespace {

// Uses the error_code overload so that a missing temporary directory becomes a failed Result
// instead of an exception. The folder name is fixed, so processes with the same temporary
// directory share this root.
Result<std::filesystem::path> CreateTmpRoot() {
  std::error_code error;
  std::filesystem::path root = std::filesystem::temp_directory_path(error);
  if (error) return Fail(error.message());
  root /= "ravlen";
  if (auto created = CreateDir(root); !created) return std::unexpected(created.error());
  return root;
}

Status OpenState(const CommandLineOptions& options, Runtime& runtime, std::unique_ptr<StateKeeper>& state) {
  if (options.state_dir.empty()) {
    LogInfo("no state folder: transfers are kept in memory only");
    return {};
  }
  auto started = StateKeeper::Start(
      StateOptions{.dir = options.state_dir, .keep_days = options.keep_transfers_days, .tmp_root = runtime.tmp_root},
      runtime.registry);
  if (!started) return WrapError(started.error(), "error opening state folder");
  state = std::move(*started);
  return {};
}

// Serves the API until SIGINT or SIGTERM, which stop the server and cancel every running transfer;
// returns once they have all ended, or when the listener fails.
int ServeApi(const CommandLineOptions& options, Runtime& runtime, const std::vector<std::string>& command_line) {
  const int port = options.port;
  api::ApiContext context{.runtime = runtime, .command_line = api::MaskedCommandLine(command_line)};
  if (!options.api_token_file.empty()) {
    auto token = ReadSecretFile(options.api_token_file, SecretFileAccess::kOwnerOnly);
    if (token && token->empty()) token = Fail("{} holds no token", options.api_token_file);
    if (!token) {
      LogError("error reading api token file :: {}", token.error().message());
      return 1;
    }
    context.api_token = std::move(*token);
  }
  // Declared before the server, so that it goes after the runs have ended and saved their statuses.
  std::unique_ptr<StateKeeper> state;
  api::ApiServer server(api::Routes(context));
  const ShutdownSignals signals([&] {
    server.Stop();
    CancelEveryRunningTransfer(runtime.registry);
  });
  Status served = server.Bind(port, options.listen_address);
  // The records are read once the port is this server's: a second server started on the same port
  // by mistake stops there, before it touches the first one's folder.
  if (served) served = OpenState(options, runtime, state);
  if (served) {
    LogInfo("now listening on port {}", port);
    served = server.Serve();
  }
  runtime.background_runs.CancelAndWaitAll();
  if (!served) {
    LogError("{}", served.error().message());
    return 1;
  }
  LogInfo("server on port {} stopped", port);
  return 0;
}

int Main(int argc, char** argv) {
  TuneAllocatorForManyTransfers();
  // Before any thread exists, so that only the signal thread ever takes them.
  ShutdownSignals::BlockInEveryThread();

  auto name_id = NewUuidV4();
  if (!name_id) {
    LogError("{}", name_id.error().message());
    return 1;
  }

  CommandLineOptions options;
  FlagSet flags;
  DefineOptions(flags, options, "transfer-" + *name_id);
  const std::string program = argc > 0 ? argv[0] : "ravlen";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kParsed:
      break;
    case FlagSet::Outcome::kHelp:
      std::fputs(flags.Usage(program).c_str(), stderr);
      return 0;
    case FlagSet::Outcome::kError:
      std::fprintf(stderr, "%s\n%s", flags.error().c_str(), flags.Usage(program).c_str());
      return 2;
  }
  if (const std::string conflict = ConflictingSecretOptions(options); !conflict.empty()) {
    std::fprintf(stderr, "%s\n%s", conflict.c_str(), flags.Usage(program).c_str());
    return 2;
  }

  if (options.keep_transfers_days < 0) {
    std::fprintf(stderr, "-keep-transfers-days must not be negative\n%s", flags.Usage(program).c_str());
    return 2;
  }

  if (options.version) {
    std::printf("version:\t%s\n", VersionText().c_str());
    return 0;
  }

  // The dry run's standard output is its plan alone, and -hold-snapshot's the snapshot's id.
  if (options.dry_run || options.hold_snapshot) SendLogLinesToStandardError();

  if (auto read = ReadSecretFiles(options); !read) {
    LogError("{}", read.error().message());
    return 1;
  }

  Runtime runtime;
  runtime.tools = CheckTools(DialectLoaders());

  auto tmp_root = CreateTmpRoot();
  if (!tmp_root) {
    LogError("failed to create tmp dir :: {}", tmp_root.error().message());
    return 1;
  }
  runtime.tmp_root = *tmp_root;

  if (options.dry_run) return HandleCliDryRun(BuildCliInput(options), runtime);
  if (options.hold_snapshot) {
    std::stop_source stop;
    const ShutdownSignals signals([&stop] { stop.request_stop(); });
    return HandleCliHoldSnapshot(BuildCliInput(options), stop.get_token());
  }
  if (options.prepare_only) return HandleCliPrepare(BuildCliInput(options), runtime);
  if (options.verify_only) return HandleCliVerify(BuildCliInput(options), runtime);
  if (options.cli_transfer) {
    const ShutdownSignals signals([&runtime] { CancelEveryRunningTransfer(runtime.registry); });
    return HandleCliTransfer(BuildCliInput(options), runtime, options.parallel);
  }

  return ServeApi(options, runtime, std::vector<std::string>(argv, argv + argc));
}

}  // namespace
}  // namespace ravlen

int main(int argc, char** argv) {
  // Log lines and the version go straight out even when stdout is a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Both handlers log and fall through to exit code 1; an exception leaving main would terminate
  // the process instead.
  try {
    return ravlen::Main(argc, argv);
  } catch (const std::exception& e) {
    ravlen::LogError("unexpected failure: {}", e.what());
  } catch (...) {
    ravlen::LogError("unexpected failure: unknown exception");
  }
  return 1;
}
