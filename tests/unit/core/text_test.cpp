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

TEST(Trim, RemovesAsciiSpaceOnBothEnds) {
  EXPECT_EQ(trim("  \t a b \r\n"), "a b");
  EXPECT_EQ(trim(" \n "), "");
}

}  // namespace
}  // namespace norva::text
