#pragma once
// WHATWG URL parsing and serialisation.
//
// parse() runs the standard's basic URL parser (no state override) and gives a
// Url record; the accessors give the same strings as the browser `URL` API.
// Hosts are converted to ASCII with UTS #46 processing (libidn2).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace norva::url {

enum class HostKind {
  domain,  // an ASCII domain after IDNA processing ("example.com")
  ipv4,    // any IPv4 form the parser accepts (0x7f.1, 2130706433, ...)
  ipv6,    // written in brackets in the URL
  opaque,  // the host of a non-special URL, percent-encoded
  empty,   // "file:///x" or "foo://"
};

struct Host {
  HostKind kind = HostKind::empty;
  std::string name;                      // domain or opaque host
  std::uint32_t ipv4 = 0;                // host byte order: 127.0.0.1 is 0x7f000001
  std::array<std::uint16_t, 8> ipv6{};  // pieces, most significant first

  // The host serialiser: dotted IPv4, bracketed and compressed IPv6, or the name.
  std::string serialize() const;
  bool operator==(const Host&) const = default;
};

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string username;
  std::string password;
  std::optional<Host> host;
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  // A URL either has an opaque path ("mailto:x@y", "data:,x") or a list of segments.
  std::optional<std::string> opaque_path;
  std::vector<std::string> path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;  // http, https, ws, wss, ftp, file
  bool has_opaque_path() const { return opaque_path.has_value(); }
  bool has_credentials() const { return !username.empty() || !password.empty(); }

  // The strings of the `URL` API. `username` and `password` already are;
  // `host` and `port` are host_string() and port_string() here.
  std::string href() const;
  std::string protocol() const;     // "https:"
  std::string host_string() const;  // "host:port" ("host" in the API)
  std::string hostname() const;
  std::string port_string() const;  // "" when absent ("port" in the API)
  std::string pathname() const;
  std::string search() const;  // "" or "?query"
  std::string hash() const;    // "" or "#fragment"
  std::string origin() const;  // "null" for opaque origins

  bool operator==(const Url&) const = default;
};

// Parses `input`, relative to `base` when given. The message says why it failed.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

// The URL serialiser; without the fragment when exclude_fragment.
std::string serialize(const Url& url, bool exclude_fragment = false);

// The host parser on its own: special-scheme rules unless `opaque`.
Result<Host> parse_host(std::string_view input, bool opaque = false);

// Default port of a special scheme ("http" -> 80); none for file and others.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace norva::url
