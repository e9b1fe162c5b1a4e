/*
 * Tests run() and spawn() from the process layer by starting the proc_tool helper with a list of
 * step arguments. run() is checked for bounded capture, draining past the bound, byte-exact
 * output, exit status texts, deadlines that kill the child or its whole group, and the before_kill
 * hook. It is also checked for feeding input while reading, environment edits, start failures and
 * the program search path. Several tests count open descriptors and zombie children afterwards to
 * show each run closes what it opened and reaps what it started. The Child tests cover try_wait,
 * kill, wait, background reaping and ending a child when its handle is dropped.
 */
#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "core/text.hpp"
#include "support/paths.hpp"
#include "support/system.hpp"

namespace norva::process {
namespace {

using test::zombie_children;

using namespace std::chrono_literals;

// Captures output with a 10 s timeout, so a hung child fails the test instead of blocking it.
RunOptions tool(std::vector<std::string> steps) {
  RunOptions o;
  o.program = test::helper("proc_tool").string();
  o.args = std::move(steps);
  o.capture = true;
  o.timeout = 10s;
  return o;
}

// On a spawn failure it returns an empty RunResult, so the caller's checks fail instead of
// dereferencing a missing value.
RunResult must_run(const RunOptions& o) {
  auto r = run(o);
  EXPECT_TRUE(r.has_value()) << "spawn failed: " << (r ? "" : r.error().text());
  return r ? *r : RunResult{};
}

int open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  // The minus one discounts the descriptor opendir itself holds while the directory is listed;
  // entries starting with a dot are skipped as well.
  return n - 1;
}

// Output size is min(bytes, limit) and output_exceeded is set only when bytes exceed the limit:
// 65536 at a limit of 65536 is not exceeded, 65537 is, and 10 bytes at a limit of 9 keep 9.
TEST(ProcessRun, CaptureBoundIsExactAndExcessIsSeen) {
  struct Case {
    size_t bytes;
    size_t limit;
    bool exceeded;
  };
  for (const Case& c : {Case{0, 65536, false}, Case{65536, 65536, false}, Case{65537, 65536, true},
                        Case{200000, 65536, true}, Case{10, 9, true}}) {
    auto o = tool({"nosigpipe", "print", std::to_string(c.bytes)});
    o.capture_limit = c.limit;
    auto r = must_run(o);
    SCOPED_TRACE(std::to_string(c.bytes) + " bytes, limit " + std::to_string(c.limit));
    EXPECT_EQ(r.end, RunEnd::Exited);
    EXPECT_EQ(r.output_exceeded, c.exceeded);
    EXPECT_EQ(r.output.size(), std::min(c.bytes, c.limit));
    EXPECT_TRUE(r.output_complete);
  }
}

// With drain_excess the runner reads and discards everything past the 1000-byte limit, so the
// child can write all 300000 bytes and exit successfully.
TEST(ProcessRun, DrainKeepsReadingPastTheLimitSoTheChildFinishes) {
  auto o = tool({"print", "300000"});
  o.capture_limit = 1000;
  o.drain_excess = true;
  auto r = must_run(o);
  EXPECT_TRUE(r.status.success());
  EXPECT_TRUE(r.output_exceeded);
  EXPECT_EQ(r.output.size(), 1000u);
}

TEST(ProcessRun, BytesComeBackUnchangedEvenWhenNotUtf8) {
  auto r = must_run(tool({"bytes", "61ff00fe62"}));
  // The literal is split so b is not read as another hex digit of the preceding escape, and the
  // length 5 keeps the NUL byte.
  EXPECT_EQ(r.output, std::string("a\xff\0\xfe" "b", 5));
  EXPECT_FALSE(text::valid_utf8(r.output));
}

// Status texts as the runner formats them: an exit code, or a signal number with its name.
TEST(ProcessRun, ExitStatusIsReportedAsTheSystemSaysIt) {
  auto code = must_run(tool({"exit", "3"}));
  EXPECT_FALSE(code.status.success());
  EXPECT_EQ(code.status.text(), "exit status: 3");
  auto killed = must_run(tool({"kill", "9"}));
  EXPECT_EQ(killed.status.text(), "signal: 9 (SIGKILL)");
}

// Five bytes, then a 60 s sleep against a 300 ms deadline: the run must end as TimedOut well
// before the sleep would, keep the bytes already read and leave no zombie.
TEST(ProcessRun, DeadlineKillsAndReapsTheChild) {
  auto o = tool({"print", "5", "sleep", "60000"});
  o.timeout = 300ms;
  auto start = Clock::now();
  auto r = must_run(o);
  EXPECT_EQ(r.end, RunEnd::TimedOut);
  EXPECT_EQ(r.output, "xxxxx");  // what came before the deadline is kept
  EXPECT_LT(Clock::now() - start, 20s);
  EXPECT_EQ(zombie_children(), 0);
}

TEST(ProcessRun, BeforeKillRunsOnceWhileTheChildStillLives) {
  auto o = tool({"sleep", "60000"});
  o.timeout = 300ms;
  int calls = 0;
  bool alive = false;
  o.before_kill = [&] {
    ++calls;
    // A child exists and none has ended: it is still running. WNOWAIT leaves it to the runner.
    siginfo_t info{};
    // With WNOHANG, a zero si_pid means no child has ended yet; info is zeroed first so that
    // reading holds.
    alive = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  };
  auto r = must_run(o);
  EXPECT_EQ(r.end, RunEnd::TimedOut);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(alive);

  // A child that exits on its own never reaches the kill, so the hook count stays at one.
  auto quick = tool({"exit", "0"});
  quick.before_kill = [&] { ++calls; };
  must_run(quick);
  EXPECT_EQ(calls, 1) << "a child that ended by itself is not killed";
}

// In its own process group the child leads the group, and the deadline kill must reach the
// grandchild too.
TEST(ProcessRun, DeadlineKillsTheWholeProcessGroup) {
  auto o = tool({"grandchild", "60000", "pgid", "sleep", "60000"});
  o.timeout = 500ms;
  o.new_process_group = true;
  auto r = must_run(o);
  ASSERT_EQ(r.end, RunEnd::TimedOut);
  std::istringstream ids(r.output);
  pid_t pgid = 0, pid = 0;
  ids >> pgid >> pid;
  ASSERT_GT(pgid, 0);
  EXPECT_EQ(pgid, pid) << "the child leads its own group";
  // The grandchild was killed with the group; once init reaps it the group is empty.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    // Signal 0 only checks existence, and a negative pid addresses the whole group; ESRCH means no
    // member is left. The loop gives it up to 2 s.
    gone = ::kill(-pgid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// The grandchild holds the output pipe for 10 s; the result must come within 8 s, well before
// that.
TEST(ProcessRun, FailedExitIsReportedWithoutWaitingForStrayOutputHolders) {
  // The grandchild keeps the pipe open; a failed child needs no output, so no wait.
  auto o = tool({"grandchild", "10000", "exit", "4"});
  o.timeout = 20s;
  auto start = Clock::now();
  auto r = must_run(o);
  EXPECT_EQ(r.status.code, 4);
  EXPECT_LT(Clock::now() - start, 8s) << "answered before the grandchild let the pipe go";
}

// After a successful exit the runner waits for end of output only until the 400 ms deadline, so
// the 5 s grandchild leaves output_complete false while end stays Exited.
TEST(ProcessRun, SuccessfulExitWaitsForOutputUntilTheDeadlineOnly) {
  auto o = tool({"grandchild", "5000", "print", "3"});
  o.timeout = 400ms;
  auto r = must_run(o);
  EXPECT_EQ(r.end, RunEnd::Exited);
  EXPECT_TRUE(r.status.success());
  EXPECT_FALSE(r.output_complete);
}

// r.pid must match the pid the child reports for itself.
TEST(ProcessRun, ResultNamesTheChildSoWhatIsLeftOfItsGroupCanBeEnded) {
  auto o = tool({"pgid"});
  o.new_process_group = true;
  auto r = must_run(o);
  std::istringstream ids(r.output);
  pid_t pgid = 0, pid = 0;
  ids >> pgid >> pid;
  EXPECT_EQ(r.pid, pid);

  // A failed child is reaped at once; its grandchild lives on in the group.
  auto failed = tool({"grandchild", "60000", "exit", "3"});
  failed.new_process_group = true;
  auto f = must_run(failed);
  ASSERT_GT(f.pid, 0);
  EXPECT_EQ(::kill(-f.pid, 0), 0) << "the grandchild is still in the group";
  ASSERT_EQ(::kill(-f.pid, SIGKILL), 0);
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(-f.pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// 1 MiB of input with a letter every 97 bytes, so a dropped or reordered chunk changes the echo.
// The capture limit equals the input size, so nothing is cut.
TEST(ProcessRun, InputIsFedWhileOutputIsRead) {
  std::string big(1 << 20, 'a');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('A' + i % 26);
  auto o = tool({"echo"});
  o.input = big;
  o.capture_limit = big.size();
  auto r = must_run(o);
  EXPECT_TRUE(r.input_complete);
  EXPECT_FALSE(r.input_error);
  EXPECT_EQ(r.output, big);
}

// The child exits without reading, and 1 MiB is more than the pipe holds, so feeding fails: the
// exit still counts as success but input_error is set.
TEST(ProcessRun, InputNotReadByTheChildIsAnError) {
  auto o = tool({"exit", "0"});
  o.input = std::string(1 << 20, 'z');  // more than a pipe holds
  auto r = must_run(o);
  EXPECT_TRUE(r.status.success());
  EXPECT_TRUE(r.input_error);
}

// remove drops an inherited variable and set both adds and overrides; the helper prints <unset>
// for a missing one.
TEST(ProcessRun, EnvironmentPolicy) {
  ::setenv("NORVA_TEST_KEEP", "kept", 1);
  ::setenv("NORVA_TEST_DROP", "dropped", 1);
  auto o = tool({"env", "NORVA_TEST_KEEP", "env", "NORVA_TEST_DROP", "env", "NORVA_TEST_ADD"});
  o.env.remove = {"NORVA_TEST_DROP"};
  o.env.set = {{"NORVA_TEST_ADD", "added"}, {"NORVA_TEST_KEEP", "replaced"}};
  EXPECT_EQ(must_run(o).output, "replaced\n<unset>\nadded\n");

  auto empty = tool({"env", "NORVA_TEST_KEEP", "env", "PATH"});
  // Environment::empty() passes nothing on, so even PATH is unset in the child.
  empty.env = Environment::empty();
  EXPECT_EQ(must_run(empty).output, "<unset>\n<unset>\n");
}

// not_found is set for a missing absolute path and for a bare name absent from search_path. A file
// that exists but cannot be executed gives EACCES with not_found false.
TEST(ProcessRun, StartFailuresSayWhetherTheProgramIsMissing) {
  RunOptions missing;
  missing.program = "/nonexistent/norva-no-such-program";
  auto r = run(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().not_found);

  RunOptions bare;
  bare.program = "norva-no-such-program";
  bare.search_path = "/usr/bin:/bin";
  ASSERT_FALSE(run(bare));
  EXPECT_TRUE(run(bare).error().not_found);

  test::TempDir dir;
  auto file = dir.path() / "not-executable";
  std::ofstream(file) << "data";
  RunOptions denied;
  denied.program = file.string();
  auto d = run(denied);
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().not_found);
  EXPECT_EQ(d.error().error, EACCES);
}

// The bare name resolves when search_path holds the helper's directory and not with /usr/bin
// alone.
TEST(ProcessRun, BareNamesAreFoundOnTheGivenSearchPathOnly) {
  auto o = tool({"exit", "0"});
  o.program = "proc_tool";
  o.search_path = test::helper("proc_tool").parent_path().string();
  EXPECT_TRUE(must_run(o).status.success());
  o.search_path = "/usr/bin";
  EXPECT_FALSE(run(o));
}

// A descriptor opened without close-on-exec must not reach the child, which is expected to report
// 0.
TEST(ProcessRun, NoDescriptorLeaksIntoChildrenOrAccumulates) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  EXPECT_EQ(must_run(tool({"fds"})).output, "0\n");
  ::close(leaky);

  const int before = open_fds();
  for (int i = 0; i < 150; ++i) {
    auto o = tool(i % 3 == 0 ? std::vector<std::string>{"sleep", "1000"}
                             : std::vector<std::string>{"print", "100", "exit", std::to_string(i % 2)});
    // Every third run sleeps 1 s against 20 ms and times out; the others get 20 ms times 500, that
    // is 10 s, and exit with 0 or 1.
    o.timeout = 20ms * (i % 3 == 0 ? 1 : 500);
    if (i % 5 == 0) o.input = "input";
    auto r = run(o);
    ASSERT_TRUE(r);
  }
  // After 150 mixed runs the descriptor count and zombie count are back where they started.
  EXPECT_EQ(open_fds(), before);
  EXPECT_EQ(zombie_children(), 0);
}

// try_wait's outer result is the call's success; the inner value stays empty while the child runs.
TEST(ProcessChild, TryWaitKillAndWait) {
  SpawnOptions s;
  s.program = test::helper("proc_tool").string();
  s.args = {"sleep", "60000"};
  auto c = spawn(s);
  ASSERT_TRUE(c);
  auto st = c->try_wait();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->has_value());
  ASSERT_TRUE(c->kill());
  auto done = c->wait();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->signal, SIGKILL);
  EXPECT_TRUE(c->reaped());
}

// reap_in_background takes ownership; the loop gives the 100 ms child up to 10 s to be reaped.
TEST(ProcessChild, BackgroundReapLeavesNoZombie) {
  SpawnOptions s;
  s.program = test::helper("proc_tool").string();
  s.args = {"sleep", "100"};
  auto c = spawn(s);
  ASSERT_TRUE(c);
  reap_in_background(std::move(*c));
  for (int i = 0; i < 1000 && zombie_children() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(zombie_children(), 0);
}

// Leaving the scope destroys the handle, which must kill and reap the child, so its pid no longer
// exists afterwards.
TEST(ProcessChild, DroppingAChildEndsAndReapsIt) {
  pid_t pid;
  {
    SpawnOptions s;
    s.program = test::helper("proc_tool").string();
    s.args = {"sleep", "60000"};
    auto c = spawn(s);
    ASSERT_TRUE(c);
    pid = c->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_EQ(zombie_children(), 0);
}

}  // namespace
}  // namespace norva::process
