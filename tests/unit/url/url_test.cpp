// The parts of a parsed URL that endpoint rules read: ports, credentials,
// presence of query and fragment, paths, relative resolution and messages.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "url/url.hpp"

namespace {

using norva::url::parse;

// A port equal to the scheme's default becomes nullopt, leading zeros included (0080 on http), as
// does an empty port. Other ports, 0, 65535 and any port on a non-special scheme are kept as
// numbers; a long run of leading zeros still yields 8080.
TEST(UrlPort, DefaultPortsVanishOthersStay) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"http://h:80/", std::nullopt},    {"http://h:0080/", std::nullopt},
      {"https://h:443/", std::nullopt},  {"ws://h:80/", std::nullopt},
      {"wss://h:443/", std::nullopt},    {"ftp://h:21/", std::nullopt},
      {"http://h:/", std::nullopt},      {"https://h:80/", 80},
      {"http://h:0/", 0},                {"http://h:65535/", 65535},
      {"foo://h:80/", 80},               {"http://[::1]:11434/v1", 11434},
      {"http://h:00000000000000000000000000008080/", 8080},
  };
  for (const auto& [input, port] : cases) {
    SCOPED_TRACE(input);
    const auto url = parse(input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->port.has_value(), port.has_value());
    if (port) {
      EXPECT_EQ(*url->port, *port);
    }
  }
}

TEST(UrlPort, InvalidPortsFail) {
  // Rejected: above 65535, even past any integer width, non-digits, a sign, a space, and any port
  // on a file URL.
  for (const char* input : {"http://h:65536/", "http://h:99999999999999999999/", "http://h:8a/",
                            "http://h:-1/", "http://h: 80/", "file://h:80/"}) {
    const auto url = parse(input);
    EXPECT_FALSE(url) << input;
  }
  EXPECT_EQ(parse("http://h:65536/").error(), "porta non valida");
}

struct CredentialCase {
  const char* input;
  const char* username;
  const char* password;
  // What has_credentials() must report: true when username or password is non-empty.
  bool credentials;
  const char* href;
};

TEST(UrlCredentials, UserAndPasswordPresence) {
  // An empty password is not serialized, so user:@h prints as user@h, and empty userinfo vanishes.
  // The last @ ends the userinfo: earlier @ signs are percent-encoded, and every colon after the
  // first goes into the password encoded.
  const CredentialCase cases[] = {
      {"http://user:pass@h/", "user", "pass", true, "http://user:pass@h/"},
      {"http://user@h/", "user", "", true, "http://user@h/"},
      {"http://user:@h/", "user", "", true, "http://user@h/"},
      {"http://:pass@h/", "", "pass", true, "http://:pass@h/"},
      {"http://@h/", "", "", false, "http://h/"},
      {"http://:@h/", "", "", false, "http://h/"},
      {"http://a@b@h/", "a%40b", "", true, "http://a%40b@h/"},
      {"http://u:p:q@h/", "u", "p%3Aq", true, "http://u:p%3Aq@h/"},
      {"http://us er:p@ss@h/", "us%20er", "p%40ss", true, "http://us%20er:p%40ss@h/"},
      {"http://h/", "", "", false, "http://h/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = parse(c.input);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->username, c.username);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->has_credentials(), c.credentials);
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->hostname(), "h");
  }
  // Userinfo with no host after it fails, with or without a port.
  EXPECT_FALSE(parse("http://user@/"));
  EXPECT_FALSE(parse("http://user:pass@:80/"));
}

// query and fragment are absent without ? or #, and present but empty for a bare ? or #; search()
// and hash() return "" in both cases, so only the optionals or href tell them apart.
TEST(UrlComponents, EmptyQueryAndFragmentAreStillPresent) {
  const auto bare = parse("https://h/p");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->query);
  EXPECT_FALSE(bare->fragment);

  const auto empty = parse("https://h/p?#");
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->query);
  ASSERT_TRUE(empty->fragment);
  EXPECT_EQ(*empty->query, "");
  EXPECT_EQ(empty->search(), "");
  EXPECT_EQ(empty->hash(), "");
  EXPECT_EQ(empty->href(), "https://h/p?#");

  // Spaces are encoded in query and fragment, and so is the apostrophe in this https query;
  // serialize with true leaves out the fragment.
  const auto full = parse("https://h/p?a=1 2&b='#x y");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->search(), "?a=1%202&b=%27");
  EXPECT_EQ(full->hash(), "#x%20y");
  EXPECT_EQ(norva::url::serialize(*full, true), "https://h/p?a=1%202&b=%27");
}

