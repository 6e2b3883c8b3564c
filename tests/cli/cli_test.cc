// Runs the real ravlen binary and checks what a user sees: exit statuses, standard output and
// standard error.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <stop_token>
#include <thread>
#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "common/version.h"
#include "support/late_failures.h"
#include "support/test_servers.h"

namespace ravlen {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Far above what any run here takes (seconds), and below the test's own time limit.
constexpr std::chrono::seconds kRavlenDeadline{120};

// Calls `kill` once `deadline` has passed, unless ended first; says whether it had to.
class Deadline {
 public:
  Deadline(std::chrono::seconds deadline, std::function<void()> kill)
      : watcher_([this, deadline, kill = std::move(kill)](std::stop_token ended) {
          std::mutex mutex;
          std::condition_variable_any wake;
          std::unique_lock lock(mutex);
          if (!wake.wait_for(lock, ended, deadline, [] { return false; }) && !ended.stop_requested()) {
            passed_ = true;
            kill();
          }
        }) {}
  // Ends the watch; true when the deadline had passed.
  bool End() {
    watcher_.request_stop();
    watcher_.join();
    return passed_;
  }

 private:
  std::atomic<bool> passed_ = false;
  std::jthread watcher_;
};

struct CliRun {
  int exit_status = -1;
  std::string out;
  std::string err;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ravlen-cli-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "bin");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A program on the test's own PATH, ahead of the system's.
  void AddTool(const std::string& name, const std::string& script) {
    const fs::path path = dir_ / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }

  // `tag` names the output files, so that runs at the same time keep theirs apart; the run ends
  // early (killed) when `stop` is signalled. A ravlen that has not ended within `deadline` is killed
  // and fails the test, so that a fault shows as a failure rather than a hang; and a ravlen whose
  // test process dies (killed by the test's own time limit) is killed with it.
  CliRun RunRavlen(std::vector<std::string> args, std::string tmpdir = {}, std::stop_token stop = {},
                   const std::string& tag = "", std::chrono::seconds deadline = kRavlenDeadline) {
    if (tmpdir.empty()) tmpdir = (dir_ / "tmp").string();
    const fs::path out = dir_ / ("out" + tag);
    const fs::path err = dir_ / ("err" + tag);
    // The shell's pid is ravlen's once it has exec'd, so that a test can signal it.
    std::vector<std::string> argv = {
        "setpriv", "--pdeathsig", "KILL", "sh", "-c",
        "echo $$ >\"$RAVLEN_TEST_PID\"; exec \"$0\" \"$@\" >\"$RAVLEN_TEST_OUT\" 2>\"$RAVLEN_TEST_ERR\"",
        RAVLEN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::stop_source kill;
    const std::stop_callback on_stop(stop, [&kill] { kill.request_stop(); });
    Deadline watch(deadline, [&kill] { kill.request_stop(); });
    auto outcome = RunProcess({.argv = argv,
                               .environment = {{"RAVLEN_TEST_OUT", out.string()},
                                               {"RAVLEN_TEST_ERR", err.string()},
                                               {"RAVLEN_TEST_PID", PidFile(tag).string()},
                                               {"TMPDIR", tmpdir},
                                               // A served API keeps its records in the test's own folder.
                                               {"XDG_STATE_HOME", (dir_ / "state-home").string()},
                                               {"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"}},
                               .stop = kill.get_token()});
    const bool overdue = watch.End();
    EXPECT_TRUE(outcome.has_value());
    EXPECT_FALSE(overdue) << "ravlen " << fmt::format("{}", fmt::join(args, " ")) << " did not end within "
                          << deadline.count() << " s and was killed";
    return CliRun{outcome ? outcome->exit_status : -1, ReadFile(out), ReadFile(err)};
  }

  fs::path PidFile(const std::string& tag) const { return dir_ / ("pid" + tag); }

  struct PtyRun {
    int exit_status = -1;
    std::string terminal;  // what ravlen wrote to standard error, a pseudo-terminal
    std::string out;
  };

  // Runs ravlen with standard error on a pseudo-terminal of its own and standard output to a file.
  PtyRun RunRavlenOnTerminal(const std::vector<std::string>& args) {
    PtyRun run;
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return run;
    }
    const std::string terminal_name = ::ptsname(terminal);
    const winsize size{.ws_row = 24, .ws_col = 120, .ws_xpixel = 0, .ws_ypixel = 0};
    ::ioctl(terminal, TIOCSWINSZ, &size);
    const std::string out_path = (dir_ / "out-pty").string();
    // Everything the child needs is made before fork: after it only async-signal-safe calls run.
    std::vector<std::string> argv_texts = {RAVLEN_BINARY};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : argv_texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts = {"TMPDIR=" + (dir_ / "tmp").string(),
                                          "PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin"};
    std::vector<char*> envp;
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid == 0) {
      // Ends with the test process, should a time limit kill it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setsid();
      const int slave = ::open(terminal_name.c_str(), O_RDWR);
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (slave < 0 || out < 0) ::_exit(126);
      ::dup2(slave, STDERR_FILENO);
      ::dup2(out, STDOUT_FILENO);
      ::close(slave);
      ::close(out);
      ::close(terminal);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // A ravlen that hangs is killed at the deadline and fails the test instead of holding it.
    Deadline watch(kRavlenDeadline, [pid] { ::kill(pid, SIGKILL); });
    // The terminal reads end (EIO) once the last process holding its other side has gone.
    char chunk[4096];
    for (;;) {
      const ssize_t got = ::read(terminal, chunk, sizeof chunk);
      if (got > 0) {
        run.terminal.append(chunk, static_cast<size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(terminal);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_FALSE(watch.End()) << "ravlen did not end within " << kRavlenDeadline.count() << " s and was killed";
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = ReadFile(out_path);
    return run;
  }

  // The pid of the ravlen started with `tag`, once it is known.
  pid_t WaitForPid(const std::string& tag) const {
    pid_t pid = 0;
    ::ravlen::testing::WaitFor([&] {
      pid = static_cast<pid_t>(std::atoi(ReadFile(PidFile(tag)).c_str()));
      return pid > 0;
    });
    return pid;
  }

  std::vector<fs::path> TransferDirs() const {
    std::vector<fs::path> dirs;
    if (fs::exists(dir_ / "tmp" / "ravlen")) {
      for (const auto& entry : fs::directory_iterator(dir_ / "tmp" / "ravlen")) dirs.push_back(entry.path());
    }
    return dirs;
  }

  fs::path dir_;
};

TEST_F(CliTest, VersionPrintsOnlyTheVersionEvenWithOtherOptions) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-version"}, {"--version=true", "-port", "1", "-cli-transfer", "-source-type", "x"}}) {
    const CliRun run = RunRavlen(args);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "version:\t" + VersionText() + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(TransferDirs().empty());
    EXPECT_FALSE(fs::exists(dir_ / "tmp" / "ravlen")) << "no tool checks or folders before -version";
  }
}

TEST_F(CliTest, HelpPrintsUsageOnStandardErrorAndExitsZero) {
  for (const std::string option : {"-h", "-help", "--help"}) {
    const CliRun run = RunRavlen({option});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith("Usage of "));
    EXPECT_THAT(run.err, HasSubstr("  -port int\n    \tapi server port (default 9000)\n"));
    EXPECT_THAT(run.err, HasSubstr("  -name string\n    \tunique name (default \"transfer-"));
    EXPECT_THAT(run.err, HasSubstr("  -null string\n    \tnull (default \"{nll}\")\n"));
    EXPECT_THAT(run.err, HasSubstr("  -target-compatibility-level string\n    \ttarget compatibility level (80-90-100)\n"));
    EXPECT_THAT(run.err, HasSubstr("  -cli-transfer\n    \tperform a cli transfer\n"));
  }
}

