/*
 * Relays /v1 requests from local clients to one configured upstream over HTTP/1.1, plain or TLS,
 * and answers /health, /v1/models and CORS preflights itself. Relay is the http::Server's Handler:
 * the server parses client requests and calls on_request, on_body, on_drained and on_close, while
 * upstream sockets sit in the same epoll set under odd tags and come back through on_batch and
 * on_event. Each relayed exchange links a client id and an Upstream id both ways
 * (RelayExchange::upstream and Upstream::client), and steps look both up again by id because a
 * call may close either side. Finished upstream connections join an idle pool. A pooled one that
 * turns out stale gets one quiet replay on a fresh connection, and on_sweep enforces the timeouts.
 */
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
#include "http/message.hpp"
#include "http/server.hpp"

namespace norva::gateway_helper {
namespace {

using Clock = std::chrono::steady_clock;
using Client = http::Conn;
using Phase = http::Phase;
using http::Buffer;
using http::kHighWater;
using http::kReadChunk;

// Requests whose head plus body exceed 65536 bytes are not kept for replay.
constexpr size_t kReplayLimit = 64 * 1024;
// finish_response checks this: once idle_ holds 64 ids, further finished connections are closed
// rather than pooled.
constexpr size_t kMaxIdle = 64;  // pooled upstream connections kept after a burst

enum class OutMode { Raw, Rechunk, Dechunk };

// What the relay keeps for one exchange beside the server's own record.
struct RelayExchange : http::ExchangeData {
  // Chosen per response in upstream_bytes from the upstream's framing and the client's HTTP
  // version.
  OutMode out_mode = OutMode::Raw;
  std::string cors_origin;  // empty: no CORS headers on the answer
  // Id of the Upstream serving this exchange, 0 when none; close_upstream, finish_response and
  // upstream_failed reset it.
  uint64_t upstream = 0;
};

// Creates the record on first use. Callers that must not create one (answer, on_close,
// on_bad_request) test c.ex.data first.
RelayExchange& rx(Client& c) {
  if (!c.ex.data) c.ex.data = std::make_unique<RelayExchange>();
  return static_cast<RelayExchange&>(*c.ex.data);
}

// Connecting waits for the non-blocking connect, Handshake for TLS, Active carries one exchange,
// and Idle waits in idle_ for reuse.
enum class UpState { Connecting, Handshake, Active, Idle };

// One upstream connection with the state of the single request it carries. Ids come from next_id_
// and are not reused, so a stale id simply finds nothing in upstreams_.
struct Upstream {
  uint64_t id = 0;
  int fd = -1;
  SSL* ssl = nullptr;
  UpState state = UpState::Connecting;
  // Next entry of addrs_ that connect_next tries; it only grows, so each address is tried at most
  // once per connection.
  size_t addr_index = 0;
  // Set when taken from the idle pool; together with received == 0 it allows the quiet replay in
  // upstream_failed.
  bool reused = false;
  // Server id of the client being served, 0 while idle.
  uint64_t client = 0;
  Buffer out;
  std::string replay;  // everything sent for this request, while it stays small
  // Cleared for non-idempotent methods, or once replay grows past kReplayLimit.
  bool replay_ok = true;
  std::string head;    // response head as it accumulates
  bool head_done = false;
  // How the response body ends, taken from the parsed head; body_left counts the bytes still due
  // for a Length body, and chunks tracks a chunked one.
  http::Framing framing;
  uint64_t body_left = 0;
  http::ChunkedScanner chunks;
  // Cleared when the connection cannot carry another request: a close-delimited body, a
  // Connection: close answer, or bytes beyond the body's end.
  bool reusable = true;
  // Bytes read so far; any nonzero count rules out a replay, since the upstream has begun
  // answering.
  size_t received = 0;
  bool paused = false;             // the client cannot take more right now
  // Set when SSL_read needs the socket writable (update_upstream then adds EPOLLOUT);
  // write_wants_read is the converse case for SSL_write.
  bool read_wants_write = false;   // TLS bookkeeping
  bool write_wants_read = false;
  bool handshake_wants_write = false;
  // The epoll interest currently registered, kept in step by watch().
  uint32_t events = 0;
  // started times the connect and handshake; last marks the latest activity, for the response and
  // idle timeouts.
  Clock::time_point started;
  Clock::time_point last;
};

// One resolved address, copied out of getaddrinfo's list so that it outlives freeaddrinfo.
struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Result of one read or write, plain or TLS alike, so callers need not tell the two apart.
enum class Io { Ok, WouldBlock, Eof, Error };

using Extra = std::vector<std::pair<std::string, std::string>>;

// Names that describe one connection only; they are dropped in both directions, compared
// case-insensitively.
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

// The same test as named_in_connection, used on response heads for the "close" and "keep-alive"
// tokens.
bool connection_has(const std::vector<http::Header>& headers, std::string_view token) {
  return named_in_connection(headers, token);
}

// Methods whose repetition is harmless. Only these requests are kept for replay, so POST and PATCH
// never are.
bool is_idempotent(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "PUT" || m == "DELETE" || m == "TRACE";
}

// Returns -1 for a non-hex character, which leaves the surrounding "%" sequence undecoded.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one level of %XX escapes and copies everything else unchanged. Example: "%252e" becomes
// "%2e", and a second pass gives ".".
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hex_digit(s[i + 1])) >= 0 && (lo = hex_digit(s[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A "." or ".." segment, with "/" and "\" both ending a segment and ";"
// starting its parameters (the forms servers and frameworks tell apart).
bool dot_segment_in(std::string_view path) {
  // i runs up to path.size() so that the last segment, with no separator after it, is checked too.
  // Example: "/v1/a/..;x" splits into "", "v1", "a" and "..;x", whose part before ";" is "..", so
  // the result is true.
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view seg = path.substr(start, i - start);
    seg = seg.substr(0, seg.find(';'));
    if (seg == "." || seg == "..") return true;
    start = i + 1;
  }
  return false;
}

// Dot segments would let a target leave /v1 at the upstream, in whatever
// encoding: each round of percent-decoding an upstream might do is looked at.
bool has_dot_segment(std::string_view path) {
  std::string cur(path);
  // Example: "/v1/%252e%252e/x" has no dot segment in round 0, decodes to "/v1/%2e%2e/x" with none
  // in round 1, then to "/v1/../x", which round 2 catches. The loop ends early once decoding
  // changes nothing.
  for (int round = 0; round < 8; ++round) {
    if (dot_segment_in(cur)) return true;
    std::string next = percent_decode(cur);
    if (next == cur) return false;
    cur = std::move(next);
  }
  return true;  // still encoded after eight rounds: no client of ours sends that
}

// Chunk-size line for Rechunk mode; 4096 becomes "1000".
std::string hex(size_t n) {
  char buf[32];
  int len = std::snprintf(buf, sizeof buf, "%zx", n);
  return std::string(buf, static_cast<size_t>(len));
}

// ASCII-only lowercasing, used for header names in Expose-Headers and for the configured host.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The handler the server calls for client and upstream events. It owns the upstream connections,
// the idle pool, the resolved addresses and the TLS context.
class Relay : public http::Handler {
 public:
  Relay(const Config& config, const RelayOptions& options, uint16_t port)
      : config_(config), options_(options), started_(std::time(nullptr)) {
    // Rebinding a name to 127.0.0.1 gets a page our port, never our Host.
    std::string p(1, ':');
    p += std::to_string(port);
    std::string configured = lower(config.host);
    // A bare IPv6 literal gets brackets, the form it takes in a Host header.
    if (configured.find(':') != std::string::npos && !configured.starts_with('[')) {
      configured.insert(configured.begin(), '[');
      configured.push_back(']');
    }
    hosts_ = {"127.0.0.1", "localhost", "[::1]", configured};
    for (auto& h : hosts_) h.append(p);
  }
  // The context is freed only here, after run() has freed each connection's SSL object.
  ~Relay() override {
    if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
  }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Runs the event loop on the listening socket until the server stops, then returns its exit
  // code.
  int run(int listen_fd);

  // --- http::Handler ---------------------------------------------------
  void on_request(http::Server&, Client& c) override;
  void on_body(http::Server&, Client& c) override;
  void on_drained(http::Server&, Client& c) override;
  void on_close(http::Server&, Client& c) override;
  void on_event(http::Server&, uint64_t tag, uint32_t ev) override;
  void on_batch(http::Server&, const epoll_event* events, int n) override;
  bool run_deferred(http::Server&) override;
  void on_sweep(http::Server&, Clock::time_point now) override;
  void on_bad_request(http::Server&, Client& c, int status) override;

 private:
  // --- plumbing --------------------------------------------------------
  void watch(int fd, uint64_t tag, uint32_t& current, uint32_t wanted, bool add = false) {
    // Forwards to the server, which registers the descriptor when add is set and keeps `current`
    // in step with `wanted`.
    server_->watch(fd, tag, current, wanted, add);
  }
  void log_upstream(const char* what);
  // Id 0 stands for no client and yields null without asking the server.
  Client* client(uint64_t id) { return id ? server_->conn(id) : nullptr; }
  Upstream* upstream(uint64_t id) {
    auto it = upstreams_.find(id);
    return it == upstreams_.end() ? nullptr : it->second.get();
  }

  // --- clients ---------------------------------------------------------
  bool host_allowed(const http::RequestHead& head) const;
  void answer(Client& c, int status, const Json& body, bool close_after = false, const Extra& extra = {});
  void answer_error(Client& c, int status, const char* type, const char* message, bool close_after = false,
                    const Extra& extra = {});
  void begin_relay(Client& c);
  void move_body(Client& c);
  // Asks the server to move client `id` along: read more body, end the exchange, or start the next
  // request.
  void pump_request(uint64_t id) { server_->progress(id); }
  void finish_response(Client& c);
  bool flush_client(Client& c) { return server_->flush(c); }
  void close_client(uint64_t id) { server_->close(id); }

  // --- upstreams -------------------------------------------------------
  bool resolve();
  // With fresh_only the idle pool is skipped and a new connection is always opened.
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

  const Config& config_;
  RelayOptions options_;
  std::time_t started_;
  std::vector<std::string> hosts_;  // the Host values we answer to
  http::Server* server_ = nullptr;
  SSL_CTX* ssl_ctx_ = nullptr;
  uint64_t next_id_ = 1;
  std::unordered_map<uint64_t, std::unique_ptr<Upstream>> upstreams_;
  // Ids of Idle upstreams, most recently released last; acquire_upstream takes from the back.
  std::vector<uint64_t> idle_;
  std::vector<uint64_t> deferred_reads_;  // upstreams to read from after this batch
  // Filled by resolve() and tried in order by connect_next for each new connection.
  std::vector<Address> addrs_;
  // True when the upstream host is an IPv4 or IPv6 literal. It is then resolved once, and TLS
  // checks the certificate's IP rather than a name.
  bool numeric_host_ = false;
  Clock::time_point resolved_at_{};
  // Limits log_upstream to one line per second.
  Clock::time_point last_log_{};
  // One read buffer shared by every upstream; each chunk is handed to upstream_bytes before the
  // next read.
  char buf_[kReadChunk];
};

// Upstream tags are odd, as the server wants of its handler's descriptors.
uint64_t upstream_tag(uint64_t id) { return (id << 1) | 1; }

// Drops messages that come within a second of the last printed one, so a failing upstream cannot
// flood standard output.
void Relay::log_upstream(const char* what) {
  auto now = Clock::now();
  if (now - last_log_ < std::chrono::seconds(1)) return;
  last_log_ = now;
  std::printf("norva-gateway: upstream: %s\n", what);
  std::fflush(stdout);
}

// Sets up a TLS client context when the upstream uses TLS, resolves once in advance, runs the
// server loop, then frees every upstream connection.
int Relay::run(int listen_fd) {
  if (config_.upstream.tls) {
    ssl_ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ssl_ctx_) return 1;
    // TLS 1.2 at least, the system's default trust store, and peer verification, so a bad
    // certificate fails the handshake.
    SSL_CTX_set_min_proto_version(ssl_ctx_, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ssl_ctx_);
    SSL_CTX_set_verify(ssl_ctx_, SSL_VERIFY_PEER, nullptr);
    // Partial writes let io_write report progress record by record. A moving buffer is accepted
    // because u.out may be appended to, and so moved, between a blocked SSL_write and its retry.
    SSL_CTX_set_mode(ssl_ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Servers often skip close_notify; a missing one ends the body like a plain close.
    SSL_CTX_set_options(ssl_ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  }
  {
    in6_addr a6{};
    in_addr a4{};
    // Decided once here; resolve() and upstream_connected both depend on it.
    numeric_host_ = inet_pton(AF_INET, config_.upstream.host.c_str(), &a4) == 1 ||
                    inet_pton(AF_INET6, config_.upstream.host.c_str(), &a6) == 1;
  }
  // A failure here is not fatal: acquire_upstream resolves again per request and answers 502 if
  // that fails too.
  resolve();
  http::Limits limits;
  limits.idle = options_.client_idle;
  limits.head = options_.client_head;
  // Limits are mapped from RelayOptions; held_stall takes the upstream response timeout.
  limits.stall = options_.client_head;
  limits.held_stall = options_.response_timeout;
  http::Server server(listen_fd, *this, limits);
  // server_ points into this stack frame and is valid only while run() is executing; it is reset
  // before returning.
  server_ = &server;
  int code = server.run();
  if (code != 0) std::printf("norva-gateway: event loop failed: %s\n", std::strerror(errno));
  // Upstreams go before the server closes its epoll set.
  for (auto& [id, u] : upstreams_) {
    if (u->ssl) SSL_free(u->ssl);
    if (u->fd >= 0) close(u->fd);
  }
  upstreams_.clear();
  server_ = nullptr;
  return code;
}

// Tags with the low bit clear belong to the server's clients. Example: upstream id 5 has tag 11,
// and 11 >> 1 gives 5 back.
void Relay::on_batch(http::Server&, const epoll_event* events, int n) {
  // Idle pooled connections that the upstream closed go first, so that no
  // request in this batch picks one of them up.
  for (int i = 0; i < n; ++i) {
    uint64_t tag = events[i].data.u64;
    if ((tag & 1) == 0) continue;
    if (Upstream* u = upstream(tag >> 1); u && u->state == UpState::Idle) close_upstream(u->id);
  }
}

// Events for ids already closed find nothing and are ignored.
void Relay::on_event(http::Server&, uint64_t tag, uint32_t ev) {
  if (Upstream* u = upstream(tag >> 1)) on_upstream(*u, ev);
}

// Swapping first lets upstream_read queue new ids for the next round without disturbing this loop;
// the return value tells the server whether anything ran.
bool Relay::run_deferred(http::Server&) {
  if (deferred_reads_.empty()) return false;
  std::vector<uint64_t> ids;
  ids.swap(deferred_reads_);
  for (uint64_t id : ids) upstream_read(id);
  return true;
}

// --- clients -------------------------------------------------------------

bool Relay::host_allowed(const http::RequestHead& head) const {
  // The whole value, port included, must match one of hosts_ case-insensitively, so "localhost"
  // without a port is refused.
  std::optional<std::string_view> host;
  for (const auto& h : head.headers) {
    if (!http::iequals(h.name, "host")) continue;
    if (host) return false;  // two Hosts: which one would the upstream believe?
    host = h.value;
  }
  if (!host) return false;
  for (const auto& ok : hosts_)
    if (http::iequals(*host, ok)) return true;
  return false;
}

// The upstream is closed first, so none of its bytes can follow the error. 431 covers an oversized
// head and everything else becomes 400; both close the connection.
void Relay::on_bad_request(http::Server&, Client& c, int status) {
  if (c.ex.data && rx(c).upstream) close_upstream(rx(c).upstream);
  if (status == 431) {
    answer_error(c, 431, "invalid_request", "Intestazioni della richiesta troppo grandi", true);
  } else {
    answer_error(c, 400, "invalid_request", "Richiesta non valida", true);
  }
}

void Relay::on_request(http::Server&, Client& c) {
  const http::RequestHead& head = c.ex.head;
  RelayExchange& r = rx(c);

  // Who may ask, before anything else: a page that had a name rebound to our
  // address sends its own name as Host; a page of another site sends its Origin.
  if (!host_allowed(head)) {
    answer_error(c, 403, "forbidden", "Host non consentito");
    return;
  }
  // allow_origins entries must match exactly. An accepted Origin is echoed back on the answer.
  std::optional<std::string_view> origin = http::find_header(head.headers, "origin");
  if (origin) {
    bool allowed = is_loopback_origin(*origin);
    for (const auto& o : config_.allow_origins) allowed = allowed || *origin == o;
    if (!allowed) {
      answer_error(c, 403, "forbidden", "Origine non consentita");
      return;
    }
    r.cors_origin = std::string(*origin);
  }

  std::string_view target = head.target;
  std::string_view path = target.substr(0, target.find('?'));
  // HEAD is handled like GET for the local endpoints.
  bool get = head.method == "GET" || head.method == "HEAD";

  // Requests answered here never reach the upstream; their bodies are dropped.
  if (head.method == "OPTIONS" && origin && http::find_header(head.headers, "access-control-request-method")) {
    Extra extra = {{"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS"},
                   {"Access-Control-Max-Age", "600"},
                   // A public page may reach us only with the user's consent (Private Network Access).
                   {"Access-Control-Allow-Private-Network", "true"}};
    // Whatever headers the page asks for are allowed, echoed verbatim.
    if (auto h = http::find_header(head.headers, "access-control-request-headers"))
      extra.emplace_back("Access-Control-Allow-Headers", std::string(*h));
    // A null Json yields an empty body without Content-Type or Cache-Control.
    answer(c, 204, Json(), false, extra);
    return;
  }
  // Matched on the path alone, so a query string does not matter.
  if (path == "/health") {
    if (!get) {
      answer_error(c, 405, "method_not_allowed", "Metodo non consentito", false, {{"Allow", "GET, HEAD"}});
      return;
    }
    // Unset session id and control-plane URL show as JSON null.
    Json body = {{"ok", true}, {"alias", config_.alias}, {"upstream", config_.upstream.shown}};
    body["session_id"] = config_.session_id ? Json(*config_.session_id) : Json(nullptr);
    body["cp_url"] = config_.cp_url ? Json(*config_.cp_url) : Json(nullptr);
    answer(c, 200, body);
    return;
  }
  // Only GET and HEAD are answered here, listing just the alias; other methods on this path fall
  // through to the relay.
  if (path == "/v1/models" && get) {
    // created is the process start time in seconds since the epoch.
    Json model = {{"id", config_.alias},
                  {"object", "model"},
                  {"created", static_cast<int64_t>(started_)},
                  {"owned_by", "norva-gateway"}};
    answer(c, 200, Json{{"object", "list"}, {"data", Json::array({model})}});
    return;
  }
  // "/v1" and "/v1/..." are relayed; "/v1x" is not a v1 path and gets 404.
  bool v1 = path == "/v1" || path.starts_with("/v1/");
  if (!v1 || has_dot_segment(path)) {
    if (v1) {
      answer_error(c, 400, "invalid_request", "Richiesta non valida");
    } else {
      answer_error(c, 404, "not_found", "Percorso non gestito dal gateway");
    }
    return;
  }
  begin_relay(c);
}

void Relay::answer(Client& c, int status, const Json& body, bool close_after, const Extra& extra) {
  // A null body gives an empty payload without content headers.
  std::string payload = body.is_null() ? std::string() : dump_json(body);
  http::Headers h;
  if (!payload.empty()) {
    h.emplace_back("Content-Type", "application/json");
    h.emplace_back("Cache-Control", "no-store");
  }
  // CORS headers appear only when on_request accepted an Origin.
  if (c.ex.data && !rx(c).cors_origin.empty()) {
    h.emplace_back("Access-Control-Allow-Origin", rx(c).cors_origin);
    h.emplace_back("Vary", "Origin");
  }
  for (const auto& e : extra) h.push_back(e);
  server_->answer(c, status, h, payload, close_after);
}

void Relay::answer_error(Client& c, int status, const char* type, const char* message, bool close_after,
                         const Extra& extra) {
  // Example: a 404 produces {"error":{"message":...,"type":"not_found","code":404}}.
  answer(c, status, Json{{"error", {{"message", message}, {"type", type}, {"code", status}}}}, close_after, extra);
}

// Builds the upstream request head from the parsed client head, then links the client to an
// upstream connection. Example: prefix "/api" and target "/v1/chat/completions" give "POST
// /api/v1/chat/completions HTTP/1.1", with Host set to the URL's authority.
void Relay::begin_relay(Client& c) {
  const http::RequestHead& head = c.ex.head;
  const http::Framing& framing = c.ex.body;
  const UpstreamUrl& up = config_.upstream;
  std::string req;
  req.reserve(head.size + 64);
  req.append(head.method).append(" ").append(up.prefix).append(head.target).append(" HTTP/1.1\r\nHost: ");
  req.append(up.authority).append("\r\n");
  // The client's Content-Length and Expect are dropped and rebuilt from the server's parsed
  // framing, so the upstream sees one framing header only.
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
    // Host is replaced by the authority. Hop-by-hop headers, and any header the client's
    // Connection names, stay on the client's side.
    if (http::iequals(h.name, "host") || hop_by_hop(h.name) ||
        (has_connection && named_in_connection(head.headers, h.name)))
      continue;
    req.append(h.name).append(": ").append(h.value).append("\r\n");
  }
  // A Content-Length line is also kept when the client sent one but the parsed framing is None.
  if (framing.kind == http::Body::Length || (framing.kind == http::Body::None && had_length)) {
    req.append("Content-Length: ").append(std::to_string(framing.length)).append("\r\n");
  } else if (framing.kind == http::Body::Chunked) {
    req.append("Transfer-Encoding: chunked\r\n");
  }
  req.append("\r\n");
  // We take the body whatever the upstream thinks, so the client need not wait for it.
  if (expect_continue && framing.kind != http::Body::None) c.out.append("HTTP/1.1 100 Continue\r\n\r\n");

  // Returns a pooled Active connection, a new one still connecting, or null when no address works.
  Upstream* u = acquire_upstream();
  if (!u) {
    answer_error(c, 502, "bad_gateway", "Upstream non raggiungibile");
    return;
  }
  u->client = c.id;
  rx(c).upstream = u->id;
  c.ex.held = true;  // the upstream's timers rule from here
  u->out.append(req);
  // Only idempotent requests whose head fits in 64 KiB are kept; body bytes in move_body may turn
  // replay off later.
  u->replay_ok = is_idempotent(head.method) && req.size() <= kReplayLimit;
  if (u->replay_ok) u->replay = req;
  u->last = Clock::now();
  // The id is copied because move_body may close the client; client(id) then yields null.
  uint64_t id = c.id;
  move_body(c);
  // Pushes out the 100 Continue queued above.
  if (Client* cc = client(id)) flush_client(*cc);
}

// Moves request body bytes from the client to the upstream, while it has room.
void Relay::move_body(Client& c) {
  uint64_t id = c.id;
  Upstream* u = upstream(rx(c).upstream);
  if (!u) return;
  // Body is taken only while the upstream's buffer is below kHighWater; the rest waits at the
  // client until on_upstream's pump_request moves it on.
  if (!c.ex.request_done && !c.ex.discard && u->out.size() < kHighWater) {
    // Wire bytes are appended unchanged, chunk framing included, matching the Transfer-Encoding
    // written in begin_relay.
    bool ok = server_->take_body(c, SIZE_MAX, [u](std::string_view wire, const std::vector<std::string_view>&) {
      u->out.append(wire);
      if (u->replay_ok) {
        u->replay.append(wire);
        // Once over the limit, replay is off for this request.
        if (u->replay.size() > kReplayLimit) {
          u->replay_ok = false;
          u->replay.clear();
        }
      }
    });
    if (!ok) return;  // answered or closed, the upstream with it
  }
  // While Connecting or Handshake, bytes stay in out; upstream_connected or handshake flushes
  // them.
  if (u->state == UpState::Active && !u->out.empty()) {
    if (!flush_upstream(*u)) return;
  }
  // Looked up again because a failed flush may have closed either side.
  if (Client* cc = client(id); cc && (u = upstream(rx(*cc).upstream))) update_upstream(*u);
}

void Relay::on_body(http::Server&, Client& c) { move_body(c); }

void Relay::on_drained(http::Server&, Client& c) {
  // Room again: let the upstream go on.
  if (!c.ex.data) return;
  if (Upstream* u = upstream(rx(c).upstream); u && u->paused) {
    u->paused = false;
    update_upstream(*u);
    // TLS may hold decrypted bytes that epoll cannot see; read them after this batch.
    if (u->ssl && SSL_has_pending(u->ssl)) deferred_reads_.push_back(u->id);
  }
}

// Its client is gone and its response state unknown, so the upstream is closed rather than pooled.
void Relay::on_close(http::Server&, Client& c) {
  if (c.ex.data && rx(c).upstream) close_upstream(rx(c).upstream);
}

// The upstream is pooled only when the request body was fully taken, the connection is reusable,
// nothing is left unsent and the pool holds fewer than kMaxIdle; otherwise it is closed.
void Relay::finish_response(Client& c) {
  RelayExchange& r = rx(c);
  if (Upstream* u = upstream(r.upstream)) {
    if (c.ex.request_done && u->reusable && u->out.empty() && idle_.size() < kMaxIdle) {
      release_upstream(*u);
    } else {
      close_upstream(u->id);
    }
  }
  // Cleared before the server is told, so later callbacks for this client find no upstream.
  r.upstream = 0;
  server_->finish_response(c);
}

// --- upstreams -----------------------------------------------------------

bool Relay::resolve() {
  auto now = Clock::now();
  // Cached addresses are reused forever for a literal host and for 30 s for a name. On failure the
  // old list stays, and true is returned while it holds any address.
  if (!addrs_.empty() && (numeric_host_ || now - resolved_at_ < std::chrono::seconds(30))) return true;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_ADDRCONFIG returns only address families configured on this machine.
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
  // Ids whose upstream is already gone are skipped. A pooled connection comes back Active at once
  // with an empty out.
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
  // False here means every address failed at once, so the half-made entry is erased.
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
    // TCP_NODELAY sends small writes, such as a request head, without waiting to coalesce.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // EINPROGRESS is the usual non-blocking outcome; the result is read from SO_ERROR in
    // on_upstream once the socket turns writable.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0 && errno != EINPROGRESS) {
      log_upstream(std::strerror(errno));
      close(fd);
      continue;
    }
    u.fd = fd;
    u.state = UpState::Connecting;
    // Only EPOLLOUT is watched, to learn when the connect completes.
    watch(fd, upstream_tag(u.id), u.events, EPOLLOUT, true);
    return true;
  }
  return false;
}

// Dispatches on state; Active connections fall through to writing first, then reading.
void Relay::on_upstream(Upstream& u, uint32_t ev) {
  uint64_t id = u.id;
  switch (u.state) {
    case UpState::Idle:
      close_upstream(id);  // an idle connection has nothing to say; it was closed or broke
      return;
    case UpState::Connecting: {
      int err = 0;
      socklen_t len = sizeof err;
      // SO_ERROR holds the connect outcome. On failure the next address is tried, and the client
      // gets 502 only when none is left.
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
  // Writes when writable, or when a TLS write waits on readability; pump_request then lets more
  // client body fill the room just freed.
  if ((ev & EPOLLOUT) || ((ev & EPOLLIN) && u.write_wants_read)) {
    if (!u.out.empty() && !flush_upstream(u)) return;
    // Looked up again because flush_upstream or pump_request may have closed it.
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
  // Interest is recomputed after reading, which may change paused and out.
  if ((uu = upstream(id))) update_upstream(*uu);
}

// Plain connections become Active and send what was queued while connecting. TLS ones get SNI and
// hostname checking, or IP checking for a literal host, and start the handshake.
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
  // A length-prefixed ALPN list holding the single 8-byte entry "http/1.1".
  static const unsigned char kAlpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(u.ssl, kAlpn, sizeof kAlpn);
  u.state = UpState::Handshake;
  handshake(u);
}

// On success it flushes the request queued during the handshake. On WANT_READ or WANT_WRITE it
// waits for that direction. Otherwise it logs the verification error, if any, and answers 502.
void Relay::handshake(Upstream& u) {
  // The error queue is cleared so SSL_get_error reflects this call alone.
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
      // recv returning 0 means the peer closed; EINTR is retried.
      if (r == 0) return Io::Eof;
      if (errno == EINTR) continue;
      return errno == EAGAIN ? Io::WouldBlock : Io::Error;
    }
  }
  ERR_clear_error();
  int r = SSL_read(u.ssl, buf, static_cast<int>(len));
  // Reset on every call, so a want from an earlier read does not linger.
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
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a signal.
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
  // SSL_write takes an int, so at most 1 GiB is offered per call and the loop in flush_upstream
  // sends the rest.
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

// Writes until out is empty or the socket would block. A connection not yet Active is left alone
// and counts as success.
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
    if (Client* c = client(u.client)) server_->update(*c);
  }
  return true;
}

