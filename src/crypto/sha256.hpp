#pragma once
// SHA-256, whole or in pieces.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace norva::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  crypto_hash_sha256_state state_;
};

Sha256Digest sha256(std::string_view bytes);

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Lower-case hexadecimal of any bytes.
std::string to_hex(const std::uint8_t* bytes, size_t size);

}  // namespace norva::crypto
