/*
 * Runs one HTTP/1.1 server on a single thread around one epoll set, which holds the listening
 * socket, an eventfd that other threads use to post work or ask for a stop, every accepted
 * connection and any descriptors the handler registers. A connection moves from Head (reading a
 * request head under a deadline) to Exchange (the Handler answers while body bytes are framed,
 * passed to it or dropped), then back to Head for the next pipelined or kept-alive request, or to
 * Closing and Linger before it is closed. The handler drives answers through answer(),
 * take_body(), flush() and finish_response(), and each path re-runs update() so epoll interest
 * follows the buffers. A sweep four times a second enforces the Limits and resumes a paused
 * listener, and listen_tcp() and raise_descriptor_limit() prepare the process before a Server
 * exists.
 */
#include "http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace norva::http {
namespace {

// Both reserved tags are odd, like handler tags, but run() tests them before the odd-tag branch,
// so a handler descriptor must not use either value.
constexpr uint64_t kListenerTag = ~uint64_t{0};
constexpr uint64_t kWakeTag = ~uint64_t{0} - 2;
// Time limits are checked this often: a 10 s limit ends between 10 and 10.25 s.
constexpr auto kSweepEvery = std::chrono::milliseconds(250);

// Shifting left keeps connection tags even, apart from the handler's odd ones: id 5 becomes tag
// 10, and run() recovers 10 >> 1 = 5.
uint64_t conn_tag(uint64_t id) { return id << 1; }

// Any status not listed gets the phrase "Error", so 429 goes out as "HTTP/1.1 429 Error".
const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Error";
  }
}

// Every Connection header is checked, so the token counts when it appears in any of them.
bool connection_has(const std::vector<Header>& headers, std::string_view token) {
  for (const auto& h : headers)
    if (iequals(h.name, "connection") && has_token(h.value, token)) return true;
  return false;
}

}  // namespace

// close_after is true, so answer() puts the connection in Closing and it lingers once the text is
// written.
void Handler::on_bad_request(Server& s, Conn& c, int status) {
  s.answer(c, status, {{"Content-Type", "text/plain; charset=utf-8"}}, status == 431 ? "header too large\n" : "bad request\n",
           true);
}

