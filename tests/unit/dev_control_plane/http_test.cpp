// The stand-in on a real loopback socket: which origins and hosts it
// answers, the preflight, bounded bodies and a streamed answer on the wire.
#include <httplib.h>

#include "devcp_test.hpp"
#include "http_server.hpp"

namespace norva::devcp {
namespace {

using test::Answer;
using test::Harness;

// Accepted origins are the app scheme's exact host and loopback hosts over http or https with or
// without a port, including any 127.x.y.z and [::1]. Refused are those names with a suffix added,
// a path, an out-of-range octet, file:, "null" and the empty string.
TEST(DevCpHttp, OnlyThePagesOriginsAreAllowed) {
  const std::pair<const char*, bool> cases[] = {
      {"norva://app", true},
      {"http://127.0.0.1:5173", true},
      {"http://127.0.0.1", true},
      {"https://localhost:8443", true},
      {"http://[::1]:9000", true},
      {"http://127.9.8.7:80", true},
      {"norva://app.evil", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://localhost.evil.example:80", false},
      {"http://evil.example", false},
      {"http://127.0.0.1:80/path", false},
      {"http://127.0.0.256", false},
      {"file://", false},
      {"null", false},
      {"", false},
  };
  for (const auto& [origin, ok] : cases) EXPECT_EQ(origin_allowed(origin), ok) << origin;
}

// Runs a real HTTP server over the harness's service on port 0, which takes an ephemeral port.
// Server threads deliver the log lines, so they are appended under log_mutex_. The base URL is set
// to the real port so URLs the service hands out point at this server.
class DevCpServer : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<HttpServer>(h_.service(), ServerOptions{0, [this](const std::string& line) {
                                                                       std::lock_guard lock(log_mutex_);
                                                                       log_ += line + "\n";
                                                                     }});
    auto port = server_->start();
    ASSERT_TRUE(port.has_value()) << port.error();
    port_ = *port;
    h_.service().set_base_url("http://127.0.0.1:" + std::to_string(port_));
  }
  void TearDown() override {
    server_->stop();
    server_.reset();
  }
  httplib::Client client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    return c;
  }

  Harness h_{R"({"model_server": {"tokens_per_second": 0}})"};
  std::unique_ptr<HttpServer> server_;
  uint16_t port_ = 0;
  std::mutex log_mutex_;
  std::string log_;
};

