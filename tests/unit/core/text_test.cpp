#include "core/text.hpp"

#include <gtest/gtest.h>

namespace norva::text {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesEveryMalformedShape) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"gi\xc3\xa0 occupata", true},        // à
      {"\xe2\x80\x94", true},               // em dash
      {"\xf0\x9f\x98\x80", true},           // 4-byte
      {"\xf4\x8f\xbf\xbf", true},           // U+10FFFF
      {"\xc0\xaf", false},                  // overlong
      {"\xe0\x80\xaf", false},              // overlong 3-byte
      {"\xed\xa0\x80", false},              // surrogate
      {"\xf4\x90\x80\x80", false},          // above U+10FFFF
      {"\xc3", false},                      // truncated at the end
      {"\xe2\x80", false},
      {"\x80", false},                      // lone continuation
      {"\xff", false},
      {"a\xc3(", false},                    // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyTextReplacesEachMaximalInvalidSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"gi\xc3\xa0", "gi\xc3\xa0"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x80", "\xef\xbf\xbd"},                       // truncated: one replacement
      {"\xe2\x80(", "\xef\xbf\xbd("},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate: three subparts
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out) << testing::PrintToString(in);
}

TEST(Trim, RemovesAsciiSpaceOnBothEnds) {
  EXPECT_EQ(trim("  \t a b \r\n"), "a b");
  EXPECT_EQ(trim(" \n "), "");
}

TEST(Trim, WhiteSpaceTrimmingKnowsEveryUnicodeSpaceAndNothingElse) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\r abc \r\n", "abc"},
      {"\xc2\xa0" "abc" "\xc2\xa0", "abc"},                        // no-break space
      {"\xc2\x85" "abc" "\xe2\x80\xa8", "abc"},                    // next line, line separator
      {"\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a" "a b", "a b"},       // ogham, en quad, hair space
      {"a b" "\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80\xe2\x80\xa9", "a b"},  // narrow nbsp, math, ideographic, para
      {"\xc2\xa0 \xe3\x80\x80", ""},
      {"\xe2\x80\x8b" "abc" "\xef\xbb\xbf", "\xe2\x80\x8b" "abc" "\xef\xbb\xbf"},  // zero width, BOM: not spaces
      {"abc\xc2", "abc\xc2"},                                      // a broken sequence stays
      {"\xa0" "abc" "\xa0", "\xa0" "abc" "\xa0"},                  // a lone continuation byte is not a space
      {"caff\xc3\xa8\xc2\xa0", "caff\xc3\xa8"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << testing::PrintToString(in);
}

}  // namespace
}  // namespace norva::text
