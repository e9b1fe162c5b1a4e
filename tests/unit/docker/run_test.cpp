// Runs with a deadline, and the mutation guard with real threads.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "docker/docker.hpp"
#include "docker_scene.hpp"
#include "support/system.hpp"

namespace norva::docker {
namespace {

using namespace std::chrono_literals;
using test::endpoint_rules;
using test::rule;
using test::scenario_of;
using test::zombie_children;

// The tests compare errors with this exact text, to show that no docker output or status is
// appended to it.
constexpr const char* kMessage = "Operazione di prova fallita.";

struct DockerRuns : ::testing::Test {
  test::ScopedEnv env;
  test::FakeWorld world;

  // A handle on the fake's socket, with `rules` answering everything after selection.
  Docker docker(std::vector<Json> rules, std::chrono::milliseconds query_timeout = 5s) {
    // The endpoint rules come first, so selection is answered by them. After selection the call
    // log is cleared, so calls() counts only the test's own runs.
    auto all = endpoint_rules();
    all.insert(all.end(), rules.begin(), rules.end());
    world.scenario(scenario_of(all));
    auto d = Docker::local(Options{query_timeout});
    EXPECT_TRUE(d) << d.error();
    world.clear_calls();
    return *d;
  }

  size_t calls() const { return world.calls().size(); }
};

// The fake floods stdout with n bytes. Exactly 65536 bytes come back whole, while 65537 fail with
// just the operation message, so the limit includes 65536.
TEST_F(DockerRuns, CapturedOutputIsBoundedAtExactly65536Bytes) {
  auto d = docker({rule({"--host", "*", "small"}, {{"flood", 65536}}), rule({"--host", "*", "big"}, {{"flood", 65537}})});
  auto small = d.query({"small"}, kMessage);
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->size(), 65536u);
  auto big = d.query({"big"}, kMessage);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), kMessage);
}

// A nonzero exit that also printed output, a death by signal 9, and non-UTF-8 output are each
// expected to give only kMessage. The successful run's text comes back untrimmed, spaces and
// newline included.
TEST_F(DockerRuns, FailedOrUnreadableRunsGiveTheOperationsMessageOnly) {
  auto d = docker({rule({"--host", "*", "exit"}, {{"stdout", "secret output"}, {"exit", 3}}),
                   rule({"--host", "*", "signal"}, {{"signal", 9}}),
                   rule({"--host", "*", "binary"}, {{"stdout_hex", "6162ff"}}),
                   rule({"--host", "*", "fine"}, {{"stdout", "  text with spaces \n"}})});
  for (const char* what : {"exit", "signal", "binary"}) {
    auto r = d.query({what}, kMessage);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error(), kMessage) << what;
  }
  auto fine = d.query({"fine"}, kMessage);
  ASSERT_TRUE(fine);
  EXPECT_EQ(*fine, "  text with spaces \n") << "callers trim for themselves";
}

// With a one-second query timeout, the 60-second hang must end between 1 and 10 seconds. The error
// carries the seconds in its suffix, and no unreaped child may remain afterwards.
TEST_F(DockerRuns, HangingQueryIsKilledAtItsDeadlineWithTheExactSuffix) {
  auto d = docker({rule({"--host", "*", "hang"}, {{"delay_ms", 60000}})}, 1s);
  const auto start = std::chrono::steady_clock::now();
  auto r = d.query({"hang"}, "Impossibile verificare il container locale.");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Impossibile verificare il container locale. Timeout di 1 secondi: client Docker interrotto; verificare "
            "lo stato prima di riprovare (il daemon potrebbe completare l'operazione).");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  EXPECT_EQ(zombie_children(), 0);
}

// With capture off, the result is the empty string even though the fake printed text.
TEST_F(DockerRuns, UncapturedRunReturnsEmptyText) {
  auto d = docker({rule({"--host", "*", "loud"}, {{"stdout", "ignored"}})});
  DockerMutations guard;
  auto cmd = d.command();
  cmd.args.push_back("loud");
  auto r = guard.execute(cmd, 5s, false, kMessage, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "");
}

// execute_inner serves programs other than docker too. A program path that does not exist still
// yields kCliNotFound. Captured echo output keeps its trailing newline.
TEST_F(DockerRuns, ExecuteInnerRunsOtherProgramsWithTheSameMessages) {
  RunRequest req;
  req.command.program = "/nonexistent/probe";
  req.capture = true;
  req.message = "Dati host non disponibili.";
  auto missing = execute_inner(req);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), kCliNotFound);

  req.command.program = "/bin/echo";
  req.command.args = {"ok"};
  auto echoed = execute_inner(req);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "ok\n");
}

