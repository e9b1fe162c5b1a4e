/*
 * Serves the loopback front end with cpp-httplib. A Host and Origin check guards every path;
 * bridge routes also demand the bearer token, and other GETs are looked up as assets. An invoke is
 * posted to the MainLoop and dispatched there, while its HTTP thread blocks on a future until the
 * Reply arrives. Each event stream owns a Subscriber queue that publish() fills and the stream's
 * provider drains under events_mutex. stop() sets closing so those providers end before the server
 * stops.
 */
#include "shell/serve.hpp"

#include <sys/random.h>

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>

namespace norva::shell {
namespace {

constexpr size_t kMaxQueuedEvents = 1024;
constexpr auto kKeepAlive = std::chrono::seconds(15);

void json_reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body.dump(), "application/json");
}

Json bridge_error(const std::string& message) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = message;
  return j;
}

}  // namespace

std::string random_token() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked or fail with EINTR, so the loop asks again for
    // the rest.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no randomness: no safe token either
    }
    got += static_cast<size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // A length mismatch fails up front, yet the loop still walks the longer string padded with
  // zeros, so the time depends only on that length; "abc" against "ab" makes three passes and
  // returns false.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

struct BridgeServer::Impl {
  Dispatcher& dispatcher;
  MainLoop& main_loop;
  ServeOptions options;
  httplib::Server server;
  std::thread listener;
  uint16_t port = 0;

  struct Subscriber {
    std::deque<std::string> queue;
    bool dropped = false;
  };
  std::mutex events_mutex;
  std::condition_variable events_cv;
  std::list<std::shared_ptr<Subscriber>> subscribers;
  bool closing = false;

  Impl(Dispatcher& d, MainLoop& m, ServeOptions o) : dispatcher(d), main_loop(m), options(std::move(o)) {}

  bool host_allowed(const httplib::Request& req, std::string* host_out) const {
    const std::string host = req.get_header_value("Host");
    const std::string p = ":" + std::to_string(port);
    if (host != "127.0.0.1" + p && host != "localhost" + p) return false;
    if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + host) return false;
    if (host_out) *host_out = host;
    return true;
  }

  bool authorized(const httplib::Request& req) const {
    return constant_time_equal(req.get_header_value("Authorization"), "Bearer " + options.token);
  }

  void invoke(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req)) return json_reply(res, 401, bridge_error("unauthorized"));
    // Parsing with exceptions off marks malformed JSON as discarded instead of throwing.
    Json body = Json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("cmd") || !body["cmd"].is_string())
      return json_reply(res, 400, bridge_error("bad request: expected {\"cmd\": string, \"args\": object}"));
    // A missing args becomes an empty object and a null one passes through; the dispatcher reads
    // null as empty.
    Json args = body.value("args", Json::object());
    if (!args.is_object() && !args.is_null())
      return json_reply(res, 400, bridge_error("bad request: args must be an object"));
    const std::string cmd = body["cmd"].get<std::string>();

    auto promise = std::make_shared<std::promise<Result<Json>>>();
    auto future = promise->get_future();
    // dispatch() must run on the main loop; the Reply may come later from a pool thread, and the
    // future carries it back to this HTTP thread.
    main_loop.post([this, cmd, args = std::move(args), promise] {
      dispatcher.dispatch(cmd, args, [promise](Result<Json> r) {
        // A second reply would make set_value throw future_error; swallowing it keeps the first
        // answer.
        try {
          promise->set_value(std::move(r));
        } catch (const std::future_error&) {
        }
      });
    });
    // Blocks this server thread until the command answers; command failures still return 200 with
    // ok false, and only bridge-level problems get 400 or 401.
    Result<Json> result = future.get();
    Json out = Json::object();
    if (result) {
      out["ok"] = true;
      out["result"] = std::move(*result);
    } else {
      out = bridge_error(result.error());
    }
    json_reply(res, 200, out);
  }

  void events(const httplib::Request& req, httplib::Response& res) {
    if (!authorized(req)) return json_reply(res, 401, bridge_error("unauthorized"));
    auto sub = std::make_shared<Subscriber>();
    {
      std::lock_guard lock(events_mutex);
      subscribers.push_back(sub);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sub, first = true](size_t, httplib::DataSink& sink) mutable {
          if (first) {
            first = false;
            const std::string hello = ": connected\n\n";
            return sink.write(hello.data(), hello.size());
          }
          std::unique_lock lock(events_mutex);
          // Wakes on stop(), on publish() marking this stream dropped or filling it, or after
          // kKeepAlive; returning false ends the stream.
          events_cv.wait_for(lock, kKeepAlive, [&] { return closing || sub->dropped || !sub->queue.empty(); });
          if (closing || sub->dropped) return false;
          std::string chunk;
          // Every waiting frame goes out in one chunk, written after the lock is released so a
          // slow socket does not hold up publish().
          while (!sub->queue.empty()) {
            chunk += sub->queue.front();
            sub->queue.pop_front();
          }
          lock.unlock();
          if (chunk.empty()) chunk = ": keep-alive\n\n";
          return sink.is_writable() && sink.write(chunk.data(), chunk.size());
        },
        [this, sub](bool) {
          // Runs when the stream ends for any reason, so publish() stops queuing for it.
          std::lock_guard lock(events_mutex);
          subscribers.remove(sub);
        });
  }

  void asset(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path;
    // The leading slash is cut before lookup, so "/" asks for "index.html" and "/app.js" for
    // "app.js".
    if (path == "/") path = "/index.html";
    std::optional<Asset> a;
    if (options.assets) a = options.assets(std::string_view(path).substr(1));
    if (!a) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_content(std::string(a->data), std::string(a->mime));
  }
};

