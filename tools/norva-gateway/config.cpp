/*
 * Turns the gateway helper's command-line arguments and environment into a Config, and reports
 * problems as fail messages instead of aborting. parse_config reads name/value pairs, requires a
 * loopback listen host and a port, and parses the upstream URL: scheme, then host and port through
 * split_authority, then a path prefix with any trailing /v1 removed. Alias, session id and the
 * optional URLs come from the argument or, if that is empty, from an environment variable.
 * is_loopback_origin separately decides whether a browser Origin names this machine.
 */
#include "config.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

#include "core/text.hpp"

namespace norva::gateway_helper {
namespace {

// Accepts plain decimal digits only, as from_chars takes no sign or spaces, and at most 5
// characters up to 65535. "65536" has 5 characters but fails the range check. Zero is accepted
// only with allow_zero.
bool parse_port(std::string_view s, bool allow_zero, uint16_t& out) {
  if (s.empty() || s.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || value > 65535) return false;
  if (value == 0 && !allow_zero) return false;
  out = static_cast<uint16_t>(value);
  return true;
}

// The whole string must parse; from_chars accepts a leading '-' but no '+' or spaces, and a value
// out of range fails.
bool parse_i64(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool is_ipv4(std::string_view s, in_addr* out = nullptr) {
  // The copy supplies the NUL terminator that inet_pton needs; a string_view has none.
  std::string z(s);
  in_addr a{};
  if (inet_pton(AF_INET, z.c_str(), &a) != 1) return false;
  if (out) *out = a;
  return true;
}

bool is_ipv6(std::string_view s) {
  std::string z(s);
  in6_addr a{};
  return inet_pton(AF_INET6, z.c_str(), &a) == 1;
}

bool reg_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// ASCII only; other bytes, including UTF-8 sequences, are left as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits "host[:port]" / "[v6][:port]"; the host comes back without brackets.
bool split_authority(std::string_view authority, std::string& host, std::optional<std::string_view>& port) {
  port.reset();
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
    return is_ipv6(host);
  }
  size_t colon = authority.rfind(':');
  std::string_view h = authority.substr(0, colon);
  if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  if (h.empty()) return false;
  for (char c : h)
    if (!reg_name_char(c)) return false;
  host = std::string(h);
  return true;
}

std::string_view strip_suffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr a{};
  if (is_ipv4(host, &a)) return (ntohl(a.s_addr) >> 24) == 127;
  std::string z(host);
  in6_addr a6{};
  return inet_pton(AF_INET6, z.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
}

// Only http and https origins qualify, with any port from 1 to 65535. A path after the host fails,
// because '/' is not a host character.
bool is_loopback_origin(std::string_view origin) {
  // The desktop window shows the page from its own scheme.
  if (origin == "norva://app") return true;
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = origin.substr(7);
  } else if (origin.starts_with("https://")) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  std::string host;
  std::optional<std::string_view> port;
  if (!split_authority(rest, host, port)) return false;
  uint16_t p = 0;
  if (port && !parse_port(*port, false, p)) return false;
  // A bracketless "::1" cannot come from a browser; split_authority already refused it.
  return host == "localhost" || is_loopback_host(host);
}

Result<UpstreamUrl> parse_upstream(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail("upstream URL contains spaces or control characters");
  UpstreamUrl u;
  std::string_view rest;
  if (text::starts_with_icase(url, "http://")) {
    rest = url.substr(7);
  } else if (text::starts_with_icase(url, "https://")) {
    rest = url.substr(8);
    u.tls = true;
  } else {
    return fail("upstream URL must start with http:// or https://");
  }
  if (rest.find_first_of("?#") != std::string_view::npos) return fail("upstream URL must not have a query or fragment");
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return fail("upstream URL must not carry credentials");
  std::optional<std::string_view> port;
  if (!split_authority(authority, u.host, port)) return fail("upstream URL has an invalid host");
  u.host = lower(u.host);
  if (port) {
    if (!parse_port(*port, false, u.port)) return fail("upstream URL has an invalid port");
  } else {
    // Without an explicit port, the scheme decides: 443 for https, 80 for http.
    u.port = u.tls ? 443 : 80;
  }
  u.authority = std::string(authority);
  // "/v1" is part of every relayed target already, so a base ending in it must not repeat it.
  while (path.ends_with('/')) path.remove_suffix(1);
  path = strip_suffix(path, "/v1");
  while (path.ends_with('/')) path.remove_suffix(1);
  u.prefix = std::string(path);
  // shown strips one trailing slash and then /v1, so it is built independently from prefix.
  u.shown = std::string(strip_suffix(strip_suffix(url, "/"), "/v1"));
  return u;
}

Result<Config> parse_config(const std::vector<std::string_view>& args, const EnvLookup& env) {
  Config c;
  std::optional<std::string_view> port, upstream, alias, session, cp_url, token, video;
  // Arguments are consumed two at a time, so a trailing name with no value fails. A repeated
  // option keeps its last value, except --allow-origin, which accumulates.
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view name = args[i];
    if (i + 1 >= args.size()) return fail(std::string(name) + " needs a value");
    std::string_view value = args[++i];
    if (name == "--host") {
      c.host = std::string(value);
    } else if (name == "--port") {
      port = value;
    } else if (name == "--upstream") {
      upstream = value;
    } else if (name == "--alias") {
      alias = value;
    } else if (name == "--session-id") {
      session = value;
    } else if (name == "--cp-url") {
      cp_url = value;
    } else if (name == "--tunnel-token") {
      token = value;
    } else if (name == "--video-api") {
      video = value;
    } else if (name == "--allow-origin") {
      c.allow_origins.emplace_back(value);
    } else {
      return fail("unknown option " + std::string(name));
    }
  }
  if (!is_loopback_host(c.host)) return fail("refusing to listen on a non-loopback host");
  // Port 0 is accepted for listening, unlike upstream ports.
  if (!port || !parse_port(*port, true, c.port)) return fail("--port needs a number 0..65535");
  if (!upstream) return fail("--upstream is required");
  auto u = parse_upstream(*upstream);
  if (!u) return fail(u.error());
  c.upstream = std::move(*u);

  // Empty values count as absent, as the supervisor never passes them.
  auto pick = [&](std::optional<std::string_view> arg, const char* var) -> std::optional<std::string> {
    if (arg && !arg->empty()) return std::string(*arg);
    if (auto v = env(var); v && !v->empty()) return v;
    return std::nullopt;
  };
  auto a = pick(alias, "NORVA_GW_ALIAS");
  if (!a) return fail("--alias (or NORVA_GW_ALIAS) is required");
  c.alias = std::move(*a);
  if (auto s = pick(session, "NORVA_SESSION_ID")) {
    int64_t id = 0;
    if (!parse_i64(*s, id)) return fail("session id must be a decimal integer");
    c.session_id = id;
  }
  c.cp_url = pick(cp_url, "NORVA_CP_URL");
  c.tunnel_token = pick(token, "NORVA_TUNNEL_TOKEN");
  c.video_api = pick(video, "NORVA_GW_VIDEO_API");

  // These go into JSON answers, which must stay valid UTF-8.
  if (!text::valid_utf8(c.alias) || !text::valid_utf8(c.upstream.shown) ||
      (c.cp_url && !text::valid_utf8(*c.cp_url)))
    return fail("alias, upstream and control-plane URL must be UTF-8");
  // Each origin must be non-empty and free of CR and LF.
  for (const auto& o : c.allow_origins)
    if (o.empty() || o.find_first_of("\r\n") != std::string::npos) return fail("invalid --allow-origin");
  return c;
}

}  // namespace norva::gateway_helper