// Reads and forwards until the socket would block, the client is paused, or the response ends. u
// and c are looked up again each time because upstream_bytes and flush_client may close either.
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
    // A complete response hands control back to the server to end the exchange.
    if (c->phase == Phase::Exchange && c->ex.response_done) {
      pump_request(cid);  // ends the exchange (or drops the rest of the body first)
      return;
    }
    // Plain sockets come back through epoll; TLS may hold decrypted bytes epoll cannot see.
    u = upstream(id);
    // A short read on a plain socket means the kernel buffer is drained, so epoll will report
    // more. TLS, or a full buffer, reads again.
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
      // A head still incomplete beyond kMaxHead bytes is refused with 502.
      if (pending.size() > http::kMaxHead) {
        upstream_failed(u, 502, "bad_gateway", "Risposta non valida dall'upstream");
      } else {
        u.head = std::string(pending);
      }
      return;
    }
    // 101 is refused because upgraded connections are not relayed.
    if (p == http::Parse::Bad || head.status == 101) {
      log_upstream("malformed answer");
      upstream_failed(u, 502, "bad_gateway", "Risposta non valida dall'upstream");
      return;
    }
    if (head.status < 200) {  // 100 Continue and friends: we already told the client to go on
      // Example: "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK..." drops the first head, and the
      // loop parses the second.
      pending.remove_prefix(head.size);
      continue;
    }
    // Framing depends on the request method; a HEAD answer has no body.
    auto framing = http::response_framing(head, c.ex.head_method);
    if (!framing) {
      log_upstream("unsupported framing");
      upstream_failed(u, 502, "bad_gateway", "Risposta non valida dall'upstream");
      return;
    }
    http::Exchange& ex = c.ex;
    RelayExchange& r = rx(c);
    u.framing = *framing;
    u.body_left = framing->length;
    u.head_done = true;
    // HTTP/1.1 stays open unless Connection says close; 1.0 stays open only with keep-alive; a
    // close-delimited body never allows reuse.
    u.reusable = framing->kind != http::Body::UntilClose &&
                 (head.minor == 1 ? !connection_has(head.headers, "close")
                                  : connection_has(head.headers, "keep-alive"));

    std::string out;
    out.reserve(head.size + 128);
    // The status line is always HTTP/1.1, with the upstream's status and reason.
    out.append("HTTP/1.1 ").append(std::to_string(head.status)).append(" ").append(head.reason).append("\r\n");
    // Content-Length is dropped when the relay writes its own chunking or closes the connection to
    // end the body.
    bool drop_length = framing->kind == http::Body::Chunked || framing->kind == http::Body::UntilClose;
    bool has_connection = http::find_header(head.headers, "connection").has_value();
    std::string exposed;  // what browser code may read of the upstream's answer
    for (const auto& h : head.headers) {
      if (hop_by_hop(h.name) || (has_connection && named_in_connection(head.headers, h.name))) continue;
      if (drop_length && http::iequals(h.name, "content-length")) continue;
      // Browser access is our decision, not the upstream's.
      if (h.name.size() > 15 && http::iequals(h.name.substr(0, 15), "access-control-")) continue;
      out.append(h.name).append(": ").append(h.value).append("\r\n");
      // Every forwarded name is listed once, in lowercase. Example: "Content-Type" and
      // "X-Request-Id" give "content-type, x-request-id".
      std::string name = lower(h.name);
      if (!http::has_token(exposed, name)) exposed.append(exposed.empty() ? "" : ", ").append(name);
    }
    r.out_mode = OutMode::Raw;
    // Chunked to an HTTP/1.0 client becomes Dechunk and closes; chunked to 1.1 stays Raw.
    // Close-delimited to 1.0 stays Raw and closes; to 1.1 it becomes Rechunk. Length and None stay
    // Raw.
    if (framing->kind == http::Body::Chunked) {
      if (ex.http10) {
        r.out_mode = OutMode::Dechunk;
        ex.keep_alive = false;
      } else {
        out.append("Transfer-Encoding: chunked\r\n");
      }
    } else if (framing->kind == http::Body::UntilClose) {
      if (ex.http10) {
        ex.keep_alive = false;
      } else {
        r.out_mode = OutMode::Rechunk;
        out.append("Transfer-Encoding: chunked\r\n");
      }
    }
    if (!r.cors_origin.empty()) {
      out.append("Access-Control-Allow-Origin: ").append(r.cors_origin).append("\r\nVary: Origin\r\n");
      if (!exposed.empty()) out.append("Access-Control-Expose-Headers: ").append(exposed).append("\r\n");
    }
    // Reflects ex.keep_alive, which the branches above may have cleared.
    out.append(http::Server::connection_header(ex));
    out.append("\r\n");
    c.out.append(out);
    // From here a failure cuts the client off instead of answering JSON, and no replay happens.
    ex.response_started = true;
    std::string_view rest = pending.substr(head.size);
    std::string kept;
    // rest points into u.head, which is cleared next, so it is copied first.
    if (stored) {
      kept = std::string(rest);  // u.head is about to go
      rest = kept;
    }
    u.head.clear();
    if (framing->kind == http::Body::None) {
      // Bytes after a bodiless answer mean the stream is out of step, so the connection is not
      // reused.
      if (!rest.empty()) u.reusable = false;
      finish_response(c);
      return;
    }
    if (!rest.empty()) upstream_body(u, c, rest);
    return;
  }
}

