/*
 * Checks that GatewayState starts, reuses, replaces, lists and stops gateway processes keyed by
 * port. Each start goes through GatewayOptions, whose resource directory links
 * binaries/norva-gateway to the fake_gateway helper, or else through a python script fallback.
 * FAKE_GATEWAY_MODE chooses whether the helper listens, stays silent or exits early. Each launched
 * process writes the argv, environment and pid it saw into a file under FAKE_GATEWAY_LOG, and
 * launches() reads these back by port. The tests then compare the JSON reports, the command lines
 * and environments, and which pids are still alive.
 */
#include "gateway/gateway.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "support/paths.hpp"
#include "support/system.hpp"

namespace norva::gateway {
namespace {

using test::free_port;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Signal 0 only probes for the pid. An unreaped zombie still answers, so a pid that disappears has
// also been reaped.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class GatewayTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  fs::path logs = dir.path() / "logs";
  GatewayState state;

  // The two variables are set before any start so the launched processes inherit them. Tests that
  // need a different behaviour call mode() again.
  void SetUp() override {
    fs::create_directories(logs);
    ::setenv("FAKE_GATEWAY_LOG", logs.c_str(), 1);
    mode("listen");
  }
  void TearDown() override {
    ::unsetenv("FAKE_GATEWAY_LOG");
    ::unsetenv("FAKE_GATEWAY_MODE");
  }
  static void mode(const char* m) { ::setenv("FAKE_GATEWAY_MODE", m, 1); }

  // A resource directory whose binaries/norva-gateway is the given program.
  GatewayOptions with_program(const fs::path& program) {
    // The old link is removed first because create_symlink fails on an existing path and
    // with_program can run more than once in a test.
    fs::path res = dir.path() / "resources";
    fs::create_directories(res / "binaries");
    fs::remove(res / "binaries" / "norva-gateway");
    fs::create_symlink(program, res / "binaries" / "norva-gateway");
    GatewayOptions o;
    o.resource_dir = res;
    o.working_dir = dir.path() / "cwd";
    o.app_source_dir = dir.path() / "src" / "app";
    o.probe_period = 1500ms;
    return o;
  }
  GatewayOptions fake() { return with_program(test::helper("fake_gateway")); }

  // What each started process saw, oldest first.
  std::vector<Json> launches(uint16_t port) {
    // Files are keyed by last write time, so the launches come out oldest first. The prefix test
    // includes the dot, so for example port 80 does not pick up port 8080's files.
    std::vector<std::pair<fs::file_time_type, Json>> found;
    for (auto& e : fs::directory_iterator(logs)) {
      if (e.path().filename().string().rfind(std::to_string(port) + ".", 0) != 0) continue;
      std::ifstream in(e.path());
      found.emplace_back(e.last_write_time(), Json::parse(in));
    }
    std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first < b.first; });
    std::vector<Json> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
  }

  // Every request uses the same upstream. Only the port and alias vary between tests.
  static StartRequest request(uint16_t port, std::string alias = "tarvex-model") {
    StartRequest r;
    r.port = port;
    r.upstream = "http://127.0.0.1:8080";
    r.alias = std::move(alias);
    return r;
  }
};

// A second start with the same upstream and alias keeps the one process and returns the new
// session id. A different alias starts a second process and kills the first. The listing then
// shows the replacement without a session id. stop reports running false and kills it.
TEST_F(GatewayTest, StartReuseReplaceAndStop) {
  const uint16_t port = free_port();
  auto opts = fake();
  auto first = state.start(request(port), opts);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(to_json(*first).dump(),
            R"({"running":true,"port":)" + std::to_string(port) +
                R"(,"upstream":"http://127.0.0.1:8080","alias":"tarvex-model"})");

  // Same upstream and alias: the running process is reused and only the session id changes.
  auto again = request(port);
  again.session_id = 42;
  again.tunnel_token = "different";
  auto reused = state.start(again, opts);
  ASSERT_TRUE(reused) << reused.error();
  EXPECT_EQ(reused->session_id, 42);
  ASSERT_EQ(launches(port).size(), 1u);
  const pid_t old_pid = launches(port)[0]["pid"].get<pid_t>();

  // A different alias replaces it.
  auto replaced = state.start(request(port, "other"), opts);
  ASSERT_TRUE(replaced) << replaced.error();
  ASSERT_EQ(launches(port).size(), 2u);
  EXPECT_FALSE(alive(old_pid));
  const pid_t new_pid = launches(port)[1]["pid"].get<pid_t>();

  auto listed = state.list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->gateways.size(), 1u);
  EXPECT_EQ(listed->gateways[0].alias, "other");
  EXPECT_EQ(listed->gateways[0].session_id, std::nullopt);

  auto stopped = state.stop(port);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(to_json(*stopped).dump(), R"({"running":false,"port":)" + std::to_string(port) + "}");
  EXPECT_FALSE(alive(new_pid));
  EXPECT_TRUE(state.list()->gateways.empty());
}