// A run with exclusive=true that passes its deadline puts the guard in the blocked state.
// Afterwards every mutation, exclusive or not, and ensure_mutations_allowed return kBlockedMessage
// without starting a process, while plain queries still work. The 233 pins the message's length.
TEST_F(DockerRuns, BuildPastItsDeadlineBlocksEveryLaterMutation) {
  auto d = docker({rule({"--host", "*", "build", "**"}, {{"delay_ms", 60000}}), rule({"--host", "**"})});
  DockerMutations guard;
  auto build = d.command();
  build.args = {"--host", d.host(), "build", "."};
  auto r = guard.execute(build, 1s, false, "Build Docker locale non riuscita.", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kBlockedMessage);
  EXPECT_EQ(kBlockedMessage.size(), 233u);
  EXPECT_TRUE(guard.blocked());
  EXPECT_EQ(zombie_children(), 0);

  const size_t before = calls();
  auto rm = d.command();
  rm.args.push_back("rm");
  for (bool exclusive : {false, true}) {
    auto again = guard.execute(rm, 5s, false, kMessage, exclusive);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), kBlockedMessage);
  }
  EXPECT_EQ(guard.ensure_mutations_allowed().error(), kBlockedMessage);
  EXPECT_EQ(calls(), before) << "no client was started once blocked";
  // Reads stay allowed.
  EXPECT_TRUE(d.query({"ps"}, kMessage));
}

// A timed-out run with exclusive=false only returns its own timeout error and leaves the guard
// usable.
TEST_F(DockerRuns, OrdinaryMutationPastItsDeadlineBlocksNothing) {
  auto d = docker({rule({"--host", "*", "stop", "**"}, {{"delay_ms", 60000}})});
  DockerMutations guard;
  auto stop = d.command();
  stop.args.insert(stop.args.end(), {"stop", "x"});
  auto r = guard.execute(stop, 1s, false, "Arresto del container locale non riuscito.", false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Arresto del container locale non riuscito. Timeout di 1 secondi: "));
  EXPECT_FALSE(guard.blocked());
  EXPECT_TRUE(guard.ensure_mutations_allowed());
}

// Waits until the fake logged `n` calls: the slow run has the guard by then.
void wait_for_calls(const test::FakeWorld& world, size_t n) {
  // Polls every 10 ms, for about ten seconds at most, before the assertion gives up.
  for (int i = 0; i < 1000 && world.calls().size() < n; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(world.calls().size(), n);
}

// In both orders, the slow run holds the guard until the gate file is opened. The other kind of
// mutation is refused at once rather than queued. Two ordinary mutations may run together, which
// is why the non-build pass expects two calls instead of one.
TEST_F(DockerRuns, BuildAndOrdinaryMutationsExcludeEachOtherWithoutWaiting) {
  const std::filesystem::path gate_path = world.dir() / "slow-gate";
  auto d = docker({rule({"--host", "*", "slow", "**"}, {{"hold_until", gate_path.string()}}), rule({"--host", "**"})});
  DockerMutations guard;
  auto slow = d.command();
  slow.args.push_back("slow");
  auto quick = d.command();
  quick.args.push_back("quick");

  for (bool build_first : {true, false}) {
    SCOPED_TRACE(build_first ? "build holds the guard" : "a mutation holds the guard");
    world.clear_calls();
    // Removing the gate left open by the previous pass keeps the slow run from returning
    // immediately.
    std::filesystem::remove(gate_path);
    // The lambda captures by reference. running.get() joins the thread before slow, guard and the
    // rest go out of scope.
    auto running = std::async(std::launch::async, [&] { return guard.execute(slow, 30s, false, kMessage, build_first); });
    test::Gate gate(gate_path);  // the slow run answers once this is opened
    wait_for_calls(world, 1);
    auto refused = guard.execute(quick, 10s, false, kMessage, !build_first);
    EXPECT_EQ(running.wait_for(0s), std::future_status::timeout) << "refused at once, not queued";
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Operazione Docker locale in corso; riprovare al completamento.");
    if (!build_first) {
      // Ordinary mutations share the guard.
      auto beside = guard.execute(quick, 10s, false, kMessage, false);
      EXPECT_TRUE(beside) << beside.error();
    }
    gate.open();
    EXPECT_TRUE(running.get());
    EXPECT_EQ(calls(), build_first ? 1u : 2u);
  }
  // Free again once both finished.
  EXPECT_TRUE(guard.execute(quick, 10s, false, kMessage, true));
}

// docker_mutations() must return the same object on every call, so all callers in the process
// share one guard.
TEST_F(DockerRuns, TheProcessWideGuardIsOneObject) {
  EXPECT_EQ(&docker_mutations(), &docker_mutations());
  EXPECT_TRUE(ensure_mutations_allowed());
}

}  // namespace
}  // namespace norva::docker
