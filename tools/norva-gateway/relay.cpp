#include "relay.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "http.hpp"

namespace norva::gateway_helper {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kHighWater = 256 * 1024;  // pending output above this pauses the side that feeds it
constexpr size_t kReplayLimit = 64 * 1024;
constexpr size_t kMaxIdle = 64;  // pooled upstream connections kept after a burst
constexpr uint64_t kListenerTag = ~uint64_t{0};

// Bytes waiting to be written; consumed from the front without moving memory each time.
struct Buffer {
  std::string data;
  size_t off = 0;

  bool empty() const { return off == data.size(); }
  size_t size() const { return data.size() - off; }
  std::string_view view() const { return std::string_view(data).substr(off); }
  void append(std::string_view s) {
    if (empty()) clear();
    data.append(s);
  }
  void consume(size_t n) {
    off += n;
    if (off == data.size()) {
      clear();
    } else if (off > kReadChunk && off * 2 > data.size()) {
      data.erase(0, off);
      off = 0;
    }
  }
  void clear() {
    data.clear();
    off = 0;
  }
};

enum class Phase { Head, Exchange, Closing };
enum class OutMode { Raw, Rechunk, Dechunk };

// One request/response on a client connection.
struct Exchange {
  bool keep_alive = true;
  bool http10 = false;
  bool head_method = false;
  bool idempotent = false;
  http::Framing body;
  uint64_t body_left = 0;
  http::ChunkedScanner body_chunks;
  bool request_done = false;
  bool discard = false;  // the answer is already given; the rest of the body is read and dropped
  bool response_started = false;
  bool response_done = false;
  OutMode out_mode = OutMode::Raw;
  std::string cors_origin;  // empty: no CORS headers on the answer
  uint64_t upstream = 0;
};

struct Client {
  uint64_t id = 0;
  int fd = -1;
  Buffer in;
  Buffer out;
  uint32_t events = 0;
  Phase phase = Phase::Head;
  Exchange ex;
  Clock::time_point last;
};

enum class UpState { Connecting, Handshake, Active, Idle };

struct Upstream {
  uint64_t id = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  UpState state = UpState::Connecting;
  size_t addr_index = 0;
  bool reused = false;
  uint64_t client = 0;
  Buffer out;
  std::string replay;  // everything sent for this request, while it stays small
  bool replay_ok = true;
  std::string head;    // response head as it accumulates
  bool head_done = false;
  http::Framing framing;
  uint64_t body_left = 0;
  http::ChunkedScanner chunks;
  bool reusable = true;
  size_t received = 0;
  bool paused = false;             // the client cannot take more right now
  bool read_wants_write = false;   // TLS bookkeeping
  bool write_wants_read = false;
  bool handshake_wants_write = false;
  uint32_t events = 0;
  Clock::time_point started;
  Clock::time_point last;
};

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

enum class Io { Ok, WouldBlock, Eof, Error };

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 502: return "Bad Gateway";
    case 504: return "Gateway Timeout";
    default: return "Error";
  }
}

bool hop_by_hop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"connection", "keep-alive",          "proxy-connection",
                                                "te",         "trailer",             "transfer-encoding",
                                                "upgrade",    "proxy-authorization", "proxy-authenticate"};
  for (auto n : kNames)
    if (http::iequals(name, n)) return true;
  return false;
}

// Headers that the sender's Connection header declares hop-by-hop.
bool named_in_connection(const std::vector<http::Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (http::iequals(h.name, "connection") && http::has_token(h.value, name)) return true;
  return false;
}

bool connection_has(const std::vector<http::Header>& headers, std::string_view token) {
  return named_in_connection(headers, token);
}

bool is_idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "PUT" || m == "DELETE" || m == "TRACE";
}