// The options README.md names, found by how it writes them: every single-dash name of two words or
// more ("-source-table"), which no other tool there spells so (theirs take two dashes or one
// letter); every backticked `-name`; and every option of its ravlen command examples, one-word ones
// included. Another tool's flags (psql -X, curl -s) and values such as '-infinity' stay out.
std::set<std::string> OptionsNamedIn(const std::string& markdown) {
  static const std::regex kMultiWord(R"((?:^|[\s`(])(-[a-z][a-z0-9]*(?:-[a-z0-9]+)+))");
  static const std::regex kBackticked(R"(`(-[a-z][a-z0-9-]*)`)");
  static const std::regex kAnyOption(R"((?:^|\s)(-[a-z][a-z0-9-]*))");
  std::set<std::string> options;
  auto collect = [&](const std::string& text, const std::regex& pattern) {
    for (auto match = std::sregex_iterator(text.begin(), text.end(), pattern); match != std::sregex_iterator();
         ++match) {
      options.insert((*match)[1].str());
    }
  };
  std::istringstream lines(markdown);
  bool continued = false;  // the line before was part of a ravlen command and ended in a backslash
  for (std::string line; std::getline(lines, line);) {
    collect(line, kMultiWord);
    collect(line, kBackticked);
    bool command = continued;
    if (!command && line.starts_with("    ")) {  // a code block's line
      std::istringstream words(line);
      std::string program;
      words >> program;
      command = program == "ravlen" || program.ends_with("/ravlen");
    }
    if (command) collect(line, kAnyOption);
    continued = command && line.ends_with('\\');
  }
  return options;
}

TEST(OptionsNamedIn, FindsRavlensOptionsAndNotOtherTools) {
  const std::pair<std::string, std::set<std::string>> cases[] = {
      {"    psql -X \"$URI\" -c \"select 1\"\n    curl -s -X POST localhost:9000/x -d @-\n", {}},
      {"| a timestamp 'infinity' or '-infinity' | NaN, -Infinity | `psql \\copy` |\n", {}},
      {"- `-merge-info-update`: matched rows, except `-merge-info-columns-excluded-on-update` (and `-keep-files`)\n",
       {"-merge-info-update", "-merge-info-columns-excluded-on-update", "-keep-files"}},
      {"With -keep-files the files stay; ninety-nine well-known x-y words do not count.\n", {"-keep-files"}},
      {"    build/release/src/ravlen -cli-transfer \\\n      -port 1 -null x \\\n      -name n\n    -after 1\n",
       {"-cli-transfer", "-port", "-null", "-name"}},
      {"    ravlen -version\n", {"-version"}},
  };
  for (const auto& [markdown, options] : cases) {
    SCOPED_TRACE(markdown);
    EXPECT_EQ(OptionsNamedIn(markdown), options);
  }
}

// The README and the program's options cannot drift apart unnoticed.
TEST_F(CliTest, EveryOptionTheReadmeNamesIsOneTheHelpLists) {
  const CliRun help = RunRavlen({"-h"});
  ASSERT_EQ(help.exit_status, 0);
  std::set<std::string> listed = {"-h", "-help"};  // understood, though the list leaves them out
  static const std::regex kListed(R"(^  (-[a-z0-9-]+))");
  std::istringstream lines(help.err);
  for (std::string line; std::getline(lines, line);) {
    if (std::smatch match; std::regex_search(line, match, kListed)) listed.insert(match[1].str());
  }
  ASSERT_TRUE(listed.contains("-cli-transfer")) << help.err;

  const std::set<std::string> named = OptionsNamedIn(ReadFile(RAVLEN_README));
  EXPECT_GE(named.size(), 10u) << "found too few options in " << RAVLEN_README << "; has the way it writes them changed?";
  std::vector<std::string> unknown;
  std::ranges::set_difference(named, listed, std::back_inserter(unknown));
  EXPECT_THAT(unknown, ::testing::IsEmpty()) << "named in " << RAVLEN_README << " but not listed by ravlen -h";
}

