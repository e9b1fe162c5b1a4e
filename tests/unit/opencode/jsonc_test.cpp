/*
 * Checks strip_comments against a table of inputs and exact expected outputs, one parameterised
 * test per row, named after the row's name field. The rows pin down its rules: a double slash
 * outside a double-quoted string drops the rest of the line but keeps the line break, whether \n
 * or a lone \r. Backslash escapes are honoured inside strings, block comments are copied
 * untouched, and unterminated strings or a trailing backslash are passed through as is.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "opencode/jsonc.hpp"

namespace {

// One row: the text given to strip_comments and the exact text it must return; name becomes the
// test's suffix.
struct StripCase {
  const char* name;
  std::string input;
  std::string expected;
};

// Keeps the test names readable instead of dumping the struct's bytes.
void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

// Parameterised fixture; each instantiated row runs the single test below once.
class OpenCodeStripComments : public ::testing::TestWithParam<StripCase> {};

// Compares whole strings, so a stray space or line break left behind or lost fails the row.
TEST_P(OpenCodeStripComments, DropsLineCommentsOutsideStringsOnly) {
  EXPECT_EQ(norva::opencode::strip_comments(GetParam().input), GetParam().expected);
}

// The naming lambda uses each row's name as the test suffix, so names must stay unique and made
// only of letters, digits and underscores as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, OpenCodeStripComments,
    ::testing::Values(
        StripCase{"empty", "", ""},
        StripCase{"comment_keeps_line_break", "// head\n{}", "\n{}"},
        StripCase{"trailing_comment", "{\"a\": 1} // note\n", "{\"a\": 1} \n"},
        StripCase{"comment_at_end_of_text", "{}\n// last", "{}\n"},
        StripCase{"only_slashes", "///", ""},
        StripCase{"crlf_kept", "{} // c\r\n{}", "{} \r\n{}"},
        StripCase{"lone_cr_ends_comment", "// c\r{}", "\r{}"},
        StripCase{"url_in_string", "{\"u\": \"http://h/v1\"} // x", "{\"u\": \"http://h/v1\"} "},
        StripCase{"block_opener_in_string", "[\"/* not */\", 1]", "[\"/* not */\", 1]"},
        StripCase{"escaped_quote_keeps_string_open", R"({"a": "q\"//x"} // y)", R"({"a": "q\"//x"} )"},
        StripCase{"escaped_backslash_closes_string", R"(["\\"//c)", R"(["\\")"},
        StripCase{"single_slash_copied", "1 / 2", "1 / 2"},
        StripCase{"block_comment_not_recognised", "/* x */ {}", "/* x */ {}"},
        StripCase{"line_comment_inside_block_comment", "/* a // b */\n{}", "/* a \n{}"},
        StripCase{"unterminated_string", "\"abc // d", "\"abc // d"},
        StripCase{"backslash_at_end", "\"ab\\", "\"ab\\"},
        StripCase{"utf8_copied", "{\"n\": \"caff\xC3\xA8 // \xE2\x80\x94\"}//\xC3\xA8", "{\"n\": \"caff\xC3\xA8 // \xE2\x80\x94\"}"}),
    [](const ::testing::TestParamInfo<StripCase>& tp) { return std::string(tp.param.name); });

}  // namespace
