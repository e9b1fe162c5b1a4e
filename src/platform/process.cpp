/*
 * Starts child processes with posix_spawn and drives them to completion. spawn resolves the
 * program against a search path and connects stdin and stdout to pipes or /dev/null. It always
 * sends stderr to /dev/null, resets signal state, may put the child in a group of its own, and
 * wraps pid, pidfd and pipe ends in a Child. Child owns those descriptors and the pid: destroying
 * an unreaped Child kills and waits for it, and reaping clears pid_. run pairs spawn with Runner,
 * a poll loop that feeds input, captures output up to a limit and enforces a deadline.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

// The parent's environment, copied by build_environment when inherit is set.
extern char** environ;

namespace norva::process {
namespace {

// Writes to a pipe whose reader has gone must give EPIPE, not end us.
void ignore_sigpipe_once() {
  static std::once_flag once;
  // The disposition is process-wide and is set at most once; spawn resets it to the default in
  // children.
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// A pidfd becomes readable when the child exits, which lets poll wake at exit. -1 where it is
// unavailable, and the waiting code then falls back to short sleeps.
int open_pidfd(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// A normal exit sets exited and code; death by a signal sets only signal.
ExitStatus decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

// Adds O_NONBLOCK while keeping the flags already set.
bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Destroys only the objects whose init succeeded, on every return path of spawn_impl.
struct SpawnResources {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnResources() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// An entry without '=' is a name in full.
std::string env_name(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

// Inherited entries, minus the names in remove, come first; each name in set then replaces every
// earlier entry with that name. PATH=/bin inherited with set {PATH:"/x"} ends with PATH=/x
// appended last. remove applies to inherited entries only.
std::vector<std::string> build_environment(const Environment& env) {
  std::vector<std::string> out;
  if (env.inherit && environ != nullptr) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      const std::string name = env_name(entry);
      if (std::find(env.remove.begin(), env.remove.end(), name) != env.remove.end()) continue;
      out.push_back(std::move(entry));
    }
  }
  for (const auto& [name, value] : env.set) {
    std::erase_if(out, [&](const std::string& e) { return env_name(e) == name; });
    out.push_back(name + "=" + value);
  }
  return out;
}

std::string SpawnError::text() const { return std::strerror(error); }

std::string ExitStatus::text() const {
  if (exited) return "exit status: " + std::to_string(code);
  // Example: 9 gives "signal: 9 (SIGKILL)"; an unknown number gets no name.
  const char* abbrev = sigabbrev_np(signal);
  std::string s = "signal: " + std::to_string(signal);
  if (abbrev != nullptr) s += std::string(" (SIG") + abbrev + ")";
  return s;
}

// Empty entries are skipped rather than meaning the current directory: "/usr/bin::/bin" checks
// /usr/bin/name, then /bin/name. The <= bound lets the last entry run; an empty search path checks
// nothing.
std::optional<std::filesystem::path> find_program(const std::string& name, const std::string& search_path) {
  if (name.empty()) return std::nullopt;
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(':', start);
    if (end == std::string::npos) end = search_path.size();
    std::string dir = search_path.substr(start, end - start);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      struct stat st{};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// --- Child ---------------------------------------------------------------

Child::Child(Child&& o) noexcept
    : stdin_fd(std::exchange(o.stdin_fd, -1)),
      stdout_fd(std::exchange(o.stdout_fd, -1)),
      pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::exchange(o.pidfd_, -1)),
      group_leader_(o.group_leader_) {}

// Destroying first kills and reaps any child this object held before it takes o's.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    stdin_fd = std::exchange(o.stdin_fd, -1);
    stdout_fd = std::exchange(o.stdout_fd, -1);
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    group_leader_ = o.group_leader_;
  }
  return *this;
}

// Pipes are closed first, so the child sees end of input; an unreaped child is killed and waited
// for, leaving no zombie.
Child::~Child() {
  close_fds();
  if (pid_ > 0) {
    (void)kill();
    (void)wait();
  }
  close_fd(pidfd_);
}

void Child::close_fds() {
  close_fd(stdin_fd);
  close_fd(stdout_fd);
}

// WNOHANG: 0 means still running, given as an empty optional. Once reaped, pid_ is -1, so later
// calls fail instead of waiting on a pid that may be reused.
Result<std::optional<ExitStatus>> Child::try_wait() {
  if (pid_ <= 0) return fail("child already reaped");
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(std::strerror(errno));
  if (r == 0) return std::optional<ExitStatus>{};
  pid_ = -1;
  close_fd(pidfd_);
  return std::optional<ExitStatus>{decode(st)};
}

// Retries when a signal interrupts the wait.
Result<ExitStatus> Child::wait() {
  if (pid_ <= 0) return fail("child already reaped");
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    int err = errno;
    if (err == ECHILD) {  // somebody else reaped it; nothing left to wait for
      pid_ = -1;
      close_fd(pidfd_);
    }
    return fail(std::strerror(err));
  }
  pid_ = -1;
  close_fd(pidfd_);
  return decode(st);
}

// With a group, -pid signals every member. It fails only when the leader kill fails and the group
// kill also failed or was not tried, so a live group whose leader is gone still counts as success.
Status Child::kill() {
  if (pid_ <= 0) return fail("child already reaped");
  int rc = 0;
  if (group_leader_) rc = ::kill(-pid_, SIGKILL);
  // The leader itself too: a group kill can miss it if it changed group.
  int rc2 = ::kill(pid_, SIGKILL);
  if (rc2 != 0 && (rc != 0 || !group_leader_)) return fail(std::strerror(errno));
  return {};
}

// Returns an empty optional when the limit passes without an exit. With a pidfd it sleeps in poll,
// which wakes at exit, for at most 50 ms; without one it sleeps 5 ms at a time.
Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    auto st = try_wait();
    if (!st || st->has_value()) return st;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<ExitStatus>{};
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

// Closing the pipes gives the child end of input on stdin and an error on any write to stdout; a
// detached thread then waits so no zombie is left.
void reap_in_background(Child child) {
  if (child.reaped()) return;
  child.close_fds();
  try {
    std::thread([c = std::move(child)]() mutable { (void)c.wait(); }).detach();
  } catch (...) {
    // No thread to wait with: the child is ended rather than left unreaped.
  }
}

// --- spawn -----------------------------------------------------------------

Result<Child> spawn_impl(const SpawnOptions& o, SpawnError* err) {
  // err must be non-null. set_err records the errno and whether the program was not found, then
  // returns a generic failure that spawn turns into the SpawnError.
  ignore_sigpipe_once();
  auto set_err = [&](int e, bool nf) {
    err->error = e;
    err->not_found = nf;
    return fail("spawn");
  };

  std::string program = o.program;
  // A name containing '/' is used as given; otherwise it is searched in search_path, or in PATH
  // when none is given. With neither, nothing is found.
  if (program.find('/') == std::string::npos) {
    std::string path;
    if (o.search_path) {
      path = *o.search_path;
    } else if (const char* p = ::getenv("PATH")) {
      path = p;
    }
    auto found = find_program(program, path);
    if (!found) return set_err(ENOENT, true);
    program = found->string();
  }

  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1]}) close_fd(*fd);
  };
  // O_CLOEXEC keeps our pipe ends out of other children; the dup2 onto 0 and 1 gives the child
  // copies without that flag.
  if (o.stdin_mode == Stdin::Bytes && ::pipe2(in_pipe, O_CLOEXEC) != 0) return set_err(errno, false);
  if (o.stdout_mode == Stdout::Capture && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return set_err(e, false);
  }

  SpawnResources r;
  if (posix_spawn_file_actions_init(&r.actions) != 0 || posix_spawnattr_init(&r.attr) != 0) {
    cleanup();
    return set_err(ENOMEM, false);
  }
  r.actions_ok = r.attr_ok = true;

  switch (o.stdin_mode) {
    case Stdin::Null: posix_spawn_file_actions_addopen(&r.actions, 0, "/dev/null", O_RDONLY, 0); break;
    case Stdin::Bytes: posix_spawn_file_actions_adddup2(&r.actions, in_pipe[0], 0); break;
    case Stdin::Inherit: break;
  }
  if (o.stdout_mode == Stdout::Capture) {
    posix_spawn_file_actions_adddup2(&r.actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&r.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // Standard error never reaches us: it may hold credentials.
  posix_spawn_file_actions_addopen(&r.actions, 2, "/dev/null", O_WRONLY, 0);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&r.actions, o.cwd->c_str());
#if defined(__GLIBC__)
  // Nothing of ours leaks into the child, even descriptors opened without O_CLOEXEC.
  posix_spawn_file_actions_addclosefrom_np(&r.actions, 3);
#endif

  // The child starts with an empty signal mask and default handlers for the listed signals, which
  // undoes the SIGPIPE ignore set by ignore_sigpipe_once.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  posix_spawnattr_setsigmask(&r.attr, &empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2})
    sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&r.attr, &defaults);
  if (o.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its pid, which Child::kill
    // relies on for -pid.
    posix_spawnattr_setpgroup(&r.attr, 0);
  }
  posix_spawnattr_setflags(&r.attr, flags);

  std::vector<std::string> argv_s;
  argv_s.reserve(o.args.size() + 1);
  // argv[0] is the program as given, not the resolved path: "git" runs /usr/bin/git with argv[0]
  // "git".
  argv_s.push_back(o.program);
  argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = build_environment(o.env);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &r.actions, &r.attr, argv.data(), envp.data());
  // The parent closes the child's ends, so end of output arrives once the child closes its copy.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  if (rc != 0) {
    cleanup();
    // posix_spawn's ENOENT is also reported as not found.
    return set_err(rc, rc == ENOENT);
  }

  Child c;
  c.pid_ = pid;
  // A missing pidfd (-1) only makes waiting poll on a timer.
  c.pidfd_ = open_pidfd(pid);
  c.group_leader_ = o.new_process_group;
  c.stdin_fd = std::exchange(in_pipe[1], -1);
  c.stdout_fd = std::exchange(out_pipe[0], -1);
  return c;
}

std::expected<Child, SpawnError> spawn(const SpawnOptions& options) {
  SpawnError err;
  auto c = spawn_impl(options, &err);
  if (!c) return std::unexpected(err);
  return std::move(*c);
}

// --- run ---------------------------------------------------------------------

namespace {

// Holds references to the options and the child, which must outlive go.
class Runner {
 public:
  Runner(const RunOptions& o, Child& c) : o_(o), c_(c) {}

  // Each turn checks for exit, finishes once exited with both pipes closed, enforces the deadline,
  // then waits for pipe or exit events.
  RunResult go() {
    deadline_ = Clock::now() + o_.timeout;
    if (c_.stdout_fd >= 0) set_nonblocking(c_.stdout_fd);
    if (c_.stdin_fd >= 0) {
      set_nonblocking(c_.stdin_fd);
      res_.input_complete = false;
      // Empty input closes stdin at once, so the child sees end of input immediately.
      if (o_.input->empty()) finish_input(true);
    }
    if (!o_.capture) res_.output_complete = true;

    for (;;) {
      if (!exit_) {
        auto st = c_.try_wait();
        if (!st) return abandon(RunEnd::WaitFailed);
        if (st->has_value()) {
          exit_ = **st;
          // A failed child returns at once, without reading the rest of its output.
          if (!exit_->success()) return finish();  // a failed child's output is of no use
        }
      }
      if (exit_ && c_.stdout_fd < 0 && c_.stdin_fd < 0) return finish();
      auto now = Clock::now();
      // At the deadline a child that has exited still finishes with the output read so far; one
      // still running is killed.
      if (now >= deadline_) return exit_ ? finish() : abandon(RunEnd::TimedOut);
      wait_events(std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - now));
    }
  }

 private:
  const RunOptions& o_;
  Child& c_;
  RunResult res_;
  Clock::time_point deadline_;
  std::optional<ExitStatus> exit_;
  size_t written_ = 0;

  void wait_events(std::chrono::milliseconds left) {
    pollfd fds[3];
    nfds_t n = 0;
    int out_i = -1, in_i = -1;
    if (c_.stdout_fd >= 0) out_i = static_cast<int>(n), fds[n++] = {c_.stdout_fd, POLLIN, 0};
    if (c_.stdin_fd >= 0) in_i = static_cast<int>(n), fds[n++] = {c_.stdin_fd, POLLOUT, 0};
    // Once the exit is recorded, only the pipes are watched.
    int pid_fd = exit_ ? -1 : pidfd();
    if (pid_fd >= 0) fds[n++] = {pid_fd, POLLIN, 0};
    // With a pidfd every wake-up is an event; the interval only bounds a missed one.
    long long ms = std::min<long long>(left.count(), o_.poll_interval.count());
    // At least 1 ms, so a deadline under a millisecond away does not turn poll into a busy loop.
    if (ms < 1) ms = 1;
    int rc = ::poll(fds, n, static_cast<int>(ms));
    if (rc <= 0) return;
    if (out_i >= 0 && fds[out_i].revents) read_output();
    if (in_i >= 0 && fds[in_i].revents) write_input();
  }

  int pidfd() const { return c_.exit_fd(); }

  void read_output() {
    char buf[65536];
    for (;;) {
      // One byte beyond the limit is accepted so overflow can be detected: limit 10 with 8 held
      // gives room 3, and 11 held gives 0. With drain_excess, reading goes on and the bytes are
      // dropped, so the child never blocks on a full pipe.
      const size_t room = o_.capture_limit + 1 - std::min(res_.output.size(), o_.capture_limit + 1);
      if (room == 0 && !o_.drain_excess) {
        res_.output_exceeded = true;
        res_.output_complete = true;
        close_fd(c_.stdout_fd);
        return;
      }
      size_t want = room == 0 ? sizeof buf : std::min(room, sizeof buf);
      ssize_t r = ::read(c_.stdout_fd, buf, want);
      if (r > 0) {
        // Bytes read with no room left are discarded.
        if (room > 0) res_.output.append(buf, static_cast<size_t>(r));
        continue;
      }
      if (r == 0) {
        res_.output_complete = true;
        close_fd(c_.stdout_fd);
        return;
      }
      if (errno == EINTR) continue;
      // The pipe is empty for now; poll reports when more arrives.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      res_.output_error = true;
      close_fd(c_.stdout_fd);
      return;
    }
  }

  void write_input() {
    const std::string& in = *o_.input;
    // A partial write advances written_; EAGAIN returns until poll reports the pipe writable.
    while (written_ < in.size()) {
      ssize_t w = ::write(c_.stdin_fd, in.data() + written_, in.size() - written_);
      if (w > 0) {
        written_ += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // A zero write or any other error, such as EPIPE after the child closed its stdin, marks the
      // input as failed.
      finish_input(false);
      return;
    }
    finish_input(true);
  }

  void finish_input(bool ok) {
    res_.input_complete = ok;
    res_.input_error = !ok;
    close_fd(c_.stdin_fd);
  }

  RunResult finish() {
    // Trims the byte read beyond the limit, and records that the limit was exceeded.
    if (res_.output.size() > o_.capture_limit) {
      res_.output_exceeded = true;
      res_.output.resize(o_.capture_limit);
    }
    res_.end = RunEnd::Exited;
    res_.status = *exit_;
    close_fd(c_.stdout_fd);
    close_fd(c_.stdin_fd);
    return std::move(res_);
  }

  RunResult abandon(RunEnd why) {
    close_fd(c_.stdin_fd);
    // Runs with stdin already closed and the child still alive.
    if (o_.before_kill) o_.before_kill();
    (void)c_.kill();
    (void)c_.wait();
    close_fd(c_.stdout_fd);
    res_.end = why;
    if (res_.output.size() > o_.capture_limit) {
      res_.output_exceeded = true;
      res_.output.resize(o_.capture_limit);
    }
    return std::move(res_);
  }
};

}  // namespace

// Input given means piped stdin, otherwise /dev/null; capture means a stdout pipe. The pid is
// saved before go, because reaping inside go clears it in the Child.
std::expected<RunResult, SpawnError> run(const RunOptions& o) {
  SpawnOptions s;
  s.program = o.program;
  s.args = o.args;
  s.env = o.env;
  s.cwd = o.cwd;
  s.search_path = o.search_path;
  s.stdin_mode = o.input ? Stdin::Bytes : Stdin::Null;
  s.stdout_mode = o.capture ? Stdout::Capture : Stdout::Null;
  s.new_process_group = o.new_process_group;
  auto child = spawn(s);
  if (!child) return std::unexpected(child.error());
  const pid_t pid = child->pid();
  Runner r(o, *child);
  RunResult res = r.go();
  res.pid = pid;
  return res;
}

}  // namespace norva::process
