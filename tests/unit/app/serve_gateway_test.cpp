// The built executable in `serve` mode, driven over HTTP like the page drives it.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

#include "core/json.hpp"
#include "platform/process.hpp"
#include "support/paths.hpp"
#include "support/system.hpp"

namespace norva {
namespace {

using test::free_port;
using test::children_of;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built norva-desktop in `serve` mode and drives its bridge over HTTP, watching the
// server's own child processes to see which gateway helpers it spawns and reaps. start_serve links
// a chosen helper into a temporary resource directory, starts the server, and reads its first
// stdout line for the port. call posts each command as an authenticated JSON body and returns the
// parsed reply, so start_serve must have run first to set port. TearDown kills any leftover
// gateway children and then the server.
class ServeGateway : public ::testing::Test {
 protected:
  test::TempDir dir;
  process::Child server;
  uint16_t port = 0;
  std::string token = "test-token-0123456789";

  void start_serve(const fs::path& gateway_program) {
    fs::create_directories(dir.path() / "res" / "binaries");
    // The server looks for its gateway under binaries/norva-gateway in NORVA_RESOURCE_DIR, so this
    // link decides which helper each test runs.
    fs::create_symlink(gateway_program, dir.path() / "res" / "binaries" / "norva-gateway");
    process::SpawnOptions s;
    s.program = (test::binary_dir() / "norva-desktop").string();
    // Port 0 lets the server pick a free port, which it reports on its first stdout line.
    s.args = {"serve", "--port", "0"};
    // HOME and XDG_DATA_HOME point into the temporary directory, so anything the server stores
    // lands there.
    s.env.set = {{"NORVA_RESOURCE_DIR", (dir.path() / "res").string()},
                 {"NORVA_BRIDGE_TOKEN", token},
                 {"XDG_DATA_HOME", (dir.path() / "data").string()},
                 {"HOME", dir.path().string()}};
    s.stdout_mode = process::Stdout::Capture;
    auto c = process::spawn(s);
    ASSERT_TRUE(c) << c.error().text();
    server = std::move(*c);
    std::string line;
    char ch;
    while (::read(server.stdout_fd, &ch, 1) == 1 && ch != '\n') line += ch;
    ASSERT_EQ(line.rfind("http://127.0.0.1:", 0), 0u) << line;
    EXPECT_NE(line.find("/#token=" + token), std::string::npos);
    port = static_cast<uint16_t>(std::stoi(line.substr(17)));
  }

  void TearDown() override {
    // Tests that already reaped the server skip this. Children are killed before the server so
    // none outlives the test.
    if (!server.reaped()) {
      // Gateways outlive the application by design; end them with it here.
      for (auto [pid, state] : children_of(server.pid())) ::kill(pid, SIGKILL);
      ::kill(server.pid(), SIGTERM);
      (void)server.wait();
    }
  }