// Each container's argument list in the Kubernetes manifest, with the index Kubernetes fills in as
// 0: every one must be a command line ravlen takes (-version after them parses them all and exits 0;
// an unknown option or a bad value exits 2 first).
TEST_F(CliTest, TheKubernetesManifestRunsCommandLinesRavlenTakes) {
  const std::string manifest = ReadFile(RAVLEN_KUBERNETES_MANIFEST);
  static const std::regex kArgsStart(R"(^\s*args:\s*$)");
  static const std::regex kArgument(R"re(^\s*- "([^"]*)"\s*$)re");
  std::vector<std::vector<std::string>> commands;
  bool in_args = false;
  std::istringstream lines(manifest);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, kArgsStart)) {
      commands.emplace_back();
      in_args = true;
    } else if (in_args && std::regex_match(line, match, kArgument)) {
      commands.back().push_back(match[1].str() == "$(JOB_COMPLETION_INDEX)" ? "0" : match[1].str());
    } else {
      in_args = false;
    }
  }
  ASSERT_EQ(commands.size(), 3u) << "prepare, the indexed copy, verify";
  EXPECT_EQ(commands[0].front(), "-prepare-only");
  EXPECT_EQ(commands[1].front(), "-cli-transfer");
  EXPECT_THAT(commands[1], ::testing::Contains("-source-partition-index"));
  EXPECT_EQ(commands[2].front(), "-verify-only");
  for (std::vector<std::string>& command : commands) {
    command.push_back("-version");
    const CliRun run = RunRavlen(command);
    EXPECT_EQ(run.exit_status, 0) << command.front() << ": " << run.err;
  }
}

TEST_F(CliTest, BadOptionsPrintTheErrorAndUsageAndExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-cli-transfer=maybe"}, "invalid boolean value \"maybe\" for -cli-transfer: parse error"},
      {{"-source-type"}, "flag needs an argument: -source-type"},
  };
  for (const Case& c : cases) {
    const CliRun run = RunRavlen(c.args);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith(c.first_line + "\nUsage of "));
  }
}

TEST_F(CliTest, InvalidCliTransferLogsTheSortedMessagesAndExitsOne) {
  AddTool("psql", "exit 0");
  const CliRun run = RunRavlen({"-cli-transfer", "-source-type", "postgresql", "-source-name", "src",
                             "-source-connection-string", "postgres://x", "-source-table", "t", "-target-type",
                             "mssql", "-target-name", "dst", "-target-connection-string", "c", "-target-table", "t",
                             "-target-schema", "dbo", "-target-port", "1433", "-null", "a,b"});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.err,
              HasSubstr("cli_transfer.cc:"));
  EXPECT_THAT(run.err,
              HasSubstr(": error validating transfer :: map[null:must not contain a comma, a double quote, a "
                        "carriage return or a line feed source-schema:if query is not provided, must be provided "
                        "for source type postgresql target-database:must be provided for target type mssql "
                        "target-hostname:must be provided for target type mssql target-password:must be provided for "
                        "target type mssql target-port:to change the target port for mssql, enter it after a comma "
                        "in the target-hostname flag like 127.0.0.1,1433 target-type:you must install bcp to transfer data to "
                        "mssql "
                        "target-username:must be provided for target type mssql]\n"));
  EXPECT_THAT(run.err, StartsWith("ERROR\t"));
  EXPECT_THAT(run.out, HasSubstr("WARNING\t"));
  EXPECT_THAT(run.out, HasSubstr("bcp not found. please install bcp to transfer data to mssql :: "));
  EXPECT_THAT(run.out, ::testing::Not(HasSubstr("psql not found")));
}

TEST_F(CliTest, ValidCliTransferThatCannotRunFailsAndKeepsItsFolder) {
  AddTool("psql", "exit 0");
  const CliRun run = RunRavlen({"-cli-transfer", "-source-type", "postgresql", "-source-name", "src",
                             "-source-connection-string", "postgres://u:secret@127.0.0.1:1/db", "-source-schema",
                             "public", "-source-table", "t", "-target-type", "postgresql", "-target-name", "dst",
                             "-target-connection-string", "postgres://u:secret@127.0.0.1:1/db", "-target-schema",
                             "public", "-target-table", "t"});
  EXPECT_EQ(run.exit_status, 1);
  const auto dirs = TransferDirs();
  ASSERT_EQ(dirs.size(), 1u);
  const std::string id = dirs[0].filename().string();
  EXPECT_TRUE(fs::is_directory(dirs[0] / "pipe-files"));
  EXPECT_TRUE(fs::is_directory(dirs[0] / "final-csv"));
  EXPECT_THAT(run.out, HasSubstr("INFO\t"));
  EXPECT_THAT(run.out, HasSubstr(" created transfer " + id + " from src to dst\n"));
  EXPECT_THAT(run.out, HasSubstr(" transfer " + id + " status set to running\n"));
  EXPECT_THAT(run.out, HasSubstr(" transfer " + id + " cancelled\n"));
  EXPECT_THAT(run.out, HasSubstr(" transfer " + id + " status set to error\n"));
  EXPECT_THAT(run.err, HasSubstr(": error running transfer " + id + " :: "));
  EXPECT_THAT(run.out + run.err, ::testing::Not(HasSubstr("secret")));
}

