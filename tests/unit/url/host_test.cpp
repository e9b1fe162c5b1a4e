// Host kinds as callers read them, IPv6 compression, and the UTS #46 cases
// where libidn2 alone would differ from the URL Standard.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "url/url.hpp"

namespace {

using norva::url::HostKind;

// kind nullopt means the URL must have no host; hostname is what hostname() must return, empty
// when hostless.
struct KindCase {
  const char* input;
  std::optional<HostKind> kind;  // nullopt: the URL has no host at all
  const char* hostname;
};

TEST(UrlHost, KindAndSerialisedForm) {
  const KindCase cases[] = {
      {"https://Example.COM/", HostKind::domain, "example.com"},
      {"http://localhost./", HostKind::domain, "localhost."},
      {"http://127.0.0.1:8080/", HostKind::ipv4, "127.0.0.1"},
      {"http://0x7f.1/", HostKind::ipv4, "127.0.0.1"},
      {"http://2130706433/", HostKind::ipv4, "127.0.0.1"},
      {"http://0300.0250.1.012/", HostKind::ipv4, "192.168.1.10"},
      {"http://172.32.0.1./", HostKind::ipv4, "172.32.0.1"},
      {"http://[::1]/", HostKind::ipv6, "[::1]"},
      {"http://[0:0::FFFF:7f00:1]/", HostKind::ipv6, "[::ffff:7f00:1]"},
      {"http://[::127.0.0.1]/", HostKind::ipv6, "[::7f00:1]"},
      {"foo://127.0.0.1/", HostKind::opaque, "127.0.0.1"},  // never an address
      {"foo://H%41st/", HostKind::opaque, "H%41st"},
      {"foo://ü/", HostKind::opaque, "%C3%BC"},
      {"foo:///p", HostKind::empty, ""},
      {"file:///etc/hosts", HostKind::empty, ""},
      {"file://LOCALHOST/x", HostKind::empty, ""},
      {"file://server/share", HostKind::domain, "server"},
      {"foo:opaque", std::nullopt, ""},
      {"foo:/path", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto url = norva::url::parse(c.input);
    ASSERT_TRUE(url) << url.error();
    // Checked first, and fatal on mismatch, so host is never read when it is absent.
    ASSERT_EQ(url->host.has_value(), c.kind.has_value());
    if (c.kind) {
      EXPECT_EQ(url->host->kind, *c.kind);
    }
    EXPECT_EQ(url->hostname(), c.hostname);
  }
}

TEST(UrlHost, AddressValuesForRangeChecks) {
  const auto v4 = norva::url::parse("http://10.1.2.3/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host->ipv4, 0x0A010203u);
  const auto v6 = norva::url::parse("http://[::1]/");
  ASSERT_TRUE(v6);
  // ipv6 is eight 16-bit pieces in order, so ::1 is seven zeros then 1.
  const std::array<std::uint16_t, 8> loopback{0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(v6->host->ipv6, loopback);
}

TEST(UrlHost, InvalidHostsFail) {
  // Fails on an IPv4 part above 255 or a fifth part, a number past 32 bits, an invalid numeric
  // last label, unbalanced or overlong IPv6, forbidden host characters raw or percent-encoded, an
  // empty host and an empty xn-- label.
  for (const char* input :
       {"http://1.2.3.256/", "http://1.2.3.4.5/", "http://0x100000000/", "http://1.2.3.09/",
        "http://foo.09/", "http://[::1/", "http://[::1]x/", "http://[1:2:3:4:5:6:7:8:9]/",
        "http://[::1::]/", "http://[::1.2.3]/", "http://a b/", "http://exa%00mple/",
        "http://exa%25mple/", "http://a<b/", "http:///", "http://xn--/", "foo://a b/",
        "http://\xC3\xA4%FF/", "http://%C2%AD/"}) {
    EXPECT_FALSE(norva::url::parse(input)) << input;
  }
}

TEST(UrlHost, Ipv6CompressesTheFirstLongestZeroRun) {
  // The longest zero run wins, the first of equal runs is chosen, and a single zero is never
  // compressed: 1:0:0:2:0:0:3:4 has two runs of two and becomes 1::2:0:0:3:4. Hex digits come out
  // lowercase.
  const std::pair<const char*, const char*> cases[] = {
      {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]"},
      {"[1:0:0:2:0:0:3:4]", "[1::2:0:0:3:4]"},
      {"[1:0:2:0:3:0:4:0]", "[1:0:2:0:3:0:4:0]"},
      {"[0:0:1:0:0:0:0:0]", "[0:0:1::]"},
      {"[0:0:0:0:0:0:0:0]", "[::]"},
      {"[ABCD:EF01:2345:6789:ABCD:EF01:2345:6789]", "[abcd:ef01:2345:6789:abcd:ef01:2345:6789]"},
  };
  for (const auto& [input, expected] : cases) {
    const auto host = norva::url::parse_host(input);
    ASSERT_TRUE(host) << input;
    EXPECT_EQ(host->serialize(), expected);
  }
}

// Host of "https://<input>/x"; nullptr where parsing must fail. The first
// block is web-platform-tests url/resources/toascii.json (commit 0b3b98ca),
// all of it; the rest reach the stand-in paths around libidn2, with expected
// values from an independent implementation.
TEST(UrlHost, DomainToAscii) {
  const std::pair<const char*, const char*> cases[] = {
      {"aa--", "aa--"},
      {"a\u2020--", "xn--a---kp0a"},
      {"ab--c", "ab--c"},
      {"-x", "-x"},
      {"-\u2020", "xn----xhn"},
      {"-x.xn--zca", "-x.xn--zca"},
      {"-x.\u00DF", "-x.xn--zca"},
      {"x-.xn--zca", "x-.xn--zca"},
      {"x-.\u00DF", "x-.xn--zca"},
      {"x..xn--zca", "x..xn--zca"},
      {"x..\u00DF", "x..xn--zca"},
      {"xn--a", nullptr},
      {"xn--a.xn--zca", nullptr},
      {"xn--a.\u00DF", nullptr},
      {"xn--ls8h=", nullptr},
      {"xn--te\u0161la", nullptr},
      {"xn--zca.xn--zca", "xn--zca.xn--zca"},
      {"xn--zca.\u00DF", "xn--zca.xn--zca"},
      {"ab--c.xn--zca", "ab--c.xn--zca"},
      {"ab--c.\u00DF", "ab--c.xn--zca"},
      {"\u200D.example", nullptr},
      {"xn--1ug.example", nullptr},
      {"\u064Aa", nullptr},
      {"\u064A.", "xn--mhb."},
      {"1.\u064A", "1.xn--mhb"},
      {"\u064A.1", nullptr},
      {"xn--mhb.1", nullptr},
      {"xn--a-yoc", nullptr},
      {"\u0DC1\u0DCA\u200D\u0DBB\u0DD3", "xn--10cl1a0b660p"},
      {"\u0646\u0627\u0645\u0647\u200C\u0627\u06CC", "xn--mgba3gch31f060k"},
      {"\uFFFD.com", nullptr},
      {"xn--zn7c.com", nullptr},
      {"x01234567890123456789012345678901234567890123456789012345678901x",
       "x01234567890123456789012345678901234567890123456789012345678901x"},
      {"x01234567890123456789012345678901234567890123456789012345678901\u2020",
       "xn--x01234567890123456789012345678901234567890123456789012345678901-6963b"},
      {"x01234567890123456789012345678901234567890123456789012345678901x.xn--zca",
       "x01234567890123456789012345678901234567890123456789012345678901x.xn--zca"},
      {"x01234567890123456789012345678901234567890123456789012345678901x.\u00DF",
       "x01234567890123456789012345678901234567890123456789012345678901x.xn--zca"},
      {"a\u00ADb", "ab"},
      {"\u2260", "xn--1ch"},
      {"\u226E", "xn--gdh"},
      {"\u226F", "xn--hdh"},
      // Symbols that IDNA2008 disallows and UTS #46 accepts, with and
      // without the characters the two processing modes treat differently.
      {"%e2%98%83", "xn--n3h"},
      {"exa\u2603mple\u00DF.com", "xn--example-6va1866f.com"},
      {"fa\u00DF\U0001F4A9", "xn--fa-hia89822c"},
      {"\u03A3\u0391\u03A3\u2603", "xn--mxa9ab6816a"},
      {"a-\u2603-", "xn--a---tm5a"},
      {"ab--\u2603", "xn--ab---8g3b"},
      {"Stra\u00DFe\u3002de", "xn--strae-oqa.de"},
      // ASCII punctuation that UTS #46 allows without the STD3 rules.
      {"a~\u00E9", "xn--a~-cja"},
  };
  for (const auto& [input, expected] : cases) {
    const std::string text = std::string("https://") + input + "/x";
    const auto url = norva::url::parse(text);
    // nullptr means the parse must fail; on an unexpected success the host produced is printed.
    if (expected == nullptr) {
      EXPECT_FALSE(url) << input << " gave " << (url ? url->host_string() : "");
    } else {
      ASSERT_TRUE(url) << input << ": " << url.error();
      EXPECT_EQ(url->host_string(), expected) << input;
    }
  }
  // The toascii.json domains longer than DNS allows.
  const std::string long_domain =
      "01234567890123456789012345678901234567890123456789.01234567890123456789012345678901"
      "234567890123456789.01234567890123456789012345678901234567890123456789.0123456789012"
      "3456789012345678901234567890123456789.0123456789012345678901234567890123456789012345678";
  // One final label is appended to a domain longer than DNS allows, and the parse must still
  // succeed with the whole name kept.
  const std::pair<const char*, const char*> last_labels[] = {
      {"x", "x"}, {"xn--zca", "xn--zca"}, {"\u00DF", "xn--zca"}};
  for (const auto& [input, expected] : last_labels) {
    const auto url = norva::url::parse("https://" + long_domain + "." + input + "/x");
    ASSERT_TRUE(url) << input << ": " << url.error();
    EXPECT_EQ(url->hostname(), long_domain + "." + expected);
  }
}

TEST(UrlHost, LongLabelsAreEncodedWithoutTheDnsLimit) {
  std::string label;
  // Thirty repeats of a two-character pair give a label whose ASCII form exceeds the DNS label
  // limit, yet it is returned whole.
  for (int i = 0; i < 30; ++i) label += "\u4F8B\u3048";
  const auto url = norva::url::parse("https://" + label + "/");
  ASSERT_TRUE(url) << url.error();
  EXPECT_EQ(url->hostname(),
            "xn--r8jaaaaaaaaaaaaaaaaaaaaaaaaaaaaa7719vbabbbbbbbbbbbbbbbbbbbbbbbbbbbb");
}

}  // namespace
