#pragma once
// minisign public keys and signatures: parsing and verification.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace norva::crypto {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};  // Ed25519
  std::string untrusted_comment;
};

enum class SignatureAlgorithm {
  Legacy,     // "Ed": Ed25519 over the message itself
  Prehashed,  // "ED": Ed25519 over BLAKE2b-512 of the message
};

struct Signature {
  SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string untrusted_comment;
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};  // over signature + trusted comment
};

// The text of a public-key file: an "untrusted comment: " line and the key
// line. The error says what is wrong with it.
Result<PublicKey> parse_public_key(std::string_view file_text);

// The text of a signature file: untrusted comment, signature line, trusted
// comment and global signature. Lines may end in CR LF; blank lines may follow.
Result<Signature> parse_signature(std::string_view file_text);

enum class VerifyError {
  KeyMismatch,      // signed with another key
  MessageMismatch,  // the signature does not cover this message
  CommentMismatch,  // the trusted comment was altered
};

// Which step refused, in words.
std::string_view describe(VerifyError error);

// Checks the key id, the signature over the message (either algorithm) and the
// global signature over the trusted comment, in that order.
std::expected<void, VerifyError> verify(const PublicKey& key, const Signature& signature, std::string_view message);

}  // namespace norva::crypto
