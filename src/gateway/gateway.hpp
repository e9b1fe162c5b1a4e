#pragma once
// Local gateway processes: at most one per loopback port, started, reused,
// replaced, listed and stopped on the page's request.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/poison.hpp"
#include "core/result.hpp"
#include "platform/process.hpp"

namespace norva::gateway {

struct GatewayChild {
  process::Child child;
  std::string upstream;
  std::string alias;
  std::optional<int64_t> session_id;
};

struct GatewayInfo {
  bool running = false;
  uint16_t port = 0;
  std::optional<std::string> upstream;
  std::optional<std::string> alias;
  std::optional<int64_t> session_id;
};

struct GatewayList {
  std::vector<GatewayInfo> gateways;
};

Json to_json(const GatewayInfo& info);
Json to_json(const GatewayList& list);

struct StartRequest {
  uint16_t port = 0;
  std::string upstream;
  std::string alias;
  std::optional<int64_t> session_id;
  std::optional<std::string> cp_url;
  std::optional<std::string> tunnel_token;
  std::optional<std::string> video_api;
};

// Where the gateway program is found and how long start-up may take.
struct GatewayOptions {
  std::optional<std::filesystem::path> resource_dir;
  std::filesystem::path working_dir;            // for the script fallback
  std::filesystem::path app_source_dir;         // fixed at build time
  std::string python = "python3";
  std::chrono::milliseconds early_exit_wait{200};
  std::chrono::milliseconds probe_period{4000};
  std::chrono::milliseconds connect_timeout{300};
  std::chrono::milliseconds probe_retry{150};
};

// The production defaults (the build's source directory, the process's
// working directory); the resource directory is the caller's.
GatewayOptions default_options(std::optional<std::filesystem::path> resource_dir);

class GatewayState {
 public:
  GatewayState() = default;
  GatewayState(const GatewayState&) = delete;
  GatewayState& operator=(const GatewayState&) = delete;

  Result<GatewayInfo> start(const StartRequest& request, const GatewayOptions& options);
  Result<GatewayList> list();
  Result<GatewayInfo> stop(std::optional<uint16_t> port);

 private:
  void prune();
  PoisonMutex mutex_;
  std::map<uint16_t, GatewayChild> children_;
};

// The argument list and the added environment of a gateway process.
std::vector<std::string> gateway_args(const StartRequest& r);
std::vector<std::pair<std::string, std::string>> gateway_env(const StartRequest& r);

}  // namespace norva::gateway