Server::Server(int listen_fd, Handler& handler, Limits limits)
    : lfd_(listen_fd), handler_(handler), limits_(limits) {
  // Failures are not reported here; run() returns 1 when either descriptor is negative.
  ep_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

Server::~Server() {
  // Connections still open are closed without Handler::on_close().
  for (auto& [id, c] : conns_) ::close(c->fd);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (ep_ >= 0) ::close(ep_);
  if (lfd_ >= 0) ::close(lfd_);
}

void Server::watch(int fd, uint64_t tag, uint32_t& current, uint32_t wanted, bool add) {
  // A modify that changes nothing is skipped, saving a system call, while an add is always issued.
  if (!add && current == wanted) return;
  epoll_event ev{};
  ev.events = wanted;
  ev.data.u64 = tag;
  epoll_ctl(ep_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
  current = wanted;
}

void Server::post(std::function<void()> job) {
  {
    std::lock_guard lock(posted_mutex_);
    posted_.push_back(std::move(job));
  }
  // The eventfd counter adds up writes, so several posts before the loop wakes cost it only one
  // read.
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Server::stop() {
  {
    std::lock_guard lock(posted_mutex_);
    // The loop sees this only when drain_posted() turns it into stopping_, so jobs posted before
    // stop() still run first.
    stop_requested_ = true;
  }
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

void Server::drain_posted() {
  uint64_t n = 0;
  (void)!::read(wake_fd_, &n, sizeof n);
  std::vector<std::function<void()>> jobs;
  {
    std::lock_guard lock(posted_mutex_);
    // Jobs run after the lock is released, so a job may call post() or stop() without deadlocking.
    jobs.swap(posted_);
    if (stop_requested_) stopping_ = true;
  }
  for (auto& job : jobs) job();
}

int Server::run() {
  if (ep_ < 0 || wake_fd_ < 0 || lfd_ < 0) return 1;
  watch(lfd_, kListenerTag, listen_events_, EPOLLIN, true);
  uint32_t wake_events = 0;
  watch(wake_fd_, kWakeTag, wake_events, EPOLLIN, true);

  epoll_event events[256];
  auto next_sweep = Clock::now() + kSweepEvery;
  while (!stopping_) {
    // Waits only until the next sweep is due, clamped at zero when the sweep is already late.
    int wait_ms = static_cast<int>(std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(next_sweep - Clock::now()).count()));
    int n = epoll_wait(ep_, events, 256, wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    handler_.on_batch(*this, events, n);
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      uint32_t ev = events[i].events;
      if (tag == kListenerTag) {
        accept_all();
      } else if (tag == kWakeTag) {
        drain_posted();
      } else if (tag & 1) {
        handler_.on_event(*this, tag, ev);
      } else if (Conn* c = conn(tag >> 1)) {
        on_conn(*c, ev);
      }
    }
    // Pipelined requests and the handler's put-off work, until none is left
    // (not recursively, however many there are).
    for (;;) {
      bool more = handler_.run_deferred(*this);
      std::vector<uint64_t> ids;
      // Swapped out first because handle_input() can append new ids to deferred_ while these run.
      ids.swap(deferred_);
      for (uint64_t id : ids) handle_input(id);
      if (!more && ids.empty()) break;
    }
    if (Clock::now() >= next_sweep) {
      sweep();
      next_sweep = Clock::now() + kSweepEvery;
    }
  }
  return 0;
}

// --- connections -----------------------------------------------------------

void Server::accept_all() {
  // The listener is level-triggered without EPOLLET; accepting continues until accept4 fails,
  // normally with EAGAIN.
  for (;;) {
    int fd = accept4(lfd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: stop accepting until the next sweep instead of spinning.
        accept_paused_ = true;
        // Wanting no events turns the listener off; sweep() turns it back on at most 250 ms later.
        watch(lfd_, kListenerTag, listen_events_, 0);
      }
      return;
    }
    // Answers go out as written: Nagle's wait for an ACK the client delays
    // would add tens of milliseconds to every answer on a kept-alive connection.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->id = next_id_++;
    c->fd = fd;
    c->last = Clock::now();
    watch(fd, conn_tag(c->id), c->events, EPOLLIN, true);
    conns_.emplace(c->id, std::move(c));
  }
}

void Server::on_conn(Conn& c, uint32_t ev) {
  uint64_t id = c.id;
  // Bytes still waiting to be written can no longer be delivered after a hang-up or error, so the
  // connection goes at once.
  if ((ev & (EPOLLHUP | EPOLLERR)) && c.phase == Phase::Closing) {
    close(id);  // nobody left to take the rest
    return;
  }
  if (ev & EPOLLOUT) {
    // EPOLLOUT is handled first; flush() returns false when it closed or lingered the connection,
    // and reading is then skipped.
    if (!flush(c)) return;
  }
  // Hang-ups and errors go through read() so that recv() reports them as an error or end of file.
  if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR)) read(id);
}

void Server::read(uint64_t id) {
  Conn* c = conn(id);
  if (!c || c->phase == Phase::Closing) return;
  // One recv per event; level-triggered epoll reports the socket again while bytes remain.
  ssize_t r = recv(c->fd, buf_, sizeof buf_, 0);
  if (r < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    close(id);
    return;
  }
  if (r == 0) {
    // The client went away; whatever it asked for is no longer wanted.
    close(id);
    return;
  }
  if (c->phase == Phase::Linger) return;  // dropped unread; the linger time runs on
  c->last = Clock::now();
  c->in.append(std::string_view(buf_, static_cast<size_t>(r)));
  handle_input(id);
}

