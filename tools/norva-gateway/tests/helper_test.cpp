// The real norva-gateway binary, started as the supervisor starts it, against
// upstreams that live inside the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "http/message.hpp"
#include "platform/process.hpp"
#include "support/sockets.hpp"

namespace proc = norva::process;
namespace http = norva::http;
using norva::Json;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

// A marker passed as the tunnel token, which the tests then search for in command lines, responses
// and output, where it must never appear.
constexpr const char* kToken = "tok-SECRET-5e1f9a7c";

// --- sockets -------------------------------------------------------------

using norva::test::connect_to;
using norva::test::read_until;
using norva::test::send_all;

// A loopback listener on a free port; `port` tells which.
struct Listener {
  int fd = -1;
  uint16_t port = 0;
  // Binds loopback with port left at zero so the kernel picks a free one.
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) ADD_FAILURE() << "listen";
    // getsockname reads back the port the kernel chose.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
};

// Reads into `buf` until `done(buf)` holds, the peer closes or `limit` passes.
struct RawResponse {
  int status = 0;
  std::string head;
  std::string body;
  bool chunked = false;
  // Parses the stored head again on every call and returns an empty string when the head does not
  // parse or the header is absent, so a missing header and an empty one look the same.
  std::string header(std::string_view name) const {
    http::ResponseHead h;
    if (http::parse_response(head, h) != http::Parse::Done) return {};
    auto v = http::find_header(h.headers, name);
    return v ? std::string(*v) : std::string();
  }
  // Counts headers by case-insensitive name, which lets a test see a header that was sent twice.
  int count(std::string_view name) const {
    http::ResponseHead h;
    if (http::parse_response(head, h) != http::Parse::Done) return 0;
    int n = 0;
    for (const auto& x : h.headers) n += http::iequals(x.name, name) ? 1 : 0;
    return n;
  }
};

// Reads one response from `fd`; `buf` carries bytes over between pipelined answers.
std::optional<RawResponse> read_response(int fd, std::string& buf, bool head_request = false) {
  RawResponse r;
  http::ResponseHead head;
  // The predicate stops reading once the head is either complete or malformed, and anything short
  // of Done then gives nullopt.
  if (!read_until(fd, buf, [&](const std::string& b) { return http::parse_response(b, head) != http::Parse::Incomplete; }))
    return std::nullopt;
  if (http::parse_response(buf, head) != http::Parse::Done) return std::nullopt;
  r.status = head.status;
  r.head = buf.substr(0, head.size);
  auto framing = http::response_framing(head, head_request);  // before `head`'s views go stale
  buf.erase(0, head.size);
  if (!framing) return std::nullopt;
  // With Content-Length, exactly n bytes are taken and anything after them stays in buf for the
  // next pipelined response.
  if (framing->kind == http::Body::Length) {
    size_t n = static_cast<size_t>(framing->length);
    if (!read_until(fd, buf, [&](const std::string& b) { return b.size() >= n; })) return std::nullopt;
    r.body = buf.substr(0, n);
    buf.erase(0, n);
  } else if (framing->kind == http::Body::Chunked) {
    r.chunked = true;
    http::ChunkedScanner scanner;
    for (;;) {
      std::vector<std::string_view> parts;
      auto used = scanner.feed(buf, &parts);
      if (!used) return std::nullopt;
      for (auto p : parts) r.body += p;
      buf.erase(0, *used);
      if (scanner.done()) break;
      size_t before = buf.size();
      if (!read_until(fd, buf, [&](const std::string& b) { return b.size() > before; })) return std::nullopt;
    }
  } else if (framing->kind == http::Body::UntilClose) {
    // For a body that runs until close, the predicate is never true, so reading ends only when the
    // peer closes or the read limit is reached.
    read_until(fd, buf, [](const std::string&) { return false; });
    r.body = std::move(buf);
    buf.clear();
  }
  return r;
}

// One request on a fresh connection.
std::optional<RawResponse> roundtrip(uint16_t port, const std::string& request, bool head_request = false) {
  // Each call opens and closes its own connection, so there is no keep-alive state between tests.
  int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  std::string buf;
  std::optional<RawResponse> r;
  if (send_all(fd, request)) r = read_response(fd, buf, head_request);
  close(fd);
  return r;
}

// A 64-bit FNV-1a hash, compared against the hash the echo upstream reports, so large bodies can
// be checked without sending them back.
uint64_t fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // The i / 1000 term shifts the 26-letter cycle every 1000 bytes, so a dropped or repeated block
  // shows up as a mismatch. For example, index 0 gives 'a', 1 gives 'h' and 1000 gives 'h'.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

// --- the gateway under test ----------------------------------------------

// The Host that the raw requests below name: the gateway started last (each
// test talks to one gateway at a time).
std::string g_host = "127.0.0.1";

struct Gateway {
  proc::Child child;
  uint16_t port = 0;
  std::string output;

