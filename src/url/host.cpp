// The host parser: IPv6 literals, IPv4 in all its number forms, opaque hosts of
// non-special URLs, and domains through UTS #46 ToASCII (libidn2).
#include <idn2.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/encoding.hpp"
#include "url/url.hpp"

namespace norva::url {

namespace {

using detail::is_ascii_digit;
using detail::is_ascii_hex;

constexpr const char* kInvalidIpv6 = "indirizzo IPv6 non valido";
constexpr const char* kInvalidIpv4 = "indirizzo IPv4 non valido";
constexpr const char* kInvalidHostChar = "carattere non ammesso nel nome host";
constexpr const char* kInvalidDomain = "nome di dominio non valido";
constexpr const char* kEmptyHost = "nome host vuoto";

// Characters that can never appear in a host, opaque or not.
bool forbidden_host(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain may not hold these either, once converted to ASCII.
bool forbidden_domain(char32_t c) {
  return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// One part of an IPv4 address: decimal, 0x-hex or 0-octal. Values above
// 2^32 are clamped there, which every caller rejects anyway.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int d = digit_value(c);
    if (d >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool all_digits = !last.empty();
  for (const char c : last) all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
  return all_digits || ipv4_number(last).has_value();
}

Result<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail(kInvalidIpv4);
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = ipv4_number(part);
    if (!n) return fail(kInvalidIpv4);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail(kInvalidIpv4);
  }
  const std::uint64_t last = numbers.back();
  if (last >= (1ull << (8 * (5 - numbers.size())))) return fail(kInvalidIpv4);
  std::uint64_t ipv4 = last;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) -> int {
    return i < in.size() ? static_cast<unsigned char>(in[i]) : -1;
  };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail(kInvalidIpv6);
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail(kInvalidIpv6);
    if (at(p) == ':') {
      if (compress) return fail(kInvalidIpv6);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && at(p) != -1 && is_ascii_hex(static_cast<char32_t>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(digit_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail(kInvalidIpv6);
      p -= length;
      if (piece > 6) return fail(kInvalidIpv6);
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail(kInvalidIpv6);
          }
        }
        if (at(p) == -1 || !is_ascii_digit(static_cast<char32_t>(at(p)))) return fail(kInvalidIpv6);
        while (at(p) != -1 && is_ascii_digit(static_cast<char32_t>(at(p)))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return fail(kInvalidIpv6);
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return fail(kInvalidIpv6);
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail(kInvalidIpv6);
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail(kInvalidIpv6);
    } else if (at(p) != -1) {
      return fail(kInvalidIpv6);
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail(kInvalidIpv6);
  }
  return address;
}

Result<std::string> parse_opaque_host(std::string_view input) {
  const std::u32string cps = detail::decode_utf8(input);
  std::string out;
  for (const char32_t c : cps) {
    if (forbidden_host(c)) return fail(kInvalidHostChar);
    detail::percent_encode(out, c, detail::EncodeSet::c0_control);
  }
  return out;
}

constexpr std::uint32_t kPunyBase = 36, kPunyTMin = 1, kPunyTMax = 26, kPunySkew = 38,
                        kPunyDamp = 700, kPunyInitialBias = 72, kPunyInitialN = 128;

std::uint32_t punycode_adapt(std::uint32_t delta, std::uint32_t points, bool first) {
  delta = first ? delta / kPunyDamp : delta / 2;
  delta += delta / points;
  std::uint32_t k = 0;
  while (delta > ((kPunyBase - kPunyTMin) * kPunyTMax) / 2) {
    delta /= kPunyBase - kPunyTMin;
    k += kPunyBase;
  }
  return k + (kPunyBase - kPunyTMin + 1) * delta / (delta + kPunySkew);
}

std::uint32_t punycode_threshold(std::uint32_t k, std::uint32_t bias) {
  if (k <= bias) return kPunyTMin;
  if (k >= bias + kPunyTMax) return kPunyTMax;
  return k - bias;
}

// RFC 3492 decoding of the part after "xn--"; nullopt when it is not valid.
// Any ASCII may stand before the last "-", as the RFC allows.
std::optional<std::u32string> punycode_decode(std::string_view in) {
  constexpr std::uint32_t kLimit = 0x10FFFF * 64;  // far above any real label
  std::u32string out;
  const auto dash = in.rfind('-');
  std::size_t pos = 0;
  if (dash != std::string_view::npos) {
    for (std::size_t k = 0; k < dash; ++k) {
      if (static_cast<unsigned char>(in[k]) >= 0x80) return std::nullopt;
      out.push_back(static_cast<unsigned char>(in[k]));
    }
    pos = dash + 1;
  }
  std::uint32_t n = kPunyInitialN, i = 0, bias = kPunyInitialBias;
  while (pos < in.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kPunyBase;; k += kPunyBase) {
      if (pos >= in.size()) return std::nullopt;
      const char c = in[pos++];
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0') + 26;
      } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
        digit = static_cast<std::uint32_t>((c | 0x20) - 'a');
      } else {
        return std::nullopt;
      }
      if (digit > (kLimit - i) / w) return std::nullopt;
      i += digit * w;
      const std::uint32_t t = punycode_threshold(k, bias);
      if (digit < t) break;
      if (w > kLimit / (kPunyBase - t)) return std::nullopt;
      w *= kPunyBase - t;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = punycode_adapt(i - old_i, points, old_i == 0);
    n += i / points;
    i %= points;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// RFC 3492 encoding, without the "xn--" prefix.
std::string punycode_encode(const std::u32string& in) {
  std::string out;
  for (const char32_t c : in) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  std::uint32_t n = kPunyInitialN, delta = 0, bias = kPunyInitialBias;
  const auto digit = [](std::uint32_t d) {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
  };
  while (handled < in.size()) {
    char32_t m = 0x10FFFF;
    for (const char32_t c : in) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * (handled + 1);
    n = m;
    for (const char32_t c : in) {
      if (c < n) ++delta;
      if (c != n) continue;
      std::uint32_t q = delta;
      for (std::uint32_t k = kPunyBase;; k += kPunyBase) {
        const std::uint32_t t = punycode_threshold(k, bias);
        if (q < t) break;
        out.push_back(digit(t + (q - t) % (kPunyBase - t)));
        q = (q - t) / (kPunyBase - t);
      }
      out.push_back(digit(q));
      bias = punycode_adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

// Right-to-left scripts: where these appear the bidi rule applies to the
// whole domain.
bool is_rtl_range(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
         (c >= 0xFE70 && c <= 0xFEFC) || (c >= 0x10800 && c <= 0x10FFF) ||
         (c >= 0x1E800 && c <= 0x1EFFF);
}

// The joiners, which transitional processing deletes and the joiner rules
// look at.
bool has_joiner(const std::u32string& label) {
  return label.find(U'\u200C') != std::u32string::npos ||
         label.find(U'\u200D') != std::u32string::npos;
}

bool is_ascii(const std::u32string& s) {
  for (const char32_t c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

template <class S>
bool starts_with_xn(const S& label) {
  return label.size() >= 4 && (label[0] | 0x20) == 'x' && (label[1] | 0x20) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// Splits on the full stop and the three code points that map to it.
std::vector<std::u32string> split_labels(const std::u32string& domain) {
  std::vector<std::u32string> labels(1);
  for (const char32_t c : domain) {
    if (c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61) {
      labels.emplace_back();
    } else {
      labels.back().push_back(c);
    }
  }
  return labels;
}

// True when some label is, or decodes to, right-to-left text.
bool domain_has_rtl(const std::vector<std::u32string>& labels) {
  for (const auto& label : labels) {
    for (const char32_t c : label) {
      if (is_rtl_range(c)) return true;
    }
    if (is_ascii(label) && starts_with_xn(label)) {
      std::string rest;
      for (std::size_t k = 4; k < label.size(); ++k) rest.push_back(static_cast<char>(label[k]));
      const auto decoded = punycode_decode(rest);
      if (!decoded) return true;  // libidn2 refuses it anyway; never relax
      for (const char32_t c : *decoded) {
        if (is_rtl_range(c)) return true;
      }
    }
  }
  return false;
}

// Lower-case Latin letters that map to themselves, never compose and join
// nothing; they stand in for characters while libidn2 looks at a label.
constexpr char32_t kHyphenStandIn = 0x0250;       // for "-"
constexpr char32_t kSharpSStandIn = 0x0251;       // for U+00DF
constexpr char32_t kFinalSigmaStandIn = 0x0252;   // for U+03C2

bool is_hyphen_like(char32_t c) {
  return c == '-' || c == 0xFF0D || c == 0xFE63;  // the last two map to "-"
}

// Letters that are never the second part of a canonical composition and have
// no joining behaviour, so a label may be cut before them without changing
// its normalisation or its joiner rules.
bool starts_piece(char32_t c) {
  return detail::is_ascii_alpha(c) || detail::is_ascii_digit(c) ||
         (c >= 0x00C0 && c <= 0x024F && c != 0x00D7 && c != 0x00F7) ||  // Latin
         (c >= 0x0391 && c <= 0x03A9) || (c >= 0x03B1 && c <= 0x03C9) ||  // Greek
         (c >= 0x0400 && c <= 0x0481) || (c >= 0x048A && c <= 0x04FF) ||  // Cyrillic
         (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) ||  // kana
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||  // Han
         (c >= 0xAC00 && c <= 0xD7A3);                                    // Hangul
}

std::u32string ascii_lowered(const std::u32string& s) {
  std::u32string out = s;
  for (char32_t& c : out) c = detail::ascii_lower(c);
  return out;
}

std::vector<std::u32string> split_on_dots(const std::u32string& s) {
  std::vector<std::u32string> parts(1);
  for (const char32_t c : s) {
    if (c == '.') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

// UTS #46 processing of the labels of one domain, with libidn2 doing the
// mapping and validation, adjusted where libidn2 is stricter than the URL
// Standard:
// - Its non-transitional mode also applies the IDNA2008 disallowed table,
//   which refuses symbols that UTS #46 accepts (U+2603 and emoji). Its
//   transitional mode uses the UTS #46 table alone; it differs only in the
//   four deviation characters, so sharp s and final sigma stand in as other
//   letters there, and a label with a joiner is left refused.
// - It applies the hyphen rules of DNS (no "--" in third and fourth place, no
//   hyphen first or last): hyphens stand in as a letter.
// - It refuses labels longer than 63 octets once encoded: such a label is
//   mapped in pieces cut before letters that begin a new character.
// No retry runs when right-to-left text is anywhere in the domain: the
// transitional mode skips the bidi rule, and stand-ins or cuts would change
// its outcome. The A-label round trip stays off: it is libidn2 checking its
// own output with a decoder that refuses ASCII punctuation, which UTS #46
// without the STD3 rules allows. Encoding is done here, so that no DNS length
// limit applies.
class Uts46 {
 public:
  explicit Uts46(const std::vector<std::u32string>& labels) : labels_(labels) {}

  // The mapped and validated form of one label; mapping may split it.
  Result<std::vector<std::u32string>> process(const std::u32string& label) {
    if (is_ascii(label)) {
      if (!starts_with_xn(label)) return std::vector<std::u32string>{ascii_lowered(label)};
      auto decoded = a_label(label);
      if (!decoded) return std::unexpected(decoded.error());
      return std::vector<std::u32string>{*decoded};
    }
    auto mapped = map(label, true);
    if (!mapped) return std::unexpected(mapped.error());
    std::vector<std::u32string> parts = split_on_dots(*mapped);
    for (auto& part : parts) {
      if (!starts_with_xn(part)) continue;
      if (!is_ascii(part)) return fail(kInvalidDomain);
      auto decoded = a_label(part);
      if (!decoded) return std::unexpected(decoded.error());
      part = *decoded;
    }
    return parts;
  }

 private:
  // An "xn--" label: valid when it decodes to non-ASCII text that is already
  // mapped and normalised.
  Result<std::u32string> a_label(const std::u32string& label) {
    std::string encoded;
    for (std::size_t k = 4; k < label.size(); ++k) encoded.push_back(static_cast<char>(label[k]));
    auto decoded = punycode_decode(encoded);
    if (!decoded || decoded->empty() || is_ascii(*decoded)) return fail(kInvalidDomain);
    auto mapped = map(*decoded, true);
    if (!mapped || *mapped != *decoded) return fail(kInvalidDomain);
    return *decoded;
  }

  Result<std::u32string> map(const std::u32string& label, bool allow_pieces) {
    std::u32string out;
    int rc = idn2_map(label, IDN2_NONTRANSITIONAL, out);
    if (rc == IDN2_OK) return out;
    if (rtl() || label.find(kHyphenStandIn) != std::u32string::npos ||
        label.find(kSharpSStandIn) != std::u32string::npos ||
        label.find(kFinalSigmaStandIn) != std::u32string::npos) {
      return fail(kInvalidDomain);
    }
    std::u32string stand_in = label;
    bool hyphens = false;
    for (char32_t& c : stand_in) {
      if (is_hyphen_like(c)) {
        c = kHyphenStandIn;
        hyphens = true;
      }
    }
    if (hyphens) {
      rc = idn2_map(stand_in, IDN2_NONTRANSITIONAL, out);
      if (rc == IDN2_OK) return restored(out);
    }
    if (rc == IDN2_DISALLOWED && !has_joiner(label)) {
      for (char32_t& c : stand_in) {
        if (c == 0x00DF) c = kSharpSStandIn;
        if (c == 0x03C2) c = kFinalSigmaStandIn;
      }
      rc = idn2_map(stand_in, IDN2_TRANSITIONAL, out);
      if (rc == IDN2_OK) return restored(out);
    }
    if (allow_pieces && (rc == IDN2_TOO_BIG_LABEL || rc == IDN2_TOO_BIG_DOMAIN ||
                         rc == IDN2_PUNYCODE_BIG_OUTPUT)) {
      return map_in_pieces(label);
    }
    return fail(kInvalidDomain);
  }

  Result<std::u32string> map_in_pieces(const std::u32string& label) {
    const auto can_cut = [&](std::size_t i) {
      return starts_piece(label[i]) && !starts_with_xn(std::u32string_view(label).substr(i));
    };
    constexpr std::size_t kPiece = 4;  // code points before looking for a cut
    std::u32string mapped;
    for (std::size_t start = 0; start < label.size();) {
      std::size_t end = std::min(start + kPiece, label.size());
      while (end < label.size() && !can_cut(end)) ++end;
      const std::u32string piece = label.substr(start, end - start);
      start = end;
      if (is_ascii(piece)) {
        mapped += ascii_lowered(piece);
        continue;
      }
      auto part = map(piece, false);
      if (!part) return part;
      mapped += *part;
    }
    return mapped;
  }

  // libidn2's answer for one label, back in Unicode.
  static int idn2_map(const std::u32string& label, int flags, std::u32string& mapped) {
    std::string utf8;
    for (const char32_t c : label) detail::append_utf8(utf8, c);
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(utf8.c_str(), &out, flags | IDN2_NO_ALABEL_ROUNDTRIP);
    if (rc != IDN2_OK) {
      idn2_free(out);
      return rc;
    }
    const std::string ascii(out);
    idn2_free(out);
    mapped.clear();
    bool first = true;
    for (const auto part : split_dots(ascii)) {
      if (!first) mapped.push_back('.');
      first = false;
      if (!starts_with_xn(part)) {
        for (const char c : part) mapped.push_back(static_cast<unsigned char>(c));
        continue;
      }
      auto decoded = punycode_decode(part.substr(4));
      if (!decoded) return IDN2_PUNYCODE_BAD_INPUT;
      mapped += *decoded;
    }
    return IDN2_OK;
  }

  static std::u32string restored(std::u32string mapped) {
    for (char32_t& c : mapped) {
      if (c == kHyphenStandIn) c = '-';
      if (c == kSharpSStandIn) c = 0x00DF;
      if (c == kFinalSigmaStandIn) c = 0x03C2;
    }
    return mapped;
  }

  bool rtl() {
    if (!rtl_checked_) {
      rtl_ = domain_has_rtl(labels_);
      rtl_checked_ = true;
    }
    return rtl_;
  }

  const std::vector<std::u32string>& labels_;
  bool rtl_checked_ = false;
  bool rtl_ = false;
};

// UTS #46 ToASCII as URLs use it: non-transitional, CheckHyphens,
// UseSTD3ASCIIRules and VerifyDnsLength off, then the checks on the result.
// ASCII labels other than "xn--" ones only change case and never reach
// libidn2.
Result<std::string> domain_to_ascii(const std::u32string& domain) {
  // ASCII never maps to anything but its lower case, so a forbidden ASCII
  // code point fails the whole domain whatever the tables say. Checking it
  // first also keeps NUL away from the C interface.
  for (const char32_t c : domain) {
    if (c < 0x80 && forbidden_domain(c)) return fail(kInvalidHostChar);
  }
  const auto labels = split_labels(domain);
  Uts46 uts46(labels);
  std::string result;
  bool first = true;
  for (const auto& label : labels) {
    auto parts = uts46.process(label);
    if (!parts) return std::unexpected(parts.error());
    for (const auto& part : *parts) {
      if (!first) result.push_back('.');
      first = false;
      if (is_ascii(part)) {
        for (const char32_t c : part) result.push_back(static_cast<char>(c));
      } else {
        result += "xn--" + punycode_encode(part);
      }
    }
  }
  if (result.empty()) return fail(kEmptyHost);
  for (const char c : result) {
    if (forbidden_domain(static_cast<unsigned char>(c))) return fail(kInvalidHostChar);
  }
  return result;
}

std::string hex16(std::uint16_t v) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned nibble = (v >> shift) & 0xFu;
    if (nibble != 0 || started || shift == 0) {
      s.push_back(kDigits[nibble]);
      started = true;
    }
  }
  return s;
}

}  // namespace

std::string Host::serialize() const {
  switch (kind) {
    case HostKind::ipv4:
      return std::to_string(ipv4 >> 24) + "." + std::to_string((ipv4 >> 16) & 0xFF) + "." +
             std::to_string((ipv4 >> 8) & 0xFF) + "." + std::to_string(ipv4 & 0xFF);
    case HostKind::ipv6: {
      // The first longest run of two or more zero pieces becomes "::".
      std::size_t best_start = 8, best_len = 1;
      for (std::size_t i = 0; i < 8;) {
        if (ipv6[i] != 0) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < 8 && ipv6[j] == 0) ++j;
        if (j - i > best_len) {
          best_start = i;
          best_len = j - i;
        }
        i = j;
      }
      std::string out = "[";
      for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
          out += i == 0 ? "::" : ":";
          i += best_len - 1;
          continue;
        }
        out += hex16(ipv6[i]);
        if (i != 7) out += ':';
      }
      out += ']';
      return out;
    }
    case HostKind::domain:
    case HostKind::opaque:
      return name;
    case HostKind::empty:
      return "";
  }
  return "";
}

Result<Host> parse_host(std::string_view input, bool opaque) {
  Host host;
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return fail(kInvalidIpv6);
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    host.kind = HostKind::ipv6;
    host.ipv6 = *address;
    return host;
  }
  if (opaque) {
    auto name = parse_opaque_host(input);
    if (!name) return std::unexpected(name.error());
    host.kind = name->empty() ? HostKind::empty : HostKind::opaque;
    host.name = std::move(*name);
    return host;
  }
  if (input.empty()) return fail(kEmptyHost);
  std::u32string domain;
  // Bytes that are not UTF-8 decode to U+FFFD, which IDNA disallows.
  if (!detail::decode_utf8_strict(detail::percent_decode(input), domain)) {
    return fail(kInvalidDomain);
  }
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  if (ends_in_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::unexpected(v4.error());
    host.kind = HostKind::ipv4;
    host.ipv4 = *v4;
    return host;
  }
  host.kind = HostKind::domain;
  host.name = std::move(*ascii);
  return host;
}

}  // namespace norva::url