// "." and ".." segments (also percent-encoded) would let a target leave /v1 at the upstream.
bool has_dot_segment(std::string_view path) {
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    std::string s;
    for (size_t i = 0; i < seg.size(); ++i) {
      if (seg[i] == '%' && i + 2 < seg.size() && seg[i + 1] == '2' && (seg[i + 2] == 'e' || seg[i + 2] == 'E')) {
        s += '.';
        i += 2;
      } else {
        s += seg[i];
      }
    }
    if (s == "." || s == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

std::string hex(size_t n) {
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%zx", n);
  return std::string(buf, static_cast<size_t>(len));
}

class Relay {
 public:
  Relay(int listen_fd, const Config& config, const RelayOptions& options)
      : lfd_(listen_fd), config_(config), options_(options), started_(std::time(nullptr)) {}
  ~Relay() {
    if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
    if (ep_ >= 0) close(ep_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  int run();

 private:
  // --- plumbing --------------------------------------------------------
  void watch(int fd, uint64_t tag, uint32_t& current, uint32_t wanted, bool add = false);
  void log_upstream(const char* what);
  Client* client(uint64_t id) {
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second.get();
  }
  Upstream* upstream(uint64_t id) {
    auto it = upstreams_.find(id);
    return it == upstreams_.end() ? nullptr : it->second.get();
  }

  // --- clients ---------------------------------------------------------
  void accept_all();
  void on_client(Client& c, uint32_t ev);
  void client_read(uint64_t id);
  void client_progress(uint64_t id);
  void start_exchange(Client& c, const http::RequestHead& head);
  void answer(Client& c, int status, const Json& body, bool close_after = false,
              const std::vector<std::pair<std::string, std::string>>& extra = {});
  void answer_error(Client& c, int status, const char* type, const char* message, bool close_after = false);
  void begin_relay(Client& c, const http::RequestHead& head, const http::Framing& framing);
  void pump_request(uint64_t id);
  void finish_response(Client& c);
  void maybe_end_exchange(uint64_t id);
  bool flush_client(Client& c);  // false: the client was closed
  void update_client(Client& c);
  void close_client(uint64_t id);

  // --- upstreams -------------------------------------------------------
  bool resolve();
  Upstream* acquire_upstream(bool fresh_only = false);
  bool connect_next(Upstream& u);  // false: no address left
  void on_upstream(Upstream& u, uint32_t ev);
  void upstream_connected(Upstream& u);
  void handshake(Upstream& u);
  void upstream_read(uint64_t id, bool even_if_paused = false);
  void upstream_bytes(Upstream& u, Client& c, std::string_view data);
  void upstream_body(Upstream& u, Client& c, std::string_view data);
  void upstream_eof(Upstream& u);
  void upstream_failed(Upstream& u, int status, const char* type, const char* message);
  bool flush_upstream(Upstream& u);  // false: it failed (and was handled)
  void update_upstream(Upstream& u);
  void release_upstream(Upstream& u);
  void close_upstream(uint64_t id);
  Io io_read(Upstream& u, char* buf, size_t len, size_t& n);
  Io io_write(Upstream& u, std::string_view data, size_t& n);

  void sweep();

  int lfd_;
  const Config& config_;
  RelayOptions options_;
  std::time_t started_;
  int ep_ = -1;
  SSL_CTX* ssl_ctx_ = nullptr;
  uint64_t next_id_ = 1;
  bool accept_paused_ = false;
  uint32_t listen_events_ = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Client>> clients_;
  std::unordered_map<uint64_t, std::unique_ptr<Upstream>> upstreams_;
  std::vector<uint64_t> idle_;
  std::vector<uint64_t> deferred_;  // clients with pipelined requests to take up after this batch
  std::vector<uint64_t> deferred_reads_;  // upstreams to read from after this batch
  std::vector<Address> addrs_;
  bool numeric_host_ = false;
  Clock::time_point resolved_at_{};
  Clock::time_point last_log_{};
  char buf_[kReadChunk];
};

// Tags: clients are even, upstreams odd, so one number finds the right table.
uint64_t client_tag(uint64_t id) { return id << 1; }
uint64_t upstream_tag(uint64_t id) { return (id << 1) | 1; }

void Relay::watch(int fd, uint64_t tag, uint32_t& current, uint32_t wanted, bool add) {
  if (!add && current == wanted) return;
  epoll_event ev{};
  ev.events = wanted;
  ev.data.u64 = tag;
  epoll_ctl(ep_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
  current = wanted;
}

void Relay::log_upstream(const char* what) {
  auto now = Clock::now();
  if (now - last_log_ < std::chrono::seconds(1)) return;
  last_log_ = now;
  std::printf("norva-gateway: upstream: %s\n", what);
  std::fflush(stdout);
}

int Relay::run() {
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) return 1;
  if (config_.upstream.tls) {
    ssl_ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ssl_ctx_) return 1;
    SSL_CTX_set_min_proto_version(ssl_ctx_, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ssl_ctx_);
    SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_mode(ssl_ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Servers often skip close_notify; a missing one ends the body like a plain close.
    SSL_CTX_set_options(ssl_ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  }
  {
    in6_addr a6{};
    in_addr a4{};
    numeric_host_ = inet_pton(AF_INET, config_.upstream.host.c_str(), &a4) == 1 ||
                    inet_pton(AF_INET6, config_.upstream.host.c_str(), &a6) == 1;
  }
  resolve();
  watch(lfd_, kListenerTag, listen_events_, EPOLLIN, true);

  epoll_event events[256];
  auto next_sweep = Clock::now() + std::chrono::seconds(1);
  for (;;) {
    int wait_ms = static_cast<int>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - Clock::now()).count()));
    int n = epoll_wait(ep_, events, 256, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::printf("norva-gateway: epoll_wait: %s\n", std::strerror(errno));
      return 1;
    }
    // Idle pooled connections that the upstream closed go first, so that no
    // request in this batch picks one of them up.
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      if (tag == kListenerTag || (tag & 1) == 0) continue;
      if (Upstream* u = upstream(tag >> 1); u && u->state == UpState::Idle) {
        close_upstream(u->id);
      }
    }
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      uint32_t ev = events[i].events;
      if (tag == kListenerTag) {
        accept_all();
      } else if (tag & 1) {
        if (Upstream* u = upstream(tag >> 1)) on_upstream(*u, ev);
      } else {
        if (Client* c = client(tag >> 1)) on_client(*c, ev);
      }
    }
    while (!deferred_.empty() || !deferred_reads_.empty()) {
      std::vector<uint64_t> ids;
      ids.swap(deferred_reads_);
      for (uint64_t id : ids) upstream_read(id);
      ids.clear();
      ids.swap(deferred_);
      for (uint64_t id : ids) client_progress(id);
    }
    if (Clock::now() >= next_sweep) {
      sweep();
      next_sweep = Clock::now() + std::chrono::seconds(1);
    }
  }
}

// --- clients -------------------------------------------------------------

void Relay::accept_all() {
  for (;;) {
    int fd = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop accepting until the next sweep instead of spinning.
        accept_paused_ = true;
        watch(lfd_, kListenerTag, listen_events_, 0);
      }
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Client>();
    c->id = next_id_++;
    c->fd = fd;
    c->last = Clock::now();
    watch(fd, client_tag(c->id), c->events, EPOLLIN, true);
    clients_.emplace(c->id, std::move(c));
  }
}

