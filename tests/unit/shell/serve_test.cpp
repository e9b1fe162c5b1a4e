/*
 * Drives a running BridgeServer over real sockets to check its bridge endpoints, page serving and
 * connection handling. The fixture registers one Sync echo command, starts the server and runs the
 * MainLoop on its own thread, so echo's work can check it runs there. TearDown stops the server,
 * quits the loop and joins that thread. Ordinary requests go through httplib. Raw sockets are used
 * where bytes on the wire matter: pipelining, 100-continue, heads refused before the body,
 * HTTP/1.0 streams and clients that hold connections open. The last tests check the page's policy
 * string and the token helpers.
 */
#include "shell/serve.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

#include "assets/page_policy.hpp"
#include "http/message.hpp"
#include "support/sockets.hpp"

namespace norva::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// --- raw sockets, for what an HTTP library would smooth over ---------------

using test::connect_to;
using test::read_until;
using test::send_all;

// Waits until the peer closes the connection (true) or `limit` passes.
bool closed_within(int fd, std::chrono::milliseconds limit) {
  std::string ignored;
  auto deadline = Clock::now() + limit;
  char tmp[4096];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Polls in 100 ms slices so the deadline is rechecked. A timeout or poll error just loops
    // again.
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t r = recv(fd, tmp, sizeof tmp, 0);
    // A recv of 0 (orderly close) or below 0 (an error such as a reset) counts as closed. Any data
    // that arrives is discarded.
    if (r <= 0) return true;
  }
  return false;
}

bool head_complete(const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; }

// Counts this process's open descriptors by listing /proc/self/fd. Client and server run in one
// process, so both ends of every test connection are counted.
size_t open_descriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Returns "<no head>" when the buffer is not a complete response head, and an empty string when
// the header is simply absent, so expectations can tell the two apart.
std::string header_of(const std::string& response, std::string_view name) {
  http::ResponseHead head;
  if (http::parse_response(response, head) != http::Parse::Done) return "<no head>";
  auto v = http::find_header(head.headers, name);
  return v ? std::string(*v) : std::string();
}

class ServeTest : public ::testing::Test {
 protected:
  AppHandle app{AppConfig{}, std::nullopt, std::nullopt};
  StateRegistry states;
  MainLoop loop;
  std::thread main_thread;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<BridgeServer> server;
  uint16_t port = 0;
  std::thread::id main_id;
  std::string host;

  void SetUp() override {
    Command echo;
    echo.name = "echo";
    echo.mode = RunMode::Sync;
    // prepare validates text before any work is built. The work itself refuses to run away from
    // the loop thread, which is how these tests see that Sync commands run on the main loop.
    echo.prepare = [this](const Invocation& in) -> Result<Work> {
      auto text = in.args.string("text");
      if (!text) return fail(text.error());
      return Work([this, t = *text]() -> Result<Json> {
        if (std::this_thread::get_id() != main_id) return fail("not on the main thread");
        if (t == "fail") return fail("non riuscito");
        return Json{{"text", t}};
      });
    };
    dispatcher = std::make_unique<Dispatcher>(app, states, std::vector<Command>{echo});
    ServeOptions o;
    o.token = "secret-token";
    // 1 << 20 is 1048576 bytes (1 MiB). The 32 MiB requests later exceed it.
    o.max_body = 1u << 20;
    // A request head must arrive within 3 s. The trickling-head test relies on this limit.
    o.limits.head = 3s;
    // Only these two paths exist. Any other path yields nullopt, which the server answers with
    // 404.
    o.assets = [](std::string_view path) -> std::optional<Asset> {
      if (path == "index.html") return Asset{"<!doctype html><title>t</title>", "text/html"};
      if (path == "assets/index-AbC123.js") return Asset{"console.log(1)", "text/javascript"};
      return std::nullopt;
    };
    server = std::make_unique<BridgeServer>(*dispatcher, loop, o);
    auto p = server->start();
    ASSERT_TRUE(p) << p.error();
    port = *p;
    host = "127.0.0.1:" + std::to_string(port);
    main_thread = std::thread([this] {
      // main_id is set on the loop thread itself, and echo's work compares against it.
      main_id = std::this_thread::get_id();
      loop.run();
    });
  }

