#pragma once
// The one way the product starts another program: an argument vector (never a
// shell), an explicit environment, bounded capture and a deadline.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace norva::process {

using Clock = std::chrono::steady_clock;

// How the child's environment is made from ours.
struct Environment {
  bool inherit = true;                                   // false: start from empty
  std::vector<std::string> remove;                       // names removed after inheriting
  std::vector<std::pair<std::string, std::string>> set;  // added or replaced, in order

  static Environment inherited() { return {}; }
  static Environment empty() {
    Environment e;
    e.inherit = false;
    return e;
  }
};

// The environment a child would see, as NAME=VALUE entries.
std::vector<std::string> build_environment(const Environment& env);

// Why a start failed.
struct SpawnError {
  int error = 0;          // errno
  bool not_found = false; // the program does not exist (or is not on the search path)
  std::string text() const;
};

enum class Stdin { Null, Inherit, Bytes };
enum class Stdout { Null, Capture };

struct SpawnOptions {
  std::string program;  // a path; without '/', looked up on `search_path`
  std::vector<std::string> args;  // without the program itself
  Environment env;
  std::optional<std::filesystem::path> cwd;
  Stdin stdin_mode = Stdin::Null;
  Stdout stdout_mode = Stdout::Null;
  bool new_process_group = false;
  // Directories searched for a bare program name; nullopt: our own PATH.
  std::optional<std::string> search_path;
};

// How a child ended, as the operating system reports it.
struct ExitStatus {
  bool exited = false;  // false: killed by `signal`
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
  std::string text() const;  // "exit status: 1", "signal: 9 (SIGKILL)"
};

// A started child. It owns the process until it is reaped; dropping an
// unreaped child kills and reaps it so nothing is left as a zombie.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool reaped() const { return pid_ <= 0; }
  // Readable once the child has ended; -1 where the system offers no such descriptor.
  int exit_fd() const { return pidfd_; }

  // Without waiting: the status when it has ended, nullopt while it runs.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until it ends.
  Result<ExitStatus> wait();
  // SIGKILL to the child (or its whole group when it leads one).
  Status kill();
  // Waits at most `limit` for the exit, event-driven where the system allows.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);

  // Pipes to the child, -1 when not asked for. The caller may take them.
  int stdin_fd = -1;
  int stdout_fd = -1;

 private:
  friend Result<Child> spawn_impl(const SpawnOptions&, SpawnError*);
  friend void reap_in_background(Child child);
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool group_leader_ = false;
  void close_fds();
};

// Leaves the child running and reaps it from a background thread when it ends,
// so a process we stop tracking never lingers as a zombie.
void reap_in_background(Child child);

// Starts a child; the error carries errno and whether the program was missing.
std::expected<Child, SpawnError> spawn(const SpawnOptions& options);

// --- run to completion under a deadline ---------------------------------

struct RunOptions {
  std::string program;
  std::vector<std::string> args;
  Environment env;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> search_path;
  std::optional<std::string> input;      // fed to standard input; nullopt: null device
  bool capture = false;                  // standard output captured, else null device
  size_t capture_limit = 65536;          // bytes accepted; one more is read to see the excess
  bool drain_excess = false;             // keep reading (and dropping) past the limit until end of stream
  std::chrono::milliseconds timeout{20000};
  bool new_process_group = false;        // the child leads a group; kills go to the whole group
  std::chrono::milliseconds poll_interval{50};  // upper bound between checks where no event wakes us
  // Called once, before the child is killed at the deadline or after a failed
  // wait, while it still runs: lets a caller publish "outcome unknown" before
  // anyone can see the child gone. Must not throw.
  std::function<void()> before_kill;
};

enum class RunEnd {
  Exited,      // `status` tells how; output complete when captured
  TimedOut,    // the deadline passed (child killed and reaped)
  WaitFailed,  // the status could not be read (child killed and reaped)
};

struct RunResult {
  RunEnd end = RunEnd::Exited;
  ExitStatus status;
  std::string output;            // at most capture_limit bytes
  bool output_exceeded = false;  // more than capture_limit bytes came
  bool output_complete = false;  // end of stream was reached before the deadline
  bool output_error = false;     // reading failed
  bool input_error = false;      // writing the input failed (other than the child closing it after exiting 0)
  bool input_complete = true;    // all input was written (or none was asked)
  // The child's process id, also its group's id when it led one: what is left of
  // the group after the child was reaped can still be signalled.
  pid_t pid = -1;
};

// Runs the program and waits for it, its output and its input writer, all
// event-driven on one thread. A failure to start is the SpawnError.
std::expected<RunResult, SpawnError> run(const RunOptions& options);

// The absolute path of `name` on `search_path` (colon separated), if any
// executable regular file is there.
std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& search_path);

}  // namespace norva::process
