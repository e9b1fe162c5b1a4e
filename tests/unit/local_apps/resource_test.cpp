// The local application's own program, run with the host's Python: the image
// cannot be built here, but what the desktop relies on can be checked.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <thread>

#include "platform/process.hpp"
#include "support/paths.hpp"

namespace norva::local_apps {
namespace {

using namespace std::chrono_literals;

// Path of the application's Python entry point inside the source tree's resources; both tests run
// this script directly with the host interpreter.
std::filesystem::path app_main() {
  return test::source_dir() / "resources" / "local-apps" / "video-sales-agent" / "app" / "main.py";
}

using Vars = std::vector<std::pair<std::string, std::string>>;

// A configuration the check accepts, since the "valid" case expects exit 0: endpoints come from
// the environment, and the video and speech keys are empty strings.
Vars valid_env() {
  return {{"VSA_ENDPOINTS_FROM_ENV", "1"},
          {"VSA_PLANNER_BASE_URL", "http://host.docker.internal:11434/v1"},
          {"VSA_PLANNER_MODEL", "llama3"},
          {"VSA_PLANNER_API_KEY", "sk-resource-secret"},
          {"VSA_VIDEO_BASE_URL", "https://video.example.com/v1"},
          {"VSA_VIDEO_MODEL", "acme-video"},
          {"VSA_VIDEO_API_KEY", ""},
          {"VSA_TTS_BASE_URL", "https://tts.example.com/"},
          {"VSA_TTS_MODEL", "kokoro"},
          {"VSA_TTS_API_KEY", ""},
          {"VSA_H3_LICENSE_CONFIRMED", "false"}};
}

// Starts from an empty environment so none of the test runner's own variables reach the script;
// only the given pairs, the data directory and a minimal PATH are set.
process::Environment environment(const Vars& vars, const std::filesystem::path& data) {
  process::Environment e = process::Environment::empty();
  e.set = vars;
  e.set.emplace_back("VSA_DATA_DIR", data.string());
  e.set.emplace_back("PATH", "/usr/bin:/bin");
  return e;
}

// Each case edits a fresh copy of valid_env, runs the script with --check and compares its exit
// status: 0 for the unchanged configuration, 78 for every broken one.
TEST(LocalAppResource, PreflightExitsWith78OnAnUnusableConfiguration) {
  test::TempDir data;
  struct Case {
    const char* name;
    std::function<void(Vars&)> change;
    int exit_code;
  };
  // Replaces the value of each existing entry with that name and adds nothing, so a name missing
  // from the list stays missing; the voice case appends with emplace_back for that reason.
  auto set = [](Vars& v, const std::string& name, const std::string& value) {
    for (auto& [n, val] : v)
      if (n == name) val = value;
  };
  // Removes every entry with the name, so the script sees the variable as unset rather than empty.
  auto drop = [](Vars& v, const std::string& name) { std::erase_if(v, [&](const auto& p) { return p.first == name; }); };
  const Case cases[] = {
      {"valid", [](Vars&) {}, 0},
      {"planner address missing", [&](Vars& v) { drop(v, "VSA_PLANNER_BASE_URL"); }, 78},
      {"video model empty", [&](Vars& v) { set(v, "VSA_VIDEO_MODEL", "  "); }, 78},
      {"address with credentials", [&](Vars& v) { set(v, "VSA_TTS_BASE_URL", "https://u:p@tts.example.com/"); }, 78},
      {"not http", [&](Vars& v) { set(v, "VSA_TTS_BASE_URL", "ftp://tts.example.com/"); }, 78},
      {"endpoints not from the environment and no file", [&](Vars& v) { drop(v, "VSA_ENDPOINTS_FROM_ENV"); }, 78},
      {"voice of spaces", [&](Vars& v) { v.emplace_back("VSA_TTS_VOICE", " "); }, 78},
  };
  for (const Case& c : cases) {
    Vars vars = valid_env();
    c.change(vars);
    process::RunOptions o;
    o.program = "/usr/bin/python3";
    o.args = {app_main().string(), "--check"};
    o.env = environment(vars, data.path());
    o.timeout = 30s;
    auto r = process::run(o);
    // A failure here means the script could not be run or did not finish within the 30-second
    // timeout, not that it returned a wrong status.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status.code, c.exit_code) << c.name;
  }
}

// The zeroed sockaddr asks for port 0, so the kernel picks a free loopback port; getsockname reads
// that port back, and the socket is closed so the spawned server can bind the same number.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(LocalAppResource, ServesHealthAndConfigurationWithoutKeysToLoopbackOnly) {
  test::TempDir data;
  const int port = free_port();
  process::SpawnOptions s;
  s.program = "/usr/bin/python3";
  s.args = {app_main().string(), "--port", std::to_string(port), "--bind", "127.0.0.1"};
  s.env = environment(valid_env(), data.path());
  auto child = process::spawn(s);
  ASSERT_TRUE(child);

  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(1s);
  auto health = cli.Get("/api/health");
  // Polls the health endpoint up to 200 more times, 50 ms apart, until the freshly spawned server
  // starts accepting connections.
  for (int i = 0; i < 200 && !health; ++i) {
    std::this_thread::sleep_for(50ms);
    health = cli.Get("/api/health");
  }
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // The comparison is on the exact bytes, including the space after the colon.
  EXPECT_EQ(health->body, R"({"status": "ok"})");

  auto config = cli.Get("/api/config");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->status, 200);
  // The configuration page must not echo the planner key from valid_env, yet must contain the
  // literal "impostata".
  EXPECT_EQ(config->body.find("sk-resource-secret"), std::string::npos);
  EXPECT_NE(config->body.find("impostata"), std::string::npos);

  // A Host header naming another site is refused with 421 even though the connection itself is on
  // loopback.
  auto rebound = cli.Get("/api/config", {{"Host", "attacker.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 421);

  // A JSON POST carrying a foreign Origin is refused with 403, and a form-encoded body below it
  // with 415.
  auto cross_site = cli.Post("/api/test-prompt", {{"Origin", "https://attacker.example"}}, R"({"prompt":"hi"})",
                             "application/json");
  ASSERT_TRUE(cross_site);
  EXPECT_EQ(cross_site->status, 403);
  auto form = cli.Post("/api/test-prompt", "prompt=hi", "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 415);

  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  // The root page is served and contains the application's name.
  EXPECT_NE(page->body.find("video-sales-agent"), std::string::npos);
}

}  // namespace
}  // namespace norva::local_apps