void Relay::upstream_body(Upstream& u, Client& c, std::string_view data) {
  http::Exchange& ex = c.ex;
  RelayExchange& r = rx(c);
  bool complete = false;
  switch (u.framing.kind) {
    case http::Body::None:
      u.reusable = false;
      return;
    case http::Body::Length: {
      // Example: with body_left 10 and 16 bytes read, 10 are forwarded, 6 dropped, body_left
      // becomes 0 and the body is complete.
      size_t take = static_cast<size_t>(std::min<uint64_t>(u.body_left, data.size()));
      c.out.append(data.substr(0, take));
      u.body_left -= take;
      if (take < data.size()) u.reusable = false;
      complete = u.body_left == 0;
      break;
    }
    case http::Body::Chunked: {
      std::vector<std::string_view> payload;
      // feed returns how many bytes belong to the body, or nothing when malformed; given
      // `payload`, it also collects the decoded data.
      auto used = u.chunks.feed(data, r.out_mode == OutMode::Dechunk ? &payload : nullptr);
      if (!used) {
        // Mid-answer there is no way to report it but to cut the connection.
        log_upstream("malformed chunked body");
        close_upstream(u.id);
        r.upstream = 0;
        ex.held = false;
        ex.keep_alive = false;
        c.phase = Phase::Closing;
        return;
      }
      if (r.out_mode == OutMode::Dechunk) {
        for (auto p : payload) c.out.append(p);
      } else {
        // Raw mode copies the chunk framing as received, up to the end of the final chunk.
        c.out.append(data.substr(0, *used));
      }
      if (*used < data.size()) u.reusable = false;
      complete = u.chunks.done();
      break;
    }
    // A close-delimited body never completes here; upstream_eof ends it.
    case http::Body::UntilClose:
      if (r.out_mode == OutMode::Rechunk) {
        // Example: the 5 bytes "hello" go out as "5\r\nhello\r\n".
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
  // Back-pressure: EPOLLIN is dropped once the client's buffer reaches kHighWater, until
  // on_drained resumes reading.
  if (c.out.size() >= kHighWater) {
    u.paused = true;
    update_upstream(u);
  }
}

// EOF is a normal end only for a close-delimited body whose head was already parsed. In Rechunk
// mode the terminating "0\r\n\r\n" is written, and the response is then finished, flushed and the
// server moved on.
void Relay::upstream_eof(Upstream& u) {
  Client* c = client(u.client);
  if (!c) {
    close_upstream(u.id);
    return;
  }
  if (u.head_done && u.framing.kind == http::Body::UntilClose) {
    if (rx(*c).out_mode == OutMode::Rechunk) c->out.append("0\r\n\r\n");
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
  http::Exchange& ex = c->ex;
  RelayExchange& r = rx(*c);
  // Replay needs all five: no head parsed, a pooled connection, no byte received, the request
  // kept, and nothing sent to the client yet.
  if (!u.head_done && u.reused && u.received == 0 && u.replay_ok && !ex.response_started) {
    std::string replay = std::move(u.replay);
    close_upstream(uid);
    r.upstream = 0;
    // A new connection, so that a second stale one cannot start the same dance again.
    Upstream* fresh = acquire_upstream(true);
    // The replayed bytes wait in the fresh connection's out until it connects. If none can be
    // opened, the client gets the error below.
    if (fresh) {
      fresh->client = c->id;
      r.upstream = fresh->id;
      ex.held = true;
      fresh->out.append(replay);
      return;
    }
  } else {
    close_upstream(uid);
    r.upstream = 0;
  }
  // Cleared so the server's own client timers apply again.
  ex.held = false;
  if (!ex.response_started) {
    answer_error(*c, status, type, message);
    return;
  }
  // After the head went out no error can be sent: the client is marked Closing, and flush_client
  // pushes what is already queued.
  ex.keep_alive = false;
  c->phase = Phase::Closing;
  flush_client(*c);
}

// Interest is derived from state each time, so callers never set epoll bits themselves.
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
      // EPOLLOUT is added while bytes are queued, or while a TLS read waits for writability.
      if (!u.out.empty() || u.read_wants_write) want |= EPOLLOUT;
      if (u.write_wants_read) want |= EPOLLIN;
      break;
  }
  watch(u.fd, upstream_tag(u.id), u.events, want);
}

// Resets every per-request field and keeps fd, ssl and addr_index. EPOLLIN stays watched, so an
// upstream close shows up as an event that on_batch or on_upstream handles by closing it.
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
  // An unknown id is ignored, so a second close of the same connection does nothing.
  if (it == upstreams_.end()) return;
  Upstream& u = *it->second;
  if (u.ssl) SSL_free(u.ssl);
  if (u.fd >= 0) close(u.fd);
  if (u.state == UpState::Idle) std::erase(idle_, id);
  // The client is unlinked only if it still points at this upstream.
  if (Client* c = client(u.client); c && c->ex.data && rx(*c).upstream == id) {
    rx(*c).upstream = 0;
    c->ex.held = false;
  }
  upstreams_.erase(it);
}

void Relay::on_sweep(http::Server&, Clock::time_point now) {
  std::vector<uint64_t> stale_up, timed_out_up, connect_timeouts;
  // Ids are collected first and acted on afterwards, since closing erases entries from upstreams_.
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
        // A paused connection is exempt: the client is holding it back, not the upstream.
        if (!u->paused && now - u->last >= options_.response_timeout) timed_out_up.push_back(id);
        break;
    }
  }
  for (uint64_t id : stale_up) close_upstream(id);
  // Connect and handshake time counts from started; expiry answers 504.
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
}

}  // namespace

int run_relay(int listen_fd, const Config& config, const RelayOptions& options) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  uint16_t port = config.port;
  if (getsockname(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  // Allocated on the heap because Relay carries a read buffer of kReadChunk bytes.
  auto relay = std::make_unique<Relay>(config, options, port);
  return relay->run(listen_fd);
}

}  // namespace norva::gateway_helper
