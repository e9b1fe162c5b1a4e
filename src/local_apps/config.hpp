#pragma once
// The local application's configuration as the page sends it, and its
// validation into the container's VSA_ environment.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "docker/docker.hpp"

namespace norva::local_apps {

inline constexpr std::string_view kAppId = "video-sales-agent";
inline constexpr uint16_t kDefaultPort = 8765;

struct EndpointConfig {
  std::string base_url;
  std::string model;
  std::string api_key;  // secret: goes only into the docker child's environment
};

struct LocalApplicationConfig {
  std::string app_id;
  uint16_t port = kDefaultPort;
  EndpointConfig planner;
  EndpointConfig video;
  EndpointConfig tts;
  std::optional<std::string> tts_voice;
  bool license_confirmed = false;
};

// The argument reader's converter for `config`: unknown keys are refused; the
// error is the reader's description ("missing field `app_id`", ...).
Result<LocalApplicationConfig> parse_config(const Json& value);

// The address to give the container for one base_url: https anywhere, http
// only to loopback (rewritten to host.docker.internal) or host.docker.internal.
Result<std::string> endpoint_url(std::string_view base_url);

// Validates the configuration into the ordered VSA_ variables of the container.
Result<docker::EnvPairs> runtime_env(const LocalApplicationConfig& config);

}  // namespace norva::local_apps