// Zero and empty optional fields leave exactly the host, port, upstream, alias and session-id
// flags. The session id is passed even at 0, and the empty strings produce no environment
// variable.
TEST_F(GatewayTest, CommandLineAndEnvironment) {
  const uint16_t port = free_port();
  auto r = request(port);
  r.session_id = 0;
  r.cp_url = "";
  r.tunnel_token = "";
  r.video_api = "";
  ASSERT_TRUE(state.start(r, fake()));
  Json seen = launches(port).at(0);
  std::vector<std::string> argv = seen["argv"];
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.end()),
            (std::vector<std::string>{"--host", "127.0.0.1", "--port", std::to_string(port), "--upstream",
                                      "http://127.0.0.1:8080", "--alias", "tarvex-model", "--session-id", "0"}));
  EXPECT_EQ(seen["env"].value("NORVA_GW_ALIAS", ""), "tarvex-model");
  EXPECT_EQ(seen["env"].value("NORVA_SESSION_ID", ""), "0");
  EXPECT_FALSE(seen["env"].contains("NORVA_CP_URL"));
  EXPECT_FALSE(seen["env"].contains("NORVA_TUNNEL_TOKEN"));
  EXPECT_FALSE(seen["env"].contains("NORVA_GW_VIDEO_API"));

  const uint16_t port2 = free_port();
  auto full = request(port2);
  full.session_id = -7;
  full.cp_url = "https://cp.example";
  full.tunnel_token = "tok";
  full.video_api = "vllm";
  ASSERT_TRUE(state.start(full, fake()));
  Json seen2 = launches(port2).at(0);
  std::vector<std::string> argv2 = seen2["argv"];
  // Index 9 skips the program and its eight fixed arguments. The tunnel token goes only to the
  // environment and never to argv.
  EXPECT_EQ(std::vector<std::string>(argv2.begin() + 9, argv2.end()),
            (std::vector<std::string>{"--session-id", "-7", "--cp-url", "https://cp.example", "--video-api", "vllm"}));
  EXPECT_EQ(seen2["env"]["NORVA_SESSION_ID"], "-7");
  EXPECT_EQ(seen2["env"]["NORVA_GW_ALIAS"], "tarvex-model");
  EXPECT_EQ(seen2["env"]["NORVA_TUNNEL_TOKEN"], "tok");
  EXPECT_EQ(seen2["env"]["NORVA_GW_VIDEO_API"], "vllm");
  EXPECT_EQ(seen2["env"]["NORVA_CP_URL"], "https://cp.example");
}

// A helper that exits at once must produce an error naming the port and its exit status, and
// nothing may be registered.
TEST_F(GatewayTest, EarlyExitIsReportedAndNotRegistered) {
  const uint16_t port = free_port();
  mode("exit");
  auto r = state.start(request(port), fake());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "gateway exited immediately (status exit status: 1). Porta " + std::to_string(port) +
                           " già occupata o script non trovato.");
  EXPECT_TRUE(state.list()->gateways.empty());
}