// A preflight from an allowed origin gets 204 with the origin echoed and the allowed methods and
// headers listed. An unlisted method or header, or a foreign origin, gets 403 with no allow-origin
// header. A foreign origin's real sign-in is refused and holds no key, while an allowed page's GET
// echoes its origin with Vary: Origin.
TEST_F(DevCpServer, PreflightAndAnswersCarryCorsForThePageAndNothingForOthers) {
  auto c = client();
  auto pre = c.Options("/v1/me", {{"Origin", "norva://app"},
                                  {"Access-Control-Request-Method", "GET"},
                                  {"Access-Control-Request-Headers", "authorization, content-type"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "norva://app");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "Authorization, Content-Type");

  auto odd = c.Options("/v1/me", {{"Origin", "norva://app"}, {"Access-Control-Request-Method", "PATCH"}});
  EXPECT_EQ(odd->status, 403);
  auto odd_header = c.Options("/v1/me", {{"Origin", "norva://app"}, {"Access-Control-Request-Method", "GET"},
                                         {"Access-Control-Request-Headers", "x-secret"}});
  EXPECT_EQ(odd_header->status, 403);
  EXPECT_FALSE(odd_header->has_header("Access-Control-Allow-Origin"));

  auto evil_pre = c.Options("/v1/me", {{"Origin", "http://evil.example"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(evil_pre->status, 403);
  EXPECT_FALSE(evil_pre->has_header("Access-Control-Allow-Origin"));
  auto evil = c.Post("/v1/auth/login", {{"Origin", "http://evil.example"}},
                     R"({"email": "demo@norva.local", "password": "norva-demo"})", "application/json");
  EXPECT_EQ(evil->status, 403);
  EXPECT_EQ(evil->body.find("api_key"), std::string::npos);

  auto page = c.Get("/v1/auth/public-config", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(page->get_header_value("Vary"), "Origin");
}

TEST_F(DevCpServer, ARequestForAnotherHostNameIsRefused) {
  // The Host header is overridden while the connection still goes to loopback. A foreign host name
  // is refused with 403; localhost on the same port is served.
  httplib::Client c("127.0.0.1", port_);
  auto rebound = c.Get("/v1/auth/public-config", {{"Host", "evil.example:" + std::to_string(port_)}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  auto fine = c.Get("/v1/auth/public-config", {{"Host", "localhost:" + std::to_string(port_)}});
  EXPECT_EQ(fine->status, 200);
}

TEST_F(DevCpServer, BodiesAreBoundedAndSecretsStayOutOfTheLog) {
  auto c = client();
  // The 11 characters before the payload and the 2 after it make the body kMaxBodyBytes + 13
  // bytes, just over the limit, so the answer must be 413.
  const std::string big = "{\"email\": \"" + std::string(kMaxBodyBytes, 'x') + "\"}";
  auto too_big = c.Post("/v1/auth/login", big, "application/json");
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);

  auto login = c.Post("/v1/auth/login", R"({"email": "demo@norva.local", "password": "norva-demo"})", "application/json");
  ASSERT_EQ(login->status, 200);
  const std::string key = Json::parse(login->body)["api_key"];
  // The query value must stay out of the log even though the line for this request, with method,
  // path and status, must appear.
  auto me = c.Get("/v1/me?token=in-query", {{"Authorization", "Bearer " + key}});
  EXPECT_EQ(me->status, 200);
  std::lock_guard lock(log_mutex_);
  EXPECT_NE(log_.find("POST /v1/auth/login 200"), std::string::npos);
  EXPECT_NE(log_.find("GET /v1/me 200"), std::string::npos);
  for (const std::string& secret : {key, std::string("norva-demo"), std::string("in-query")})
    EXPECT_EQ(log_.find(secret), std::string::npos) << secret;
}

// The test signs in, creates a dry-run session and moves the clock ten seconds. It then reads
// session 1's proxy_upstream, which must begin with this server's base URL. A streamed chat posted
// under that path must come back as text/event-stream with reasoning_content and timings fields,
// ending with the DONE marker.
TEST_F(DevCpServer, AChatStreamArrivesAsServerSentEventsEndingInDone) {
  auto c = client();
  const std::string key = Json::parse(c.Post("/v1/auth/login", R"({"email": "demo@norva.local", "password": "norva-demo"})",
                                             "application/json")
                                          ->body)["api_key"];
  const httplib::Headers auth = {{"Authorization", "Bearer " + key}};
  auto made = c.Post("/v1/sessions", auth,
                     R"({"recipe_id": "qwen3-8b-vast", "offer_id": "synth-qwen3-8b-vast", "dry_run": true})", "application/json");
  ASSERT_EQ(made->status, 201) << made->body;
  h_.advance(10);
  const std::string upstream = Json::parse(c.Get("/v1/sessions/1", auth)->body)["proxy_upstream"];
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  ASSERT_EQ(upstream.substr(0, base.size()), base);
  // The client posts to the path that follows the base URL in the upstream address.
  auto chat = c.Post(upstream.substr(base.size()) + "/chat/completions", auth,
                     R"({"model": "qwen3-8b", "stream": true, "messages": [{"role": "user", "content": "ciao"}]})",
                     "application/json");
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->status, 200);
  EXPECT_EQ(chat->get_header_value("Content-Type"), "text/event-stream");
  EXPECT_NE(chat->body.find("\"reasoning_content\""), std::string::npos);
  EXPECT_NE(chat->body.find("\"timings\""), std::string::npos);
  EXPECT_TRUE(chat->body.ends_with("data: [DONE]\n\n"));
}

}  // namespace
}  // namespace norva::devcp
