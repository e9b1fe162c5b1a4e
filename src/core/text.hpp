#pragma once
#include <string>
#include <string_view>

namespace norva::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool valid_utf8(std::string_view bytes);

// Leading and trailing ASCII white space removed (space, tab, CR, LF, FF, VT).
std::string_view trim(std::string_view s);

bool starts_with_icase(std::string_view s, std::string_view prefix);

}  // namespace norva::text