TEST(UrlComponents, PathsAreNormalised) {
  // Dot segments, percent-encoded ones included, are removed and never climb above the root;
  // backslashes act as slashes only on special schemes, so foo keeps a\b as one segment. Empty
  // segments stay, a file drive letter gets : for | and survives .., and mailto's path is returned
  // as is.
  const std::pair<const char*, const char*> cases[] = {
      {"https://h", "/"},
      {"https://h/a/../b/./c", "/b/c"},
      {"https://h/a/%2e%2E/b/%2e", "/b/"},
      {"https://h/../../x", "/x"},
      {"https://h\\a\\b", "/a/b"},
      {"https://h/v1//", "/v1//"},
      {"https://h/{x}^`", "/%7Bx%7D%5E%60"},
      {"file:///C|/x/../..", "/C:/"},
      {"file:c:\\dir\\..", "/c:/"},
      {"foo://h/a\\b/..", "/"},
      {"mailto:a@b.c", "a@b.c"},
  };
  for (const auto& [input, pathname] : cases) {
    const auto url = parse(input);
    ASSERT_TRUE(url) << input << ": " << url.error();
    EXPECT_EQ(url->pathname(), pathname) << input;
  }
  // No slash after the scheme makes the path opaque: has_opaque_path() is true and the segment
  // list stays empty.
  const auto opaque = parse("data:text/plain,hi");
  ASSERT_TRUE(opaque);
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_TRUE(opaque->path.empty());
}

TEST(UrlComponents, RelativeResolution) {
  const auto base = parse("http://user:pw@example.org:8080/a/b/c?q#f");
  ASSERT_TRUE(base);
  // References keep the base's userinfo, host and port; an empty one drops only the fragment; //
  // replaces the whole authority. https:d, a different special scheme, is absolute with d as its
  // host, while http:d, the base's own scheme, resolves relative to the base.
  const std::pair<const char*, const char*> cases[] = {
      {"d", "http://user:pw@example.org:8080/a/b/d"},
      {"../d", "http://user:pw@example.org:8080/a/d"},
      {"/d", "http://user:pw@example.org:8080/d"},
      {"?x", "http://user:pw@example.org:8080/a/b/c?x"},
      {"#y", "http://user:pw@example.org:8080/a/b/c?q#y"},
      {"", "http://user:pw@example.org:8080/a/b/c?q"},
      {"//other/d", "http://other/d"},
      {"https:d", "https://d/"},
      {"http:d", "http://user:pw@example.org:8080/a/b/d"},
  };
  for (const auto& [input, href] : cases) {
    const auto url = parse(input, &*base);
    ASSERT_TRUE(url) << input << ": " << url.error();
    EXPECT_EQ(url->href(), href) << input;
  }
  const auto no_base = parse("/v1/models");
  ASSERT_FALSE(no_base);
  EXPECT_EQ(no_base.error(), "URL relativo senza base");
  // An opaque-path base resolves only fragment-only references.
  const auto opaque_base = parse("about:blank");
  ASSERT_TRUE(opaque_base);
  EXPECT_FALSE(parse("x#y", &*opaque_base));
  EXPECT_EQ(parse("#y", &*opaque_base)->href(), "about:blank#y");
}

TEST(UrlComponents, InputCleanupAndEncoding) {
  // Leading and trailing controls and spaces are stripped, tabs and newlines anywhere removed, the
  // scheme lowercased, an invalid UTF-8 byte replaced by the encoded replacement character, and
  // DEL in the fragment percent-encoded.
  const auto url = parse(" \t\x01HTTPS://h/a\tb\nc?\xFF#\x7F \x1F");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->href(), "https://h/abc?%EF%BF%BD#%7F");
}

TEST(UrlComponents, Origin) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://h:443/x", "https://h"},
      {"http://h:8080/x", "http://h:8080"},
      {"blob:https://h/uuid", "https://h"},
      {"blob:file:///x", "null"},
      {"file:///x", "null"},
      {"foo://h/", "null"},
  };
  for (const auto& [input, origin] : cases) {
    const auto url = parse(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->origin(), origin) << input;
  }
}

}  // namespace