  ~Gateway() { stop(); }
  // Kills and reaps the child only if it has not been reaped already, so calling it from both
  // all_output and the destructor is harmless.
  void stop() {
    if (!child.reaped()) {
      (void)child.kill();
      (void)child.wait();
    }
  }
  // Everything it printed, once it has been stopped.
  std::string all_output() {
    stop();
    // Drains stdout after the child has stopped, until end of file or two seconds, so the text
    // includes what was printed after the first line.
    if (child.stdout_fd >= 0) read_until(child.stdout_fd, output, [](const std::string&) { return false; }, 2s);
    return output;
  }
  // Returns the arguments as the kernel currently exposes them, separated by NUL bytes, so a test
  // can tell whether the token stayed visible there.
  std::string cmdline() const {
    std::string path = "/proc/" + std::to_string(child.pid()) + "/cmdline";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string out;
    char buf[4096];
    for (ssize_t r; fd >= 0 && (r = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(r));
    if (fd >= 0) close(fd);
    return out;
  }
};

// Port 0 lets the gateway choose its own port, which start_gateway then reads from its output.
std::vector<std::string> base_args(const std::string& upstream, const std::string& alias = "tarvex-model") {
  return {"--host", "127.0.0.1", "--port", "0", "--upstream", upstream, "--alias", alias};
}

proc::SpawnOptions spawn_options(std::vector<std::string> args, const Env& env) {
  proc::SpawnOptions o;
  o.program = NORVA_GATEWAY_HELPER;
  o.args = std::move(args);
  // Removes the runner's own configuration and certificate variables, so only what a test sets can
  // reach the gateway's environment fallbacks and its TLS trust.
  o.env.remove = {"NORVA_SESSION_ID", "NORVA_CP_URL", "NORVA_TUNNEL_TOKEN", "NORVA_GW_ALIAS", "NORVA_GW_VIDEO_API",
                  "SSL_CERT_FILE", "SSL_CERT_DIR"};
  o.env.set = env;
  o.stdout_mode = proc::Stdout::Capture;
  return o;
}

// Starts the helper on a port of its choosing and learns the port from its first line.
std::unique_ptr<Gateway> start_gateway(std::vector<std::string> args, const Env& env = {}) {
  auto child = proc::spawn(spawn_options(std::move(args), env));
  if (!child) {
    ADD_FAILURE() << "spawn: " << child.error().text();
    return nullptr;
  }
  auto g = std::make_unique<Gateway>();
  g->child = std::move(*child);
  // Waits up to ten seconds for the first full line of output, which must announce the port.
  read_until(g->child.stdout_fd, g->output, [](const std::string& b) { return b.find('\n') != std::string::npos; },
             10s);
  std::smatch m;
  std::string first = g->output.substr(0, g->output.find('\n'));
  if (!std::regex_search(first, m, std::regex(R"(listening on 127\.0\.0\.1:(\d+))"))) {
    ADD_FAILURE() << "gateway did not start: " << g->output;
    return nullptr;
  }
  g->port = static_cast<uint16_t>(std::stoi(m[1]));
  // Later get and post calls build Host from this, so a test must build its requests only after
  // starting the gateway; otherwise they name the previous gateway's port and are refused.
  g_host = "127.0.0.1:" + std::to_string(g->port);
  return g;
}

// --- upstreams -----------------------------------------------------------

// A well-behaved model server (cpp-httplib): echoes what reached it and streams events on demand.
class ModelServer {
 public:
  // Holds only the most recent request; each new request overwrites it.
  struct Seen {
    std::string method, path, body, query;
    httplib::Headers headers;
  };

