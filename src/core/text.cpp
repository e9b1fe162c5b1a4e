/*
 * UTF-8 checking and lossy repair built on utf8_sequence, ASCII and Unicode white-space trimming,
 * and an ASCII case-insensitive prefix test.
 */
#include "core/text.hpp"

#include <cctype>

namespace norva::text {

bool valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // ASCII bytes skip utf8_sequence; an empty input is valid.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t len = utf8_sequence(bytes.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (valid_utf8(bytes)) return std::string(bytes);
  // Each maximal invalid subpart becomes one U+FFFD: in "a\xE2\x82" the lead E2 needs two more
  // bytes but only 82 follows, so invalid is 2 and the output is "a" plus one replacement. invalid
  // is at least 1, so the loop always advances.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size() + 16);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t invalid = 0;
    const size_t len = utf8_sequence(bytes.substr(i), &invalid);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      i += invalid;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// Length of the white-space character that `s` starts with, 0 when it starts with something else.
size_t leading_white_space(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  // A three-byte sequence is decoded only as far as needed to compare it with the listed code
  // points.
  if ((b(0) >= 0x09 && b(0) <= 0x0D) || b(0) == 0x20) return 1;
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
    const unsigned cp = ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
        cp == 0x205F || cp == 0x3000)
      return 3;
  }
  return 0;
}

// Length of the white-space character that `s` ends with.
size_t trailing_white_space(std::string_view s) {
  // Tries one-, two- and three-byte suffixes and takes the first that leading_white_space consumes
  // whole: for text ending in C2 A0 (U+00A0), A0 alone fails and two bytes give 2.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (leading_white_space(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) {
  while (size_t n = leading_white_space(s)) s.remove_prefix(n);
  while (size_t n = trailing_white_space(s)) s.remove_suffix(n);
  return s;
}

bool starts_with_icase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // Folding uses std::tolower on each byte, so it follows the current C locale; an empty prefix
    // always matches.
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

}  // namespace norva::text
