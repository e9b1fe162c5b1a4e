// The bridge of `norva-desktop serve`, measured from the outside.
//
//   bridge_bench [latency] [rounds]   gateway_list over one kept-alive connection
//                                     (and over fresh ones) beside a raw loopback
//                                     echo of the same sizes; goal p50 <= 0.5 ms, p99 <= 2 ms
//   bridge_bench load                 the same call while 200 event streams, 200
//                                     connections dribbling a head and 2,000 idle
//                                     connections are open; goal: answered within 100 ms,
//                                     gone clients noticed within 2 s, dribbled heads
//                                     closed within 10 s
//
// The executable is NORVA_BENCH_DESKTOP unless given as the last argument.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sent as the bearer token on every request and handed to the server as NORVA_BRIDGE_TOKEN in
// Serve::start, so both sides use the same value.
constexpr const char* kToken = "bench-token-0123456789abcdef";

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Nearest-rank percentile on a sorted copy. The index is p·(n−1) rounded to the nearest whole
// number: 100 samples at p = 0.99 give 98.51, so index 98, and p = 1.0 gives the maximum. The
// value -1 stands for no samples and is printed as it is.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// A connection within `limit` (a server that stopped accepting leaves connects hanging).
int connect_to(uint16_t port, std::chrono::milliseconds limit = 3s) {
  // The socket is non-blocking only during connect, so poll can bound the wait by `limit`. On
  // loopback, connect often succeeds at once and the poll is skipped. Any failure, including a
  // timeout or a nonzero SO_ERROR, closes the socket and returns -1.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // EINPROGRESS is the only acceptable connect error. A poll result of 1 means the socket is
    // writable, and SO_ERROR then tells whether the connect really succeeded.
    if (errno != EINPROGRESS || poll(&p, 1, static_cast<int>(limit.count())) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  // The socket goes back to blocking mode, so the plain send and recv calls that follow wait
  // normally; read_answer adds its own deadline with poll.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  int one = 1;  // as browsers do
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE. A
    // result of 0 or less ends the loop as a failure, and a partial write advances the view and
    // tries again.
    ssize_t w = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

// A global, so callers can look at the headers without any change to read_answer's signature;
// bridge_once checks it for Connection: close. It holds only the head, without the blank line.
std::string answer_head;  // of the last answer read_answer() took

// Reads one Content-Length answer; false on close, error or after `limit`.
bool read_answer(int fd, std::string& buf, std::chrono::milliseconds limit = 10s, size_t* size = nullptr) {
  // Bytes that arrive after the answer stay in buf for the next call, so each connection needs its
  // own buf. `need` is the total of head, blank line and body: a head ending at offset 100 with
  // Content-Length: 50 gives 100 + 4 + 50 = 154. An answer whose head has no Content-Length is
  // refused. `size` receives that total.
  auto deadline = Clock::now() + limit;
  size_t need = std::string::npos;
  char tmp[16384];
  for (;;) {
    if (need == std::string::npos) {
      size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = buf.find("Content-Length: ");
        // cl > end means the text was found only in the body, not in the head.
        if (cl == std::string::npos || cl > end) return false;
        // The offset 16 skips "Content-Length: ", and strtoul stops at the CR.
        need = end + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
      }
    }
    if (need != std::string::npos && buf.size() >= need) {
      if (size) *size = need;
      answer_head = buf.substr(0, buf.find("\r\n\r\n"));
      buf.erase(0, need);
      return true;
    }
    // The time left is recomputed on every turn, so a poll that times out or is interrupted (the
    // continue) comes back to this deadline check.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t r = recv(fd, tmp, sizeof tmp, 0);
    // A result of 0 means the peer closed before the answer was complete.
    if (r <= 0) return false;
    buf.append(tmp, static_cast<size_t>(r));
  }
}

// Content-Length is the body's byte count, and the token is the one the server was started with.
std::string invoke_request(uint16_t port, const std::string& body) {
  return "POST /__bridge/invoke HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAuthorization: Bearer " + kToken + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// --- the server under test -------------------------------------------------

struct Serve {
  // The spawned server. ~Serve sends it SIGTERM and waits for it, unless it has already been
  // reaped.
  norva::process::Child child;
  uint16_t port = 0;
  // A temporary directory per process that holds the server's HOME and XDG_DATA_HOME; ~Serve
  // removes it.
  fs::path dir;

  bool start(const std::string& exe) {
    // The pid in the name keeps benches that run at the same time apart.
    dir = fs::temp_directory_path() / ("bridge-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    norva::process::SpawnOptions s;
    s.program = exe;
    // Port 0 lets the server choose its port, which it reports on its first line of standard
    // output.
    s.args = {"serve", "--port", "0"};
    // HOME and XDG_DATA_HOME point into the temporary directory, so whatever the server stores
    // there is deleted with it.
    s.env.set = {{"NORVA_BRIDGE_TOKEN", kToken}, {"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", dir.string()}};
    s.stdout_mode = norva::process::Stdout::Capture;
    auto c = norva::process::spawn(s);
    if (!c) {
      std::fprintf(stderr, "cannot start %s\n", exe.c_str());
      return false;
    }
    child = std::move(*c);
    std::string line;
    char ch;
    while (::read(child.stdout_fd, &ch, 1) == 1 && ch != '\n') line += ch;
    if (line.rfind("http://127.0.0.1:", 0) != 0) return false;
    port = static_cast<uint16_t>(std::atoi(line.c_str() + 17));
    return true;
  }
  // Stops the server only if it has not been reaped yet, then deletes the temporary directory and
  // ignores any errors.
  ~Serve() {
    if (!child.reaped()) {
      ::kill(child.pid(), SIGTERM);
      (void)child.wait();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Counts the entries in /proc/<pid>/fd, which are the server's open descriptors. It gives 0 if
  // that directory cannot be opened.
  size_t open_fds() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd", ec);
         !ec && it != fs::directory_iterator(); ++it)
      ++n;
    return n;
  }
};

// --- a raw loopback echo of the same sizes: the floor ------------------------

struct Echo {
  // A listening socket on a port the kernel chooses on loopback. Only one connection is ever
  // accepted.
  int lfd = -1;
  uint16_t port = 0;
  // Every request_size bytes received produce one answer of answer_size bytes, which copies the
  // shape of the bridge call without any parsing.
  size_t request_size = 0, answer_size = 0;
  std::thread thread;

  // bind with port 0 takes a free port, and getsockname reads it back into `port`.
  Echo(size_t req, size_t ans) : request_size(req), answer_size(ans) {
    lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 16);
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The thread serves a single client. It counts the bytes it receives and sends answer_size
    // bytes of 'x' for each full request_size; with a 180-byte request, 360 bytes received produce
    // two answers. It ends when recv returns 0 or an error.
    thread = std::thread([this] {
      int fd = accept(lfd, nullptr, nullptr);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string answer(answer_size, 'x');
      std::vector<char> buf(65536);
      size_t got = 0;
      for (;;) {
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
        // Bytes short of a full request carry over to the next recv.
        while (got >= request_size) {
          got -= request_size;
          if (!send_all(fd, answer)) break;
        }
      }
      close(fd);
    });
  }
  // shutdown on the listening socket wakes an accept that is still waiting. Once a client has been
  // accepted, the thread ends only when that client closes, and latency closes it before this
  // destructor runs.
  ~Echo() {
    shutdown(lfd, SHUT_RDWR);
    close(lfd);
    if (thread.joinable()) thread.join();
  }
};

// --- latency -------------------------------------------------------------------

int latency(const std::string& exe, int rounds) {
  // Starts the server and makes one call to learn the answer size. It then builds an echo with the
  // same sizes, times three kinds of call in interleaved rounds and prints p50 and p99 with the
  // bridge-to-echo ratios. Serve and Echo clean up in their destructors on every return.
  Serve serve;
  if (!serve.start(exe)) return 1;
  const std::string request = invoke_request(serve.port, R"({"cmd":"gateway_list","args":{}})");

  // This first call also opens the connection that bridge_once goes on reusing.
  int bridge = connect_to(serve.port);
  std::string buf;
  size_t answer_size = 0;  // for an echo of the same shape
  if (bridge < 0 || !send_all(bridge, request) || !read_answer(bridge, buf, 10s, &answer_size)) {
    std::fprintf(stderr, "no answer from the bridge\n");
    return 1;
  }

  // The echo is sized from the real request and answer, so the ratio compares the same number of
  // bytes on the wire.
  Echo echo(request.size(), answer_size);
  int raw = connect_to(echo.port);
  // The receive buffer is reused for every round trip; only the number of bytes received matters.
  std::string echo_buf(answer_size, '\0');
  // One echo round trip: send the request, then recv until answer_size bytes have arrived. It
  // returns -1 if the echo closed.
  auto echo_once = [&]() -> double {
    auto t0 = Clock::now();
    send_all(raw, request);
    size_t got = 0;
    while (got < answer_size) {
      ssize_t r = recv(raw, echo_buf.data(), answer_size - got, 0);
      if (r <= 0) return -1;
      got += static_cast<size_t>(r);
    }
    return ms_since(t0);
  };
  // As a browser does: a connection the server closed is opened again for the
  // next call, and that call pays for it.
  bool reopen = false;
  int reopened = 0, failed = 0;
  // Allows up to two attempts per call. If the last answer carried Connection: close, or an
  // attempt failed, the next attempt reconnects and clears the leftover buffer first. Timing
  // starts before any reconnect, so the reopen is charged to the call. Only a call that fails
  // twice is counted in `failed`.
  auto bridge_once = [&]() -> double {
    auto t0 = Clock::now();
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (reopen) {
        close(bridge);
        bridge = connect_to(serve.port);
        buf.clear();
        ++reopened;
        reopen = false;
      }
      size_t n = 0;
      if (bridge >= 0 && send_all(bridge, request) && read_answer(bridge, buf, 10s, &n)) {
        // The reconnect is left to the next call, the way a browser behaves.
        if (answer_head.find("Connection: close") != std::string::npos) reopen = true;
        return ms_since(t0);
      }
      reopen = true;
    }
    ++failed;
    return -1;
  };
  // The full cost of a new connection for each call: connect, request, answer and close.
  auto fresh_once = [&]() -> double {
    auto t0 = Clock::now();
    int fd = connect_to(serve.port);
    std::string b;
    bool ok = fd >= 0 && send_all(fd, request) && read_answer(fd, b);
    if (fd >= 0) close(fd);
    return ok ? ms_since(t0) : -1;
  };

  std::vector<double> e, k, f;
  // Interleaved, so that whatever else the machine does hits all three alike.
  for (int r = 0; r < rounds; ++r) {
    // The default 100 rounds give 2,000 echo samples, 2,000 kept-alive samples and 200
    // fresh-connection samples. Bridge calls that fail (-1) are left out of k and f.
    for (int i = 0; i < 20; ++i) e.push_back(echo_once());
    for (int i = 0; i < 20; ++i)
      if (double t = bridge_once(); t >= 0) k.push_back(t);
    for (int i = 0; i < 2; ++i)
      if (double t = fresh_once(); t >= 0) f.push_back(t);
  }
  close(raw);
  close(bridge);
  // Each ratio divides bridge time by echo time at the same percentile: 0.30 ms over 0.05 ms
  // prints 6.0.
  const double e50 = percentile(e, 0.5), e99 = percentile(e, 0.99);
  const double k50 = percentile(k, 0.5), k99 = percentile(k, 0.99);
  std::printf("raw loopback echo (%zu B -> %zu B)   p50 %7.3f ms  p99 %7.3f ms\n", request.size(), answer_size, e50,
              e99);
  std::printf("gateway_list, kept-alive connection  p50 %7.3f ms  p99 %7.3f ms  ratio p50 %.1f, p99 %.1f\n", k50, k99,
              k50 / e50, k99 / e99);
  std::printf("gateway_list, fresh connection       p50 %7.3f ms  p99 %7.3f ms\n", percentile(f, 0.5),
              percentile(f, 0.99));
  // `reopened` counts every reconnect, whether it came from Connection: close or from a failed
  // attempt.
  std::printf("%zu calls; the server closed the kept-alive connection %d times, %d calls failed\n", k.size(),
              reopened, failed);
  std::printf("goal: kept-alive p50 <= 0.5 ms, p99 <= 2 ms\n");
  return 0;
}

// --- load ----------------------------------------------------------------------

int load(const std::string& exe) {
  // This process holds ~2,500 sockets.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    // Raises only the soft limit, to at most 65536 and never above the hard limit. A failure is
    // ignored; later socket failures just make connect_to return -1.
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 65536);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  Serve serve;
  if (!serve.start(exe)) return 1;
  const uint16_t port = serve.port;
  const std::string request = invoke_request(port, R"({"cmd":"gateway_list","args":{}})");
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  // Each sample uses a new connection, so it also shows whether the server still accepts
  // connections under the current load.
  auto call_ms = [&](std::chrono::milliseconds limit) -> std::optional<double> {
    auto t0 = Clock::now();
    int fd = connect_to(port);
    std::string b;
    bool ok = fd >= 0 && send_all(fd, request) && read_answer(fd, b, limit);
    if (fd >= 0) close(fd);
    if (!ok) return std::nullopt;
    return ms_since(t0);
  };
  // Makes up to 30 calls of at most 3 s each. It stops early once 3 calls in total, not 3 in a
  // row, have gone unanswered. It prints the median and the maximum, which is percentile 1.0.
  auto report_calls = [&](const char* what) {
    std::vector<double> v;
    int lost = 0;
    for (int i = 0; i < 30; ++i) {
      auto t = call_ms(3s);
      if (t) {
        v.push_back(*t);
      } else if (++lost >= 3) {
        break;
      }
    }
    if (v.empty()) {
      std::printf("%-44s no answer within 3 s (%d tries)\n", what, lost);
    } else {
      std::printf("%-44s p50 %8.2f ms  max %8.2f ms  unanswered %d of %zu\n", what, percentile(v, 0.5),
                  percentile(v, 1.0), lost, v.size() + static_cast<size_t>(lost));
    }
  };

  report_calls("idle: fresh-connection call");

  // 200 event streams, read by nobody.
  std::vector<int> streams;
  // Nothing ever reads these sockets, so any events the server writes pile up in their buffers.
  const std::string events = "GET /__bridge/events HTTP/1.1\r\n" + host + "Authorization: Bearer " + kToken +
                             "\r\nAccept: text/event-stream\r\n\r\n";
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(port);
    // Only streams whose request was sent are kept and counted.
    if (fd >= 0 && send_all(fd, events)) streams.push_back(fd);
  }
  report_calls("200 event streams: call");

  // 200 connections sending one byte of a head every 4 s.
  std::atomic<bool> stop{false};
  std::vector<int> dribblers;
  for (int i = 0; i < 200; ++i)
    if (int fd = connect_to(port); fd >= 0) dribblers.push_back(fd);
  // The header is over 4,000 bytes and goes out at one byte every 4 s, so it cannot finish during
  // the run. The server can end these connections only by timing them out.
  const std::string slow = "GET / HTTP/1.1\r\n" + host + "X-Slow: " + std::string(4000, 'a') + "\r\n\r\n";
  auto dribble_started = Clock::now();
  // A value of -1 means still open. Otherwise it is the time in ms from dribble_started until the
  // close was noticed.
  std::vector<double> closed_after(dribblers.size(), -1);
  // Ticks every 100 ms. On every 40th tick, each open connection gets the next byte of `slow`, the
  // same byte for all, wrapping at the end. A failed send, or a readable socket whose recv returns
  // 0 or an error, marks the connection closed at the current time. A socket that yields data is
  // not counted as closed.
  std::thread dribble([&] {
    size_t pos = 0;
    for (int tick = 0; !stop; ++tick) {
      // Ticks 0, 40, 80 and so on send a byte, which is every 40 × 100 ms = 4 s.
      const bool send_now = tick % 40 == 0;  // a byte every 4 s; a look for closes every 100 ms
      for (size_t i = 0; i < dribblers.size(); ++i) {
        if (closed_after[i] >= 0) continue;
        if (send_now && send(dribblers[i], slow.data() + pos % slow.size(), 1, MSG_NOSIGNAL) != 1) {
          closed_after[i] = ms_since(dribble_started);
          continue;
        }
        pollfd p{dribblers[i], POLLIN, 0};
        char c;
        // MSG_DONTWAIT keeps the thread from blocking if the readiness turns out to be false.
        if (poll(&p, 1, 0) > 0 && recv(dribblers[i], &c, 1, MSG_DONTWAIT) <= 0) closed_after[i] = ms_since(dribble_started);
      }
      if (send_now) ++pos;
      std::this_thread::sleep_for(100ms);
    }
  });
  report_calls("+200 dribbling heads: call");

  // 2,000 connections that never say anything.
  std::vector<int> idle;
  // Each connect has a 300 ms limit. Twenty failures in a row end the loop early, and any success
  // resets that count; this is how a server that has stopped accepting shows up.
  for (int i = 0, failed = 0; i < 2000 && failed < 20; ++i) {
    int fd = connect_to(port, 300ms);
    failed = fd >= 0 ? 0 : failed + 1;
    if (fd >= 0) idle.push_back(fd);
  }
  std::printf("open: %zu streams, %zu dribbling, %zu idle; server fds %zu\n", streams.size(), dribblers.size(),
              idle.size(), serve.open_fds());
  // The server's descriptor count is printed beside the number of sockets this process holds.
  report_calls("+2,000 idle connections: call");

  // Gone clients: the server's descriptors for the streams go away.
  size_t before = serve.open_fds();
  // Success means the server's descriptor count fell by at least the number of closed streams:
  // 2,450 before and 2,250 now is a drop of 200. std::min keeps the unsigned subtraction from
  // wrapping if the count has grown instead. The count is checked every 10 ms for up to 20 s.
  auto t0 = Clock::now();
  for (int fd : streams) close(fd);
  double gone = -1;
  while (ms_since(t0) < 20000) {
    if (before - std::min(before, serve.open_fds()) >= streams.size()) {
      gone = ms_since(t0);
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  if (gone >= 0) {
    std::printf("200 closed event streams released after %.0f ms\n", gone);
  } else {
    // The same drop is subtracted from the number of streams, with a floor of 0, to give how many
    // are still held.
    std::printf("200 closed event streams: %zu of them still held after 20 s\n",
                streams.size() - std::min(streams.size(), before - std::min(before, serve.open_fds())));
  }

  // Dribbled heads: closed by the server by now?
  while (ms_since(dribble_started) < 25000 &&
         std::any_of(closed_after.begin(), closed_after.end(), [](double d) { return d < 0; }))
    std::this_thread::sleep_for(200ms);
  // Reached once every dribbling connection is marked closed, or 25 s after dribbling began. The
  // thread is stopped and joined before closed_after is counted.
  stop = true;
  dribble.join();
  size_t closed = static_cast<size_t>(std::count_if(closed_after.begin(), closed_after.end(), [](double d) { return d >= 0; }));
  std::vector<double> times;
  for (double d : closed_after)
    if (d >= 0) times.push_back(d);
  if (times.empty()) {
    std::printf("dribbled heads: none of %zu closed within 25 s\n", dribblers.size());
  } else {
    // The median close time is printed in seconds, measured from dribble_started.
    std::printf("dribbled heads: %zu of %zu closed, median after %.1f s\n", closed, dribblers.size(),
                percentile(times, 0.5) / 1000);
  }
  // The remaining sockets are closed before one last round of calls, which shows whether the
  // server recovers.
  for (int fd : dribblers) close(fd);
  for (int fd : idle) close(fd);
  report_calls("after the load: call");
  std::printf("goal: calls within 100 ms under load, streams released within 2 s, heads closed within 10 s\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a write to a socket the server has closed returns an error instead of
  // ending the bench.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  // NORVA_BENCH_DESKTOP is a macro defined when the bench is built.
  std::string exe = NORVA_BENCH_DESKTOP;
  // The last argument counts as the executable only if it exists and contains a slash, so "load"
  // or "100" are never taken for it. A file in the current directory must be given as ./name.
  if (!args.empty() && fs::exists(args.back()) && args.back().find('/') != std::string::npos) {
    exe = args.back();
    args.pop_back();
  }
  // "load" selects the load test. Anything else runs the latency test, with an optional word
  // "latency" and an optional round count.
  if (!args.empty() && args[0] == "load") return load(exe);
  int rounds = 100;
  if (!args.empty() && args[0] == "latency") args.erase(args.begin());
  // atoi returns 0 for text that is not a number, so the count is raised to at least 1.
  if (!args.empty()) rounds = std::max(1, std::atoi(args[0].c_str()));
  return latency(exe, rounds);
}