  ModelServer() : ModelServer(std::make_unique<httplib::Server>()) {}
  // Accepting a server object lets the TLS test pass an httplib::SSLServer through the same
  // routes.
  explicit ModelServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_ = Seen{req.method, req.path, req.body, {}, req.headers};
        ++requests_;
        // Query parameters are joined as key=value with no separator, so a single parameter reads
        // "trace=1".
        for (const auto& [k, v] : req.params) seen_.query += k + "=" + v;
      }
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_header("X-Upstream", "yes");
      res.set_content(Json{{"path", req.path}, {"size", req.body.size()}, {"fnv", fnv1a(req.body)}}.dump(),
                      "application/json");
    };
    // Every POST is echoed with its path, body size and body hash, and the answer carries two
    // headers, including a wildcard CORS header of its own.
    server_->Post(R"(/.*)", echo);
    // A five-megabyte answer (5 << 20 bytes) that makes the gateway relay a large response body.
    server_->Get("/v1/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(pattern(5 << 20), "application/octet-stream");
    });
    server_->Get("/v1/stream", [this](const httplib::Request&, httplib::Response& res) {
      // The step counter lives in a shared object so it persists across the repeated calls httplib
      // makes to the provider.
      auto step = std::make_shared<int>(0);
      res.set_chunked_content_provider("text/event-stream", [this, step](size_t, httplib::DataSink& sink) {
        if ((*step)++ == 0) {
          sink.write("data: one\n\n", 11);
          return true;
        }
        // The second call blocks until release, or for ten seconds, so the first event reaches the
        // client while the stream is still open.
        wait_release();
        sink.write("data: two\n\n", 11);
        sink.write("data: [DONE]\n\n", 14);
        sink.done();
        return true;
      });
    });
    // Registered after the specific routes because cpp-httplib tries handlers in registration
    // order, so this catch-all does not shadow /v1/big or /v1/stream.
    server_->Get(R"(/.*)", echo);
    // Binds to a free loopback port before the serving thread starts, so port() is valid as soon
    // as the constructor returns.
    port_ = static_cast<uint16_t>(server_->bind_to_any_port("127.0.0.1"));
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~ModelServer() {
    // Releasing first wakes a stream provider blocked in wait_release, so stop and join do not
    // wait out its ten seconds.
    release();
    server_->stop();
    thread_.join();
  }
  ModelServer(const ModelServer&) = delete;
  ModelServer& operator=(const ModelServer&) = delete;

  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "", const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  Seen seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool released_by_test() const { return released_by_test_; }

 private:
  void wait_release() {
    std::unique_lock lock(mu_);
    // Records true only when release came before the timeout, so a test can tell a streamed finish
    // from one forced by the wait expiring.
    released_by_test_ = cv_.wait_for(lock, 10s, [this] { return released_; });
  }

  std::unique_ptr<httplib::Server> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  Seen seen_;
  int requests_ = 0;
  bool released_ = false;
  std::atomic<bool> released_by_test_{false};
};

