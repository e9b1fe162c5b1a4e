#include "shell/serve.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "assets/page_policy.hpp"

namespace norva::shell {
namespace {

constexpr const char* kBadRequest = "bad request: expected {\"cmd\": string, \"args\": object}";
constexpr const char* kTooDeep = "bad request: JSON nested deeper than 128 levels";
constexpr const char* kBadArgs = "bad request: args must be an object";
constexpr const char* kTooLarge = "request too large";

static_assert(kMaxJsonDepth == 128, "kTooDeep names the limit");

Json bridge_error(const std::string& message) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = message;
  return j;
}

std::string hex(uint64_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[n & 15]);
    n >>= 4;
  } while (n != 0);
  return out;
}

// A validator for a file of the page; the files never change while we run.
std::string entity_tag(std::string_view data) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  std::string tag(1, '"');
  tag.append(hex(h)).append(1, '-').append(hex(data.size())).append(1, '"');
  return tag;
}

// Whether an If-None-Match list names `tag` (weak comparison, as for GET).
bool etag_matches(std::string_view list, std::string_view tag) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  if (trim(list) == "*") return true;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == tag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The value of a header that must appear at most once; nullopt when absent,
// "\n" (never a valid value) when it appears twice.
std::optional<std::string_view> single_header(const http::RequestHead& head, std::string_view name) {
  std::optional<std::string_view> found;
  for (const auto& h : head.headers) {
    if (!http::iequals(h.name, name)) continue;
    if (found) return std::string_view("\n");
    found = h.value;
  }
  return found;
}

struct InvokeBody : http::ExchangeData {
  std::string text;
  bool too_large = false;
};

struct EventStream : http::ExchangeData {};

// Replies come from any thread, possibly after the server stopped.
struct Outbox {
  std::mutex mutex;
  http::Server* server = nullptr;

  void post(std::function<void()> job) {
    std::lock_guard lock(mutex);
    if (server) server->post(std::move(job));
  }
};

}  // namespace

Result<BridgeCall> read_bridge_call(std::string_view body) {
  JsonError error = JsonError::None;
  Json request = parse_json(body, &error);
  if (error == JsonError::TooDeep) return fail(kTooDeep);
  if (error != JsonError::None || !request.is_object()) return fail(kBadRequest);
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return fail(kBadRequest);
  BridgeCall call;
  call.cmd = cmd->get<std::string>();
  call.args = Json::object();
  if (auto args = request.find("args"); args != request.end()) call.args = std::move(*args);
  if (!call.args.is_object() && !call.args.is_null()) return fail(kBadArgs);
  return call;
}

std::string random_token() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness: no safe token either
    }
    got += static_cast<size_t>(n);
  }
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

struct BridgeServer::Impl : http::Handler {
  Dispatcher& dispatcher;
  MainLoop& main_loop;
  ServeOptions options;
  std::unique_ptr<http::Server> server;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  std::thread thread;
  uint16_t port = 0;
  // Loop thread only:
  std::unordered_set<uint64_t> streams;
  std::unordered_map<std::string, std::string> etags;
  http::Clock::time_point last_keep_alive = http::Clock::now();

  Impl(Dispatcher& d, MainLoop& m, ServeOptions o) : dispatcher(d), main_loop(m), options(std::move(o)) {}

