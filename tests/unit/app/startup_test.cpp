// The executable's command line as a desktop launcher or a person uses it,
// without a display: what it prints, where, and how it ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/paths.hpp"

namespace norva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The prefix the executable puts before its one-line startup failure. The tests expect it at the
// very start of standard error when a run reaches the window, and nowhere when help, a version or
// a command ends the run first.
constexpr const char* kStartupFailed = "error while running NorvaAI Quorvane desktop: ";

// The outcome of one run. code keeps -1 unless the child exited normally, so a kill, a signal or a
// failed fork all show as -1.
struct Ran {
  int code = -1;
  std::string out, err;
};

// Reads the whole file as raw bytes. If the file is missing, the stream fails quietly and the
// result is an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// norva-desktop with `args`, no DISPLAY nor WAYLAND_DISPLAY, its output in files.
Ran run_desktop(const std::vector<std::string>& args) {
  test::TempDir dir;
  const std::string program = (test::binary_dir() / "norva-desktop").string();
  const std::string out_path = (dir.path() / "out").string();
  const std::string err_path = (dir.path() / "err").string();
  // The environment is replaced outright rather than extended, so no DISPLAY or WAYLAND_DISPLAY
  // reaches the child. HOME and the data directory point inside the temporary directory, so a run
  // writes nothing outside it.
  std::vector<std::string> env_text = {"HOME=" + dir.path().string(),
                                       "XDG_DATA_HOME=" + (dir.path() / "data").string(), "PATH=/usr/bin:/bin"};
  // execve wants null-terminated arrays of mutable char pointers. These point into program, args
  // and env_text, which must stay alive until the call.
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    // Exit code 126 here and 127 after execve both mean the program never ran. A test failing with
    // either code points at the harness, not at the executable.
    if (out < 0 || err < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  Ran ran;
  if (pid < 0) return ran;
  int status = 0;
  // Polls every 10 ms for up to 60 s instead of blocking in waitpid, so a child that hangs can
  // still be killed.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  pid_t done = 0;
  while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // The child is killed and reaped so no zombie is left behind. The failure is recorded, but the
  // outputs are still read for the report.
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    ADD_FAILURE() << "norva-desktop did not end";
  }
  ran.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.out = slurp(out_path);
  ran.err = slurp(err_path);
  return ran;
}

// Every argument set here must get past argument parsing: exit code 1, nothing on standard output,
// and exactly one line on standard error that starts with the prefix and contains no usage text.
TEST(Startup, ArgumentsItDoesNotKnowNeverStopTheWindow) {
  // A launcher's own arguments, and none at all: both go on to the window,
  // which fails here for want of a display and says so with the one prefix.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--launcher-option"}, {"%U"}, {"-psn_0_12345", "file:///tmp/x"}, {"--port", "9"}, {"serve-me"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const Ran r = run_desktop(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // rfind with a start position of 0 can only match at index 0, so this is a "starts with"
    // check.
    EXPECT_EQ(r.err.rfind(kStartupFailed, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("Usage"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
  }
}

// Help and version print to standard output and exit 0, even after an unknown launcher argument.
// invoke without a name prints usage to standard error with code 2, an unknown command exits 1,
// and a bad serve port exits 2 with its own message.
TEST(Startup, HelpVersionAndTheTwoCommandsKeepTheirMeaning) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_starts;
    std::string err_starts;
  };
  const Case cases[] = {
      {{"--version"}, 0, "0.3.0\n", ""},
      {{"--help"}, 0, "Usage:\n", ""},
      {{"-h"}, 0, "Usage:\n", ""},
      {{"--launcher-option", "--help"}, 0, "Usage:\n", ""},
      {{"invoke"}, 2, "", "Usage:\n"},
      {{"invoke", "no_such_command"}, 1, "", ""},
      {{"serve", "--port", "x"}, 2, "", "serve: --port takes a number from 0 to 65535\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Ran r = run_desktop(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    // An empty expected prefix matches any text, so the branch below adds an exact check for an
    // empty output.
    EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
    if (c.out_starts.empty()) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err.rfind(c.err_starts, 0), 0u) << r.err;
    // None of these cases reach the window, so the startup-failure prefix must be absent.
    EXPECT_EQ(r.err.find(kStartupFailed), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace norva
