// The runner of planned commands: environment, output bounds, the Node.js
// binding, and nothing of a failed command's process group left behind.
#include <gtest/gtest.h>

#include "coding_apps/messages.hpp"
#include "machine.hpp"

namespace norva::coding_apps {
namespace {

using namespace std::chrono_literals;
using testing::ended;
using testing::Machine;
using testing::read_file;

// Bundles a Machine with options and the SystemCli built from them. Invocations default to the uv
// copy in the machine's bin and run in base/work, which the constructor creates so the cwd exists
// before any run.
struct Runner {
  explicit Runner(Machine& machine, CodingAppsOptions o) : m(machine), options(std::move(o)), cli(options) {
    std::filesystem::create_directories(work());
  }
  // Uses the machine's own options, so the product sees only m.env and works from base.
  explicit Runner(Machine& machine) : Runner(machine, machine.options()) {}

  std::filesystem::path work() const { return m.base / "work"; }
  Invocation invocation(std::vector<std::string> args, bool capture = true) const {
    Invocation inv;
    inv.program = m.bin / "uv";
    inv.args = std::move(args);
    inv.cwd = work();
    inv.capture = capture;
    return inv;
  }
  // The default 20 s is far above what these cases need. The group test passes 1500 ms so that its
  // timeout cases end quickly.
  Result<std::string> run(const Invocation& inv, std::chrono::milliseconds timeout = 20s) {
    return cli.run(inv, timeout);
  }

  Machine& m;
  // options is declared before cli, so it is initialized first and cli(options) reads the moved-in
  // value. Swapping the two fields would build cli from an empty options object.
  CodingAppsOptions options;
  SystemCli cli;
};

// One scenario rule: the fake answers with the fields of `a` when it is called with the argument
// `arg`.
Json answer(const std::string& arg, Json a) {
  a["match"] = {arg};
  return a;
}

// 262144 bytes of output pass and 262145 fail, so the bound includes 262144. A nonzero exit and a
// kill by signal 9 give the same message, and the failed case's stdout is not returned.
TEST(CodingAppsRun, OutputIsBoundedValidatedAndNeverPassedOnAfterAFailure) {
  Machine m;
  m.fake("uv");
  m.scenario({{"rules",
               {answer("exact", {{"flood", 262144}}), answer("over", {{"flood", 262145}}),
                answer("bytes", {{"stdout_hex", "6f6bff"}}), answer("failed", {{"stdout", "secret"}, {"exit", 3}}),
                answer("killed", {{"signal", 9}}), answer("text", {{"stdout", "uv 0.5.4\n"}})}}});
  Runner r(m);
  // value_or("") turns a failure into size 0 instead of a throw.
  EXPECT_EQ(r.run(r.invocation({"exact"})).value_or("").size(), 262144u);
  EXPECT_EQ(r.run(r.invocation({"over"})), fail("Output CLI troppo grande."));
  EXPECT_EQ(r.run(r.invocation({"bytes"})), fail("Output CLI non valido."));
  EXPECT_EQ(r.run(r.invocation({"failed"})), fail("CLI terminata con errore; output omesso per sicurezza."));
  EXPECT_EQ(r.run(r.invocation({"killed"})), fail("CLI terminata con errore; output omesso per sicurezza."));
  EXPECT_EQ(r.run(r.invocation({"text"})), "uv 0.5.4\n");
  EXPECT_EQ(r.run(r.invocation({"text"}, false)), "") << "without capture nothing comes back";

  // A program that cannot be started fails with its own start message, not the exit-error one.
  Invocation missing = r.invocation({});
  missing.program = m.bin / "no-such-program";
  EXPECT_EQ(r.run(missing), fail("Avvio CLI non riuscito."));
}

// Each case starts a 120 s sleeper that writes its pid. The run must return its message within 15
// s, and the sleeper must have ended too, not only the direct child. The 15 s bound leaves room
// for ended(), which polls for up to about 3 s.
TEST(CodingAppsRun, NothingOfAFailedCommandsGroupSurvives) {
  Machine m;
  m.fake("uv");
  const auto pid_file = m.base / "sleeper.pid";
  const Json sleeper = {{"pid_file", pid_file.string()}, {"seconds", 120}};
  m.scenario({{"rules",
               {answer("exit-failed", {{"sleeper", sleeper}, {"exit", 3}}),
                answer("holds-output", {{"sleeper", sleeper}, {"stdout", "1.0.0"}}),
                answer("overruns", {{"sleeper", sleeper}, {"delay_ms", 120000}})}}});
  Runner r(m);
  const std::pair<const char*, std::string> cases[] = {
      {"exit-failed", "CLI terminata con errore; output omesso per sicurezza."},
      {"holds-output", msg::kTimeout},  // exited, but its output never ended
      {"overruns", msg::kTimeout},
  };
  for (const auto& [arg, message] : cases) {
    // Removing the file first means exists() proves this case's sleeper wrote it.
    std::filesystem::remove(pid_file);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r.run(r.invocation({arg}), 1500ms), fail(message)) << arg;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << arg;
    ASSERT_TRUE(std::filesystem::exists(pid_file)) << arg;
    EXPECT_TRUE(ended(std::stoi(read_file(pid_file)))) << arg << ": the group's leftover still runs";
  }
}

// kill_program is the logging kill fake, so the sleeper stays alive and its process group can be
// read from /proc and compared with what kill was given.
TEST(CodingAppsRun, TheGroupIsEndedByKillWithItsGroupIdAfterTheOptionsEnd) {
  Machine m;
  m.fake("uv");
  const auto kill = m.fake("kill");
  const auto pid_file = m.base / "sleeper.pid";
  // The default rule answers the kill fake, which reads the same scenario through bin's
  // norva-fake.json.
  m.scenario({{"rules", {answer("leave", {{"sleeper", {{"pid_file", pid_file.string()}, {"seconds", 120}}}, {"exit", 1}})}},
              {"default", {{"exit", 0}}}});
  auto options = m.options();
  options.kill_program = kill;  // only logs, so the leftover is still there to look at
  Runner r(m, options);
  // Exit 1 is a failure, which is what makes the runner call kill on the group.
  EXPECT_FALSE(r.run(r.invocation({"leave"})));

  const pid_t sleeper = std::stoi(read_file(pid_file));
  std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
  std::string line;
  std::getline(stat, line);
  // In /proc stat, the fields after the ")" that closes the command name are state, ppid and pgrp.
  // rfind is used because the name itself may contain ')'.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  char state = 0;
  long ppid = 0, pgid = 0;
  rest >> state >> ppid >> pgid;
  ::kill(sleeper, SIGKILL);
  EXPECT_TRUE(ended(sleeper));

  const auto calls = m.calls();
  // Exactly two calls: uv first, then kill.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].program, "kill");
  // "--" keeps the negative group id from being read as an option.
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"-KILL", "--", "-" + std::to_string(pgid)}));
  // Every variable kill received must be LC_CTYPE; no variables at all also passes.
  for (const auto& [name, value] : calls[1].env.items())
    EXPECT_EQ(name, "LC_CTYPE") << "kill gets an empty environment (Python may add its locale)";
}

