#pragma once
// The loopback HTTP front end: the page at "/", the bridge under "/__bridge/".
// It runs on the event-driven server of src/http: one thread for every
// connection, so event streams and slow or idle clients never hold a thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "http/server.hpp"
#include "shell/dispatcher.hpp"
#include "shell/main_loop.hpp"

namespace norva::shell {

struct Asset {
  std::string_view data;
  std::string_view mime;
};
using AssetLookup = std::function<std::optional<Asset>(std::string_view path)>;

struct ServeOptions {
  uint16_t port = 0;    // 0: any free port
  std::string token;    // required on every bridge request
  AssetLookup assets;   // may be empty: then "/" answers 404
  size_t max_body = 32u << 20;
  http::Limits limits{.idle = std::chrono::seconds(75),
                      .head = std::chrono::seconds(10),
                      .stall = std::chrono::seconds(30),
                      .held_stall = std::chrono::seconds(30),
                      .linger = std::chrono::seconds(2)};
  std::chrono::milliseconds event_keep_alive{15'000};  // a comment on quiet event streams
  size_t max_event_backlog = 1u << 20;  // an event stream whose reader lags this far is cut off
};

class BridgeServer {
 public:
  BridgeServer(Dispatcher& dispatcher, MainLoop& main_loop, ServeOptions options);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds 127.0.0.1 and starts serving on a background thread; gives the port.
  Result<uint16_t> start();
  void stop();

  // Pushes an event to every connected event stream; from any thread.
  void publish(const std::string& event, const Json& payload);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One call of the page, from the body of POST /__bridge/invoke.
struct BridgeCall {
  std::string cmd;
  Json args;  // an object, or null
};

// The call a body carries, or the bridge's message for one it cannot take
// (not JSON, nested too deep, not {"cmd": string, "args": object}).
Result<BridgeCall> read_bridge_call(std::string_view body);

// A fresh random token (hex, 256 bits).
std::string random_token();

// True when the two strings are equal, in time independent of where they differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace norva::shell