// An upstream that speaks whatever its script writes, one connection at a time.
class RawUpstream {
 public:
  using Script = std::function<void(int fd, RawUpstream& self)>;
  // The thread starts in the constructor body, after listener_ and script_ have been built.
  explicit RawUpstream(Script script) : script_(std::move(script)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~RawUpstream() {
    // stop_ ends the loop at its next poll, and release frees a script still blocked in
    // wait_release, so join returns promptly.
    stop_ = true;
    release();
    thread_.join();
  }
  RawUpstream(const RawUpstream&) = delete;
  RawUpstream& operator=(const RawUpstream&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool wait_release() {
    std::unique_lock lock(mu_);
    // Returns and records whether the release came within ten seconds.
    return released_by_test_ = cv_.wait_for(lock, 10s, [this] { return released_; });
  }
  bool released_by_test() {
    std::lock_guard lock(mu_);
    return released_by_test_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{listener_.fd, POLLIN, 0};
      // The 50 ms poll timeout bounds how long the loop takes to notice stop_.
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept(listener_.fd, nullptr, nullptr);
      if (fd < 0) continue;
      std::string buf;
      // Only the request head is read, and any body is ignored; the script then writes whatever
      // reply it likes.
      read_until(fd, buf, [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
      // Connections are served one after another, and closing right after the script ends any
      // reply that has no length.
      script_(fd, *this);
      close(fd);
    }
  }

  Listener listener_;
  Script script_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool released_by_test_ = false;
};

// extra_headers must be whole header lines, each ending in CRLF, because they are spliced in
// before the blank line.
std::string post(const std::string& path, const std::string& body, const std::string& extra_headers = "") {
  return "POST " + path + " HTTP/1.1\r\nHost: " + g_host + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

std::string get(const std::string& path, const std::string& extra_headers = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + g_host + "\r\n" + extra_headers + "\r\n";
}

// --- tests -----------------------------------------------------------------

TEST(GatewayHelper, HealthAndModelsReportWhatItWasStartedWith) {
  ModelServer upstream;
  struct Case {
    std::vector<std::string> extra_args;
    Env env;
    Json session_id;
    Json cp_url;
  };
  // The third case gives --session-id -5 while the environment says 9, and the control plane URL
  // and token come from the environment.
  const Case cases[] = {
      {{"--session-id", "42", "--cp-url", "https://cp.example", "--tunnel-token", kToken, "--video-api", "vllm"},
       {},
       42,
       "https://cp.example"},
      {{}, {}, nullptr, nullptr},
      {{"--session-id", "-5"},
       {{"NORVA_SESSION_ID", "9"}, {"NORVA_CP_URL", "http://localhost:8000"}, {"NORVA_TUNNEL_TOKEN", kToken}},
       -5,
       "http://localhost:8000"},
  };
  for (const auto& c : cases) {
    // The upstream is given with a trailing /v1/, while /health must report the base without it.
    auto args = base_args(upstream.url("/v1/"), "qwen-coder");
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    auto gw = start_gateway(args, c.env);
    ASSERT_TRUE(gw);

    auto health = roundtrip(gw->port, get("/health"));
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    Json expected = {{"ok", true}, {"alias", "qwen-coder"}, {"upstream", upstream.url()}};
    expected["session_id"] = c.session_id;
    expected["cp_url"] = c.cp_url;
    EXPECT_EQ(Json::parse(health->body).dump(), expected.dump());

    auto models = roundtrip(gw->port, get("/v1/models"));
    ASSERT_TRUE(models);
    EXPECT_EQ(models->status, 200);
    Json m = Json::parse(models->body);
    EXPECT_EQ(m["object"], "list");
    ASSERT_EQ(m["data"].size(), 1u);
    EXPECT_EQ(m["data"][0]["id"], "qwen-coder");
    EXPECT_EQ(m["data"][0]["object"], "model");
    // A default Seen, with an empty path, shows that no request reached the upstream.
    EXPECT_EQ(upstream.seen().path, "") << "answered by the gateway itself";

    // In the first case the token arrives as an argument, yet it must not stay readable in the
    // running process's command line.
    EXPECT_EQ(gw->cmdline().find(kToken), std::string::npos) << "token readable in /proc/<pid>/cmdline";
    for (const auto& body : {health->body, health->head, models->body})
      EXPECT_EQ(body.find(kToken), std::string::npos);
    // all_output stops the gateway first, so everything it ever printed is searched.
    EXPECT_EQ(gw->all_output().find(kToken), std::string::npos) << gw->output;
  }
}

TEST(GatewayHelper, RelaysToTheUpstreamPathWhateverFormTheBaseHas) {
  ModelServer upstream;
  // Each base form of the upstream URL, paired with the path the upstream must then see for
  // /v1/chat/completions.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/v1/chat/completions"},          {"/", "/v1/chat/completions"},
      {"/v1", "/v1/chat/completions"},       {"/v1/", "/v1/chat/completions"},
      {"/base/v1", "/base/v1/chat/completions"},
  };
  const std::string body = R"({"model":"qwen","messages":[{"role":"user","content":"Ciao è"}]})";
  for (const auto& [base, path] : cases) {
    auto gw = start_gateway(base_args(upstream.url(base)));
    ASSERT_TRUE(gw);
    // Connection names X-Hop, so X-Hop, Keep-Alive and Proxy-Authorization are hop-level and must
    // be dropped, while Authorization goes through.
    auto r = roundtrip(gw->port, post("/v1/chat/completions?trace=1", body,
                                     "Connection: keep-alive, X-Hop\r\nX-Hop: drop-me\r\nKeep-Alive: timeout=5\r\n"
                                     "Proxy-Authorization: Basic Zm9vOmJhcg==\r\nAuthorization: Bearer sk-user\r\n"));
    ASSERT_TRUE(r) << base;
    EXPECT_EQ(r->status, 200) << base;
    auto seen = upstream.seen();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, path) << base;
    EXPECT_EQ(seen.query, "trace=1");
    EXPECT_EQ(seen.body, body);
    auto header = [&](const char* name) {
      auto it = seen.headers.find(name);
      return it == seen.headers.end() ? std::string("<none>") : it->second;
    };
    // Host is rewritten to the upstream's authority rather than the gateway's.
    EXPECT_EQ(header("Host"), "127.0.0.1:" + std::to_string(upstream.port()));
    EXPECT_EQ(header("X-Hop"), "<none>");
    EXPECT_EQ(header("Keep-Alive"), "<none>");
    EXPECT_EQ(header("Proxy-Authorization"), "<none>");
    EXPECT_EQ(header("Authorization"), "Bearer sk-user");
    EXPECT_EQ(header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("X-Upstream"), "yes");
  }
}

TEST(GatewayHelper, LargeBodiesBothWaysStayIntact) {
  ModelServer upstream;
  auto gw = start_gateway(base_args(upstream.url()));
  ASSERT_TRUE(gw);
  httplib::Client client("127.0.0.1", gw->port);
  client.set_read_timeout(20s);
  // Three megabytes, 3 << 20 = 3145728 bytes, sent once with Content-Length and once chunked.
  const std::string big = pattern(3 << 20);

  auto r = client.Post("/v1/embeddings", big, "application/octet-stream");  // Content-Length
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Json::parse(r->body)["fnv"], fnv1a(big));

  size_t sent = 0;
  r = client.Post(
      "/v1/embeddings",
      [&](size_t, httplib::DataSink& sink) {  // chunked request body
        // In 100000-byte pieces this gives 31 full writes and a final one of 45728 bytes, after
        // which done() ends the chunked body.
        size_t n = std::min<size_t>(100000, big.size() - sent);
        sink.write(big.data() + sent, n);
        sent += n;
        if (sent == big.size()) sink.done();
        return true;
      },
      "application/octet-stream");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Json::parse(r->body)["size"], big.size());
  EXPECT_EQ(Json::parse(r->body)["fnv"], fnv1a(big));

  // The third request reuses the client's keep-alive connection after two large uploads.
  r = client.Get("/v1/big");  // the same keep-alive connection, a large answer
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body.size(), size_t{5} << 20);
  EXPECT_TRUE(r->body == pattern(5 << 20));
}

