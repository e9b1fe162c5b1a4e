// Semantic version precedence and the release date's text form.
#include <gtest/gtest.h>

#include "platform/updater.hpp"

namespace norva::updater {
namespace {

// Each pair is checked both ways, so compare must be antisymmetric, with 1 meaning a ranks above
// b. Numbers compare by value (0.10.0 above 0.9.9, beta.11 above beta.2), a pre-release ranks
// below its release, more identifiers above fewer, numeric identifiers below alphanumeric ones,
// build metadata is ignored, a leading v is accepted, and components reach the 64-bit unsigned
// maximum.
TEST(UpdaterVersion, ComparesBySemanticVersionPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"0.3.0", "0.3.0", 0},          {"0.3.1", "0.3.0", 1},          {"0.10.0", "0.9.9", 1},
      {"1.0.0", "0.99.99", 1},        {"0.3.0-rc.1", "0.3.0", -1},    {"0.3.0-alpha", "0.3.0-alpha.1", -1},
      {"0.3.0-alpha.1", "0.3.0-alpha.beta", -1}, {"0.3.0-beta.2", "0.3.0-beta.11", -1},
      {"0.3.0-rc.1", "0.3.0-beta", 1}, {"0.3.0+build.5", "0.3.0", 0}, {"v0.4.0", "0.3.0", 1},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", 1},
  };
  for (const auto& c : cases) {
    auto a = parse_version(c.a);
    auto b = parse_version(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare(*a, *b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(compare(*b, *a), -c.order) << c.b << " vs " << c.a;
  }
  // text() drops the leading v but keeps pre-release and build parts.
  EXPECT_EQ(parse_version("v1.2.3-rc.1+abc")->text(), "1.2.3-rc.1+abc");
}

TEST(UpdaterVersion, RefusesWhatIsNotASemanticVersion) {
  // Refused: a count of parts other than three, leading zeros in numbers or numeric identifiers,
  // empty pre-release, build or identifier, non-digits, surrounding spaces, and a component one
  // past the 64-bit unsigned maximum.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+",
                          "1.2.3-a..b", "1.2.x", " 1.2.3", "1.2.3 ", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_version(bad)) << bad;
  }
}

TEST(UpdaterVersion, TextLongerThan256CharactersIsRefused) {
  // Long but well formed: a pre-release identifier of digits after "1.2.3-".
  const auto of_length = [](size_t n, const std::string& head = "1.2.3-") { return head + std::string(n - head.size(), '7'); };
  EXPECT_TRUE(parse_version(of_length(256)));
  EXPECT_TRUE(parse_version(of_length(256, "v1.2.3-")));
  for (size_t n : {257u, 10006u}) {
    auto v = parse_version(of_length(n));
    ASSERT_FALSE(v) << n;
    EXPECT_EQ(v.error(), "versione più lunga di 256 caratteri");
  }
}

// The hour has no leading zero, the fraction keeps at least one digit with trailing zeros dropped
// (.250 gives .25) and is cut after nine digits, and the offset is written as ±hh:mm:ss, with
// -00:00 as +00:00:00. Lowercase t and z are accepted.
TEST(UpdaterDate, WrittenAsDateHourWithoutZeroFractionAndOffset) {
  struct Case {
    const char* rfc3339;
    const char* text;
  } cases[] = {
      {"2025-06-01T09:30:00Z", "2025-06-01 9:30:00.0 +00:00:00"},
      {"2024-02-29t23:05:07.250+02:00", "2024-02-29 23:05:07.25 +02:00:00"},
      {"2025-01-01T00:00:00.123456789123-05:30", "2025-01-01 0:00:00.123456789 -05:30:00"},
      {"2025-12-31T12:00:09.000001z", "2025-12-31 12:00:09.000001 +00:00:00"},
      {"2025-06-01T09:30:00-00:00", "2025-06-01 9:30:00.0 +00:00:00"},
  };
  for (const auto& c : cases) {
    auto d = parse_rfc3339(c.rfc3339);
    ASSERT_TRUE(d) << c.rfc3339 << ": " << d.error();
    EXPECT_EQ(d->text(), c.text) << c.rfc3339;
  }
}

TEST(UpdaterDate, RefusesMalformedDates) {
  // Refused: no time, a space separator, February 29 of a non-leap year, month 13, hour 24, second
  // 60, no offset, an empty fraction, a one-digit offset hour, offset 24 and trailing text.
  for (const char* bad : {"2025-06-01", "2025-06-01 09:30:00Z", "2023-02-29T00:00:00Z", "2025-13-01T00:00:00Z",
                          "2025-06-01T24:00:00Z", "2025-06-01T09:30:60Z", "2025-06-01T09:30:00", "2025-06-01T09:30:00.Z",
                          "2025-06-01T09:30:00+2:00", "2025-06-01T09:30:00+24:00", "2025-06-01T09:30:00Zjunk"}) {
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace norva::updater