void Server::handle_input(uint64_t id) {
  for (;;) {
    Conn* c = conn(id);
    if (!c) return;
    // The loop goes on only when an exchange finished at once and the phase is back to Head, so
    // the next pipelined head is parsed right away.
    if (c->phase == Phase::Exchange) {
      pump(id);
      c = conn(id);
      if (!c) return;
      if (c->phase != Phase::Head) {
        update(*c);
        return;
      }
    }
    if (c->phase != Phase::Head) return;
    if (c->in.empty()) {
      update(*c);
      return;
    }
    if (!c->head_started) {
      c->head_started = true;
      // The head deadline runs from the first byte; start_exchange() clears head_started for the
      // next request.
      c->head_start = Clock::now();
    }
    RequestHead head;
    switch (parse_request(c->in.view(), head)) {
      case Parse::Incomplete:
        // For example, 70,000 bytes with no blank line yet exceed kMaxHead, and waiting for more
        // would only grow the buffer.
        if (c->in.size() > kMaxHead) {
          handler_.on_bad_request(*this, *c, 431);
        } else {
          update(*c);
        }
        return;
      case Parse::Bad:
        handler_.on_bad_request(*this, *c, 400);
        return;
      case Parse::Done:
        // A head can arrive whole in one read and still be longer than the limit.
        if (head.size > kMaxHead) {
          handler_.on_bad_request(*this, *c, 431);
          return;
        }
        start_exchange(*c, head.size);
        break;
    }
  }
}

void Server::start_exchange(Conn& c, size_t head_size) {
  c.ex = Exchange{};
  Exchange& ex = c.ex;
  ex.serial = next_serial_++;
  // A copy of its own, so that the head outlives whatever happens to c.in.
  ex.head_text.assign(c.in.view().substr(0, head_size));
  c.in.consume(head_size);
  c.head_started = false;
  (void)parse_request(ex.head_text, ex.head);
  const RequestHead& head = ex.head;
  ex.http10 = head.minor == 0;
  // HTTP/1.0 persists only with an explicit keep-alive, while HTTP/1.1 persists unless the client
  // sends close.
  ex.keep_alive = ex.http10 ? connection_has(head.headers, "keep-alive") : !connection_has(head.headers, "close");
  ex.head_method = head.method == "HEAD";
  c.phase = Phase::Exchange;

  auto framing = request_framing(head);
  // The phase is already Exchange, so the 400 answer belongs to this exchange and closes the
  // connection.
  if (!framing) {
    handler_.on_bad_request(*this, c, 400);
    return;
  }
  ex.body = *framing;
  ex.body_left = framing->length;
  ex.request_done = framing->kind == Body::None;
  // Kept by id because on_request may close the connection and leave c dangling.
  uint64_t id = c.id;
  handler_.on_request(*this, c);
  pump(id);
}

void Server::pump(uint64_t id) {
  Conn* c = conn(id);
  if (!c || c->phase != Phase::Exchange) return;
  Exchange& ex = c->ex;
  if (!ex.request_done && !c->in.empty()) {
    if (ex.discard) {
      // A malformed body was already answered or closed inside take_body(), so there is nothing to
      // end.
      if (!take_body(*c, SIZE_MAX, nullptr)) return;
    } else {
      handler_.on_body(*this, *c);
    }
  }
  maybe_end_exchange(id);
}

void Server::progress(uint64_t id) { pump(id); }

bool Server::take_body(
    Conn& c, size_t max,
    const std::function<void(std::string_view wire, const std::vector<std::string_view>& payload)>& sink) {
  Exchange& ex = c.ex;
  std::vector<std::string_view> payload;
  while (!c.in.empty() && !ex.request_done && max > 0) {
    // When the body is longer than max, only the first max bytes are offered in this round.
    std::string_view avail = c.in.view().substr(0, max);
    size_t take = 0;
    payload.clear();
    if (ex.body.kind == Body::Length) {
      // With body_left 10 and 25 bytes buffered, 10 are taken and the other 15 stay in c.in as the
      // next pipelined request.
      take = static_cast<size_t>(std::min<uint64_t>(ex.body_left, avail.size()));
      payload.push_back(avail.substr(0, take));
      ex.body_left -= take;
      ex.request_done = ex.body_left == 0;
    } else {
      // The scanner stops at the end of the body, so bytes after it stay in c.in; payload views
      // are collected only when there is a sink.
      auto used = ex.body_chunks.feed(avail, sink ? &payload : nullptr);
      if (!used) {
        // Before any answer a 400 can still be sent; after one, a second status line cannot be, so
        // the connection just goes.
        if (!ex.response_started) {
          handler_.on_bad_request(*this, c, 400);
        } else {
          close(c.id);
        }
        return false;
      }
      take = *used;
      ex.request_done = ex.body_chunks.done();
    }
    if (sink) sink(avail.substr(0, take), payload);
    c.in.consume(take);
    max -= take;
  }
  return true;
}

