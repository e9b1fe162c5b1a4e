#pragma once
// Code point and percent-encoding helpers shared by the URL and host parsers.
#include <string>
#include <string_view>

namespace norva::url::detail {

// UTF-8 to code points; each ill-formed sequence becomes one U+FFFD, as a
// browser's decoder does.
std::u32string decode_utf8(std::string_view bytes);

// Strict decoding: false on any ill-formed sequence.
bool decode_utf8_strict(std::string_view bytes, std::u32string& out);

void append_utf8(std::string& out, char32_t c);

enum class EncodeSet {
  c0_control,     // C0 controls and everything above U+007E
  fragment,       // + space " < > `
  query,          // C0 + space " # < >
  special_query,  // query + '
  path,           // query + ? ^ ` { }
  userinfo,       // path + / : ; = @ [ \ ] |
};

// Appends c, UTF-8 percent-encoded when it is in the set.
void percent_encode(std::string& out, char32_t c, EncodeSet set);

// "%41" becomes "A"; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view input);

inline bool is_ascii_alpha(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}
inline char32_t ascii_lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 0x20 : c; }

}  // namespace norva::url::detail