// Each upstream sends one event, then waits until the test has seen it
// through the gateway before sending the rest: only a relay that streams passes.
TEST(GatewayHelper, StreamsServerSentEventsAsTheyArrive) {
  ModelServer chunked;
  // Sends a head with no length and Connection: close, so its body ends only when the connection
  // closes.
  RawUpstream until_close([](int fd, RawUpstream& self) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\ndata: one\n\n");
    self.wait_release();
    send_all(fd, "data: two\n\ndata: [DONE]\n\n");
  });
  struct Case {
    std::string upstream;
    std::function<void()> release;
    std::function<bool()> released_by_test;
  };
  const Case cases[] = {
      {chunked.url(), [&] { chunked.release(); }, [&] { return chunked.released_by_test(); }},
      {until_close.url(), [&] { until_close.release(); }, [&] { return until_close.released_by_test(); }},
  };
  for (const auto& c : cases) {
    auto gw = start_gateway(base_args(c.upstream));
    ASSERT_TRUE(gw);
    int fd = connect_to(gw->port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, get("/v1/stream", "Accept: text/event-stream\r\n")));
    std::string got;
    // The first event must arrive while the upstream is still blocked, and the next check makes
    // sure the second has not arrived yet.
    bool first = read_until(fd, got, [](const std::string& b) { return b.find("data: one") != std::string::npos; });
    EXPECT_TRUE(first) << c.upstream << ": the first event did not arrive before the upstream finished";
    EXPECT_EQ(got.find("data: two"), std::string::npos);
    c.release();
    // Both upstream kinds must reach the client chunked, so the reply is read up to the
    // terminating zero-length chunk.
    read_until(fd, got, [](const std::string& b) { return b.ends_with("0\r\n\r\n"); });
    close(fd);
    // False here would mean the upstream finished on its ten-second timeout, not because the test
    // released it.
    EXPECT_TRUE(c.released_by_test()) << c.upstream;
    // Re-read the whole answer as a client would.
    auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got;
    http::ChunkedScanner scanner;
    std::vector<std::string_view> parts;
    std::string_view body = std::string_view(got).substr(head_end + 4);
    auto used = scanner.feed(body, &parts);
    ASSERT_TRUE(used && scanner.done()) << got;
    std::string events;
    for (auto p : parts) events += p;
    EXPECT_EQ(events, "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
  }
}

// HTTP/1.0 clients cannot read chunked bodies: they get the payload and a close.
TEST(GatewayHelper, Http10ClientsGetPlainBodies) {
  ModelServer upstream;
  // Released at once so the stream does not block, because this client reads to the end before
  // checking anything.
  upstream.release();
  auto gw = start_gateway(base_args(upstream.url()));
  ASSERT_TRUE(gw);
  int fd = connect_to(gw->port);
  ASSERT_TRUE(send_all(fd, "GET /v1/stream HTTP/1.0\r\nHost: " + g_host + "\r\n\r\n"));
  std::string got;
  read_until(fd, got, [](const std::string&) { return false; });  // the answer ends with the connection
  close(fd);
  auto head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << got;
  std::string head = got.substr(0, head_end);
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  // With no chunked framing available, the close is what marks the end of the body.
  EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  EXPECT_EQ(got.substr(head_end + 4), "data: one\n\ndata: two\n\ndata: [DONE]\n\n");
}

TEST(GatewayHelper, UpstreamFailuresBecome502WithJson) {
  // The listener closes at the end of this block, leaving a port where connects are refused.
  int closed_port = 0;
  {
    Listener l;
    closed_port = l.port;
  }
  // Replies with bytes that are not HTTP at all.
  RawUpstream garbage([](int fd, RawUpstream&) { send_all(fd, "SSH-2.0-OpenSSH\r\n\r\n"); });
  // Accepts the connection and closes it without replying.
  RawUpstream hangs_up([](int, RawUpstream&) {});
  // Promises 100 bytes and sends 11 before closing.
  RawUpstream truncated([](int fd, RawUpstream&) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part");
  });
  const std::string upstreams[] = {"http://127.0.0.1:" + std::to_string(closed_port), garbage.url(),
                                   hangs_up.url()};
  for (const auto& url : upstreams) {
    auto gw = start_gateway(base_args(url));
    ASSERT_TRUE(gw);
    auto r = roundtrip(gw->port, post("/v1/chat/completions", R"({"model":"m"})"));
    ASSERT_TRUE(r) << url;
    EXPECT_EQ(r->status, 502) << url;
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    Json j = Json::parse(r->body);
    EXPECT_EQ(j["error"]["type"], "bad_gateway") << r->body;
    EXPECT_FALSE(j["error"]["message"].get<std::string>().empty());
    // After each failure the gateway must still answer on a fresh connection.
    auto health = roundtrip(gw->port, get("/health"));
    ASSERT_TRUE(health) << "the gateway must survive " << url;
    EXPECT_EQ(health->status, 200);
  }
  // Once the answer has begun, a cut upstream cuts the client too: it must
  // not look like a complete answer.
  auto gw = start_gateway(base_args(truncated.url()));
  ASSERT_TRUE(gw);
  int fd = connect_to(gw->port);
  ASSERT_TRUE(send_all(fd, get("/v1/x")));
  std::string got;
  read_until(fd, got, [](const std::string&) { return false; });
  close(fd);
  // The client gets the promised Content-Length with fewer bytes than that before the close, so it
  // can tell the answer is short.
  EXPECT_NE(got.find("only a part"), std::string::npos);
  EXPECT_NE(got.find("Content-Length: 100"), std::string::npos);
}

