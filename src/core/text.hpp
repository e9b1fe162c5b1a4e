#pragma once
#include <string>
#include <string_view>

namespace norva::text {

// The UTF-8 sequence at the start of `s`: its length (1 to 4) when it is well
// formed (no overlongs, no surrogates, at most U+10FFFF); otherwise 0, with
// `*invalid` set to the length of its maximal invalid subpart (at least 1).
inline size_t utf8_sequence(std::string_view s, size_t* invalid = nullptr) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  if (n == 0) return 0;
  const unsigned char c = b[0];
  if (c < 0x80) return 1;
  size_t extra = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    extra = 1;
  } else if (c == 0xE0) {
    extra = 2, lo = 0xA0;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    extra = 2;
  } else if (c == 0xED) {
    extra = 2, hi = 0x9F;
  } else if (c == 0xF0) {
    extra = 3, lo = 0x90;
  } else if (c >= 0xF1 && c <= 0xF3) {
    extra = 3;
  } else if (c == 0xF4) {
    extra = 3, hi = 0x8F;
  }
  size_t good = 1;  // bytes seen to be right so far
  if (extra > 0 && n > 1 && b[1] >= lo && b[1] <= hi) {
    good = 2;
    while (good <= extra && good < n && b[good] >= 0x80 && b[good] <= 0xBF) ++good;
  }
  if (extra > 0 && good == extra + 1) return good;
  if (invalid != nullptr) *invalid = good;
  return 0;
}

// True when the bytes are well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

// The bytes as text: every ill-formed sequence becomes U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

// Leading and trailing ASCII white space removed (space, tab, CR, LF, FF, VT):
// for the output of programs we run.
std::string_view trim(std::string_view s);

// Leading and trailing Unicode white space (the White_Space property: the
// ASCII six, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000) removed: for text a person may have pasted.
std::string_view trim_white_space(std::string_view s);

bool starts_with_icase(std::string_view s, std::string_view prefix);

}  // namespace norva::text
