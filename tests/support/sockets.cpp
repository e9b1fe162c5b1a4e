#include "support/sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace norva::test {

int connect_to(uint16_t port) {
  // SOCK_CLOEXEC keeps the socket out of any child process a test starts afterwards; on a failed
  // connect the descriptor is closed and -1 returned.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    ssize_t w = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    data.remove_prefix(static_cast<size_t>(w));
  }
  return true;
}

bool read_until(int fd, std::string& buf, const std::function<bool(const std::string&)>& done,
                std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + limit;
  char tmp[65536];
  // The predicate is checked before the first read, so bytes already in `buf` can satisfy it
  // without waiting.
  while (!done(buf)) {
    // The remaining time is recomputed on every pass, so repeated short polls never stretch past
    // the one deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or is interrupted goes back to the deadline check rather than reading.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    ssize_t r = read(fd, tmp, sizeof tmp);
    // At end of stream or a read error the answer is whatever the predicate says about what has
    // arrived.
    if (r <= 0) return done(buf);
    buf.append(tmp, static_cast<size_t>(r));
  }
  return true;
}

}  // namespace norva::test