  static http::Headers json_headers() {
    return {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  }

  void reply_json(http::Server& s, http::Conn& c, int status, const Json& body, http::Headers extra = {}) {
    http::Headers h = json_headers();
    for (auto& e : extra) h.push_back(std::move(e));
    // A refused request that announced a body ends its connection: nothing of
    // that body is read or kept.
    s.answer(c, status, h, dump_json(body), !c.ex.request_done);
  }

  // Host must name us as the page does, and an Origin, when sent, must be ours.
  bool from_our_page(const http::RequestHead& head) const {
    auto host = single_header(head, "host");
    std::string p(1, ':');
    p += std::to_string(port);
    if (!host || (*host != "127.0.0.1" + p && *host != "localhost" + p)) return false;
    auto origin = single_header(head, "origin");
    return !origin || *origin == "http://" + std::string(*host);
  }

  bool authorized(const http::RequestHead& head) const {
    auto auth = single_header(head, "authorization");
    return auth && constant_time_equal(*auth, "Bearer " + options.token);
  }

  // --- http::Handler ---------------------------------------------------------

  void on_request(http::Server& s, http::Conn& c) override {
    const http::RequestHead& head = c.ex.head;
    // Everything below is decided from the head alone, before any body is read.
    if (!from_our_page(head)) return reply_json(s, c, 403, bridge_error("forbidden"));
    std::string_view path = head.target.substr(0, head.target.find('?'));
    if (path == "/__bridge/invoke") {
      if (head.method != "POST") return reply_json(s, c, 405, bridge_error("method not allowed"), {{"Allow", "POST"}});
      if (!authorized(head)) return reply_json(s, c, 401, bridge_error("unauthorized"));
      if (c.ex.body.kind == http::Body::Length && c.ex.body.length > options.max_body)
        return reply_json(s, c, 413, bridge_error(kTooLarge));
      auto body = std::make_unique<InvokeBody>();
      if (c.ex.body.kind == http::Body::Length) body->text.reserve(static_cast<size_t>(c.ex.body.length));
      c.ex.data = std::move(body);
      if (c.ex.request_done) return invoke(s, c);
      // curl and others wait for this before they send a larger body.
      auto expect = single_header(head, "expect");
      if (expect && http::iequals(*expect, "100-continue")) {
        c.out.append("HTTP/1.1 100 Continue\r\n\r\n");
        s.flush(c);
      }
      return;
    }
    if (path == "/__bridge/events") {
      if (head.method != "GET") return reply_json(s, c, 405, bridge_error("method not allowed"), {{"Allow", "GET"}});
      if (!authorized(head)) return reply_json(s, c, 401, bridge_error("unauthorized"));
      return open_stream(s, c);
    }
    if (head.method != "GET" && head.method != "HEAD") {
      return s.answer(c, 405, {{"Allow", "GET, HEAD"}, {"Content-Type", "text/plain"}}, "method not allowed",
                      !c.ex.request_done);
    }
    serve_file(s, c, path);
  }

  void on_body(http::Server& s, http::Conn& c) override {
    auto* body = dynamic_cast<InvokeBody*>(c.ex.data.get());
    if (!body) return;
    const size_t max = options.max_body;
    bool ok = s.take_body(c, SIZE_MAX, [body, max](std::string_view, const std::vector<std::string_view>& payload) {
      for (auto p : payload) {
        if (body->too_large || body->text.size() + p.size() > max) {
          body->too_large = true;
          continue;
        }
        body->text.append(p);
      }
    });
    if (!ok) return;  // answered 400 already
    if (body->too_large) return reply_json(s, c, 413, bridge_error(kTooLarge));
    if (c.ex.request_done) invoke(s, c);
  }

  void on_close(http::Server&, http::Conn& c) override { streams.erase(c.id); }

  void on_sweep(http::Server& s, http::Clock::time_point now) override {
    if (now - last_keep_alive < options.event_keep_alive) return;
    last_keep_alive = now;
    send_to_streams(s, ": keep-alive\n\n");
  }

  void on_bad_request(http::Server& s, http::Conn& c, int status) override {
    s.answer(c, status, json_headers(), dump_json(bridge_error("bad request")), true);
  }

  // --- the bridge --------------------------------------------------------------

  void invoke(http::Server& s, http::Conn& c) {
    auto* body = static_cast<InvokeBody*>(c.ex.data.get());
    auto call = read_bridge_call(body->text);
    body->text = std::string();  // the tree is all we need from here
    if (!call) return reply_json(s, c, 400, bridge_error(call.error()));
    std::string cmd = std::move(call->cmd);
    Json args = std::move(call->args);

    // The exchange waits for its reply without holding anything but its connection.
    c.ex.held = true;
    const uint64_t id = c.id, serial = c.ex.serial;
    Dispatcher* d = &dispatcher;
    Impl* self = this;  // jobs posted through the outbox run on the loop thread, while we exist
    std::shared_ptr<Outbox> box = outbox;
    main_loop.post([d, box, self, id, serial, cmd = std::move(cmd), args = std::move(args)] {
      d->dispatch(cmd, args, [box, self, id, serial](Result<Json> result) {
        box->post([self, id, serial, result = std::move(result)]() mutable { self->deliver(id, serial, std::move(result)); });
      });
    });
  }

  void deliver(uint64_t id, uint64_t serial, Result<Json> result) {
    http::Conn* c = server->conn(id);
    // The client left, or this connection moved on: the answer has nobody to go to.
    if (!c || c->phase != http::Phase::Exchange || c->ex.serial != serial || c->ex.response_started) return;
    Json out = Json::object();
    if (result) {
      out["ok"] = true;
      out["result"] = std::move(*result);
    } else {
      out = bridge_error(result.error());
    }
    server->answer(*c, 200, json_headers(), dump_json(out));
  }

  void open_stream(http::Server& s, http::Conn& c) {
    http::Exchange& ex = c.ex;
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Accel-Buffering: no\r\nX-Content-Type-Options: nosniff\r\n";
    if (ex.http10) {
      // HTTP/1.0 has no chunks: the stream is the rest of the connection.
      ex.keep_alive = false;
      head += "Connection: close\r\n";
    } else {
      head += "Transfer-Encoding: chunked\r\n";
    }
    head += "\r\n";
    c.out.append(head);
    ex.response_started = true;
    ex.held = true;
    ex.discard = true;  // whatever body a GET carries
    ex.data = std::make_unique<EventStream>();
    streams.insert(c.id);
    append_event(c, ": connected\n\n");
    s.flush(c);
  }

  static void append_event(http::Conn& c, std::string_view text) {
    if (c.ex.http10) {
      c.out.append(text);
      return;
    }
    c.out.append(hex(text.size()));
    c.out.append("\r\n");
    c.out.append(text);
    c.out.append("\r\n");
  }

  void send_to_streams(http::Server& s, const std::string& frame) {
    std::vector<uint64_t> ids(streams.begin(), streams.end());
    for (uint64_t id : ids) {
      http::Conn* c = s.conn(id);
      if (!c) {
        streams.erase(id);
        continue;
      }
      // A reader that stopped reading is cut off rather than growing without bound.
      if (c->out.size() >= options.max_event_backlog) {
        s.close(id);
        continue;
      }
      append_event(*c, frame);
      s.flush(*c);
    }
  }

  void serve_file(http::Server& s, http::Conn& c, std::string_view path) {
    std::string file = path == "/" ? "index.html" : std::string(path.substr(path.empty() ? 0 : 1));
    std::optional<Asset> a;
    if (options.assets) a = options.assets(file);
    if (!a) {
      return s.answer(c, 404, {{"Content-Type", "text/plain"}, {"X-Content-Type-Options", "nosniff"}}, "not found",
                      !c.ex.request_done);
    }
    auto [it, fresh] = etags.try_emplace(file);
    if (fresh) it->second = entity_tag(a->data);
    const std::string& tag = it->second;
    http::Headers h;
    for (const auto& [k, v] : assets::kPageHeaders) h.emplace_back(std::string(k), std::string(v));
    h.emplace_back("Cache-Control", assets::immutable_asset(file) ? "public, max-age=31536000, immutable" : "no-cache");
    h.emplace_back("ETag", tag);
    auto inm = single_header(c.ex.head, "if-none-match");
    if (inm && etag_matches(*inm, tag)) return s.answer(c, 304, h, {}, !c.ex.request_done);
    h.emplace_back("Content-Type", std::string(a->mime));
    s.answer(c, 200, h, a->data, !c.ex.request_done);
  }
};

BridgeServer::BridgeServer(Dispatcher& d, MainLoop& m, ServeOptions o)
    : impl_(std::make_unique<Impl>(d, m, std::move(o))) {}

BridgeServer::~BridgeServer() { stop(); }

Result<uint16_t> BridgeServer::start() {
  Impl& s = *impl_;
  if (s.options.token.empty()) return fail("serve: empty bridge token");
  // Thousands of idle connections are no reason to refuse the page's next call.
  http::raise_descriptor_limit(16384);
  uint16_t bound = 0;
  int fd = http::listen_tcp("127.0.0.1", s.options.port, bound);
  if (fd < 0) return fail("serve: cannot listen on 127.0.0.1:" + std::to_string(s.options.port));
  s.port = bound;
  s.server = std::make_unique<http::Server>(fd, s, s.options.limits);
  {
    std::lock_guard lock(s.outbox->mutex);
    s.outbox->server = s.server.get();
  }
  s.thread = std::thread([&s] { s.server->run(); });
  return s.port;
}

void BridgeServer::stop() {
  Impl& s = *impl_;
  if (!s.server) return;
  {
    std::lock_guard lock(s.outbox->mutex);
    s.outbox->server = nullptr;
  }
  s.server->stop();
  if (s.thread.joinable()) s.thread.join();
  s.server.reset();
}

void BridgeServer::publish(const std::string& event, const Json& payload) {
  Impl* s = impl_.get();
  std::string frame = "event: " + event + "\ndata: " + dump_json(payload) + "\n\n";
  s->outbox->post([s, frame = std::move(frame)] { s->send_to_streams(*s->server, frame); });
}

}  // namespace norva::shell