// A transfer between two tables of the PostgreSQL test server.
std::vector<std::string> PostgresTransferArgs(std::string_view source_table, std::string_view target_table) {
  const std::string uri = ::ravlen::testing::PostgresUri();
  return {"-cli-transfer", "-source-type", "postgresql", "-source-name", "src", "-source-connection-string", uri,
          "-source-schema", "public", "-source-table", std::string(source_table), "-target-type", "postgresql",
          "-target-name", "dst", "-target-connection-string", uri, "-target-schema", "public", "-target-table",
          std::string(target_table), "-target-create-table-if-not-exists", "-target-drop-table-if-exists"};
}

TEST_F(CliTest, CompletedCliTransferExitsZeroAndRemovesItsFolderUnlessKept) {
  auto created = ::ravlen::testing::RunPsql(
      "DROP TABLE IF EXISTS public.cli_src; CREATE TABLE public.cli_src (id int, v text); "
      "INSERT INTO public.cli_src VALUES (1, 'a'), (2, NULL)");
  ASSERT_EQ(created.exit_status, 0) << created.err;
  for (const bool keep_files : {false, true}) {
    SCOPED_TRACE(keep_files);
    std::vector<std::string> args = PostgresTransferArgs("cli_src", "cli_dst");
    if (keep_files) args.push_back("-keep-files");
    const CliRun run = RunRavlen(args);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr(" complete\n"));
    EXPECT_THAT(run.out, ::testing::ContainsRegex(
                             "\nINFO\t[0-9/: ]+ transfer [0-9a-f-]{36} complete: 2 rows, 0\\.0 MB in [0-9]+\\.[0-9] s "
                             "\\([0-9]+ rows/s\\)\n"));
    EXPECT_EQ(TransferDirs().size(), keep_files ? 1u : 0u);
    EXPECT_EQ(::ravlen::testing::QueryPsql("SELECT count(*), count(v) FROM public.cli_dst").out, "2|1\n");
  }
}

