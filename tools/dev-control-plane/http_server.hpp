#pragma once
// The stand-in on 127.0.0.1: host and origin checks, CORS for the page's
// origins, bounded bodies, paced streaming, one log line per request.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "service.hpp"

namespace norva::devcp {

// The page's origins: the window's norva://app and loopback pages (127.0.0.1,
// localhost, [::1], any port, http or https).
bool origin_allowed(std::string_view origin);

// The Host header of a request meant for this server (not a rebound name).
bool host_allowed(std::string_view host, uint16_t port);

struct ServerOptions {
  uint16_t port = 8787;  // 0: any free port
  std::function<void(const std::string&)> log;  // one line per request; never keys or passwords
};

class HttpServer {
 public:
  HttpServer(Service& service, ServerOptions options);
  ~HttpServer();

  // Binds 127.0.0.1 and starts accepting; answers the bound port.
  Result<uint16_t> start();
  // Ends accepting; safe from any thread.
  void stop();
  // Blocks until the server has stopped; only the thread that started it.
  void wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norva::devcp