BridgeServer::BridgeServer(Dispatcher& d, MainLoop& m, ServeOptions o)
    : impl_(std::make_unique<Impl>(d, m, std::move(o))) {}

BridgeServer::~BridgeServer() { stop(); }

Result<uint16_t> BridgeServer::start() {
  Impl& s = *impl_;
  if (s.options.token.empty()) return fail("serve: empty bridge token");
  // Each invoke waiting on its future and each open event stream holds one of these 16 threads.
  s.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  s.server.set_payload_max_length(s.options.max_body);
  s.server.set_keep_alive_timeout(5);
  // Answers go out as headers then body; with Nagle on, a kept-alive
  // connection waits for the browser's delayed ACK (~40 ms) on every call.
  s.server.set_tcp_nodelay(true);
  // Runs before route matching, so a bad Host or Origin gets 403 on every path, assets included.
  s.server.set_pre_routing_handler([&s](const httplib::Request& req, httplib::Response& res) {
    if (!s.host_allowed(req, nullptr)) {
      json_reply(res, 403, bridge_error("forbidden"));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.server.Post("/__bridge/invoke", [&s](const httplib::Request& q, httplib::Response& r) { s.invoke(q, r); });
  s.server.Get("/__bridge/events", [&s](const httplib::Request& q, httplib::Response& r) { s.events(q, r); });
  s.server.Get(R"(/.*)", [&s](const httplib::Request& q, httplib::Response& r) { s.asset(q, r); });

  // With port 0 the server picks a free port and returns it; a fixed port yields itself, or -1
  // when binding fails.
  int port = s.options.port == 0 ? s.server.bind_to_any_port("127.0.0.1")
                                 : (s.server.bind_to_port("127.0.0.1", s.options.port) ? s.options.port : -1);
  if (port <= 0) return fail("serve: cannot listen on 127.0.0.1:" + std::to_string(s.options.port));
  s.port = static_cast<uint16_t>(port);
  s.listener = std::thread([&s] { s.server.listen_after_bind(); });
  return s.port;
}

void BridgeServer::stop() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.events_mutex);
    // closing is set under events_mutex so a provider between its check and its wait cannot miss
    // it.
    s.closing = true;
  }
  s.events_cv.notify_all();
  s.server.stop();
  if (s.listener.joinable()) s.listener.join();
}

void BridgeServer::publish(const std::string& event, const Json& payload) {
  Impl& s = *impl_;
  const std::string frame = "event: " + event + "\ndata: " + payload.dump() + "\n\n";
  {
    std::lock_guard lock(s.events_mutex);
    for (auto& sub : s.subscribers) {
      // A reader that stopped reading is cut off rather than growing without bound.
      if (sub->queue.size() >= kMaxQueuedEvents) {
        sub->dropped = true;
        continue;
      }
      sub->queue.push_back(frame);
    }
  }
  s.events_cv.notify_all();
}

}  // namespace norva::shell