// A dry run prints the plan, exits 0 only when the transfer could run, and leaves the target as it
// was whatever it was asked to drop, create or merge.
TEST_F(CliTest, DryRunPrintsThePlanAndChangesNothing) {
  auto created = ::ravlen::testing::RunPsql(
      "DROP TABLE IF EXISTS public.dry_src, public.dry_dst, public.dry_nokey, public.dry_none; "
      "CREATE TABLE public.dry_src (id int PRIMARY KEY, v text); INSERT INTO public.dry_src VALUES (1, 'a'), (2, NULL); "
      "CREATE TABLE public.dry_dst (id int PRIMARY KEY, v text); INSERT INTO public.dry_dst VALUES (9, 'kept'); "
      "CREATE TABLE public.dry_nokey (id int, v text)");
  ASSERT_EQ(created.exit_status, 0) << created.err;
  auto created_mysql = ::ravlen::testing::RunMariadb(
      "DROP TABLE IF EXISTS dry_dst_m; CREATE TABLE dry_dst_m (id int PRIMARY KEY, v text); "
      "INSERT INTO dry_dst_m VALUES (9, 'kept')");
  ASSERT_EQ(created_mysql.exit_status, 0) << created_mysql.err;

  const std::string uri = ::ravlen::testing::PostgresUri();
  const std::string password = "ravlen-test-pw";
  ASSERT_THAT(uri, HasSubstr(password));
  const auto args = [&](std::string_view target_table, std::vector<std::string> more) {
    std::vector<std::string> all = {"-dry-run", "-source-type", "postgresql", "-source-name", "src",
                                    "-source-connection-string", uri, "-source-schema", "public", "-source-table",
                                    "dry_src", "-target-type", "postgresql", "-target-name", "dst",
                                    "-target-connection-string", uri, "-target-schema", "public", "-target-table",
                                    std::string(target_table)};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  };
  const std::vector<std::string> into_mysql = {"-target-type", "mysql", "-target-connection-string",
                                               ::ravlen::testing::MysqlDsn(), "-target-schema", ""};
  const struct {
    std::string_view label;
    std::vector<std::string> args;
    std::string psql;  // a stand-in psql's script; none when empty
    int exit_status;
    std::vector<std::string> printed;
  } cases[] = {
      {"insert into an existing table", args("dry_dst", {}), "", 0,
       {"source columns and their pipe types:\n  id  int32 (declared integer)\n  v   ntext (declared text)\n",
        "  statements:\n    COPY \"public\".\"dry_dst\" (\"id\", \"v\") FROM STDIN WITH\n",
        "the transfer could run\n"}},
      {"through psql", args("dry_dst", {"-target-use-loader-program"}), "exit 0", 0,
       {"  loader program:\n    psql 'user='\\''ravlen'\\''", "-c '\\copy \"public\".\"dry_dst\" (\"id\", \"v\") FROM '\\''",
        "/final-csv/00000000000000000000000000000000.csv'\\'' WITH", "the transfer could run\n"}},
      {"psql missing", args("dry_dst", {"-target-use-loader-program"}), "exit 1", 1,
       {"failed checks:\n  loader missing: you must install psql to transfer data to postgresql\n",
        "the transfer could not run: 1 check failed\n"}},
      {"a missing table", args("dry_none", {}), "", 1,
       {"  the target table \"public\".\"dry_none\" does not exist, and -target-create-table-if-not-exists is not "
        "given\n"}},
      {"a missing table, created", args("dry_none", {"-target-create-table-if-not-exists"}), "", 0,
       {"statements on the target before the load:\n  create table if not exists \"public\".\"dry_none\" (\"id\" "
        "integer, \"v\" text)\n",
        "the load: the loader's statement is built from the columns of \"public\".\"dry_none\" once it is created\n",
        "the transfer could run\n"}},
      {"dropped and not created", args("dry_dst", {"-target-drop-table-if-exists"}), "", 1,
       {"  drop table if exists \"public\".\"dry_dst\"\n",
        "  the target table \"public\".\"dry_dst\" would be dropped, and -target-create-table-if-not-exists is not "
        "given\n"}},
      {"a merge into a table without a key", args("dry_nokey", {"-merge-info-update"}), "", 1,
       {"target: postgresql dst table public.dry_nokey (merge)\n", "  the load would fail :: error merging into table "
        "(dry_nokey) :: "}},
      {"a merge into a table created here", args("dry_none", {"-merge-info-update",
                                                              "-target-create-table-if-not-exists"}), "", 1,
       {"  a merge needs a key, and the target table \"public\".\"dry_none\" does not exist"}},
      {"a merge into mysql", args("dry_dst_m", {"-merge-info-update"}), "", 0,
       {"merge key: id\n", "    CREATE TABLE `dry_dst_mTemp", "    load data local infile '",
        "    INSERT INTO `dry_dst_m` (`id`, `v`) SELECT excluded.`id`, excluded.`v` FROM `dry_dst_mTemp"}},
      {"an invalid definition", args("", {}), "", 1, {"  target-table: must be provided\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_ / "bin" / "psql");
    if (!c.psql.empty()) AddTool("psql", c.psql);
    std::vector<std::string> run_args = c.args;
    if (c.label == "a merge into mysql") run_args.insert(run_args.end(), into_mysql.begin(), into_mysql.end());
    const CliRun run = RunRavlen(run_args);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    // Standard output holds the plan alone; the log goes to standard error.
    EXPECT_THAT(run.out, ::testing::ContainsRegex("^dry run of transfer [0-9a-f-]{36}: no row is moved and the target "
                                                  "is not changed\n"));
    EXPECT_THAT(run.out, ::testing::Not(::testing::ContainsRegex("(INFO|WARNING|ERROR)\t")));
    EXPECT_THAT(run.err, HasSubstr("INFO\t"));
    for (const std::string& text : c.printed) EXPECT_THAT(run.out, HasSubstr(text));
    EXPECT_THAT(run.out + run.err, ::testing::Not(HasSubstr(password)));
    EXPECT_TRUE(TransferDirs().empty());
  }

  EXPECT_EQ(::ravlen::testing::QueryPsql("SELECT id, v FROM public.dry_dst").out, "9|kept\n");
  EXPECT_EQ(::ravlen::testing::QueryPsql("SELECT to_regclass('public.dry_none') IS NULL").out, "t\n");
  EXPECT_EQ(::ravlen::testing::QueryMariadb("SELECT id, v FROM dry_dst_m").out, "9\tkept\n");
  EXPECT_EQ(::ravlen::testing::QueryMariadb("SELECT count(*) FROM information_schema.tables WHERE table_name LIKE "
                                            "'dry_dst_mTemp%'").out,
            "0\n");
}

TEST_F(CliTest, FailedCliTransferLogsTheErrorWithItsPercentSignsAndKeepsItsFolder) {
  const CliRun run = RunRavlen(PostgresTransferArgs("no%dtable", "cli_dst"));
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(TransferDirs().size(), 1u);
  EXPECT_THAT(run.err, HasSubstr(":: error getting source table column infos :: no columns found for table "
                                 "public.no%dtable\n"));
  EXPECT_THAT(run.out, ::testing::ContainsRegex("transfer [0-9a-f-]{36} error: 0 rows loaded of 0 read, 0\\.0 MB in "
                                                "[0-9]+\\.[0-9] s\n"));
}

// On a terminal a running transfer keeps one progress line on standard error, redrawn in place
// and erased at the end; the log lines stay whole around it.
TEST_F(CliTest, ATransferOnATerminalShowsAProgressLineRedrawnInPlace) {
  // About two seconds of reading, so that the line is drawn at least once.
  std::vector<std::string> args = PostgresTransferArgs("", "cli_pty_dst");
  const auto table = std::ranges::find(args, "-source-table");
  args.erase(table, table + 2);
  const auto schema = std::ranges::find(args, "-source-schema");
  args.erase(schema, schema + 2);
  args.insert(args.end(), {"-source-query",
                           "SELECT i FROM generate_series(1, 2000) AS i, LATERAL (SELECT pg_sleep(0.001 + i * 0)) AS pause"});
  const PtyRun run = RunRavlenOnTerminal(args);
  EXPECT_EQ(run.exit_status, 0) << run.terminal << run.out;
  EXPECT_THAT(run.terminal,
              ::testing::ContainsRegex(
                  "\r\x1b\\[K\\[[#-]{20}\\] [0-9]+ rows read, [0-9]+ loaded, [0-9]+\\.[0-9] MB, [0-9]+ rows/s"));
  // Erased last: nothing of it stays under the shell's prompt.
  EXPECT_THAT(run.terminal, ::testing::EndsWith("\r\x1b[K"));
  EXPECT_THAT(run.out, ::testing::ContainsRegex("transfer [0-9a-f-]{36} complete: 2000 rows"));
  EXPECT_EQ(::ravlen::testing::QueryPsql("SELECT count(*) FROM public.cli_pty_dst").out, "2000\n");
}

// A value the target refuses, in the second chunk, while the first is being loaded into a target
// held locked: the command line ends with that reason, not with the stopped loader's cancellation.
TEST_F(CliTest, ALateRefusedValueFailsTheTransferWithItsReasonWhileALoadRuns) {
  ASSERT_NO_FATAL_FAILURE(::ravlen::testing::MakeLateFailureTables());
  const std::string pg = ::ravlen::testing::PostgresUri();
  const std::string my = ::ravlen::testing::MysqlDsn();
  struct Case {
    const char* name;
    bool target_postgres;
    std::vector<std::string> args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"to mysql", false,
       {"-source-type", "postgresql", "-source-connection-string", pg, "-source-schema", "public", "-source-table",
        "late_nan", "-target-type", "mysql", "-target-connection-string", my, "-target-table", "late_nan_dst"},
       "column f :: mysql cannot store the floating-point value NaN"},
      {"to postgresql", true,
       {"-source-type", "mysql", "-source-connection-string", my, "-source-table", "late_nul", "-target-type",
        "postgresql", "-target-connection-string", pg, "-target-schema", "public", "-target-table", "late_nul_dst"},
       "column v :: the target cannot store a text with a NUL character"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<std::string> args = {"-cli-transfer", "-source-name", "src", "-target-name", "dst"};
    args.insert(args.end(), test.args.begin(), test.args.end());
    CliRun run;
    if (test.target_postgres) {
      ::ravlen::testing::PostgresTableLock lock("public.late_nul_dst");
      run = RunRavlen(args);
    } else {
      ::ravlen::testing::MysqlTableLock lock("late_nan_dst");
      run = RunRavlen(args);
    }
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_THAT(run.err, HasSubstr(test.reason));
    EXPECT_THAT(run.err, ::testing::Not(HasSubstr("context cancelled")));
    EXPECT_THAT(run.out, HasSubstr("status set to error"));
  }
}

// SIGTERM ends a command-line transfer the way a client's cancel does: its psql, waiting on a locked
// target, is killed and never commits, the folder goes, and the exit status is 1.
TEST_F(CliTest, SigtermCancelsACommandLineTransferAndItsLoader) {
  auto created = ::ravlen::testing::RunPsql(
      "DROP TABLE IF EXISTS public.cli_sig_src, public.cli_sig_dst; CREATE TABLE public.cli_sig_src (id int, v text); "
      "INSERT INTO public.cli_sig_src SELECT i, 'v' || i FROM generate_series(1, 100) i; "
      "CREATE TABLE public.cli_sig_dst (id int, v text)");
  ASSERT_EQ(created.exit_status, 0) << created.err;
  std::vector<std::string> args = PostgresTransferArgs("cli_sig_src", "cli_sig_dst");
  args.resize(args.size() - 2);  // the target exists and stays
  CliRun run;
  {
    ::ravlen::testing::PostgresTableLock lock("public.cli_sig_dst");
    std::thread running([&] { run = RunRavlen(args, {}, {}, "-sig"); });
    EXPECT_TRUE(::ravlen::testing::WaitFor([] { return ::ravlen::testing::WaitingPostgresCopies("cli_sig_dst") == 1; }));
    ::kill(WaitForPid("-sig"), SIGTERM);
    running.join();
  }
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.out, HasSubstr("received Terminated, cancelling every running transfer"));
  EXPECT_THAT(run.out, HasSubstr("status set to cancelled"));
  EXPECT_THAT(run.err, HasSubstr(":: context cancelled\n"));
  EXPECT_TRUE(TransferDirs().empty());
  // Had its psql survived, it would load its file now that the lock is gone.
  EXPECT_TRUE(::ravlen::testing::WaitFor([] { return ::ravlen::testing::WaitingPostgresCopies("cli_sig_dst") == 0; }));
  EXPECT_EQ(::ravlen::testing::QueryPsql("SELECT count(*) FROM public.cli_sig_dst").out, "0\n");
}

// The health check's answer once a server just started answers it, within ten seconds.
httplib::Result AwaitHealthCheck(httplib::Client& client) {
  httplib::Result health = client.Get("/healthcheck");
  for (int attempt = 0; attempt < 100 && !health; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    health = client.Get("/healthcheck");
  }
  return health;
}

// The server listens at the address given and, with a token file only its owner can read, answers
// only calls that bring the token; a token file others can read keeps it from starting.
TEST_F(CliTest, TheServerListensWhereToldAndWantsTheTokenFromItsFile) {
  const fs::path token_file = dir_ / "token";
  std::ofstream(token_file) << "t0ken-from-file\n";
  fs::permissions(token_file, fs::perms::owner_read | fs::perms::owner_write);

  const int port = ::ravlen::testing::ClosedPort();
  std::stop_source stop;
  CliRun server;
  std::thread serving([&] {
    server = RunRavlen({"-port", std::to_string(port), "-listen-address", "127.0.0.1", "-api-token-file",
                        token_file.string()},
                       {}, stop.get_token(), "-server");
  });
  httplib::Client client("127.0.0.1", port);
  const httplib::Result health = AwaitHealthCheck(client);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto refused = client.Get("/transfers/list");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto listed = client.Get("/transfers/list", {{"Authorization", "Bearer t0ken-from-file"}});
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
  stop.request_stop();
  serving.join();

  fs::permissions(token_file, fs::perms::group_read, fs::perm_options::add);
  const CliRun refused_start = RunRavlen({"-port", "0", "-api-token-file", token_file.string()}, {}, {}, "-open");
  EXPECT_EQ(refused_start.exit_status, 1);
  EXPECT_THAT(refused_start.err, HasSubstr("error reading api token file :: " + token_file.string() +
                                           " can be read by its group or by others"));

  const CliRun taken_address = RunRavlen({"-port", "0", "-listen-address", "192.0.2.1"}, {}, {}, "-elsewhere");
  EXPECT_EQ(taken_address.exit_status, 1);
  EXPECT_THAT(taken_address.err, HasSubstr("listen tcp 192.0.2.1:0: bind: "));
}

// Connection strings given as files never appear in the process's argument list, where any user of
// the machine can read them; giving an option and its file twin together is a usage error.
TEST_F(CliTest, ConnectionStringsFromFilesStayOutOfTheArgumentList) {
  const std::string uri = ::ravlen::testing::PostgresUri();
  const std::string password = uri.substr(uri.find(':', 11) + 1, uri.find('@') - uri.find(':', 11) - 1);
  ASSERT_FALSE(password.empty()) << uri;
  const fs::path uri_file = dir_ / "pg-uri";
  std::ofstream(uri_file) << uri << "\n";

  std::vector<std::string> args = PostgresTransferArgs("", "cli_file_dst");
  for (const char* option : {"-source-table", "-source-schema", "-source-connection-string", "-target-connection-string"}) {
    const auto found = std::ranges::find(args, option);
    args.erase(found, found + 2);
  }
  args.insert(args.end(), {"-source-connection-string-file", uri_file.string(), "-target-connection-string-file",
                           uri_file.string(), "-source-query",
                           "SELECT i FROM generate_series(1, 1000) AS i, LATERAL (SELECT pg_sleep(0.001 + i * 0)) AS p"});
  CliRun run;
  std::thread running([&] { run = RunRavlen(args, {}, {}, "-files"); });
  const pid_t pid = WaitForPid("-files");
  const std::string command_line = ReadFile(fs::path("/proc") / std::to_string(pid) / "cmdline");
  running.join();
  EXPECT_EQ(run.exit_status, 0) << run.err;
  // Written with the usual umask, the file can be read by others: it is used, with a warning.
  EXPECT_THAT(run.out, HasSubstr("WARNING\t"));
  EXPECT_THAT(run.out, HasSubstr(uri_file.string() + " holds a secret and can be read by its group or by others (chmod 600 " +
                                 uri_file.string() + ")\n"));
  EXPECT_THAT(command_line, HasSubstr("-source-connection-string-file"));
  EXPECT_EQ(command_line.find(password), std::string::npos);
  EXPECT_EQ(::ravlen::testing::QueryPsql("SELECT count(*) FROM public.cli_file_dst").out, "1000\n");

  args.insert(args.end(), {"-target-connection-string", uri});
  const CliRun both = RunRavlen(args, {}, {}, "-both");
  EXPECT_EQ(both.exit_status, 2);
  EXPECT_THAT(both.err, StartsWith("use -target-connection-string or -target-connection-string-file, not both\n"));

  const CliRun missing = RunRavlen({"-cli-transfer", "-source-connection-string-file", (dir_ / "absent").string()},
                                   {}, {}, "-missing");
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_THAT(missing.err, HasSubstr("error reading -source-connection-string-file :: " + (dir_ / "absent").string() +
                                     ": No such file or directory"));
}

TEST_F(CliTest, UnusableTemporaryRootExitsOne) {
  const fs::path blocker = dir_ / "not-a-dir";
  std::ofstream(blocker) << "x";
  const CliRun run = RunRavlen({"-cli-transfer"}, blocker.string());
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_THAT(run.err, HasSubstr("failed to create tmp dir :: "));
}

// A port to serve on: free a moment ago.
int FreePort() { return ::ravlen::testing::ClosedPort(); }

TEST_F(CliTest, WithoutCliTransferItServesTheApiAndATakenPortExitsOne) {
  const int port = FreePort();
  std::stop_source stop;
  CliRun server;
  std::thread serving([&] { server = RunRavlen({"-port", std::to_string(port)}, {}, stop.get_token(), "-server"); });

  httplib::Client client("127.0.0.1", port);
  const httplib::Result health = AwaitHealthCheck(client);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_THAT(health->body, HasSubstr("\"status\": \"available\""));

  const CliRun second = RunRavlen({"-port", std::to_string(port)}, {}, {}, "-second");
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_THAT(second.err, HasSubstr(fmt::format("listen tcp :{}: bind: ", port)));

  stop.request_stop();
  serving.join();
  EXPECT_THAT(server.out, HasSubstr(fmt::format("now listening on port {}\n", port)));
}

// SIGINT stops the API server: its running transfers are cancelled and their loaders killed, and it
// exits 0 once they have ended.
TEST_F(CliTest, SigintShutsTheServerDownAfterCancellingItsTransfers) {
  auto created = ::ravlen::testing::RunPsql(
      "DROP TABLE IF EXISTS public.cli_api_sig_src, public.cli_api_sig_dst; "
      "CREATE TABLE public.cli_api_sig_src (id int, v text); "
      "INSERT INTO public.cli_api_sig_src SELECT i, 'v' || i FROM generate_series(1, 100) i; "
      "CREATE TABLE public.cli_api_sig_dst (id int, v text)");
  ASSERT_EQ(created.exit_status, 0) << created.err;
  const int port = FreePort();
  CliRun server;
  {
    ::ravlen::testing::PostgresTableLock lock("public.cli_api_sig_dst");
    std::thread serving([&] { server = RunRavlen({"-port", std::to_string(port)}, {}, {}, "-server"); });
    httplib::Client client("127.0.0.1", port);
    const std::string uri = ::ravlen::testing::PostgresUri();
    const std::string body = fmt::format(
        R"([{{"name": "sig", "source-info": {{"source-connection": {{"name": "src", "type": "postgresql",
           "connection-string": "{0}", "schema": "public"}}, "source-table": "cli_api_sig_src"}},
           "target-info": {{"target-connection": {{"name": "dst", "type": "postgresql", "connection-string": "{0}",
           "schema": "public"}}, "target-table": "cli_api_sig_dst"}}}}])",
        uri);
    httplib::Result answer = client.Post("/transfers/create", body, "application/json");
    for (int attempt = 0; attempt < 100 && !answer; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      answer = client.Post("/transfers/create", body, "application/json");
    }
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 201) << answer->body;
    EXPECT_TRUE(
        ::ravlen::testing::WaitFor([] { return ::ravlen::testing::WaitingPostgresCopies("cli_api_sig_dst") == 1; }));
    ::kill(WaitForPid("-server"), SIGINT);
    serving.join();
  }
  EXPECT_EQ(server.exit_status, 0) << server.err;
  EXPECT_THAT(server.out, HasSubstr("received Interrupt, cancelling every running transfer"));
  EXPECT_THAT(server.out, HasSubstr("status set to cancelled"));
  EXPECT_THAT(server.out, HasSubstr(fmt::format("server on port {} stopped", port)));
  EXPECT_TRUE(TransferDirs().empty());
  EXPECT_TRUE(
      ::ravlen::testing::WaitFor([] { return ::ravlen::testing::WaitingPostgresCopies("cli_api_sig_dst") == 0; }));
  EXPECT_EQ(::ravlen::testing::QueryPsql("SELECT count(*) FROM public.cli_api_sig_dst").out, "0\n");
}