void Server::maybe_end_exchange(uint64_t id) {
  Conn* c = conn(id);
  if (!c || c->phase != Phase::Exchange) return;
  if (!c->ex.response_done || !c->ex.request_done) {
    update(*c);
    return;
  }
  c->phase = Phase::Head;
  // Resetting drops the handler's ExchangeData and the scanner state before the next request.
  c->ex = Exchange{};
  c->last = Clock::now();
  update(*c);
  // Pipelined requests already waiting are taken up after this batch.
  if (!c->in.empty()) deferred_.push_back(id);
}

std::string Server::connection_header(const Exchange& ex) {
  if (!ex.keep_alive) return "Connection: close\r\n";
  if (ex.http10) return "Connection: keep-alive\r\n";
  // An HTTP/1.1 connection kept alive needs no header.
  return {};
}

void Server::answer(Conn& c, int status, const Headers& headers, std::string_view body, bool close_after) {
  Exchange& ex = c.ex;
  if (close_after) ex.keep_alive = false;
  // 204 and 304 carry neither Content-Length nor a body.
  const bool bodyless = status == 204 || status == 304;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
  if (!bodyless) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += connection_header(ex);
  out += "\r\n";
  // A HEAD answer keeps the Content-Length of the body it would have had but leaves the body out.
  if (!ex.head_method && !bodyless) out += body;
  c.out.append(out);
  ex.response_started = ex.response_done = true;
  ex.held = false;
  if (!ex.keep_alive) {
    c.phase = Phase::Closing;
  } else if (!ex.request_done) {
    // The connection stays, so the rest of the body must still be read to find where the next
    // request starts.
    ex.discard = true;
  }
  uint64_t id = c.id;
  // False means flush() closed the connection or began lingering, and c is then no longer in an
  // exchange.
  if (!flush(c)) return;
  pump(id);  // drops what already came of the body and ends the exchange when it can
}

// Makes the same state changes as answer() but writes nothing and neither flushes nor calls
// pump().
void Server::finish_response(Conn& c) {
  Exchange& ex = c.ex;
  ex.response_done = true;
  ex.held = false;
  if (!ex.keep_alive) {
    c.phase = Phase::Closing;
  } else if (!ex.request_done) {
    ex.discard = true;
  }
}

bool Server::flush(Conn& c) {
  while (!c.out.empty()) {
    ssize_t w = send(c.fd, c.out.data.data() + c.out.off, c.out.size(), MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      // The rest stays in c.out, and update() asks for EPOLLOUT to write it later.
      if (errno == EAGAIN) break;
      close(c.id);
      return false;
    }
    c.out.consume(static_cast<size_t>(w));
    c.last = Clock::now();
  }
  if (c.out.empty() && c.phase == Phase::Closing) {
    // Returns false although the connection still exists in Linger, telling callers its exchange
    // is over.
    linger(c);
    return false;
  }
  if (c.out.size() < kHighWater) {
    uint64_t id = c.id;
    // The handler may close the connection here, hence the fresh lookup by id.
    handler_.on_drained(*this, c);
    Conn* again = conn(id);
    if (!again) return false;
    update(*again);
    return true;
  }
  update(c);
  return true;
}

