// norva-gateway: a loopback relay in front of an OpenAI-compatible model server.
//
//   norva-gateway --host 127.0.0.1 --port N --upstream URL --alias A
//                 [--session-id N] [--cp-url URL] [--tunnel-token T] [--video-api V]
//                 [--allow-origin ORIGIN]...
//
// It answers only requests whose Host names it (127.0.0.1, localhost or [::1]
// with its port) and whose Origin, when sent, is a loopback page, the window
// or one given with --allow-origin.
//
// Exit codes: 1 when the port cannot be bound (at once, so the supervisor sees
// it), 2 for a bad command line. Diagnostics go to standard output only, and
// never carry the tunnel token.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "http/server.hpp"
#include "relay.hpp"

namespace {

using norva::gateway_helper::Config;

// The token must not stay readable in /proc/<pid>/cmdline by other users.
void scrub_token(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string_view(argv[i]) == "--tunnel-token") std::memset(argv[i + 1], '*', std::strlen(argv[i + 1]));
  }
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
  int fd = norva::http::listen_tcp(config->host, config->port, port);
  if (fd < 0) {
    std::printf("norva-gateway: cannot listen on %s:%u: %s\n", config->host.c_str(), config->port,
                std::strerror(errno));
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // Every relayed request holds two descriptors.
  norva::http::raise_descriptor_limit(65536);
  std::printf("norva-gateway: listening on %s:%u, alias %s, upstream %s\n", config->host.c_str(), port,
              config->alias.c_str(), config->upstream.shown.c_str());
  if (config->tunnel_token || config->cp_url)
    std::printf("norva-gateway: control-plane tunnel not opened (not supported by this helper)\n");
  std::fflush(stdout);
  return norva::gateway_helper::run_relay(fd, *config, norva::gateway_helper::RelayOptions{});
}