void Relay::on_client(Client& c, uint32_t ev) {
  uint64_t id = c.id;
  if ((ev & (EPOLLHUP | EPOLLERR)) && c.phase == Phase::Closing) {
    close_client(id);  // nobody left to take the rest
    return;
  }
  if (ev & EPOLLOUT) {
    if (!flush_client(c)) return;
  }
  if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) client_read(id);
}

void Relay::client_read(uint64_t id) {
  Client* c = client(id);
  if (!c || c->phase == Phase::Closing) return;
  ssize_t r = recv(c->fd, buf_, sizeof buf_, 0);
  if (r < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    close_client(id);
    return;
  }
  if (r == 0) {
    // The client went away; whatever it asked for is no longer wanted.
    close_client(id);
    return;
  }
  c->last = Clock::now();
  c->in.append(std::string_view(buf_, static_cast<size_t>(r)));
  client_progress(id);
}

void Relay::client_progress(uint64_t id) {
  for (;;) {
    Client* c = client(id);
    if (!c) return;
    if (c->phase == Phase::Exchange) {
      pump_request(id);
      c = client(id);
      if (!c) return;
      if (c->phase != Phase::Head) {
        update_client(*c);
        return;
      }
    }
    if (c->phase != Phase::Head) return;
    if (c->in.empty()) {
      update_client(*c);
      return;
    }
    http::RequestHead head;
    switch (http::parse_request(c->in.view(), head)) {
      case http::Parse::Incomplete:
        if (c->in.size() > http::kMaxHead) {
          answer_error(*c, 431, "invalid_request", "Intestazioni della richiesta troppo grandi", true);
        } else {
          update_client(*c);
        }
        return;
      case http::Parse::Bad:
        answer_error(*c, 400, "invalid_request", "Richiesta non valida", true);
        return;
      case http::Parse::Done:
        if (head.size > http::kMaxHead) {
          answer_error(*c, 431, "invalid_request", "Intestazioni della richiesta troppo grandi", true);
          return;
        }
        start_exchange(*c, head);
        break;
    }
  }
}

void Relay::start_exchange(Client& c, const http::RequestHead& head) {
  c.ex = Exchange{};
  Exchange& ex = c.ex;
  ex.http10 = head.minor == 0;
  ex.keep_alive = ex.http10 ? connection_has(head.headers, "keep-alive") : !connection_has(head.headers, "close");
  ex.head_method = head.method == "HEAD";
  ex.idempotent = is_idempotent(head.method);
  c.phase = Phase::Exchange;

  auto framing = http::request_framing(head);
  if (!framing) {
    c.in.consume(head.size);
    answer_error(c, 400, "invalid_request", "Richiesta non valida", true);
    return;
  }
  ex.body = *framing;
  ex.body_left = framing->length;
  ex.request_done = framing->kind == http::Body::None;

  std::optional<std::string_view> origin = http::find_header(head.headers, "origin");
  if (origin) {
    bool allowed = is_loopback_origin(*origin);
    for (const auto& o : config_.allow_origins) allowed = allowed || *origin == o;
    if (allowed) ex.cors_origin = std::string(*origin);
  }

  std::string_view target = head.target;
  std::string_view path = target.substr(0, target.find('?'));
  bool get = head.method == "GET" || head.method == "HEAD";

  // Requests answered here never reach the upstream; their bodies are dropped.
  if (head.method == "OPTIONS" && origin && http::find_header(head.headers, "access-control-request-method")) {
    c.in.consume(head.size);
    ex.discard = true;
    if (ex.cors_origin.empty()) {
      answer_error(c, 403, "forbidden", "Origine non consentita");
      return;
    }
    std::vector<std::pair<std::string, std::string>> extra = {
        {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
        {"Access-Control-Max-Age", "600"}};
    if (auto h = http::find_header(head.headers, "access-control-request-headers"))
      extra.emplace_back("Access-Control-Allow-Headers", std::string(*h));
    answer(c, 204, Json(), false, extra);
    return;
  }
  if (path == "/health") {
    c.in.consume(head.size);
    ex.discard = true;
    if (!get) {
      answer_error(c, 405, "method_not_allowed", "Metodo non consentito");
      return;
    }
    Json body = {{"ok", true}, {"alias", config_.alias}, {"upstream", config_.upstream.shown}};
    body["session_id"] = config_.session_id ? Json(*config_.session_id) : Json(nullptr);
    body["cp_url"] = config_.cp_url ? Json(*config_.cp_url) : Json(nullptr);
    answer(c, 200, body);
    return;
  }
  if (path == "/v1/models" && get) {
    c.in.consume(head.size);
    ex.discard = true;
    Json model = {{"id", config_.alias},
                  {"object", "model"},
                  {"created", static_cast<int64_t>(started_)},
                  {"owned_by", "norva-gateway"}};
    answer(c, 200, Json{{"object", "list"}, {"data", Json::array({model})}});
    return;
  }
  bool v1 = path == "/v1" || path.starts_with("/v1/");
  if (!v1 || has_dot_segment(path)) {
    c.in.consume(head.size);
    ex.discard = true;
    if (v1) {
      answer_error(c, 400, "invalid_request", "Richiesta non valida");
    } else {
      answer_error(c, 404, "not_found", "Percorso non gestito dal gateway");
    }
    return;
  }
  begin_relay(c, head, *framing);
}

void Relay::answer(Client& c, int status, const Json& body,
                   bool close_after, const std::vector<std::pair<std::string, std::string>>& extra) {
  Exchange& ex = c.ex;
  if (close_after) ex.keep_alive = false;
  std::string payload = body.is_null() ? std::string() : body.dump();
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  if (!payload.empty()) out += "Content-Type: application/json\r\nCache-Control: no-store\r\n";
  if (status != 204) out += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
  if (!ex.cors_origin.empty()) out += "Access-Control-Allow-Origin: " + ex.cors_origin + "\r\nVary: Origin\r\n";
  for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
  if (!ex.keep_alive) {
    out += "Connection: close\r\n";
  } else if (ex.http10) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!ex.head_method) out += payload;
  c.out.append(out);
  ex.response_started = ex.response_done = true;
  if (!ex.keep_alive) {
    c.phase = Phase::Closing;
  } else if (!ex.request_done) {
    ex.discard = true;
  }
  uint64_t id = c.id;
  if (!flush_client(c)) return;
  pump_request(id);  // drops what already came of the body and ends the exchange when it can
}