// The final answer is out. Closing now, with bytes of the request still
// unread, would make the kernel reset the connection and could destroy that
// answer before the client reads it: half-close instead, drop whatever still
// comes for a moment, then close.
void Server::linger(Conn& c) {
  // Called here because close() skips on_close for a connection already in Linger, so it runs
  // exactly once.
  handler_.on_close(*this, c);
  c.ex = Exchange{};
  c.phase = Phase::Linger;
  c.in.clear();
  c.last = Clock::now();
  ::shutdown(c.fd, SHUT_WR);
  update(c);
}

void Server::update(Conn& c) {
  uint32_t want = 0;
  // A Closing connection only writes out its answer; what it sends meanwhile waits in the socket.
  bool reading = c.phase != Phase::Closing;
  if (c.phase == Phase::Exchange) {
    const Exchange& ex = c.ex;
    // A body its reader cannot take yet waits in the socket, not here.
    if (!ex.request_done && !ex.discard && c.in.size() >= kHighWater) reading = false;
    // Keep listening while the answer streams, to notice a client that
    // leaves, but do not pile up pipelined requests without bound.
    if (ex.request_done && c.in.size() >= kMaxHead) reading = false;
  }
  if (reading) want |= EPOLLIN;
  // Asking for EPOLLOUT only while output waits avoids a level-triggered wake on every loop.
  if (!c.out.empty()) want |= EPOLLOUT;
  watch(c.fd, conn_tag(c.id), c.events, want);
}

void Server::close(uint64_t id) {
  auto it = conns_.find(id);
  if (it == conns_.end()) return;
  // The map entry goes before on_close, so conn(id) returns null inside the callback, while the
  // Conn stays alive until this function returns.
  std::unique_ptr<Conn> c = std::move(it->second);
  conns_.erase(it);
  if (c->phase != Phase::Linger) handler_.on_close(*this, *c);
  ::close(c->fd);
}

void Server::sweep() {
  auto now = Clock::now();
  // The listener is re-armed first; if descriptors are still short, accept_all() pauses it again.
  if (accept_paused_) {
    accept_paused_ = false;
    watch(lfd_, kListenerTag, listen_events_, EPOLLIN);
  }
  handler_.on_sweep(*this, now);
  std::vector<uint64_t> expired;
  // Ids are collected first because close() erases from conns_, which would break this loop.
  for (auto& [id, c] : conns_) {
    auto quiet = now - c->last;
    switch (c->phase) {
      case Phase::Head:
        // A head must be whole in time however its bytes trickle in.
        if (c->head_started ? now - c->head_start >= limits_.head : quiet >= limits_.idle) expired.push_back(id);
        break;
      case Phase::Exchange:
        // A held exchange expires only when its output is waiting unread for held_stall; with
        // nothing pending it never expires here.
        if (c->ex.held ? !c->out.empty() && quiet >= limits_.held_stall : quiet >= limits_.stall)
          expired.push_back(id);
        break;
      case Phase::Closing:
        if (quiet >= limits_.stall) expired.push_back(id);
        break;
      case Phase::Linger:
        if (quiet >= limits_.linger) expired.push_back(id);
        break;
    }
  }
  for (uint64_t id : expired) close(id);
}

// --- listening -------------------------------------------------------------

int listen_tcp(const std::string& host_in, uint16_t port, uint16_t& bound) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  // localhost maps only to IPv4, so a client reaching ::1 finds nothing listening.
  std::string host = host_in == "localhost" ? "127.0.0.1" : host_in;
  // "[::1]" becomes "::1", which inet_pton accepts.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets a restarted server take its port back from TIME_WAIT; a live listener still wins.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 511) != 0) {
    // errno is saved because close() could overwrite the cause from bind or listen.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  len = sizeof ss;
  // Reads back the port the kernel picked when port was 0.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return fd;
}

void raise_descriptor_limit(uint64_t wanted) {
  // Only the soft limit moves, and never above the hard one: with 1,024 soft, 4,096 hard and
  // 10,000 wanted, it becomes 4,096; a failed setrlimit is ignored.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max && lim.rlim_cur < wanted) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(wanted));
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace norva::http