  void TearDown() override {
    server->stop();
    loop.quit();
    main_thread.join();
  }

  // An empty host_header leaves the Host that httplib sets. An empty auth omits Authorization
  // entirely, which the 401 cases use.
  httplib::Headers headers(std::string host_header = "", std::string auth = "Bearer secret-token") {
    httplib::Headers h;
    if (!auth.empty()) h.emplace("Authorization", auth);
    if (!host_header.empty()) h.emplace("Host", host_header);
    return h;
  }

  httplib::Result post(const httplib::Headers& h, const std::string& body) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    return c.Post("/__bridge/invoke", h, body, "application/json");
  }

  // Content-Length always matches body. extra must end with CRLF; replacing it lets tests add
  // Expect or drop the token.
  std::string invoke_request(const std::string& body, const std::string& extra = "Authorization: Bearer secret-token\r\n") {
    return "POST /__bridge/invoke HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::string events_request(const char* version = "HTTP/1.1") {
    return std::string("GET /__bridge/events ") + version + "\r\nHost: " + host +
           "\r\nAuthorization: Bearer secret-token\r\n\r\n";
  }
};

TEST_F(ServeTest, InvokeAnswersResultsAndMessagesFromTheMainThread) {
  auto ok = post(headers(), R"({"cmd":"echo","args":{"text":"ciao"}})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // The body is compared as exact text, so the key order ok-then-result matters.
  EXPECT_EQ(ok->body, R"({"ok":true,"result":{"text":"ciao"}})");
  EXPECT_EQ(ok->get_header_value("Cache-Control"), "no-store");

  auto err = post(headers(), R"({"cmd":"echo","args":{"text":"fail"}})");
  EXPECT_EQ(err->body, R"({"ok":false,"error":"non riuscito"})");
  auto missing = post(headers(), R"({"cmd":"nope"})");
  EXPECT_EQ(missing->body, R"({"ok":false,"error":"Command nope not found"})");
  auto bad = post(headers(), R"({"cmd":"echo","args":{}})");
  EXPECT_EQ(Json::parse(bad->body)["error"],
            "invalid args `text` for command `echo`: command echo missing required key text");
  // Unparseable JSON is answered with status 400. A parseable request whose args is not an object
  // still gets the ok:false envelope.
  EXPECT_EQ(post(headers(), "not json")->status, 400);
  EXPECT_EQ(post(headers(), R"({"cmd":"echo","args":[1]})")->body,
            R"({"ok":false,"error":"bad request: args must be an object"})");
}

TEST_F(ServeTest, ManyCallsOnOneConnectionAreAnsweredInOrder) {
  // Pipelined: the second waits for the first, each gets its own answer.
  int fd = connect_to(port);
  ASSERT_GE(fd, 0);
  std::string all;
  // All 20 requests go out in one write before any answer is read. The raw string ends at "n" so i
  // follows, giving texts n0 to n19.
  for (int i = 0; i < 20; ++i) all += invoke_request(R"({"cmd":"echo","args":{"text":"n)" + std::to_string(i) + "\"}}");
  ASSERT_TRUE(send_all(fd, all));
  std::string buf;
  ASSERT_TRUE(read_until(fd, buf, [](const std::string& b) { return b.find("\"n19\"") != std::string::npos; }));
  size_t at = 0;
  // Each answer must be found after the previous one, which shows the responses came back in
  // request order.
  for (int i = 0; i < 20; ++i) {
    size_t next = buf.find("\"n" + std::to_string(i) + "\"", at);
    ASSERT_NE(next, std::string::npos) << i;
    at = next;
  }
  close(fd);
}