void Relay::answer_error(Client& c, int status, const char* type, const char* message, bool close_after) {
  answer(c, status, Json{{"error", {{"message", message}, {"type", type}, {"code", status}}}}, close_after);
}

void Relay::begin_relay(Client& c, const http::RequestHead& head, const http::Framing& framing) {
  const UpstreamUrl& up = config_.upstream;
  std::string req;
  req.reserve(head.size + 64);
  req.append(head.method).append(" ").append(up.prefix).append(head.target).append(" HTTP/1.1\r\nHost: ");
  req.append(up.authority).append("\r\n");
  bool had_length = false;
  bool expect_continue = false;
  bool has_connection = http::find_header(head.headers, "connection").has_value();
  for (const auto& h : head.headers) {
    if (http::iequals(h.name, "content-length")) {
      had_length = true;
      continue;
    }
    if (http::iequals(h.name, "expect")) {
      expect_continue = http::iequals(h.value, "100-continue");
      continue;
    }
    if (http::iequals(h.name, "host") || hop_by_hop(h.name) ||
        (has_connection && named_in_connection(head.headers, h.name)))
      continue;
    req.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  if (framing.kind == http::Body::Length || (framing.kind == http::Body::None && had_length)) {
    req.append("Content-Length: ").append(std::to_string(framing.length)).append("\r\n");
  } else if (framing.kind == http::Body::Chunked) {
    req.append("Transfer-Encoding: chunked\r\n");
  }
  req.append("\r\n");
  c.in.consume(head.size);
  // We take the body whatever the upstream thinks, so the client need not wait for it.
  if (expect_continue && framing.kind != http::Body::None) c.out.append("HTTP/1.1 100 Continue\r\n\r\n");

  Upstream* u = acquire_upstream();
  if (!u) {
    answer_error(c, 502, "bad_gateway", "Upstream non raggiungibile");
    return;
  }
  u->client = c.id;
  c.ex.upstream = u->id;
  u->out.append(req);
  u->replay_ok = c.ex.idempotent && req.size() <= kReplayLimit;
  if (u->replay_ok) u->replay = req;
  u->last = Clock::now();
  uint64_t id = c.id;
  pump_request(id);
  if (Client* cc = client(id)) flush_client(*cc);
}

// Moves request body bytes from the client to the upstream (or drops them).
void Relay::pump_request(uint64_t id) {
  Client* c = client(id);
  if (!c || c->phase != Phase::Exchange) return;
  Exchange& ex = c->ex;
  Upstream* u = ex.upstream ? upstream(ex.upstream) : nullptr;
  if (!ex.request_done && (ex.discard || u)) {
    while (!c->in.empty() && !ex.request_done && (ex.discard || u->out.size() < kHighWater)) {
      std::string_view avail = c->in.view();
      size_t take = 0;
      if (ex.body.kind == http::Body::Length) {
        take = static_cast<size_t>(std::min<uint64_t>(ex.body_left, avail.size()));
        ex.body_left -= take;
        ex.request_done = ex.body_left == 0;
      } else {
        auto used = ex.body_chunks.feed(avail);
        if (!used) {
          if (!ex.response_started) {
            if (u) close_upstream(u->id);
            ex.upstream = 0;
            answer_error(*c, 400, "invalid_request", "Richiesta non valida", true);
          } else {
            close_client(id);
          }
          return;
        }
        take = *used;
        ex.request_done = ex.body_chunks.done();
      }
      if (!ex.discard) {
        u->out.append(avail.substr(0, take));
        if (u->replay_ok) {
          u->replay.append(avail.substr(0, take));
          if (u->replay.size() > kReplayLimit) {
            u->replay_ok = false;
            u->replay.clear();
          }
        }
      }
      c->in.consume(take);
    }
  }
  if (u && u->state == UpState::Active && !u->out.empty()) {
    if (!flush_upstream(*u)) return;
  }
  if (u) update_upstream(*u);
  maybe_end_exchange(id);
}

void Relay::maybe_end_exchange(uint64_t id) {
  Client* c = client(id);
  if (!c || c->phase != Phase::Exchange) return;
  if (!c->ex.response_done || !c->ex.request_done) {
    update_client(*c);
    return;
  }
  c->phase = Phase::Head;
  c->ex = Exchange{};
  c->last = Clock::now();
  update_client(*c);
  // Pipelined requests already waiting are taken up after this batch (not
  // recursively, however many there are).
  if (!c->in.empty()) deferred_.push_back(id);
}

void Relay::finish_response(Client& c) {
  Exchange& ex = c.ex;
  ex.response_done = true;
  if (Upstream* u = upstream(ex.upstream)) {
    if (ex.request_done && u->reusable && u->out.empty() && idle_.size() < kMaxIdle) {
      release_upstream(*u);
    } else {
      close_upstream(u->id);
    }
  }
  ex.upstream = 0;
  if (!ex.keep_alive) {
    c.phase = Phase::Closing;
  } else if (!ex.request_done) {
    ex.discard = true;
  }
}

bool Relay::flush_client(Client& c) {
  while (!c.out.empty()) {
    ssize_t w = send(c.fd, c.out.data.data() + c.out.off, c.out.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      close_client(c.id);
      return false;
    }
    c.out.consume(static_cast<size_t>(w));
    c.last = Clock::now();
  }
  if (c.out.empty() && c.phase == Phase::Closing) {
    close_client(c.id);
    return false;
  }
  // Room again: let the upstream go on.
  if (c.out.size() < kHighWater && c.ex.upstream) {
    if (Upstream* u = upstream(c.ex.upstream); u && u->paused) {
      u->paused = false;
      update_upstream(*u);
      // TLS may hold decrypted bytes that epoll cannot see; read them after this batch.
      if (u->ssl && SSL_has_pending(u->ssl)) deferred_reads_.push_back(u->id);
    }
  }
  update_client(c);
  return true;
}

void Relay::update_client(Client& c) {
  uint32_t want = 0;
  bool reading = c.phase != Phase::Closing;
  if (c.phase == Phase::Exchange) {
    const Exchange& ex = c.ex;
    Upstream* u = ex.upstream ? upstream(ex.upstream) : nullptr;
    if (!ex.request_done && !ex.discard && u && u->out.size() >= kHighWater) reading = false;
    // Keep listening while the answer streams, to notice a client that leaves,
    // but do not pile up pipelined requests without bound.
    if (ex.request_done && c.in.size() >= http::kMaxHead) reading = false;
  }
  if (reading) want |= EPOLLIN;
  if (!c.out.empty()) want |= EPOLLOUT;
  watch(c.fd, client_tag(c.id), c.events, want);
}

void Relay::close_client(uint64_t id) {
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  Client& c = *it->second;
  if (c.ex.upstream) close_upstream(c.ex.upstream);
  close(c.fd);
  clients_.erase(it);
}

// --- upstreams -----------------------------------------------------------

bool Relay::resolve() {
  auto now = Clock::now();
  if (!addrs_.empty() && (numeric_host_ || now - resolved_at_ < std::chrono::seconds(30))) return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = numeric_host_ ? AI_NUMERICHOST : AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string port = std::to_string(config_.upstream.port);
  // Blocking, but rare: literal addresses resolve once, names every 30 s at most.
  if (getaddrinfo(config_.upstream.host.c_str(), port.c_str(), &hints, &res) != 0 || !res) {
    return !addrs_.empty();
  }
  addrs_.clear();
  for (addrinfo* a = res; a; a = a->ai_next) {
    Address addr;
    std::memcpy(&addr.addr, a->ai_addr, a->ai_addrlen);
    addr.len = a->ai_addrlen;
    addrs_.push_back(addr);
  }
  freeaddrinfo(res);
  resolved_at_ = now;
  return !addrs_.empty();
}

Upstream* Relay::acquire_upstream(bool fresh_only) {
  while (!fresh_only && !idle_.empty()) {
    uint64_t id = idle_.back();
    idle_.pop_back();
    if (Upstream* u = upstream(id)) {
      u->state = UpState::Active;
      u->reused = true;
      u->last = Clock::now();
      return u;
    }
  }
  if (!resolve()) {
    log_upstream("name resolution failed");
    return nullptr;
  }
  auto u = std::make_unique<Upstream>();
  u->id = next_id_++;
  u->started = u->last = Clock::now();
  Upstream* raw = u.get();
  upstreams_.emplace(raw->id, std::move(u));
  if (!connect_next(*raw)) {
    upstreams_.erase(raw->id);
    return nullptr;
  }
  return raw;
}

bool Relay::connect_next(Upstream& u) {
  if (u.fd >= 0) {
    close(u.fd);  // also drops it from epoll
    u.fd = -1;
    u.events = 0;
  }
  while (u.addr_index < addrs_.size()) {
    const Address& a = addrs_[u.addr_index++];
    int fd = socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0 && errno != EINPROGRESS) {
      log_upstream(std::strerror(errno));
      close(fd);
      continue;
    }
    u.fd = fd;
    u.state = UpState::Connecting;
    watch(fd, upstream_tag(u.id), u.events, EPOLLOUT, true);
    return true;
  }
  return false;
}

