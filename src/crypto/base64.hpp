#pragma once
// Standard base64 (RFC 4648 alphabet, padding required).
#include <optional>
#include <string>
#include <string_view>

namespace norva::crypto {

std::string base64_encode(std::string_view bytes);

enum class Base64Spaces {
  Reject,  // any character outside the alphabet fails
  Skip,    // spaces, tabs and line breaks are ignored wherever they stand (wrapped text)
};

// The decoded bytes, or nullopt for text that is not canonical base64
// (wrong characters, missing padding, stray bits after the last byte).
std::optional<std::string> base64_decode(std::string_view text, Base64Spaces spaces = Base64Spaces::Reject);

}  // namespace norva::crypto
