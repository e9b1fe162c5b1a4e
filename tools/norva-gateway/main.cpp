// norva-gateway: a loopback relay in front of an OpenAI-compatible model server.
//
//   norva-gateway --host 127.0.0.1 --port N --upstream URL --alias A
//                 [--session-id N] [--cp-url URL] [--tunnel-token T] [--video-api V]
//                 [--allow-origin ORIGIN]...
//
// Exit codes: 1 when the port cannot be bound (at once, so the supervisor sees
// it), 2 for a bad command line. Diagnostics go to standard output only, and
// never carry the tunnel token.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "relay.hpp"

namespace {

using norva::gateway_helper::Config;

// The token must not stay readable in /proc/<pid>/cmdline by other users.
void scrub_token(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--tunnel-token") std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
  }
}

// Returns the listening socket or -1 (errno set).
int bind_listener(const Config& config, uint16_t& bound_port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  std::string host = config.host == "localhost" ? "127.0.0.1" : config.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(config.port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(config.port);
    len = sizeof *v6;
  } else {
    errno = EINVAL;
    return -1;
  }
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Lets a restarted gateway take its port back from TIME_WAIT; a live listener still wins.
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 511) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound_port = ntohs(ss.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto config = norva::gateway_helper::parse_config(args, [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  });
  scrub_token(argc, argv);
  if (!config) {
    std::printf("norva-gateway: %s\n", config.error().c_str());
    return 2;
  }
  uint16_t port = 0;
  int fd = bind_listener(*config, port);
  if (fd < 0) {
    std::printf("norva-gateway: cannot listen on %s:%u: %s\n", config->host.c_str(), config->port,
                std::strerror(errno));
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Every relayed request holds two descriptors; the usual soft limit of 1024 is low for that.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 65536);
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::printf("norva-gateway: listening on %s:%u, alias %s, upstream %s\n", config->host.c_str(), port,
              config->alias.c_str(), config->upstream.shown.c_str());
  if (config->tunnel_token || config->cp_url)
    std::printf("norva-gateway: control-plane tunnel not opened (not supported by this helper)\n");
  std::fflush(stdout);
  return norva::gateway_helper::run_relay(fd, *config, norva::gateway_helper::RelayOptions{});
}