void Relay::on_upstream(Upstream& u, uint32_t ev) {
  uint64_t id = u.id;
  switch (u.state) {
    case UpState::Idle:
      close_upstream(id);  // an idle connection has nothing to say; it was closed or broke
      return;
    case UpState::Connecting: {
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(u.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        log_upstream(std::strerror(err));
        if (connect_next(u)) return;
        upstream_failed(u, 502, "bad_gateway", "Upstream non raggiungibile");
        return;
      }
      if (ev & EPOLLOUT) upstream_connected(u);
      return;
    }
    case UpState::Handshake:
      handshake(u);
      return;
    case UpState::Active:
      break;
  }
  if ((ev & EPOLLOUT) || ((ev & EPOLLIN) && u.write_wants_read)) {
    if (!u.out.empty() && !flush_upstream(u)) return;
    if (Upstream* uu = upstream(id)) {
      if (uu->client) pump_request(uu->client);
    }
  }
  Upstream* uu = upstream(id);
  if (!uu) return;
  if ((ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !uu->paused) {
    upstream_read(id);
  } else if (ev & (EPOLLHUP | EPOLLERR)) {
    // Reported whatever the interest: drain to the error now rather than spin on it.
    upstream_read(id, true);
  }
  if ((uu = upstream(id))) update_upstream(*uu);
}

void Relay::upstream_connected(Upstream& u) {
  if (!ssl_ctx_) {
    u.state = UpState::Active;
    u.last = Clock::now();
    if (!flush_upstream(u)) return;
    update_upstream(u);
    return;
  }
  u.ssl = SSL_new(ssl_ctx_);
  if (!u.ssl) {
    upstream_failed(u, 502, "bad_gateway", "Upstream non raggiungibile");
    return;
  }
  SSL_set_fd(u.ssl, u.fd);
  const std::string& host = config_.upstream.host;
  if (numeric_host_) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(u.ssl), host.c_str());
  } else {
    // SSL_set_tlsext_host_name() without its C cast.
    SSL_ctrl(u.ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
    SSL_set1_host(u.ssl, host.c_str());
  }
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(u.ssl, kAlpn, sizeof kAlpn);
  u.state = UpState::Handshake;
  handshake(u);
}

