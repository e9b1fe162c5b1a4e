/*
 * Checks, without starting any process, how the gateway turns upstream URLs and command lines into
 * its configuration. `parse_upstream` is given accepted and refused URL forms. `parse_config`
 * takes the argument list and a lookup function that stands in for the environment, so each test
 * supplies its own variables.
 */
#include "config.hpp"

#include <gtest/gtest.h>

#include <map>

using norva::gateway_helper::parse_config;
using norva::gateway_helper::parse_upstream;

// Each row pairs an upstream URL with the parsed fields it must produce, and every row is checked
// field by field.
TEST(GatewayConfig, UpstreamUrlForms) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    uint16_t port;
    const char* authority;
    const char* prefix;
    const char* shown;
  };
  // A trailing /v1 segment and a trailing slash are removed from the prefix, but /v1beta stays.
  // The host is lowercased and unbracketed, while authority and shown keep the case as typed. A
  // missing port becomes 80 for http and 443 for https.
  const Case cases[] = {
      {"http://127.0.0.1:8080", false, "127.0.0.1", 8080, "127.0.0.1:8080", "", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", false, "127.0.0.1", 8080, "127.0.0.1:8080", "", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/v1", false, "127.0.0.1", 8080, "127.0.0.1:8080", "", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/v1/", false, "127.0.0.1", 8080, "127.0.0.1:8080", "", "http://127.0.0.1:8080"},
      {"https://Proxy.Example.net/s/42/v1", true, "proxy.example.net", 443, "Proxy.Example.net", "/s/42",
       "https://Proxy.Example.net/s/42"},
      {"http://[::1]:9000/base/", false, "::1", 9000, "[::1]:9000", "/base", "http://[::1]:9000/base"},
      {"HTTP://localhost", false, "localhost", 80, "localhost", "", "HTTP://localhost"},
      {"http://h:1/v1beta", false, "h", 1, "h:1", "/v1beta", "http://h:1/v1beta"},
  };
  for (const auto& c : cases) {
    auto u = parse_upstream(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error();
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->authority, c.authority) << c.url;
    EXPECT_EQ(u->prefix, c.prefix) << c.url;
    EXPECT_EQ(u->shown, c.shown) << c.url;
  }
  // Refused forms are an unknown or missing scheme, an empty host, user info, port 0 or above
  // 65535, a query, a fragment, a space, an unclosed bracket and an empty port.
  for (const char* bad : {"ftp://h/", "http://", "http://u:p@h/", "http://h:0/", "http://h:99999/", "http://h/?q=1",
                          "http://h/#f", "http://h /", "http://[::1/", "http://h:/", "127.0.0.1:8080"}) {
    EXPECT_FALSE(parse_upstream(bad)) << bad;
  }
}

TEST(GatewayConfig, CommandLineWinsOverEnvironment) {
  std::map<std::string, std::string> env = {{"NORVA_GW_ALIAS", "env-alias"},
                                            {"NORVA_SESSION_ID", "7"},
                                            {"NORVA_CP_URL", "https://cp.env"},
                                            {"NORVA_TUNNEL_TOKEN", "env-token"},
                                            {"NORVA_GW_VIDEO_API", ""}};
  // Answers from the map, with nullopt for names it does not hold, as a real environment lookup
  // would.
  auto lookup = [&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  // Here the alias, control plane URL and token come only from the environment, while --session-id
  // -3 overrides the environment's 7, so negative ids are accepted.
  auto c = parse_config({"--port", "8832", "--upstream", "http://127.0.0.1:8080", "--session-id", "-3"}, lookup);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->alias, "env-alias");
  EXPECT_EQ(c->session_id, -3);
  EXPECT_EQ(c->cp_url, "https://cp.env");
  EXPECT_EQ(c->tunnel_token, "env-token");
  EXPECT_FALSE(c->video_api) << "an empty variable counts as absent";

  c = parse_config({"--host", "127.0.0.1", "--port", "1", "--upstream", "http://h", "--alias", "arg-alias",
                    "--cp-url", "https://cp.arg", "--video-api", "vllm"},
                   lookup);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->alias, "arg-alias");
  EXPECT_EQ(c->cp_url, "https://cp.arg");
  EXPECT_EQ(c->video_api, "vllm");
}

// Each line lacks a required flag, names a host outside loopback, has a port above 65535, trailing
// junk in a number, an unknown flag or a flag with no value, or gives an alias that is a lone high
// byte.
TEST(GatewayConfig, RefusesBadCommandLines) {
  auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  const std::vector<std::vector<std::string_view>> bad = {
      {"--port", "1", "--upstream", "http://h"},                                         // no alias
      {"--port", "1", "--alias", "a"},                                                   // no upstream
      {"--upstream", "http://h", "--alias", "a"},                                        // no port
      {"--host", "0.0.0.0", "--port", "1", "--upstream", "http://h", "--alias", "a"},    // not loopback
      {"--host", "192.168.1.2", "--port", "1", "--upstream", "http://h", "--alias", "a"},
      {"--port", "65536", "--upstream", "http://h", "--alias", "a"},
      {"--port", "1", "--upstream", "http://h", "--alias", "a", "--session-id", "12x"},
      {"--port", "1", "--upstream", "http://h", "--alias", "a", "--bogus", "x"},
      {"--port", "1", "--upstream", "http://h", "--alias"},
      {"--port", "1", "--upstream", "http://h", "--alias", "\xff"},
  };
  for (const auto& args : bad) EXPECT_FALSE(parse_config(args, none)) << args.size();
  // Every loopback spelling is accepted, including any 127.x address and ::1 with or without
  // brackets, and port 0 is accepted too.
  for (const char* host : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost"}) {
    EXPECT_TRUE(parse_config({"--host", host, "--port", "0", "--upstream", "http://h", "--alias", "a"}, none)) << host;
  }
}