// The API's records outlive the process: after the server is killed, the next one on the same state
// folder answers for the ended transfer exactly as before, shows the one that was loading as an error
// saying why, removes its folder, and the folder never held a password. Two servers never share a
// folder.
TEST_F(CliTest, TransfersSurviveAKilledServerAndTheStateFolderHoldsNoSecret) {
  auto created = ::ravlen::testing::RunPsql(
      "DROP TABLE IF EXISTS public.cli_state_src, public.cli_state_done, public.cli_state_held; "
      "CREATE TABLE public.cli_state_src (id int, v text); "
      "INSERT INTO public.cli_state_src SELECT i, 'v' || i FROM generate_series(1, 100) i; "
      "CREATE TABLE public.cli_state_done (id int, v text); CREATE TABLE public.cli_state_held (id int, v text)");
  ASSERT_EQ(created.exit_status, 0) << created.err;
  const fs::path state = dir_ / "state";
  const std::string uri = ::ravlen::testing::PostgresUri();
  const auto definition = [&uri](std::string_view target) {
    return fmt::format(
        R"([{{"name": "kept", "source-info": {{"source-connection": {{"name": "src", "type": "postgresql",
           "connection-string": "{0}", "schema": "public"}}, "source-table": "cli_state_src"}},
           "target-info": {{"target-connection": {{"name": "dst", "type": "postgresql", "connection-string": "{0}",
           "schema": "public"}}, "target-table": "{1}"}}}}])",
        uri, target);
  };
  const auto first_id = [](const httplib::Result& answer) {
    return answer && answer->status == 201 ? nlohmann::json::parse(answer->body)["transfers"].begin().key() : std::string();
  };
  const int port = FreePort();
  httplib::Client client("127.0.0.1", port);
  const std::vector<std::string> serve = {"-port", std::to_string(port), "-listen-address", "127.0.0.1",
                                          "-state-dir", state.string()};

  std::string done_id, held_id, done_answer;
  CliRun killed;
  {
    std::thread serving([&] { killed = RunRavlen(serve, {}, {}, "-killed"); });
    ASSERT_TRUE(AwaitHealthCheck(client));
    const CliRun second = RunRavlen({"-port", std::to_string(FreePort()), "-state-dir", state.string()}, {}, {}, "-2");
    EXPECT_EQ(second.exit_status, 1);
    EXPECT_THAT(second.err, HasSubstr(fmt::format("error opening state folder :: state folder {} is in use by "
                                                  "another running ravlen (pid ",
                                                  state.string())));

    done_id = first_id(client.Post("/transfers/create", definition("cli_state_done"), "application/json"));
    ASSERT_FALSE(done_id.empty());
    EXPECT_TRUE(::ravlen::testing::WaitFor([&] {
      auto shown = client.Get("/transfers/show/" + done_id);
      if (shown && shown->body.find("\"status\": \"complete\"") != std::string::npos) done_answer = shown->body;
      return !done_answer.empty();
    }));
    ::ravlen::testing::PostgresTableLock lock("public.cli_state_held");
    held_id = first_id(client.Post("/transfers/create", definition("cli_state_held"), "application/json"));
    ASSERT_FALSE(held_id.empty());
    EXPECT_TRUE(::ravlen::testing::WaitFor(
        [] { return ::ravlen::testing::WaitingPostgresCopies("cli_state_held") == 1; }));
    // Long enough for the figures of the loading transfer to have been saved once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(WaitForPid("-killed"), SIGKILL);
    serving.join();
  }
  EXPECT_FALSE(TransferDirs().empty()) << "a killed server leaves the loading transfer's folder";

  std::stop_source stop;
  CliRun restarted;
  std::thread serving([&] { restarted = RunRavlen(serve, {}, stop.get_token(), "-restarted"); });
  ASSERT_TRUE(AwaitHealthCheck(client));
  auto done = client.Get("/transfers/show/" + done_id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, done_answer);
  auto held = client.Get("/transfers/show/" + held_id);
  ASSERT_TRUE(held);
  const nlohmann::json held_transfer = nlohmann::json::parse(held->body)["transfer"];
  EXPECT_EQ(held_transfer["status"], "error");
  EXPECT_EQ(held_transfer["error"],
            "interrupted: ravlen stopped while the transfer was running, and a restart does not resume it");
  EXPECT_TRUE(held_transfer["progress"].contains("ended-at"));
  EXPECT_TRUE(::ravlen::testing::WaitFor([&] { return TransferDirs().empty(); }));
  stop.request_stop();
  serving.join();

  const std::string password = uri.substr(uri.find(':', 11) + 1, uri.find('@') - uri.find(':', 11) - 1);
  ASSERT_FALSE(password.empty());
  for (const auto& entry : fs::directory_iterator(state)) {
    EXPECT_EQ(ReadFile(entry.path()).find(password), std::string::npos) << entry.path();
  }
  EXPECT_TRUE(
      ::ravlen::testing::WaitFor([] { return ::ravlen::testing::WaitingPostgresCopies("cli_state_held") == 0; }));
  EXPECT_EQ(::ravlen::testing::QueryPsql("SELECT count(*) FROM public.cli_state_held").out, "0\n");
}

}  // namespace
}  // namespace ravlen
