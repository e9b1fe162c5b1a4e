#pragma once
// OpenCode's configuration is JSON with line comments.
#include <string>
#include <string_view>

namespace norva::opencode {

// The text with every "//" line comment outside JSON strings dropped, up to
// (not including) the line break that ends it. Strings are copied untouched,
// backslash escapes included; block comments are not recognised, so a file
// using them stays unparsable rather than being half understood.
std::string strip_comments(std::string_view text);

}  // namespace norva::opencode