TEST(GatewayHelper, RefusesAtOnceWhenThePortIsTakenOrTheCommandLineIsBad) {
  Listener taken;
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // A port already in use must exit with code 1, and every refused configuration with code 2.
  const Case cases[] = {
      {{"--host", "127.0.0.1", "--port", std::to_string(taken.port), "--upstream", "http://127.0.0.1:9",
        "--alias", "a", "--tunnel-token", kToken},
       1},
      {{"--host", "0.0.0.0", "--port", "0", "--upstream", "http://127.0.0.1:9", "--alias", "a", "--tunnel-token",
        kToken},
       2},
      {{"--host", "127.0.0.1", "--port", "0", "--upstream", "ftp://127.0.0.1:9", "--alias", "a"}, 2},
      {{"--host", "127.0.0.1", "--port", "0", "--upstream", "http://127.0.0.1:9"}, 2},
  };
  for (const auto& c : cases) {
    auto child = proc::spawn(spawn_options(c.args, {}));
    ASSERT_TRUE(child);
    // An empty inner value after three seconds means the process is still running.
    auto st = child->wait_for(3s);
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->has_value()) << "still running: " << c.args[3];
    EXPECT_TRUE((*st)->exited);
    EXPECT_EQ((*st)->code, c.code);
    std::string out;
    read_until(child->stdout_fd, out, [](const std::string&) { return false; }, 2s);
    // The refusal is read from stdout, and the token passed in the first two cases must not be
    // echoed there.
    EXPECT_FALSE(out.empty()) << "a refusal says why";
    EXPECT_EQ(out.find(kToken), std::string::npos) << out;
  }
}

TEST(GatewayHelper, AnswersItselfOnlyWhereItShould) {
  ModelServer upstream;
  auto args = base_args(upstream.url());
  // The window's own origin is allowed without --allow-origin: the supervisor never passes it.
  args.insert(args.end(), {"--allow-origin", "http://extra.example"});
  auto gw = start_gateway(args);
  ASSERT_TRUE(gw);
  struct Case {
    std::string request;
    int status;
    std::string cors;  // expected Access-Control-Allow-Origin, "" for none
    bool upstream_answered;
  };
  // Has no terminating blank line; each case appends an Origin header and the final CRLF.
  const std::string preflight = "OPTIONS /v1/chat/completions HTTP/1.1\r\nHost: " + g_host +
                                "\r\nAccess-Control-Request-Method: POST\r\n"
                                "Access-Control-Request-Headers: content-type, authorization\r\n";
  // Rows cover an unknown path, traversal, a wrong method, conflicting Transfer-Encoding and
  // Content-Length, a malformed header name, preflights from local, app, foreign and configured
  // origins, and plain requests with an allowed Origin.
  const Case cases[] = {
      {get("/admin"), 404, "", false},
      {get("/v1/../admin"), 400, "", false},
      {get("/v1/%2E%2e/admin"), 400, "", false},
      {"DELETE /health HTTP/1.1\r\nHost: " + g_host + "\r\n\r\n", 405, "", false},
      {"GET /v1/x HTTP/1.1\r\nHost: " + g_host + "\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400,
       "", false},
      {"GET /v1/x HTTP/1.1\r\nHost: " + g_host + "\r\nBad Header: 1\r\n\r\n", 400, "", false},
      {preflight + "Origin: http://127.0.0.1:5173\r\n\r\n", 204, "http://127.0.0.1:5173", false},
      {preflight + "Origin: norva://app\r\n\r\n", 204, "norva://app", false},
      {preflight + "Origin: https://evil.example\r\n\r\n", 403, "", false},
      {preflight + "Origin: http://extra.example\r\n\r\n", 204, "http://extra.example", false},
      {get("/health", "Origin: http://localhost:1420\r\n"), 200, "http://localhost:1420", false},
      {post("/v1/chat/completions", "{}", "Origin: http://[::1]:3000\r\n"), 200, "http://[::1]:3000", true},
  };
  for (const auto& c : cases) {
    auto r = roundtrip(gw->port, c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), c.cors) << c.request;
    // The upstream sends its own wildcard header, so the relayed case also checks that the
    // gateway's origin replaces it rather than adding a second one.
    EXPECT_LE(r->count("Access-Control-Allow-Origin"), 1) << c.request;
    EXPECT_EQ(r->header("X-Upstream") == "yes", c.upstream_answered) << c.request;
    if (c.status == 204) {
      EXPECT_EQ(r->header("Access-Control-Allow-Headers"), "content-type, authorization");
      // Chromium asks a loopback server before a public page may reach it.
      EXPECT_EQ(r->header("Access-Control-Allow-Private-Network"), "true");
    }
    if (c.status == 405) {
      EXPECT_EQ(r->header("Allow"), "GET, HEAD");
    }
  }

  // Browser code of an allowed origin may read what the upstream answered.
  auto relayed = roundtrip(gw->port, post("/v1/chat/completions", "{}", "Origin: http://localhost:1420\r\n"));
  // Exposes the upstream's headers to page code, but not the CORS header the gateway sets itself.
  ASSERT_TRUE(relayed);
  std::string exposed = relayed->header("Access-Control-Expose-Headers");
  EXPECT_TRUE(http::has_token(exposed, "x-upstream")) << exposed;
  EXPECT_TRUE(http::has_token(exposed, "content-type")) << exposed;
  EXPECT_FALSE(http::has_token(exposed, "access-control-allow-origin")) << exposed;
  auto plain = roundtrip(gw->port, post("/v1/chat/completions", "{}"));
  ASSERT_TRUE(plain);
  // The same relayed request without Origin carries no expose header.
  EXPECT_EQ(plain->count("Access-Control-Expose-Headers"), 0) << "no Origin, no CORS";
}