void Relay::handshake(Upstream& u) {
  ERR_clear_error();
  int r = SSL_connect(u.ssl);
  if (r == 1) {
    u.state = UpState::Active;
    u.last = Clock::now();
    if (!flush_upstream(u)) return;
    update_upstream(u);
    return;
  }
  int err = SSL_get_error(u.ssl, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    u.handshake_wants_write = err == SSL_ERROR_WANT_WRITE;
    update_upstream(u);
    return;
  }
  long verify = SSL_get_verify_result(u.ssl);
  log_upstream(verify != X509_V_OK ? X509_verify_cert_error_string(verify) : "TLS handshake failed");
  upstream_failed(u, 502, "bad_gateway", "Upstream non raggiungibile");
}

Io Relay::io_read(Upstream& u, char* buf, size_t len, size_t& n) {
  n = 0;
  if (!u.ssl) {
    for (;;) {
      ssize_t r = recv(u.fd, buf, len, 0);
      if (r > 0) {
        n = static_cast<size_t>(r);
        return Io::Ok;
      }
      if (r == 0) return Io::Eof;
      if (errno == EINTR) continue;
      return errno == EAGAIN ? Io::WouldBlock : Io::Error;
    }
  }
  ERR_clear_error();
  int r = SSL_read(u.ssl, buf, static_cast<int>(len));
  u.read_wants_write = false;
  if (r > 0) {
    n = static_cast<size_t>(r);
    return Io::Ok;
  }
  switch (SSL_get_error(u.ssl, r)) {
    case SSL_ERROR_WANT_READ: return Io::WouldBlock;
    case SSL_ERROR_WANT_WRITE: u.read_wants_write = true; return Io::WouldBlock;
    case SSL_ERROR_ZERO_RETURN: return Io::Eof;
    default: return Io::Error;
  }
}

