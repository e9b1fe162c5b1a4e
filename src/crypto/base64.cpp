#include "crypto/base64.hpp"

#include <sodium.h>

namespace norva::crypto {

std::string base64_encode(std::string_view bytes) {
  const size_t encoded = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(encoded, '\0');  // the length includes the terminating NUL
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(encoded - 1);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Spaces spaces) {
  // Checked here first: libsodium 1.0.18 takes any byte from 0x80 up for a
  // digit, and finds NUL among the ignored characters (strchr).
  for (const char c : text) {
    const bool digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                       c == '/' || c == '=';
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (!digit && !(space && spaces == Base64Spaces::Skip)) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t length = 0;
  const char* ignore = spaces == Base64Spaces::Skip ? " \t\r\n" : nullptr;
  // With no end pointer libsodium insists that the whole text is consumed.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), ignore,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

}  // namespace norva::crypto