TEST_F(ServeTest, AClientThatAsksToContinueIsToldBeforeItSendsTheBody) {
  int fd = connect_to(port);
  const std::string body = R"({"cmd":"echo","args":{"text":"dopo"}})";
  std::string request = invoke_request(body, "Authorization: Bearer secret-token\r\nExpect: 100-continue\r\n");
  // Sends the head without the body. The interim 100 Continue must be the entire first reply.
  ASSERT_TRUE(send_all(fd, request.substr(0, request.size() - body.size())));
  std::string buf;
  ASSERT_TRUE(read_until(fd, buf, head_complete));
  EXPECT_EQ(buf, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(send_all(fd, body));
  ASSERT_TRUE(read_until(fd, buf, [](const std::string& b) { return b.find("dopo") != std::string::npos; }));
  EXPECT_NE(buf.find("HTTP/1.1 200 OK"), std::string::npos);
  close(fd);
}

TEST_F(ServeTest, RequestsWithoutTheTokenOrFromElsewhereAreRefused) {
  const std::string p = std::to_string(port);
  struct Case {
    httplib::Headers h;
    int status;
  };
  auto with_origin = [&](std::string origin) {
    auto h = headers();
    h.emplace("Origin", origin);
    return h;
  };
  const Case cases[] = {
      {headers("", ""), 401},
      {headers("", "Bearer wrong"), 401},
      {headers("", "secret-token"), 401},
      {headers("evil.example:" + p), 403},          // DNS rebinding
      {headers("127.0.0.1:1"), 403},                // another port
      {with_origin("http://evil.example"), 403},    // cross-site
      {with_origin("http://localhost:" + p), 403},  // not the origin the Host names
      {with_origin("http://127.0.0.1:" + p), 200},
      {headers("localhost:" + p), 200},
  };
  for (const auto& c : cases) {
    auto r = post(c.h, R"({"cmd":"echo","args":{"text":"x"}})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }
  // The page itself needs no token, but the Host rule holds for it too.
  httplib::Client c("127.0.0.1", port);
  EXPECT_EQ(c.Get("/")->status, 200);
  EXPECT_EQ(c.Get("/", headers("evil.example:" + p, ""))->status, 403);
  EXPECT_EQ(c.Get("/missing.js")->status, 404);
  // A known path with the wrong method gets 405 and an Allow header listing the methods that path
  // takes.
  auto wrong_method = c.Get("/__bridge/invoke", headers());
  EXPECT_EQ(wrong_method->status, 405);
  EXPECT_EQ(wrong_method->get_header_value("Allow"), "POST");
  EXPECT_EQ(c.Delete("/")->get_header_value("Allow"), "GET, HEAD");
}

TEST_F(ServeTest, RefusesFromTheHeadAloneWithoutReadingTheBody) {
  // Each announces 32 MB and sends none of it: the answer cannot wait for the body.
  const std::string huge = "Content-Length: 33554432\r\n";
  struct Case {
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"POST /__bridge/invoke HTTP/1.1\r\nHost: " + host + "\r\n" + huge + "\r\n", 401},
      {"POST /__bridge/invoke HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer wrong\r\n" + huge + "\r\n", 401},
      {"POST /__bridge/invoke HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer secret-token\r\n" + huge +
           "\r\n",
       403},
      {"POST /__bridge/invoke HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://evil.example\r\n" + huge + "\r\n", 403},
      // Authorised, but over the limit: said at once too.
      {"POST /__bridge/invoke HTTP/1.1\r\nHost: " + host + "\r\nAuthorization: Bearer secret-token\r\n" + huge + "\r\n",
       413},
  };
  for (const auto& c : cases) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.head));
    std::string buf;
    ASSERT_TRUE(read_until(fd, buf, head_complete)) << c.head;
    // rfind at position 0 tests that buf starts with the expected status line.
    EXPECT_EQ(buf.rfind("HTTP/1.1 " + std::to_string(c.status), 0), 0u) << buf;
    EXPECT_EQ(header_of(buf, "Connection"), "close") << buf;
    // And the connection ends instead of taking the body in.
    EXPECT_TRUE(closed_within(fd, 20s)) << c.head;
    close(fd);
  }
}

