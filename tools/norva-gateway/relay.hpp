#pragma once
// The gateway's event loop: answers /health and /v1/models itself and relays
// every other /v1 request to the upstream, streaming both ways.
#include <chrono>

#include "config.hpp"

namespace norva::gateway_helper {

struct RelayOptions {
  std::chrono::milliseconds connect_timeout{10'000};    // TCP connect plus TLS handshake
  std::chrono::milliseconds response_timeout{600'000};  // upstream silence; models may think for minutes
  std::chrono::milliseconds upstream_idle{4'000};       // pooled connections; below common 5 s server limits
  std::chrono::milliseconds client_idle{75'000};        // keep-alive wait for the next request
  std::chrono::milliseconds client_head{30'000};        // a request head that trickles in
};

// Runs until a fatal error; `listen_fd` is bound, listening and non-blocking.
// Returns the process exit code.
int run_relay(int listen_fd, const Config& config, const RelayOptions& options);

}  // namespace norva::gateway_helper