// A page whose name was rebound to 127.0.0.1 names itself in Host; a page of
// another site names itself in Origin. Neither may read /health (session id,
// upstream, control plane) or make the model run; programs that send no
// Origin (OpenCode, curl) keep working.
TEST(GatewayHelper, RefusesForeignHostsAndOriginsBeforeTheUpstream) {
  ModelServer upstream;
  auto gw = start_gateway(base_args(upstream.url()));
  ASSERT_TRUE(gw);
  const std::string port = std::to_string(gw->port);
  // Sends Host only when the headers given say so, and POST uses text/plain.
  auto request = [](const std::string& method, const std::string& path, const std::string& headers) {
    std::string body = method == "POST" ? R"({"messages":[]})" : "";
    std::string r = method + " " + path + " HTTP/1.1\r\n" + headers;
    if (!body.empty()) r += "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  };
  struct Case {
    std::string headers;
    int status;
  };
  // Refused cases include a foreign or rebound Host, a Host without our port or with another port,
  // two Host headers, no Host at all, a foreign or look-alike Origin, and Origin: null; Host
  // matching is case-insensitive.
  const Case cases[] = {
      {"Host: rebound.example:" + port + "\r\n", 403},
      {"Host: 127.0.0.1\r\n", 403},  // not our port
      {"Host: 127.0.0.1:1\r\n", 403},
      {"Host: 127.0.0.1:" + port + "\r\nHost: evil.example\r\n", 403},
      {"", 403},  // no Host at all
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: https://evil.example\r\n", 403},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1.evil.example\r\n", 403},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n", 403},
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\n", 200},
      {"Host: LocalHost:" + port + "\r\n", 200},
      {"Host: [::1]:" + port + "\r\n", 200},
      {"Host: localhost:" + port + "\r\nOrigin: http://localhost:1420\r\n", 200},
  };
  for (const auto& c : cases) {
    for (const char* target : {"/health", "/v1/models", "/v1/chat/completions"}) {
      const std::string method = std::string(target) == "/v1/chat/completions" ? "POST" : "GET";
      // Comparing the upstream's request count before and after shows whether a refused request
      // got through.
      const int before = upstream.requests();
      auto r = roundtrip(gw->port, request(method, target, c.headers));
      ASSERT_TRUE(r) << c.headers << target;
      EXPECT_EQ(r->status, c.status) << c.headers << target;
      if (c.status == 403) {
        // A refused /health must not leak its JSON, which would contain the alias.
        EXPECT_EQ(r->body.find("alias"), std::string::npos) << r->body;
        EXPECT_NE(r->header("X-Upstream"), "yes") << c.headers << target;
        EXPECT_EQ(upstream.requests(), before) << "reached the upstream: " << c.headers << target;
      }
    }
  }
}

// Whatever the encoding, a target that climbs out of /v1 is refused here and
// never relayed; names that merely contain dots are not.
TEST(GatewayHelper, RefusesDotSegmentsInEveryEncoding) {
  ModelServer upstream;
  auto gw = start_gateway(base_args(upstream.url()));
  ASSERT_TRUE(gw);
  // Plain, percent-encoded in either case, double-encoded, backslash and semicolon-parameter forms
  // of "." and "..", all of which must be refused with 400 before relaying.
  const char* refused[] = {
      "/v1/../admin",        "/v1/%2e%2e%2fadmin", "/v1/..%2fadmin",       "/v1/..%2Fadmin",
      "/v1/..\\admin",       "/v1/..%5cadmin",     "/v1/x/..;/admin",      "/v1/x/..;a=b/admin",
      "/v1/.%2e/admin",      "/v1/%2e/chat",       "/v1/%252e%252e/admin", "/v1/x/%2e%2e",
      "/v1/x/..%3b/admin",   "/v1/./chat",
  };
  for (const char* path : refused) {
    auto r = roundtrip(gw->port, post(path, "{}"));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 400) << path;
    EXPECT_NE(r->header("X-Upstream"), "yes") << path;
  }
  // Dots inside a segment name, and "../" inside the query, are relayed as usual.
  for (const char* path : {"/v1/a..b", "/v1/..x/y", "/v1/x.../y", "/v1/%2e%2ex", "/v1/chat/completions?next=../x"}) {
    auto r = roundtrip(gw->port, post(path, "{}"));
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 200) << path;
    EXPECT_EQ(r->header("X-Upstream"), "yes") << path;
  }
}