// The user environment is not passed on whole. PATH, LANG and LC_ALL are always set, and HOME,
// XDG_RUNTIME_DIR and DISPLAY come from m.env. When an invocation sets env, those user variables
// give way to it: the second call gets its HOME and CI but no DISPLAY. The AWS key never appears.
TEST(CodingAppsRun, EnvironmentIsClearedThenSet) {
  Machine m;
  m.fake("uv");
  m.env["DISPLAY"] = ":3";
  m.env["XDG_RUNTIME_DIR"] = "/run/user/1000";
  m.env["AWS_SECRET_ACCESS_KEY"] = "never passed on";
  m.scenario({{"default", {{"exit", 0}}}});
  Runner r(m);
  ASSERT_TRUE(r.run(r.invocation({"snapshot"})));
  Invocation own = r.invocation({"own"});
  own.env = {{"HOME", "/elsewhere"}, {"CI", "1"}};
  ASSERT_TRUE(r.run(own));

  const auto calls = m.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].env, (Json{{"PATH", m.bin.string()},
                                {"LANG", "C.UTF-8"},
                                {"LC_ALL", "C.UTF-8"},
                                {"HOME", m.home.string()},
                                {"XDG_RUNTIME_DIR", "/run/user/1000"},
                                {"DISPLAY", ":3"}}));
  EXPECT_EQ(calls[1].env, (Json{{"PATH", m.bin.string()},
                                {"LANG", "C.UTF-8"},
                                {"LC_ALL", "C.UTF-8"},
                                {"HOME", "/elsewhere"},
                                {"CI", "1"}}));
  EXPECT_EQ(calls[0].cwd, r.work().string());
}

// With inv.node set, the runner links work/node-bin/node to that node and puts node-bin first on
// PATH. A second run reuses a link that already matches. A link pointing elsewhere is refused and
// left as it is.
TEST(CodingAppsRun, NodeBindingLinksTheTrustedNodeFirstOnPathOnlyOnce) {
  Machine m;
  m.nodejs();
  m.scenario({{"default", {{"exit", 0}, {"stdout", "v20.11.1"}}}});
  Runner r(m);
  Invocation inv = r.invocation({"--version"});
  inv.program = m.node();
  inv.node = m.node();
  ASSERT_EQ(r.run(inv), "v20.11.1");
  ASSERT_EQ(r.run(inv), "v20.11.1") << "an existing matching link is reused";
  EXPECT_EQ(std::filesystem::read_symlink(r.work() / "node-bin/node"), m.node());
  EXPECT_EQ(m.calls().back().env["PATH"], (r.work() / "node-bin").string() + ":" + m.bin.string());

  std::filesystem::remove(r.work() / "node-bin/node");
  std::filesystem::create_symlink("/nonexistent/node", r.work() / "node-bin/node");
  EXPECT_EQ(r.run(inv), fail("Binding Node esistente non corrispondente; nessuna sovrascrittura."));
  EXPECT_EQ(std::filesystem::read_symlink(r.work() / "node-bin/node"), "/nonexistent/node");
  // Only the two successful runs were logged, so the refused run never started the program.
  EXPECT_EQ(m.calls().size(), 2u);
}

}  // namespace
}  // namespace norva::coding_apps