// The probe period is ten seconds, yet the failure must come in under eight. That means the start
// notices the process ending instead of probing until the deadline.
TEST_F(GatewayTest, AGatewayThatEndsDuringTheProbeIsReportedAsEndedNotAwaited) {
  const uint16_t port = free_port();
  mode("exit-late");
  GatewayOptions o = fake();
  o.probe_period = 10s;
  const auto start = std::chrono::steady_clock::now();
  auto r = state.start(request(port), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "gateway exited immediately (status exit status: 1). Porta " + std::to_string(port) +
                           " già occupata o script non trovato.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << "not probed until the deadline";
  EXPECT_TRUE(state.list()->gateways.empty());
}

// A helper that never listens fails the start and stays unregistered, but keeps running. The test
// kills it itself, and since alive() sees zombies, its vanishing within two seconds shows that
// something reaped it.
TEST_F(GatewayTest, AGatewayThatNeverListensTimesOutAndIsLeftRunning) {
  const uint16_t port = free_port();
  mode("silent");
  auto r = state.start(request(port), fake());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "gateway non in ascolto su 127.0.0.1:" + std::to_string(port) + " entro 1s");
  EXPECT_TRUE(state.list()->gateways.empty());
  const pid_t pid = launches(port).at(0)["pid"].get<pid_t>();
  EXPECT_TRUE(alive(pid));
  ::kill(pid, SIGKILL);
  // Reaped in the background: it does not linger as a zombie of ours.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !alive(pid);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// A killed gateway must drop out of list() within about a second.
TEST_F(GatewayTest, AGatewayThatDiesDisappearsFromTheList) {
  const uint16_t port = free_port();
  ASSERT_TRUE(state.start(request(port), fake()));
  ::kill(launches(port).at(0)["pid"].get<pid_t>(), SIGKILL);
  std::vector<GatewayInfo> left;
  for (int i = 0; i < 100; ++i) {
    left = state.list()->gateways;
    if (left.empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(left.empty());
}

// Stopping an unknown port echoes that port with running false and changes nothing. The listing is
// sorted by port. stop(nullopt) ends every gateway and reports port 0.
TEST_F(GatewayTest, StopWithoutPortStopsAllAndUnknownPortChangesNothing) {
  const uint16_t a = free_port(), b = free_port();
  ASSERT_TRUE(state.start(request(a), fake()));
  ASSERT_TRUE(state.start(request(b), fake()));
  auto unknown = state.stop(1);
  EXPECT_EQ(to_json(*unknown).dump(), R"({"running":false,"port":1})");
  EXPECT_EQ(state.list()->gateways.size(), 2u);
  EXPECT_EQ(state.list()->gateways[0].port, std::min(a, b));  // sorted by port

  auto all = state.stop(std::nullopt);
  EXPECT_EQ(to_json(*all).dump(), R"({"running":false,"port":0})");
  EXPECT_TRUE(state.list()->gateways.empty());
  EXPECT_FALSE(alive(launches(a).at(0)["pid"].get<pid_t>()));
  EXPECT_FALSE(alive(launches(b).at(0)["pid"].get<pid_t>()));
}

// Without a resource directory the start falls back to a script. If neither the working directory
// nor the source directory's tree has gateway.py, the start must fail with the not-found message.
TEST_F(GatewayTest, ScriptFallbackAndMissingProgram) {
  GatewayOptions o;
  o.working_dir = dir.path() / "apps" / "desktop";
  o.app_source_dir = dir.path() / "elsewhere" / "src";
  o.probe_period = 1500ms;
  auto r = state.start(request(free_port()), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "gateway.py not found — run from apps/desktop or bundle sidecar");

  // The source-directory script is found when the working directory has none.
  fs::create_directories(o.app_source_dir);
  fs::create_directories(dir.path() / "local-gateway");
  std::ofstream(dir.path() / "local-gateway" / "gateway.py") << "# stand-in\n";
  // The python command becomes the helper, so the launched process logs its own argv.
  o.python = test::helper("fake_gateway").string();  // stands in for python3
  const uint16_t port = free_port();
  auto ok = state.start(request(port), o);
  ASSERT_TRUE(ok) << ok.error();
  std::vector<std::string> argv = launches(port).at(0)["argv"];
  // app_source_dir is dir/elsewhere/src, so "../../local-gateway/gateway.py" resolves to the
  // script created under dir/local-gateway. The script path is argv[1], followed by the gateway
  // flags.
  EXPECT_EQ(fs::path(argv.at(1)), o.app_source_dir / "../../local-gateway/gateway.py");
  EXPECT_EQ(argv.at(2), "--host");

  o.python = "/nonexistent/python3";
  auto spawn_fail = state.start(request(free_port()), o);
  ASSERT_FALSE(spawn_fail);
  // An interpreter that cannot be started must yield an error prefixed "python gateway: ".
  EXPECT_EQ(spawn_fail.error().rfind("python gateway: ", 0), 0u) << spawn_fail.error();
}

}  // namespace
}  // namespace norva::gateway
