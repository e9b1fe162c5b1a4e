/*
 * Checks that parse_json bounds nesting and reports why it failed, and that dump_json survives
 * invalid UTF-8. Nesting of 128 arrays or objects parses, while 129 is TooDeep even when mixed
 * with other values. Brackets inside strings do not count, and unbalanced or empty text is
 * Malformed. Each case checks the error code and that the result is discarded exactly when there
 * is an error, for both Json and plain nlohmann::json.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norva {
namespace {

// arrays(3) gives "[[[]]]", three levels deep.
std::string arrays(int levels) { return std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']'); }

// objects(2) gives {"k":{"k":1}}.
std::string objects(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += "{\"k\":";
  s += "1";
  for (int i = 0; i < levels; ++i) s += "}";
  return s;
}

TEST(ParseJson, BoundsNestingAndSaysWhy) {
  struct Case {
    std::string text;
    JsonError error;
  };
  const Case cases[] = {
      {arrays(128), JsonError::None},
      {objects(128), JsonError::None},
      {"{\"a\":" + arrays(127) + ",\"b\":\"[[[[\"}", JsonError::None},  // brackets in strings are text
      {arrays(129), JsonError::TooDeep},
      {objects(129), JsonError::TooDeep},
      {"[1,{\"a\":" + arrays(200) + "}]", JsonError::TooDeep},
      {arrays(200000), JsonError::TooDeep},  // refused without building it
      {"[[1]", JsonError::Malformed},
      {"", JsonError::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    // Starting at Malformed means a parse that never writes the error fails every None case.
    JsonError error = JsonError::Malformed;
    Json j = parse_json(c.text, &error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(j.is_discarded(), c.error != JsonError::None);
    // The plain nlohmann type reads the same way (OpenCode's configuration uses it).
    EXPECT_EQ(parse_json<nlohmann::json>(c.text).is_discarded(), c.error != JsonError::None);
  }
  // The dump keeps "b" before "a", in input order.
  EXPECT_EQ(parse_json(R"({"b":1,"a":[2]})").dump(), R"({"b":1,"a":[2]})");
}

TEST(DumpJson, TextThatIsNotUtf8IsReplacedNotThrownOn) {
  Json j = {{"message", std::string("caf\xC3", 4)}};
  EXPECT_EQ(dump_json(j), "{\"message\":\"caf\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace norva
