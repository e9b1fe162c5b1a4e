// A deliberately small and fast HTTP/1.1 server used as the model server in the
// relay benchmark: one epoll thread, keep-alive, pipelining, a fixed JSON answer.
// It must cost far less than the proxies measured in front of it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

// Every request gets this same body. Its length is fixed once, at start, in the Content-Length of
// `response`.
constexpr std::string_view kBody =
    R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"bench-model",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"Ciao! Come posso aiutarti oggi?"},)"
    R"("finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":9,"total_tokens":21}})";

// State for one connection. `in` holds received bytes not yet answered, `out` holds answer bytes
// not yet sent, and `want_out` records whether EPOLLOUT is registered at present.
struct Conn {
  std::string in;
  std::string out;
  bool want_out = false;
};

// Only `line` is lowercased, so `name` must already be lowercase: "Content-Length: 5" matches
// "content-length:".
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char a = line[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != name[i]) return false;
  }
  return true;
}

// Appends answers for every complete request in `c.in`; false on a malformed one.
bool serve(Conn& c, const std::string& response) {
  // Walks the complete heads starting at pos and reads Content-Length from the header lines after
  // the request line. The default is 0, and if the header repeats, the last one wins. A request is
  // consumed only when its whole body is in, and each consumed request appends one copy of the
  // response, so pipelined requests get answers in order. An incomplete request stays in c.in for
  // the next read.
  size_t pos = 0;
  for (;;) {
    size_t end = c.in.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    std::string_view head(c.in.data() + pos, end - pos);
    size_t body = 0;
    size_t line_start = head.find("\r\n");
    while (line_start != std::string_view::npos) {
      line_start += 2;
      size_t line_end = head.find("\r\n", line_start);
      std::string_view line = head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                                           : line_end - line_start);
      if (iequals_prefix(line, "content-length:")) {
        std::string_view v = line.substr(15);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        // A value that does not start with a digit closes the connection; text after the digits is
        // ignored.
        if (std::from_chars(v.data(), v.data() + v.size(), body).ec != std::errc()) return false;
      }
      line_start = line_end;
    }
    // A head of 80 bytes starting at pos 0, plus 4 for the blank line, plus a 20-byte body gives a
    // total of 104, so pos moves to 104.
    size_t total = end + 4 - pos + body;
    if (c.in.size() - pos < total) break;
    pos += total;
    c.out += response;
  }
  c.in.erase(0, pos);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // With no argument, or port 0, the kernel chooses the port.
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  // With SIGPIPE ignored, a write to a closed peer returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(kBody.size()) + "\r\n\r\n" + std::string(kBody);

  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lfd, 1024) != 0) {
    std::fprintf(stderr, "bench-upstream: cannot listen on port %d: %s\n", port, std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The real port is printed on a line of its own and flushed at once, so whoever started the
  // server can read it before sending any request.
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  int ep = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = lfd;
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::unordered_map<int, Conn> conns;
  epoll_event events[256];
  char buf[65536];

  auto close_conn = [&](int fd) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns.erase(fd);
  };

  for (;;) {
    // Level-triggered, so data left unread after one read is reported again on the next wait.
    int n = epoll_wait(ep, events, 256, -1);
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        // Keeps accepting until accept4 fails, which includes EAGAIN on the non-blocking socket,
        // because one readiness event can stand for many waiting connections.
        for (;;) {
          int cfd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (cfd < 0) break;
          setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = cfd;
          epoll_ctl(ep, EPOLL_CTL_ADD, cfd, &cev);
          // Creates the empty Conn for this descriptor.
          conns[cfd];
        }
        continue;
      }
      Conn& c = conns[fd];
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        // One read per event; level triggering brings any remaining data back on a later wait. End
        // of file, or an error other than EAGAIN, closes the connection. EAGAIN just skips this
        // event.
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) {
          if (r < 0 && errno == EAGAIN) continue;
          close_conn(fd);
          continue;
        }
        c.in.append(buf, static_cast<size_t>(r));
        if (!serve(c, response)) {
          close_conn(fd);
          continue;
        }
      }
      if (!c.out.empty()) {
        // Tries to send at once; whatever the socket does not take stays in `out`.
        ssize_t w = send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
        if (w < 0 && errno != EAGAIN) {
          close_conn(fd);
          continue;
        }
        if (w > 0) c.out.erase(0, static_cast<size_t>(w));
      }
      // Ask for writability only while an answer is stuck in the buffer.
      if (c.want_out != !c.out.empty()) {
        // EPOLLOUT is turned on only while `out` holds unsent bytes and turned off again once it
        // is empty, so connections with nothing to send do not wake the loop.
        c.want_out = !c.out.empty();
        epoll_event mev{};
        mev.events = EPOLLIN | (c.want_out ? static_cast<uint32_t>(EPOLLOUT) : 0u);
        mev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &mev);
      }
    }
  }
}
