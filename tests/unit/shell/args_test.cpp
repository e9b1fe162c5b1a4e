/*
 * Checks the messages Args gives when a command argument is missing, null, of the wrong JSON type
 * or out of range. It also checks that optional readers treat a missing or null key as absent, and
 * that each integer width accepts its exact limits. Each case reads one key through a lambda that
 * turns success into an empty string and failure into its message.
 */
#include "shell/args.hpp"

#include <gtest/gtest.h>

namespace norva::shell {
namespace {

// Args is built under the fixed command name "cmd", which is why every expected message names that
// command. An empty result means the read succeeded.
std::string error_of(const Json& args, const std::function<std::string(const Args&)>& read) {
  Args a(args, "cmd");
  return read(a);
}

TEST(Args, MessagesNameTheArgumentTheCommandAndTheProblem) {
  struct Case {
    Json args;
    std::function<std::string(const Args&)> read;
    std::string message;
  };
  // Mapping success to an empty string makes a case fail visibly if a read that should be refused
  // succeeds.
  auto u16 = [](const Args& a) { auto r = a.u16("port"); return r ? std::string() : r.error(); };
  auto str = [](const Args& a) { auto r = a.string("alias"); return r ? std::string() : r.error(); };
  auto i64 = [](const Args& a) { auto r = a.opt_i64("sessionId"); return r ? std::string() : r.error(); };
  auto u64 = [](const Args& a) { auto r = a.opt_u64("context"); return r ? std::string() : r.error(); };
  auto list = [](const Args& a) { auto r = a.opt_string_list("inputModalities"); return r ? std::string() : r.error(); };
  auto flag = [](const Args& a) { auto r = a.boolean("acceptTerms"); return r ? std::string() : r.error(); };
  const std::string p = "invalid args `";
  const Case cases[] = {
      {Json::object(), u16, p + "port` for command `cmd`: command cmd missing required key port"},
      {{{"port", nullptr}}, u16, p + "port` for command `cmd`: invalid type: null, expected u16"},
      {{{"port", 65536}}, u16, p + "port` for command `cmd`: invalid value: integer `65536`, expected u16"},
      {{{"port", 80.0}}, u16, p + "port` for command `cmd`: invalid type: floating point `80.0`, expected u16"},
      {{{"port", "80"}}, u16, p + "port` for command `cmd`: invalid type: string \"80\", expected u16"},
      {{{"alias", 5}}, str, p + "alias` for command `cmd`: invalid type: integer `5`, expected a string"},
      {{{"alias", Json::array()}}, str, p + "alias` for command `cmd`: invalid type: sequence, expected a string"},
      {{{"sessionId", 9223372036854775808ULL}}, i64,
       p + "sessionId` for command `cmd`: invalid value: integer `9223372036854775808`, expected i64"},
      {{{"context", -1}}, u64, p + "context` for command `cmd`: invalid value: integer `-1`, expected u64"},
      {{{"context", 1.5}}, u64, p + "context` for command `cmd`: invalid type: floating point `1.5`, expected u64"},
      {{{"inputModalities", {"text", 1}}}, list,
       p + "inputModalities` for command `cmd`: invalid type: integer `1`, expected a string"},
      {{{"acceptTerms", "true"}}, flag, p + "acceptTerms` for command `cmd`: invalid type: string \"true\", expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.args, c.read), c.message) << c.args.dump();
}

TEST(Args, OptionalMissingAndNullAreAbsentAndRangesHoldAtTheEdges) {
  // The values sit exactly at the edges. 65535 is the largest u16. neg is INT64_MIN, written as
  // -9223372036854775807 - 1 because the literal 9223372036854775808 has no signed type. big is
  // UINT64_MAX.
  const Json args{{"sessionId", nullptr}, {"port", 65535}, {"zero", 0}, {"neg", -9223372036854775807LL - 1},
                  {"big", 18446744073709551615ULL}};
  Args a(args, "cmd");
  EXPECT_EQ(*a.opt_i64("sessionId"), std::nullopt);
  EXPECT_EQ(*a.opt_i64("missing"), std::nullopt);
  EXPECT_EQ(*a.u16("port"), 65535);
  EXPECT_EQ(*a.u16("zero"), 0);
  // The opt_ readers return a result holding an optional, hence the double dereference.
  EXPECT_EQ(**a.opt_i64("neg"), INT64_MIN);
  EXPECT_EQ(**a.opt_u64("big"), UINT64_MAX);
}

}  // namespace
}  // namespace norva::shell
