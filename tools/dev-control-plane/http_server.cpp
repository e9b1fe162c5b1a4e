#include "http_server.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

namespace norva::devcp {

namespace {

// The methods and headers a preflight may ask for; handle() checks requests against the same
// lists.
constexpr const char* kAllowMethods = "GET, POST, PUT, DELETE";
constexpr const char* kAllowHeaders = "Authorization, Content-Type";

bool digits(std::string_view s) {
  // A port is one to five digits, so values up to 99999 pass this check.
  return !s.empty() && s.size() <= 5 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool loopback_ipv4(std::string_view host) {
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit) || std::stoi(std::string(part)) > 255)
      return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// `stopping` ends a stream that is still being paced out when the server stops.
void send(httplib::Response& res, const HttpResponse& r, const std::shared_ptr<std::atomic<bool>>& stopping) {
  res.status = r.status;
  for (const auto& [name, value] : r.headers) res.set_header(name, value);
  res.set_header("X-Content-Type-Options", "nosniff");
  // Referrer-Policy is added only when the Service did not set one, and JSON answers are never
  // cached.
  if (!res.has_header("Referrer-Policy")) res.set_header("Referrer-Policy", "no-referrer");
  if (!r.content_type.empty() && r.content_type.starts_with("application/json")) res.set_header("Cache-Control", "no-store");
  if (r.streamed) {
    // The chunks, the next index and the start time live in shared pointers because httplib stores
    // the provider and calls it repeatedly after send() returns.
    auto chunks = std::make_shared<std::vector<StreamChunk>>(r.stream);
    auto next = std::make_shared<size_t>(0);
    auto start = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    res.set_chunked_content_provider(r.content_type, [chunks, next, start, stopping](size_t, httplib::DataSink& sink) {
      // The clock starts on the provider's first call, so each at_s counts from when writing
      // begins, not from when send() ran.
      if (!*start) *start = std::chrono::steady_clock::now();
      if (*next >= chunks->size()) {
        sink.done();
        return true;
      }
      // Each piece leaves at its own time after the first, counted from the
      // start so that small delays do not add up.
      const auto due = **start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>((*chunks)[*next].at_s));
      // Sleeps in slices of at most 100 ms so a stop is noticed quickly; returning false aborts
      // the stream.
      while (std::chrono::steady_clock::now() < due) {
        if (*stopping) return false;
        std::this_thread::sleep_until(std::min(due, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
      }
      std::string out;
      const auto now = std::chrono::steady_clock::now();
      // Everything already due goes out in one write, so a late wake-up catches up: waking at 1.2
      // s sends the chunks due at 1.0 and 1.1 s together.
      while (*next < chunks->size() &&
             **start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                           std::chrono::duration<double>((*chunks)[*next].at_s)) <= now) {
        out += (*chunks)[*next].data;
        ++*next;
      }
      // A closed client makes the write fail, which ends the stream.
      return sink.is_writable() && sink.write(out.data(), out.size());
    });
    return;
  }
  // 204 and 304 answers carry no body.
  if (r.status == 204 || r.status == 304) return;
  res.set_content(r.body, r.content_type.empty() ? "application/octet-stream" : r.content_type);
}

HttpResponse refusal(int status, const std::string& detail) {
  HttpResponse r;
  r.status = status;
  r.body = norva::Json{{"detail", detail}}.dump();
  return r;
}

}  // namespace

bool origin_allowed(std::string_view origin) {
  if (origin == "norva://app") return true;
  std::string_view rest;
  if (origin.starts_with("http://")) rest = origin.substr(7);
  else if (origin.starts_with("https://")) rest = origin.substr(8);
  else return false;
  std::string_view host = rest;
  // An IPv6 literal contains colons, so it is cut at its fixed five-character form before the port
  // is looked for.
  if (rest.starts_with("[::1]")) {
    host = rest.substr(0, 5);
    rest.remove_prefix(5);
  } else {
    const size_t colon = rest.find(':');
    host = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon);
  }
  if (!rest.empty() && !(rest.front() == ':' && digits(rest.substr(1)))) return false;
  return host == "localhost" || host == "[::1]" || loopback_ipv4(host);
}

bool host_allowed(std::string_view host, uint16_t port) {
  const size_t colon = host.rfind(':');
  // Requires name:port with exactly this server's port. A Host without a port, with another port,
  // or with any other name is refused, so a foreign name that resolves to loopback never reaches
  // the handler.
  if (colon == std::string_view::npos || host.substr(colon + 1) != std::to_string(port)) return false;
  const std::string_view name = host.substr(0, colon);
  return name == "127.0.0.1" || name == "localhost" || name == "[::1]";
}

struct HttpServer::Impl {
  Service& service;
  ServerOptions options;
  httplib::Server server;
  std::thread listener;
  // Written by start() and read by handler threads through Host checks.
  std::atomic<uint16_t> port{0};
  // Shared with every stream provider, so a stream still pacing after stop() sees the flag.
  std::shared_ptr<std::atomic<bool>> stopping = std::make_shared<std::atomic<bool>>(false);

  Impl(Service& s, ServerOptions o) : service(s), options(std::move(o)) {}

