#pragma once
// What the gateway helper is told at start: command line first, then the
// NORVA_* environment for whatever the command line left out.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace norva::gateway_helper {

struct UpstreamUrl {
  bool tls = false;
  std::string host;       // without brackets; what we resolve and verify
  uint16_t port = 0;
  std::string authority;  // the Host header sent upstream, as written in the URL
  std::string prefix;     // path put before every relayed target ("" or "/x", never ending in "/" or "/v1")
  std::string shown;      // the URL as /health reports it: trailing "/" then "/v1" removed
};

struct Config {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  UpstreamUrl upstream;
  std::string alias;
  std::optional<int64_t> session_id;
  std::optional<std::string> cp_url;
  // Accepted so the supervisor's command line is honoured; no tunnel is opened.
  std::optional<std::string> tunnel_token;
  std::optional<std::string> video_api;
  // Browser origins besides loopback ones that may read our answers.
  std::vector<std::string> allow_origins;
};

using EnvLookup = std::function<std::optional<std::string>(const char*)>;

// `args` excludes the program name.
Result<Config> parse_config(const std::vector<std::string_view>& args, const EnvLookup& env);

Result<UpstreamUrl> parse_upstream(std::string_view url);

// 127.0.0.0/8, ::1 (bracketed or not) or "localhost".
bool is_loopback_host(std::string_view host);

// True for http(s) origins on a loopback host, with or without a port.
bool is_loopback_origin(std::string_view origin);

}  // namespace norva::gateway_helper
