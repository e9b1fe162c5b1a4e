#pragma once
// minisign signatures made here, with libsodium: the catalog bundle and the
// update package are signed at start with a secret-key file such as the
// development key in tests/fixtures/keys/.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace norva::devcp {

struct SecretKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> secret{};  // libsodium's Ed25519 secret key (seed + public half)
};

// The text of an unencrypted minisign secret-key file (`minisign -G -W`).
// Password-protected keys are refused: the stand-in never asks for one.
Result<SecretKey> parse_secret_key(std::string_view file_text);

// The matching public-key file ("untrusted comment" line and key line).
std::string public_key_file(const SecretKey& key);

// A pre-hashed ("ED") minisign signature file over `message`; the trusted
// comment names `file_name` the way minisign does.
std::string sign_prehashed(const SecretKey& key, std::string_view message, std::string_view file_name,
                           long long timestamp);

// A fresh key that nothing trusts (for the "signed by another key" tamper case).
SecretKey random_key();

}  // namespace norva::devcp