TEST_F(ServeTest, DeeplyNestedArgumentsAreRefusedAndTheServerLivesOn) {
  auto nested = [](int levels) {
    // The request object and `args` are two levels; the rest are arrays.
    std::string deep(static_cast<size_t>(levels - 2), '[');
    deep += std::string(static_cast<size_t>(levels - 2), ']');
    return R"({"cmd":"echo","args":{"text":"x","deep":)" + deep + "}}";
  };
  auto at_limit = post(headers(), nested(128));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->body, R"({"ok":true,"result":{"text":"x"}})");
  // 129 is one past the limit. 100000 gets the same 400 message, and the next call shows the
  // server still answers.
  for (int levels : {129, 100000}) {
    auto r = post(headers(), nested(levels));
    ASSERT_TRUE(r) << levels;
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"ok":false,"error":"bad request: JSON nested deeper than 128 levels"})");
  }
  EXPECT_EQ(post(headers(), R"({"cmd":"echo","args":{"text":"still here"}})")->status, 200);
}

TEST_F(ServeTest, EventsStreamToAuthorisedListeners) {
  httplib::Client unauth("127.0.0.1", port);
  EXPECT_EQ(unauth.Get("/__bridge/events")->status, 401);

  std::string received;
  std::atomic<bool> connected{false};
  std::thread reader([&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(20, 0);
    // The receiver keeps reading while it returns true, so the Get ends once the event carrying
    // downloaded 3 arrives. connected turns true on the first bytes, which is the stream's opening
    // comment.
    c.Get("/__bridge/events", headers(), [&](const char* data, size_t n) {
      received.append(data, n);
      connected = true;
      return received.find("\"downloaded\":3") == std::string::npos;
    });
  });
  // Waits up to 20 s (2000 × 10 ms) so that publish happens only after a listener is attached.
  for (int i = 0; i < 2000 && !connected; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(connected);
  server->publish("update-progress", Json{{"downloaded", 3}, {"total", nullptr}});
  reader.join();
  EXPECT_NE(received.find("event: update-progress\ndata: {\"downloaded\":3,\"total\":null}\n\n"), std::string::npos);
}

TEST_F(ServeTest, Http10EventStreamsComeWithoutChunks) {
  int fd = connect_to(port);
  ASSERT_TRUE(send_all(fd, events_request("HTTP/1.0")));
  std::string buf;
  ASSERT_TRUE(read_until(fd, buf, [](const std::string& b) { return b.find(": connected\n\n") != std::string::npos; }));
  // For HTTP/1.0 there is no chunked encoding. The stream is raw bytes after the head and ends
  // when the connection closes.
  EXPECT_EQ(header_of(buf, "Transfer-Encoding"), "");
  EXPECT_EQ(header_of(buf, "Connection"), "close");
  EXPECT_EQ(header_of(buf, "Content-Type"), "text/event-stream");
  server->publish("update-progress", Json{{"downloaded", 1}});
  ASSERT_TRUE(read_until(fd, buf, [](const std::string& b) { return b.find("\"downloaded\":1}") != std::string::npos; }));
  // The event follows the head and the connected comment directly, with no chunk-size lines
  // between them.
  EXPECT_NE(buf.find("\r\n\r\n: connected\n\nevent: update-progress\ndata: {\"downloaded\":1}\n\n"), std::string::npos)
      << buf;
  close(fd);
}

// Every kind of client that waits costs a descriptor, never a thread: with far
// more streams, idle connections and trickling heads than any thread pool
// would hold, a call is still answered; streams whose clients left are let go,
// and a head that trickles is cut off.
TEST_F(ServeTest, StreamsIdleAndSlowClientsHoldNoThread) {
  // The baseline is taken before any test connection exists. The final check expects the count to
  // fall back to it.
  const size_t baseline = open_descriptors();
  std::vector<int> streams, idle, slow;
  for (int i = 0; i < 60; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, events_request()));
    std::string buf;
    ASSERT_TRUE(read_until(fd, buf, [](const std::string& b) { return b.find(": connected") != std::string::npos; }));
    streams.push_back(fd);
  }
  for (int i = 0; i < 60; ++i) idle.push_back(connect_to(port));
  for (int i = 0; i < 20; ++i) {
    int fd = connect_to(port);
    // The head stops in the middle of a header name, so the server is still waiting for more of
    // it.
    ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHo"));
    slow.push_back(fd);
  }
  auto r = post(headers(), R"({"cmd":"echo","args":{"text":"through"}})");
  ASSERT_TRUE(r) << "no answer while clients wait";
  EXPECT_EQ(r->status, 200);

  // The trickling heads are closed once their time (3 s here) is up, however
  // long they go on sending a byte at a time.
  std::vector<bool> closed(slow.size(), false);
  auto started = Clock::now();
  // Gives up after 30 s, ten times the 3 s head limit.
  while (Clock::now() - started < 30s && std::count(closed.begin(), closed.end(), false) > 0) {
    for (size_t i = 0; i < slow.size(); ++i) {
      if (closed[i]) continue;
      // A byte is sent each round so the head keeps growing. A failed send, or a read that sees
      // EOF or an error, marks the connection as closed by the server. MSG_NOSIGNAL stops a write
      // to a closed socket from raising SIGPIPE.
      if (send(slow[i], "s", 1, MSG_NOSIGNAL) != 1) closed[i] = true;
      pollfd p{slow[i], POLLIN, 0};
      char c;
      if (poll(&p, 1, 0) > 0 && recv(slow[i], &c, 1, MSG_DONTWAIT) <= 0) closed[i] = true;
    }
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(std::count(closed.begin(), closed.end(), false), 0) << "a trickling head was kept";

  // Streams whose clients left are let go at once, not at the next keep-alive.
  for (int fd : streams) close(fd);
  for (int fd : idle) close(fd);
  for (int fd : slow) close(fd);
  auto deadline = Clock::now() + 10s;
  while (open_descriptors() > baseline && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_LE(open_descriptors(), baseline) << "descriptors of gone clients still held";
}

TEST_F(ServeTest, ThePageComesWithItsPolicyAndValidators) {
  httplib::Client c("127.0.0.1", port);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), assets::kContentSecurityPolicy);
  EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-cache");
  const std::string tag = page->get_header_value("ETag");
  ASSERT_FALSE(tag.empty());

  // An If-None-Match list that contains the current tag anywhere gives 304 with an empty body. A
  // list without it gives the full page.
  auto again = c.Get("/", {{"If-None-Match", "\"other\", " + tag}});
  EXPECT_EQ(again->status, 304);
  EXPECT_TRUE(again->body.empty());
  EXPECT_EQ(c.Get("/", {{"If-None-Match", "\"other\""}})->status, 200);

  auto script = c.Get("/assets/index-AbC123.js");
  EXPECT_EQ(script->status, 200);
  // The hashed asset name is cached for a year (31536000 s) and marked immutable, unlike the
  // page's no-cache.
  EXPECT_EQ(script->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(script->get_header_value("Content-Security-Policy"), assets::kContentSecurityPolicy);
  EXPECT_NE(script->get_header_value("ETag"), tag);

  auto head = c.Head("/");
  EXPECT_EQ(head->status, 200);
  // HEAD reports the same Content-Length as the GET body it leaves out.
  EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(page->body.size()));
}

TEST(PagePolicy, AllowsOnlyThePagesOwnCodeAndWhatItMustReach) {
  const std::string csp(assets::kContentSecurityPolicy);
  // Each directive is found as a substring, so its place in the policy does not matter. The
  // trailing separator written here must still match.
  for (const char* directive : {"script-src 'self';", "style-src 'self';", "object-src 'none';",
                                "frame-ancestors 'none'", "connect-src 'self' http: https:;",
                                "img-src 'self' data: blob: http: https:;", "media-src 'self' data: blob: http: https:;"})
    EXPECT_NE(csp.find(directive), std::string::npos) << directive;
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
  EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

TEST(Token, RandomTokensAreLongAndDistinctAndComparedWhole) {
  auto a = random_token(), b = random_token();
  // Tokens are 64 characters. Strings one character shorter or one longer than a must compare
  // unequal to it.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, a.substr(0, 63)));
  EXPECT_FALSE(constant_time_equal(a + "x", a));
}

}  // namespace
}  // namespace norva::shell
