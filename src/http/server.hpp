#pragma once
// An event-driven HTTP/1.1 server: one thread and one epoll set for every
// connection, so that slow, idle or streaming clients cost a descriptor and a
// few buffers, never a thread. It reads request heads under a deadline, frames
// request bodies, keeps answers in order on kept-alive and pipelined
// connections, and leaves what a request means to its Handler.
//
// The gateway helper's relay and the bridge of `serve` both run on it.
#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace norva::http {

using Clock = std::chrono::steady_clock;

inline constexpr size_t kReadChunk = 64 * 1024;
inline constexpr size_t kHighWater = 256 * 1024;  // pending bytes above this pause whoever feeds them

// Bytes waiting to be written or read; consumed from the front without moving
// memory each time.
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

struct Limits {
  std::chrono::milliseconds idle{75'000};    // a kept-alive connection waiting for its next request
  std::chrono::milliseconds head{30'000};    // from the first byte of a request head to its end
  std::chrono::milliseconds stall{30'000};   // a body that stops coming, an answer nobody takes
  std::chrono::milliseconds held_stall{600'000};  // the same while the handler holds the exchange
  std::chrono::milliseconds linger{2'000};   // reading what a client still sends after a final answer
};

// What a handler keeps for one exchange; dropped when the exchange ends.
struct ExchangeData {
  virtual ~ExchangeData() = default;
};

enum class Phase { Head, Exchange, Closing, Linger };

// One request and its answer.
struct Exchange {
  std::string head_text;  // the request head; `head`'s views point into it
  RequestHead head;
  bool keep_alive = true;
  bool http10 = false;
  bool head_method = false;
  Framing body;
  uint64_t body_left = 0;
  ChunkedScanner body_chunks;
  bool request_done = false;
  bool discard = false;  // the answer is given; the rest of the body is read and dropped
  bool response_started = false;
  bool response_done = false;
  // The handler's own timers rule (an upstream, a running command, an event
  // stream): only output that nobody takes ends it, after Limits::held_stall.
  bool held = false;
  uint64_t serial = 0;  // tells apart the exchanges of one connection
  std::unique_ptr<ExchangeData> data;
};

struct Conn {
  uint64_t id = 0;
  int fd = -1;
  Buffer in;
  Buffer out;
  uint32_t events = 0;
  Phase phase = Phase::Head;
  Exchange ex;
  Clock::time_point last;        // last bytes moved either way
  Clock::time_point head_start;  // first byte of the head being read
  bool head_started = false;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class Server;

class Handler {
 public:
  virtual ~Handler() = default;
  // A complete head (c.ex.head). Answer it with Server::answer(), or take the
  // exchange on (body bytes then come through on_body()).
  virtual void on_request(Server& s, Conn& c) = 0;
  // Body bytes of the current request wait in c.in; take them with Server::take_body().
  virtual void on_body(Server&, Conn&) {}
  // The answer's pending output fell below kHighWater.
  virtual void on_drained(Server&, Conn&) {}
  // The connection is about to go (c.ex tells how far its exchange got).
  virtual void on_close(Server&, Conn&) {}
  // Events on a descriptor the handler registered with watch().
  virtual void on_event(Server&, uint64_t, uint32_t) {}
  // Every batch of events, before any of them is handled.
  virtual void on_batch(Server&, const epoll_event*, int) {}
  // Work the handler put off until after a batch; true when there was some.
  virtual bool run_deferred(Server&) { return false; }
  // Four times a second.
  virtual void on_sweep(Server&, Clock::time_point) {}
  // A request that cannot be read (400) or whose head is too large (431):
  // answer it and close (the default says so in plain text).
  virtual void on_bad_request(Server& s, Conn& c, int status);
};

class Server {
 public:
  // `listen_fd` is bound, listening and non-blocking; the server takes it.
  Server(int listen_fd, Handler& handler, Limits limits);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until stop(); the process exit code (0 after stop()).
  int run();
  // From any thread.
  void stop();
  // Runs `job` on the server's thread; from any thread.
  void post(std::function<void()> job);

  Conn* conn(uint64_t id) {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.get();
  }
  template <class F>
  void for_each_conn(F&& f) {
    for (auto& [id, c] : conns_) f(*c);
  }

  // A whole answer with Content-Length. `headers` leaves out Content-Length and
  // Connection, which this adds. The rest of the request body is dropped.
  void answer(Conn& c, int status, const Headers& headers, std::string_view body, bool close_after = false);
  // The Connection header the answer to this exchange needs ("" for none), with CRLF.
  static std::string connection_header(const Exchange& ex);
  // Ends a streamed answer written straight into c.out.
  void finish_response(Conn& c);
  // Writes what c.out holds; false when the connection was closed.
  bool flush(Conn& c);
  // Takes request body bytes that have arrived, at most `max` of the wire's.
  // `sink` gets them as they came (chunk framing included) and the payload
  // among them. False for a malformed body: the exchange is answered 400 (or,
  // once an answer began, the connection closed).
  bool take_body(Conn& c, size_t max,
                 const std::function<void(std::string_view wire, const std::vector<std::string_view>& payload)>& sink);
  void close(uint64_t id);
  // Re-evaluates which events the connection waits for.
  void update(Conn& c);
  // After the handler changed an exchange from outside a callback: moves body
  // bytes on, and ends the exchange once both sides are done.
  void progress(uint64_t id);

  // Descriptors of the handler's own, reported through Handler::on_event().
  // Tags must be odd.
  void watch(int fd, uint64_t tag, uint32_t& current, uint32_t wanted, bool add = false);

 private:
  void accept_all();
  void on_conn(Conn& c, uint32_t ev);
  void read(uint64_t id);
  void handle_input(uint64_t id);
  void start_exchange(Conn& c, size_t head_size);
  void pump(uint64_t id);
  void maybe_end_exchange(uint64_t id);
  void linger(Conn& c);
  void drain_posted();
  void sweep();

  int lfd_;
  Handler& handler_;
  Limits limits_;
  int ep_ = -1;
  int wake_fd_ = -1;
  uint64_t next_id_ = 1;
  uint64_t next_serial_ = 1;
  bool accept_paused_ = false;
  uint32_t listen_events_ = 0;
  bool stopping_ = false;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<uint64_t> deferred_;  // connections with pipelined requests to take up after this batch
  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;
  bool stop_requested_ = false;  // under posted_mutex_
  char buf_[kReadChunk];
};

// Binds and listens on an address ("127.0.0.1", "::1", "[::1]", "localhost");
// port 0 picks a free one. Returns the descriptor (non-blocking) or -1 with
// errno set, and the port in `bound`.
int listen_tcp(const std::string& host, uint16_t port, uint16_t& bound);

// Raises the soft limit on open descriptors towards `wanted` (each connection
// holds one; the usual 1,024 is low for a server).
void raise_descriptor_limit(uint64_t wanted);

}  // namespace norva::http
