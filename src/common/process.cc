/*
 * Starts a program in its own process group, collects its output through one pipe and reports how
 * it ended. The parent reads until the pipe closes, then waits for the program in two steps, so
 * that a cancellation from another thread can't signal a pid that has been given away. A mutex
 * guards the two flags that the cancelling callback shares with the waiting code. The checked
 * variant turns an unsuccessful outcome into an error.
 */
#include "common/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/text.h"

extern char** environ;

namespace ravlen {
namespace {

// Inherited entries that an override names are left out, so the child doesn't find the old value
// beside the new one: PATH=/a with an override of PATH to /b gives just PATH=/b.
std::vector<std::string> BuildEnvironment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    bool overridden = false;
    for (const auto& [key, value] : overrides) overridden = overridden || key == name;
    if (!overridden) entries.emplace_back(text);
  }
  for (const auto& [key, value] : overrides) entries.push_back(key + "=" + value);
  return entries;
}

// Owns both ends of a pipe; -1 marks an end that is closed or was never opened, so closing twice
// does nothing.
class Pipe {
 public:
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  // Close-on-exec keeps these ends out of other programs started meanwhile; an inherited write end
  // would hold back the end of the output.
  bool Open() { return ::pipe2(fds_, O_CLOEXEC) == 0; }
  int read_fd() const { return fds_[0]; }
  int write_fd() const { return fds_[1]; }
  void CloseRead() { Close(fds_[0]); }
  void CloseWrite() { Close(fds_[1]); }

 private:
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2] = {-1, -1};
};

}  // namespace

std::string ProcessOutcome::Describe() const {
  // Tested first, because a cancelled program usually died from SIGKILL and would read as "signal:
  // killed".
  if (cancelled) return "context cancelled";
  if (term_signal != 0) {
    if (term_signal == SIGKILL) return "signal: killed";
    return fmt::format("signal: {}", ::strsignal(term_signal));
  }
  return fmt::format("exit status {}", exit_status);
}

Result<ProcessOutcome> RunProcess(const ProcessRequest& request) {
  if (request.argv.empty()) return Fail("no program to run");
  if (request.stop.stop_requested()) return Fail(Error::Cancelled());

  Pipe output_pipe;
  if (!output_pipe.Open()) return Fail("error creating pipe :: {}", std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A program that asks for input gets end of file at once and doesn't wait on our terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, output_pipe.write_fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output_pipe.write_fd(), STDERR_FILENO);

  // Its own process group, so that cancelling also reaches whatever the program starts. It starts
  // with no signal blocked and the usual dispositions: ravlen blocks SIGINT and SIGTERM in its own
  // threads (one thread takes them), which a child would otherwise inherit.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Without its flag, each of the attributes set below would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's pid, which is what lets kill(-pid) reach it.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  sigset_t default_dispositions;
  sigemptyset(&default_dispositions);
  sigaddset(&default_dispositions, SIGINT);
  sigaddset(&default_dispositions, SIGTERM);
  sigaddset(&default_dispositions, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_dispositions);

  std::vector<char*> argv;
  for (const std::string& arg : request.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // envp points into these strings, so they must stay alive and unchanged until the spawn call
  // returns.
  std::vector<std::string> environment = BuildEnvironment(request.environment);
  std::vector<char*> envp;
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // The error comes back as the return value, not through errno.
  const int spawn_error = ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) {
    if (spawn_error == ENOENT) return Fail("{}: executable file not found in PATH", Quote(request.argv[0]));
    return Fail("error starting {} :: {}", Quote(request.argv[0]), std::strerror(spawn_error));
  }
  // While the parent held a write end, the read loop below would never see end of file.
  output_pipe.CloseWrite();

  // The child is killed at most once and never after it was reaped, so a recycled pid is never hit.
  std::mutex reap_mutex;
  bool reaped = false;
  bool cancelled = false;
  // Runs at once on this thread if the stop came during the start. It is declared after the mutex
  // and flags it uses, so it is destroyed first, and its destructor waits for a callback still
  // running elsewhere.
  std::stop_callback on_cancel(request.stop, [&] {
    std::lock_guard lock(reap_mutex);
    if (!reaped) {
      cancelled = true;
      ::kill(-pid, SIGKILL);
    }
  });

  ProcessOutcome outcome;
  char buffer[8192];
  while (true) {
    // Drained before waiting, since a child facing a full pipe would block and never exit. End of
    // file comes when the last holder of the write end closes it, background children included.
    const ssize_t got = ::read(output_pipe.read_fd(), buffer, sizeof buffer);
    if (got > 0) {
      outcome.output.append(buffer, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }

  siginfo_t info{};
  // WNOWAIT leaves the ended child unreaped, so its pid stays taken until the flag below is set.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(reap_mutex);
    reaped = true;
    outcome.cancelled = cancelled;
  }
  int wait_status = 0;
  while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wait_status)) outcome.exit_status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) outcome.term_signal = WTERMSIG(wait_status);
  return outcome;
}

Result<std::string> RunProcessChecked(const ProcessRequest& request, std::string* output) {
  auto outcome = RunProcess(request);
  if (!outcome) return std::unexpected(outcome.error());
  // Copied before the checks, so a failed or cancelled run hands over its output too; it is left
  // untouched when the program didn't start.
  if (output != nullptr) *output = outcome->output;
  if (outcome->cancelled) return Fail(Error::Cancelled());
  if (!outcome->Succeeded()) return Fail(outcome->Describe());
  return std::move(outcome->output);
}

}  // namespace ravlen