TEST(GatewayHelper, KeepsOneConnectionForManyAndPipelinedRequests) {
  ModelServer upstream;
  auto gw = start_gateway(base_args(upstream.url()));
  ASSERT_TRUE(gw);
  int fd = connect_to(gw->port);
  ASSERT_GE(fd, 0);
  // Three requests in one write, one with a body the gateway answers itself.
  ASSERT_TRUE(send_all(fd, get("/health") + post("/health", "ignored body") + post("/v1/a", R"({"n":1})") +
                               "HEAD /v1/models HTTP/1.1\r\nHost: " + g_host + "\r\n\r\n" + post("/v1/b", R"({"n":2})")));
  // The body of POST /health must be skipped by its length, or its bytes would be read as the
  // start of the next request.
  std::string buf;
  auto r1 = read_response(fd, buf);
  auto r2 = read_response(fd, buf);
  auto r3 = read_response(fd, buf);
  // The HEAD answer carries no body even if it has a length, so it is read with head_request set.
  auto r4 = read_response(fd, buf, true);
  auto r5 = read_response(fd, buf);
  ASSERT_TRUE(r1 && r2 && r3 && r4 && r5);
  EXPECT_EQ(Json::parse(r1->body)["ok"], true);
  EXPECT_EQ(r2->status, 405);
  EXPECT_EQ(Json::parse(r3->body)["path"], "/v1/a");
  EXPECT_EQ(r4->status, 200);
  EXPECT_TRUE(r4->body.empty());
  EXPECT_EQ(Json::parse(r5->body)["path"], "/v1/b");
  // And later requests on the same connection.
  for (int i = 0; i < 20; ++i) {
    // Twenty more requests, sent one after another on the connection that carried the pipelined
    // batch.
    ASSERT_TRUE(send_all(fd, post("/v1/n", std::to_string(i))));
    auto r = read_response(fd, buf);
    ASSERT_TRUE(r);
    EXPECT_EQ(Json::parse(r->body)["fnv"], fnv1a(std::to_string(i)));
  }
  close(fd);
}

// The upstream may be an https proxy; its certificate is checked.
TEST(GatewayHelper, RelaysToHttpsUpstreamsWithVerifiedCertificates) {
  // Skips when openssl is not installed, because it is needed to make a certificate.
  auto openssl = proc::find_program("openssl", "/usr/bin:/bin:/usr/local/bin");
  if (!openssl) GTEST_SKIP() << "openssl not installed";
  auto dir = std::filesystem::temp_directory_path() / ("norva-gw-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto cert = (dir / "cert.pem").string();
  auto key = (dir / "key.pem").string();
  proc::RunOptions run;
  run.program = openssl->string();
  run.args = {"req",  "-x509",   "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
              "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
  run.timeout = 60s;
  auto made = proc::run(run);
  ASSERT_TRUE(made && made->end == proc::RunEnd::Exited && made->status.success());
  {
    ModelServer upstream(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str()));
    // Trust comes only from SSL_CERT_FILE, because spawn_options removes any inherited certificate
    // variables.
    auto trusted = start_gateway(base_args(upstream.url("/v1", "https")), {{"SSL_CERT_FILE", cert}});
    ASSERT_TRUE(trusted);
    auto r = roundtrip(trusted->port, post("/v1/chat/completions", R"({"tls":true})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(upstream.seen().body, R"({"tls":true})");
    auto big = roundtrip(trusted->port, get("/v1/big"));
    ASSERT_TRUE(big);
    EXPECT_TRUE(big->body == pattern(5 << 20));

    // Without the certificate among the trusted ones the upstream is refused.
    auto untrusted = start_gateway(base_args(upstream.url("/v1", "https")));
    ASSERT_TRUE(untrusted);
    r = roundtrip(untrusted->port, post("/v1/chat/completions", R"({"tls":false})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 502);
    // The last body seen is still the trusted one, so the refused request never reached the
    // handler.
    EXPECT_EQ(upstream.seen().body, R"({"tls":true})");
  }
  // Runs after the block, when both gateways and the TLS server have stopped.
  std::filesystem::remove_all(dir);
}

}  // namespace
