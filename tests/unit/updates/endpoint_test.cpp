// Which control-plane addresses may serve updates, and the address made from them.
#include <gtest/gtest.h>

#include "updates/updates.hpp"

namespace norva::updates {
namespace {

// The update path with the placeholders {{target}}, {{arch}} and {{current_version}}
// percent-encoded; "%7B%7B" is "{{".
constexpr const char* kMarkers = "/v1/app/update/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D";

// Any number of trailing slashes and the surrounding white space are dropped, then the path is
// appended. A base path such as "/base" is kept.
TEST(UpdateEndpoint, AppendsTheUpdatePathAfterExactlyOneSlash) {
  struct Case {
    const char* cp_url;
    std::string expected;
  } cases[] = {
      {"http://localhost:8080/", std::string("http://localhost:8080") + kMarkers},
      {"  https://cp.example.com///\n", std::string("https://cp.example.com") + kMarkers},
      {"https://cp.example.com/base/", std::string("https://cp.example.com/base") + kMarkers},
      // White space is trimmed the Unicode way (no-break and ideographic spaces).
      {"\u00a0https://cp.example.com\u3000", std::string("https://cp.example.com") + kMarkers},
  };
  for (const auto& c : cases) {
    auto r = update_endpoint(c.cp_url);
    ASSERT_TRUE(r) << c.cp_url << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.cp_url;
  }
}

TEST(UpdateEndpoint, PlainHttpOnlyForLocalAndPrivateHosts) {
  const char* accepted[] = {
      "http://localhost",       "http://LOCALHOST:1420", "http://127.0.0.1:9",  "http://127.255.0.9",
      "http://10.1.2.3",        "http://172.16.0.1",     "http://172.31.255.1", "http://192.168.1.10",
      "http://[::1]:8080/",     "https://203.0.113.7",   "https://[2001:db8::1]",
  };
  for (const char* url : accepted) EXPECT_TRUE(update_endpoint(url)) << url;

  const char* refused[] = {
      "http://cp.example.com", "http://172.32.0.1",       "http://172.15.255.255", "http://192.169.0.1",
      "http://11.0.0.1",       "http://[::2]",            "http://localhost.example.com",
      "http://foo.localhost",  "ftp://cp.example.com",    "file:///tmp/x",
  };
  for (const char* url : refused) {
    auto r = update_endpoint(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), kHttpsRequired) << url;
  }
}

// Each error starts with kBadServerUrl and is strictly longer, so a reason always follows the
// fixed prefix.
TEST(UpdateEndpoint, AnUnparsableAddressSaysWhy) {
  for (const char* url : {"", "cp.example.com", "https://[::1", "http://exa mple.com"}) {
    auto r = update_endpoint(url);
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().starts_with(kBadServerUrl)) << r.error();
    EXPECT_GT(r.error().size(), std::string(kBadServerUrl).size()) << url;
  }
}

}  // namespace
}  // namespace norva::updates