  Json call(const std::string& cmd, const Json& args) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    httplib::Headers h{{"Authorization", "Bearer " + token}};
    Json body{{"cmd", cmd}, {"args", args}};
    auto r = c.Post("/__bridge/invoke", h, body.dump(), "application/json");
    EXPECT_TRUE(r);
    // With no response at all, a null Json comes back and the test's later expectations fail on
    // it.
    if (!r) return Json();
    EXPECT_EQ(r->status, 200);
    return Json::parse(r->body);
  }
};

TEST_F(ServeGateway, StartReuseListReplacePruneAndStopLeaveNoChildUnreaped) {
  start_serve(test::helper("fake_gateway"));
  const uint16_t gw = free_port();
  const Json start{{"port", gw}, {"upstream", "http://127.0.0.1:9"}, {"alias", "a"}};
  auto first = call("gateway_start", start);
  ASSERT_TRUE(first["ok"]) << first.dump();
  auto kids = children_of(server.pid());
  ASSERT_EQ(kids.size(), 1u);
  const pid_t first_pid = kids[0].first;

  Json with_session = start;
  with_session["sessionId"] = 5;
  // Same port, upstream and alias with a sessionId reuses the running process: the child count
  // stays one and the new session is reported.
  auto reused = call("gateway_start", with_session);
  EXPECT_EQ(reused["result"]["session_id"], 5);
  EXPECT_EQ(children_of(server.pid()).size(), 1u);

  EXPECT_EQ(call("gateway_list", Json::object())["result"]["gateways"].size(), 1u);
  EXPECT_EQ(call("gateway_status", Json::object())["result"]["gateways"][0]["session_id"], 5);

  Json other = start;
  other["alias"] = "b";
  // A different alias replaces the gateway. The old child must be reaped, so one child remains
  // with a new pid.
  auto replaced = call("gateway_start", other);
  ASSERT_TRUE(replaced["ok"]) << replaced.dump();
  kids = children_of(server.pid());
  ASSERT_EQ(kids.size(), 1u) << "the replaced gateway was reaped";
  EXPECT_NE(kids[0].first, first_pid);

  // One that dies by itself is pruned, and reaped, on the next listing.
  ::kill(kids[0].first, SIGKILL);
  Json listed;
  // The death is noticed asynchronously, so listing is retried up to 100 times, 10 ms apart, about
  // one second.
  for (int i = 0; i < 100; ++i) {
    listed = call("gateway_list", Json::object());
    if (listed["result"]["gateways"].empty()) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(listed["result"]["gateways"].empty());
  EXPECT_TRUE(children_of(server.pid()).empty());

  ASSERT_TRUE(call("gateway_start", start)["ok"]);
  auto stopped = call("gateway_stop", Json::object());
  // Stopping reports port 0 and must leave no child behind.
  EXPECT_EQ(stopped["result"].dump(), R"({"running":false,"port":0})");
  EXPECT_TRUE(children_of(server.pid()).empty());

  auto missing = call("nope", Json::object());
  EXPECT_EQ(missing["error"], "Command nope not found");
}

TEST_F(ServeGateway, TheRealHelperServesHealthAndRefusesATakenPort) {
  start_serve(test::gateway_helper());
  const uint16_t gw = free_port();
  auto r = call("gateway_start", Json{{"port", gw},
                                      {"upstream", "http://127.0.0.1:9/v1"},
                                      {"alias", "tarvex-model"},
                                      {"sessionId", 12},
                                      {"cpUrl", "https://cp.example"},
                                      {"tunnelToken", "very-secret"}});
  ASSERT_TRUE(r["ok"]) << r.dump();
  httplib::Client c("127.0.0.1", gw);
  auto health = c.Get("/health");
  ASSERT_TRUE(health);
  Json h = Json::parse(health->body);
  EXPECT_EQ(h["ok"], true);
  EXPECT_EQ(h["alias"], "tarvex-model");
  EXPECT_EQ(h["session_id"], 12);
  EXPECT_EQ(h["cp_url"], "https://cp.example");
  // The tunnel token passed at start must not appear in the health reply.
  EXPECT_EQ(health->body.find("very-secret"), std::string::npos);

  // A port another program holds: the helper cannot bind it and ends, which
  // is reported as such however long it took to fail.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  const uint16_t taken = free_port();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(taken);
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  // Binding without listening is enough to keep the helper from taking this port until holder is
  // closed.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  auto refused = call("gateway_start", Json{{"port", taken}, {"upstream", "http://127.0.0.1:9"}, {"alias", "x"}});
  ::close(holder);
  ASSERT_FALSE(refused["ok"]);
  const std::string msg = refused["error"];
  // The prefix is fixed however quickly the helper failed, and the helper's own message naming the
  // port follows it.
  EXPECT_EQ(msg.rfind("gateway exited immediately (status exit status: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("Porta " + std::to_string(taken) + " già occupata"), std::string::npos);
}

}  // namespace
}  // namespace norva
