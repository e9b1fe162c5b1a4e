/*
 * Converts between UTF-8 bytes and code points, and applies URL percent-encoding and decoding.
 * decode_one reads one sequence and bounds the second byte by the lead byte, so overlong forms,
 * surrogates and values above U+10FFFF are ill-formed. decode_utf8 replaces each ill-formed
 * sequence with U+FFFD, while decode_utf8_strict stops at the first one. percent_encode either
 * copies a character or writes its UTF-8 bytes as %XX, as in_set decides, and percent_decode turns
 * %XX back into bytes.
 */
#include "url/encoding.hpp"

#include <cstdint>

namespace norva::url::detail {

namespace {

// Decodes one sequence at `i`. Returns the code point, or -1 for an ill-formed
// sequence; `i` moves past the maximal subpart either way.
long decode_one(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i++]);
  if (b0 < 0x80) return b0;
  int need = 0;
  std::uint32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out: they would only give overlong forms of code points below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0Fu;
    // E0 80 to E0 9F would be overlong forms of code points below U+0800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07u;
    // 90 as the lowest second byte after F0 keeps the result at U+10000 or above; 8F as the
    // highest after F4 keeps it at U+10FFFF or below.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Stray continuation bytes and C0, C1, F5 to FF land here; i is already past this one byte, so
    // each gives one replacement.
    return -1;
  }
  for (int k = 0; k < need; ++k) {
    if (i >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i]);
    // A byte out of range is not consumed and starts the next sequence: E2 82 41 gives one U+FFFD
    // for E2 82, then 'A'.
    if (b < lo || b > hi) return -1;
    // Only the second byte has a narrowed range; the bytes after it may be any continuation byte.
    lo = 0x80;
    hi = 0xBF;
    // E2 82 AC: cp starts at 2, then becomes 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    cp = (cp << 6) | (b & 0x3Fu);
    ++i;
  }
  return static_cast<long>(cp);
}

constexpr char kHex[] = "0123456789ABCDEF";

bool in_set(char32_t c, EncodeSet set) {
  // Bytes below 0x20, DEL and everything above are encoded in every set, so percent_encode copies
  // only printable ASCII.
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
             c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
             c == '`' || c == '{' || c == '}' || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || c == '[' || c == '\\' || c == ']' || c == '|';
  }
  // Reached only for a value outside the listed enumerators, which is then encoded.
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  // Each byte gives at most one code point, so the byte count is enough room.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const long cp = decode_one(bytes, i);
    out.push_back(cp < 0 ? U'\uFFFD' : static_cast<char32_t>(cp));
  }
  return out;
}

bool decode_utf8_strict(std::string_view bytes, std::u32string& out) {
  out.clear();
  std::size_t i = 0;
  while (i < bytes.size()) {
    const long cp = decode_one(bytes, i);
    // On false, out keeps the code points decoded before the ill-formed sequence.
    if (cp < 0) return false;
    out.push_back(static_cast<char32_t>(cp));
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  // The output length follows from the size of c: 0x20AC takes the three-byte branch and gives E2
  // 82 AC.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void percent_encode(std::string& out, char32_t c, EncodeSet set) {
  if (!in_set(c, set)) {
    // c is below 0x7F here, so the cast keeps its value.
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  for (const char b : bytes) {
    const auto u = static_cast<unsigned char>(b);
    out.push_back('%');
    // Upper-case hex for each UTF-8 byte: U+00E9 gives %C3%A9.
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 0x0F]);
  }
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // The index i + 2 must exist, so a "%4" at the end stays as it is.
    if (input[i] == '%' && i + 2 < input.size() &&
        hex_value(input[i + 1]) >= 0 &&
        hex_value(input[i + 2]) >= 0) {
      // The decoded byte is not scanned again: "%2541" gives "%41", not "A".
      out.push_back(static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

}  // namespace norva::url::detail