  void log(const std::string& line) {
    if (options.log) options.log(line);
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    const std::string origin = req.get_header_value("Origin");
    const bool has_origin = req.has_header("Origin");
    // Host is checked before Origin and before preflight handling, so even an OPTIONS request from
    // a wrong host is refused.
    if (!host_allowed(req.get_header_value("Host"), port)) {
      send(res, refusal(403, "Host non consentito: usa 127.0.0.1 o localhost con la porta del server"), stopping);
      log(req.method + " " + req.path.substr(0, 200) + " 403 (host)");
      return;
    }
    if (has_origin && !origin_allowed(origin)) {
      send(res, refusal(403, "origine non consentita"), stopping);
      log(req.method + " " + req.path.substr(0, 200) + " 403 (origine)");
      return;
    }
    if (has_origin) {
      // The origin is echoed rather than `*`, and Vary makes caches keep answers per origin.
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Vary", "Origin");
    }

    // Preflights never reach the Service. An OPTIONS request without an Origin is plain and gets
    // only Allow.
    if (req.method == "OPTIONS") {
      if (!has_origin) {
        res.set_header("Allow", kAllowMethods);
        res.status = 204;
        return;
      }
      static const std::set<std::string> methods = {"GET", "POST", "PUT", "DELETE"};
      static const std::set<std::string> headers = {"authorization", "content-type"};
      bool ok = methods.contains(req.get_header_value("Access-Control-Request-Method"));
      // Requested headers are compared case-insensitively, one comma-separated name at a time,
      // trimmed of spaces and tabs. Empty items are allowed, so "Content-Type, " passes and
      // "X-Token" fails.
      const std::string asked = lower_ascii(req.get_header_value("Access-Control-Request-Headers"));
      size_t start = 0;
      while (ok && start < asked.size()) {
        size_t comma = asked.find(',', start);
        if (comma == std::string::npos) comma = asked.size();
        std::string h = asked.substr(start, comma - start);
        h.erase(0, h.find_first_not_of(" \t"));
        h.erase(h.find_last_not_of(" \t") + 1);
        ok = h.empty() || headers.contains(h);
        start = comma + 1;
      }
      if (!ok) {
        // Dropping the allow-origin header set above leaves the browser without a CORS grant for
        // this 403.
        res.headers.erase("Access-Control-Allow-Origin");
        send(res,
             refusal(403, "richiesta preflight non consentita: metodi GET, POST, PUT, DELETE; intestazioni "
                          "Authorization e Content-Type"),
             stopping);
        return;
      }
      res.set_header("Access-Control-Allow-Methods", kAllowMethods);
      res.set_header("Access-Control-Allow-Headers", kAllowHeaders);
      // Browsers may reuse this preflight answer for 600 seconds.
      res.set_header("Access-Control-Max-Age", "600");
      res.status = 204;
      return;
    }

    HttpRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [name, value] : req.params) r.query.emplace(name, value);
    // Header names are lower-cased so the Service can look them up in one case.
    for (const auto& [name, value] : req.headers) r.headers[lower_ascii(name)] = value;
    r.body = req.body;
    HttpResponse answer = service.handle(r);
    send(res, answer, stopping);
    // Service::log_line builds the line, and log() does nothing when no callback was given.
    log(Service::log_line(r, answer.status));
  }
};

HttpServer::HttpServer(Service& service, ServerOptions options) : impl_(std::make_unique<Impl>(service, std::move(options))) {}

HttpServer::~HttpServer() {
  // Stopping and joining here keeps the listener thread, whose lambda references Impl, from
  // outliving it.
  stop();
  wait();
}

Result<uint16_t> HttpServer::start() {
  Impl& s = *impl_;
  // Up to 32 requests are handled at once, and a paced stream holds its worker thread while it
  // waits.
  s.server.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // httplib refuses bodies above kMaxBodyBytes before the handler runs.
  s.server.set_payload_max_length(kMaxBodyBytes);
  s.server.set_keep_alive_timeout(5);
  // One handler serves every path, so routing lives in the Service. The lambda holds Impl by
  // reference, and Impl outlives the server through impl_.
  auto h = [&s](const httplib::Request& q, httplib::Response& r) { s.handle(q, r); };
  s.server.Get(".*", h);
  s.server.Post(".*", h);
  s.server.Put(".*", h);
  s.server.Delete(".*", h);
  s.server.Options(".*", h);
  // Port 0 asks for any free loopback port. A fixed port answers itself on success and -1 on
  // failure, so both branches meet the same port <= 0 test.
  const int port = s.options.port == 0 ? s.server.bind_to_any_port("127.0.0.1")
                                       : (s.server.bind_to_port("127.0.0.1", s.options.port) ? s.options.port : -1);
  if (port <= 0) return fail("impossibile ascoltare su 127.0.0.1:" + std::to_string(s.options.port));
  // The port is stored before the listener starts because handle() compares each Host header
  // against it.
  s.port = static_cast<uint16_t>(port);
  // listen_after_bind blocks in its own thread. start() then polls every 2 ms until the server
  // reports running, so the returned port already accepts requests.
  s.listener = std::thread([&s] { s.server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return s.port.load();
}

void HttpServer::stop() {
  *impl_->stopping = true;
  impl_->server.stop();
}

void HttpServer::wait() {
  // joinable makes repeat calls harmless, as well as a call after start() failed before the thread
  // existed.
  if (impl_->listener.joinable()) impl_->listener.join();
}

}  // namespace norva::devcp