Io Relay::io_write(Upstream& u, std::string_view data, size_t& n) {
  n = 0;
  if (!u.ssl) {
    for (;;) {
      ssize_t w = send(u.fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w >= 0) {
        n = static_cast<size_t>(w);
        return Io::Ok;
      }
      if (errno == EINTR) continue;
      return errno == EAGAIN ? Io::WouldBlock : Io::Error;
    }
  }
  ERR_clear_error();
  int w = SSL_write(u.ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
  u.write_wants_read = false;
  if (w > 0) {
    n = static_cast<size_t>(w);
    return Io::Ok;
  }
  switch (SSL_get_error(u.ssl, w)) {
    case SSL_ERROR_WANT_WRITE: return Io::WouldBlock;
    case SSL_ERROR_WANT_READ: u.write_wants_read = true; return Io::WouldBlock;
    default: return Io::Error;
  }
}

bool Relay::flush_upstream(Upstream& u) {
  if (u.state != UpState::Active) return true;
  while (!u.out.empty()) {
    size_t n = 0;
    Io st = io_write(u, u.out.view(), n);
    if (st == Io::WouldBlock) break;
    if (st != Io::Ok) {
      upstream_failed(u, 502, "bad_gateway", "Upstream non raggiungibile");
      return false;
    }
    u.out.consume(n);
    u.last = Clock::now();
  }
  update_upstream(u);
  if (u.client) {
    if (Client* c = client(u.client)) update_client(*c);
  }
  return true;
}

void Relay::upstream_read(uint64_t id, bool even_if_paused) {
  for (;;) {
    Upstream* u = upstream(id);
    if (!u || u->state != UpState::Active || (u->paused && !even_if_paused)) return;
    size_t n = 0;
    Io st = io_read(*u, buf_, sizeof buf_, n);
    if (st == Io::WouldBlock) {
      update_upstream(*u);
      return;
    }
    if (st == Io::Eof) {
      upstream_eof(*u);
      return;
    }
    if (st == Io::Error) {
      log_upstream("connection broken");
      upstream_failed(*u, 502, "bad_gateway", "Upstream non raggiungibile");
      return;
    }
    u->last = Clock::now();
    u->received += n;
    Client* c = client(u->client);
    if (!c) {
      close_upstream(id);
      return;
    }
    uint64_t cid = c->id;
    upstream_bytes(*u, *c, std::string_view(buf_, n));
    c = client(cid);
    if (!c) return;
    if (!flush_client(*c)) return;
    if (c->phase == Phase::Exchange && c->ex.response_done) {
      pump_request(cid);  // ends the exchange (or drops the rest of the body first)
      return;
    }
    // Plain sockets come back through epoll; TLS may hold decrypted bytes epoll cannot see.
    u = upstream(id);
    if (!u || (!u->ssl && n < sizeof buf_)) return;
  }
}

void Relay::upstream_bytes(Upstream& u, Client& c, std::string_view data) {
  if (u.head_done) {
    upstream_body(u, c, data);
    return;
  }
  // Usually the whole head comes in one read: parse it where it lies.
  bool stored = !u.head.empty();
  if (stored) u.head.append(data);
  std::string_view pending = stored ? std::string_view(u.head) : data;
  for (;;) {
    http::ResponseHead head;
    http::Parse p = http::parse_response(pending, head);
    if (p == http::Parse::Incomplete) {
      if (pending.size() > http::kMaxHead) {
        upstream_failed(u, 502, "bad_gateway", "Risposta non valida dall'upstream");
      } else {
        u.head = std::string(pending);
      }
      return;
    }
    if (p == http::Parse::Bad || head.status == 101) {
      log_upstream("malformed answer");
      upstream_failed(u, 502, "bad_gateway", "Risposta non valida dall'upstream");
      return;
    }
    if (head.status < 200) {  // 100 Continue and friends: we already told the client to go on
      pending.remove_prefix(head.size);
      continue;
    }
    auto framing = http::response_framing(head, c.ex.head_method);
    if (!framing) {
      log_upstream("unsupported framing");
      upstream_failed(u, 502, "bad_gateway", "Risposta non valida dall'upstream");
      return;
    }
    Exchange& ex = c.ex;
    u.framing = *framing;
    u.body_left = framing->length;
    u.head_done = true;
    u.reusable = framing->kind != http::Body::UntilClose &&
                 (head.minor == 1 ? !connection_has(head.headers, "close")
                                  : connection_has(head.headers, "keep-alive"));

    std::string out;
    out.reserve(head.size + 128);
    out.append("HTTP/1.1 ").append(std::to_string(head.status)).append(" ").append(head.reason).append("\r\n");
    bool drop_length = framing->kind == http::Body::Chunked || framing->kind == http::Body::UntilClose;
    bool has_connection = http::find_header(head.headers, "connection").has_value();
    for (const auto& h : head.headers) {
      if (hop_by_hop(h.name) || (has_connection && named_in_connection(head.headers, h.name))) continue;
      if (drop_length && http::iequals(h.name, "content-length")) continue;
      // Browser access is our decision, not the upstream's.
      if (h.name.size() > 15 && http::iequals(h.name.substr(0, 15), "access-control-")) continue;
      out.append(h.name).append(": ").append(h.value).append("\r\n");
    }
    ex.out_mode = OutMode::Raw;
    if (framing->kind == http::Body::Chunked) {
      if (ex.http10) {
        ex.out_mode = OutMode::Dechunk;
        ex.keep_alive = false;
      } else {
        out.append("Transfer-Encoding: chunked\r\n");
      }
    } else if (framing->kind == http::Body::UntilClose) {
      if (ex.http10) {
        ex.keep_alive = false;
      } else {
        ex.out_mode = OutMode::Rechunk;
        out.append("Transfer-Encoding: chunked\r\n");
      }
    }
    if (!ex.cors_origin.empty()) out.append("Access-Control-Allow-Origin: ").append(ex.cors_origin).append("\r\nVary: Origin\r\n");
    if (!ex.keep_alive) {
      out.append("Connection: close\r\n");
    } else if (ex.http10) {
      out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");
    c.out.append(out);
    ex.response_started = true;
    std::string_view rest = pending.substr(head.size);
    std::string kept;
    if (stored) {
      kept = std::string(rest);  // u.head is about to go
      rest = kept;
    }
    u.head.clear();
    if (framing->kind == http::Body::None) {
      if (!rest.empty()) u.reusable = false;
      finish_response(c);
      return;
    }
    if (!rest.empty()) upstream_body(u, c, rest);
    return;
  }
}

void Relay::upstream_body(Upstream& u, Client& c, std::string_view data) {
  Exchange& ex = c.ex;
  bool complete = false;
  switch (u.framing.kind) {
    case http::Body::None:
      u.reusable = false;
      return;
    case http::Body::Length: {
      size_t take = static_cast<size_t>(std::min<uint64_t>(u.body_left, data.size()));
      c.out.append(data.substr(0, take));
      u.body_left -= take;
      if (take < data.size()) u.reusable = false;
      complete = u.body_left == 0;
      break;
    }
    case http::Body::Chunked: {
      std::vector<std::string_view> payload;
      auto used = u.chunks.feed(data, ex.out_mode == OutMode::Dechunk ? &payload : nullptr);
      if (!used) {
        // Mid-answer there is no way to report it but to cut the connection.
        log_upstream("malformed chunked body");
        close_upstream(u.id);
        ex.upstream = 0;
        ex.keep_alive = false;
        c.phase = Phase::Closing;
        return;
      }
      if (ex.out_mode == OutMode::Dechunk) {
        for (auto p : payload) c.out.append(p);
      } else {
        c.out.append(data.substr(0, *used));
      }
      if (*used < data.size()) u.reusable = false;
      complete = u.chunks.done();
      break;
    }
    case http::Body::UntilClose:
      if (ex.out_mode == OutMode::Rechunk) {
        c.out.append(hex(data.size()));
        c.out.append("\r\n");
        c.out.append(data);
        c.out.append("\r\n");
      } else {
        c.out.append(data);
      }
      break;
  }
  if (complete) {
    finish_response(c);  // may hand `u` back to the pool or close it
    return;
  }
  if (c.out.size() >= kHighWater) {
    u.paused = true;
    update_upstream(u);
  }
}

void Relay::upstream_eof(Upstream& u) {
  Client* c = client(u.client);
  if (!c) {
    close_upstream(u.id);
    return;
  }
  if (u.head_done && u.framing.kind == http::Body::UntilClose) {
    if (c->ex.out_mode == OutMode::Rechunk) c->out.append("0\r\n\r\n");
    u.reusable = false;
    finish_response(*c);
    uint64_t cid = c->id;
    if (flush_client(*c)) pump_request(cid);
    return;
  }
  log_upstream("closed the connection early");
  upstream_failed(u, 502, "bad_gateway", "Upstream non raggiungibile");
}

// The upstream connection is lost. Before any answer the client gets a JSON
// error (or, for a pooled connection that had simply gone stale, one quiet
// retry); after the answer began, all we can do is cut the client off too.
void Relay::upstream_failed(Upstream& u, int status, const char* type, const char* message) {
  uint64_t uid = u.id;
  Client* c = client(u.client);
  if (!c) {
    close_upstream(uid);
    return;
  }
  Exchange& ex = c->ex;
  if (!u.head_done && u.reused && u.received == 0 && u.replay_ok && !ex.response_started) {
    std::string replay = std::move(u.replay);
    close_upstream(uid);
    ex.upstream = 0;
    // A new connection, so that a second stale one cannot start the same dance again.
    Upstream* fresh = acquire_upstream(true);
    if (fresh) {
      fresh->client = c->id;
      ex.upstream = fresh->id;
      fresh->out.append(replay);
      return;
    }
  } else {
    close_upstream(uid);
    ex.upstream = 0;
  }
  if (!ex.response_started) {
    answer_error(*c, status, type, message);
    return;
  }
  ex.keep_alive = false;
  c->phase = Phase::Closing;
  flush_client(*c);
}

void Relay::update_upstream(Upstream& u) {
  uint32_t want = 0;
  switch (u.state) {
    case UpState::Connecting:
      want = EPOLLOUT;
      break;
    case UpState::Handshake:
      want = u.handshake_wants_write ? EPOLLOUT : EPOLLIN;
      break;
    case UpState::Idle:
      want = EPOLLIN;
      break;
    case UpState::Active:
      if (!u.paused) want |= EPOLLIN;
      if (!u.out.empty() || u.read_wants_write) want |= EPOLLOUT;
      if (u.write_wants_read) want |= EPOLLIN;
      break;
  }
  watch(u.fd, upstream_tag(u.id), u.events, want);
}

void Relay::release_upstream(Upstream& u) {
  u.state = UpState::Idle;
  u.client = 0;
  u.out.clear();
  u.replay.clear();
  u.replay_ok = true;
  u.head.clear();
  u.head_done = false;
  u.framing = {};
  u.body_left = 0;
  u.chunks = {};
  u.reusable = true;
  u.received = 0;
  u.paused = false;
  u.last = Clock::now();
  idle_.push_back(u.id);
  update_upstream(u);
}

void Relay::close_upstream(uint64_t id) {
  auto it = upstreams_.find(id);
  if (it == upstreams_.end()) return;
  Upstream& u = *it->second;
  if (u.ssl) SSL_free(u.ssl);
  if (u.fd >= 0) close(u.fd);
  if (u.state == UpState::Idle) std::erase(idle_, id);
  if (Client* c = client(u.client); c && c->ex.upstream == id) c->ex.upstream = 0;
  upstreams_.erase(it);
}

void Relay::sweep() {
  auto now = Clock::now();
  if (accept_paused_) {
    accept_paused_ = false;
    watch(lfd_, kListenerTag, listen_events_, EPOLLIN);
  }
  std::vector<uint64_t> stale_up, timed_out_up, connect_timeouts;
  for (auto& [id, u] : upstreams_) {
    switch (u->state) {
      case UpState::Idle:
        if (now - u->last >= options_.upstream_idle) stale_up.push_back(id);
        break;
      case UpState::Connecting:
      case UpState::Handshake:
        if (now - u->started >= options_.connect_timeout) connect_timeouts.push_back(id);
        break;
      case UpState::Active:
        if (!u->paused && now - u->last >= options_.response_timeout) timed_out_up.push_back(id);
        break;
    }
  }
  for (uint64_t id : stale_up) close_upstream(id);
  for (uint64_t id : connect_timeouts) {
    if (Upstream* u = upstream(id)) {
      log_upstream("connect timed out");
      upstream_failed(*u, 504, "gateway_timeout", "L'upstream non ha risposto entro il tempo limite");
    }
  }
  for (uint64_t id : timed_out_up) {
    if (Upstream* u = upstream(id)) {
      u->replay_ok = false;  // it saw the request and kept silent: asking again will not help
      log_upstream("no answer in time");
      upstream_failed(*u, 504, "gateway_timeout", "L'upstream non ha risposto entro il tempo limite");
    }
  }
  std::vector<uint64_t> expired;
  for (auto& [id, c] : clients_) {
    auto quiet = now - c->last;
    switch (c->phase) {
      case Phase::Head:
        if (quiet >= (c->in.empty() ? options_.client_idle : options_.client_head)) expired.push_back(id);
        break;
      case Phase::Exchange:
        // With an upstream its timers rule; a stuck reader or a body being dropped ends here.
        if (!c->ex.upstream ? quiet >= options_.client_head
                            : !c->out.empty() && quiet >= options_.response_timeout)
          expired.push_back(id);
        break;
      case Phase::Closing:
        if (quiet >= options_.client_head) expired.push_back(id);
        break;
    }
  }
  for (uint64_t id : expired) close_client(id);
}

}  // namespace

int run_relay(int listen_fd, const Config& config, const RelayOptions& options) {
  auto relay = std::make_unique<Relay>(listen_fd, config, options);
  return relay->run();
}

}  // namespace norva::gateway_helper
