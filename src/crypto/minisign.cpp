/*
 * Parses minisign public-key and signature files and checks a message against them with libsodium.
 * Both parsers read the text with Lines and take an untrusted comment line first. They then decode
 * fixed-size base64 lines through decode_line, check the two-byte algorithm tag, and copy the key
 * id and key or signature out of the decoded bytes at fixed offsets. verify compares key ids, then
 * checks the Ed25519 signature over the message or its digest, then the global signature.
 * libsodium is set up once, lazily, through sodium_ready.
 */
#include "crypto/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "core/text.hpp"
#include "crypto/base64.hpp"

namespace norva::crypto {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// A decoded key line holds a 2-byte algorithm tag, an 8-byte key id and a 32-byte key, 42 bytes in
// all; this layout fixes the offsets 2 and 10 used by copy_into.
constexpr size_t kKeyBytes = 2 + 8 + 32;
// The same layout with a 64-byte signature, 74 bytes in all.
constexpr size_t kSignatureBytes = 2 + 8 + 64;
// The global signature line carries no tag and no key id, so it is copied from offset 0.
constexpr size_t kGlobalBytes = 64;

// One line at a time; a CR before the LF belongs to the line break.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  // Each call returns the next line without its LF. The text after the last LF comes back once
  // more as a final line, possibly empty, and then nullopt. For "a\nb" the calls yield "a", "b"
  // and then nullopt; for "a\n" they yield "a", "" and then nullopt.
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    std::string_view line;
    const size_t lf = rest_.find('\n');
    if (lf == std::string_view::npos) {
      line = rest_;
      done_ = true;
    } else {
      line = rest_.substr(0, lf);
      rest_.remove_prefix(lf + 1);
    }
    // Only one trailing CR is stripped, so a line "k\r\r" keeps one CR.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  // Only white space left.
  bool blank_rest() {
    // Consumes every remaining line. Lines that trim to empty, such as blank CR LF lines, are
    // accepted; the first line with any content fails.
    while (auto line = next()) {
      if (!text::trim(*line).empty()) return false;
    }
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// A base64 line of exactly `size` bytes.
Result<std::string> decode_line(std::optional<std::string_view> line, size_t size, const char* missing,
                                const char* not_base64, const char* wrong_size) {
  // A missing line and a blank line give the same error. Surrounding blanks are trimmed before
  // decoding, but base64_decode runs in Reject mode here, so a space inside the base64 fails.
  if (!line || text::trim(*line).empty()) return fail(missing);
  auto bytes = base64_decode(text::trim(*line));
  if (!bytes) return fail(not_base64);
  // The length must match exactly, which is what makes the fixed-offset copies in copy_into stay
  // inside the decoded bytes.
  if (bytes->size() != size) return fail(wrong_size);
  return std::move(*bytes);
}

template <size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const std::string& bytes, size_t offset) {
  // The callers read 2+8 and 10+32 bytes from a 42-byte key, or 10+64 from a 74-byte signature, so
  // the source range always fits.
  std::memcpy(out.data(), bytes.data() + offset, N);
}

bool sodium_ready() {
  // The function-local static runs sodium_init once, even with several threads. A failure is
  // remembered, and every later call returns false.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file_text) {
  Lines lines(file_text);
  PublicKey key;
  auto comment = lines.next();
  if (!comment || !comment->starts_with(kUntrustedPrefix)) return fail("manca la riga \"untrusted comment: \"");
  key.untrusted_comment = std::string(comment->substr(kUntrustedPrefix.size()));
  auto bytes = decode_line(lines.next(), kKeyBytes, "manca la riga della chiave", "la chiave non è in base64",
                           "lunghezza della chiave errata");
  if (!bytes) return fail(bytes.error());
  // Keys accept only the "Ed" tag; "ED" exists only as a signature algorithm.
  if (bytes->compare(0, 2, "Ed") != 0) return fail("algoritmo della chiave non supportato");
  // The fields are copied only after the whole text has passed, so trailing content rejects the
  // file before any key bytes are taken.
  if (!lines.blank_rest()) return fail("testo in più dopo la chiave");
  copy_into(key.key_id, *bytes, 2);
  copy_into(key.key, *bytes, 10);
  return key;
}

Result<Signature> parse_signature(std::string_view file_text) {
  Lines lines(file_text);
  Signature sig;
  auto comment = lines.next();
  if (!comment || !comment->starts_with(kUntrustedPrefix)) return fail("manca la riga \"untrusted comment: \"");
  sig.untrusted_comment = std::string(comment->substr(kUntrustedPrefix.size()));

  auto bytes = decode_line(lines.next(), kSignatureBytes, "manca la riga della firma", "la firma non è in base64",
                           "lunghezza della firma errata");
  if (!bytes) return fail(bytes.error());
  // The tag alone chooses whether verify hashes the message first.
  if (bytes->compare(0, 2, "Ed") == 0) {
    sig.algorithm = SignatureAlgorithm::Legacy;
  } else if (bytes->compare(0, 2, "ED") == 0) {
    sig.algorithm = SignatureAlgorithm::Prehashed;
  } else {
    return fail("algoritmo della firma non supportato");
  }
  copy_into(sig.key_id, *bytes, 2);
  copy_into(sig.signature, *bytes, 10);

  auto trusted = lines.next();
  // The trusted comment must be the third line; the global signature line must follow it directly.
  if (!trusted || !trusted->starts_with(kTrustedPrefix)) return fail("manca la riga \"trusted comment: \"");
  sig.trusted_comment = std::string(trusted->substr(kTrustedPrefix.size()));

  auto global = decode_line(lines.next(), kGlobalBytes, "manca la firma globale", "la firma globale non è in base64",
                            "lunghezza della firma globale errata");
  if (!global) return fail(global.error());
  copy_into(sig.global_signature, *global, 0);
  // A signed file has four lines; anything more would ride along unsigned.
  if (!lines.blank_rest()) return fail("testo in più dopo la firma globale");
  return sig;
}

std::string_view describe(VerifyError error) {
  switch (error) {
    case VerifyError::KeyMismatch:
      return "firma fatta con un'altra chiave";
    case VerifyError::MessageMismatch:
      return "la firma non corrisponde al contenuto";
    case VerifyError::CommentMismatch:
      return "la firma del commento verificato non corrisponde";
  }
  // Reached only for a value outside the three enumerators, such as a cast integer.
  return "firma non valida";
}

std::expected<void, VerifyError> verify(const PublicKey& key, const Signature& signature, std::string_view message) {
  // The key ids are compared first, so a file signed with another key gets its own error before
  // any cryptography runs.
  if (key.key_id != signature.key_id) return std::unexpected(VerifyError::KeyMismatch);
  // If libsodium cannot be initialised, the failure is reported as a message mismatch, since no
  // separate error exists for it.
  if (!sodium_ready()) return std::unexpected(VerifyError::MessageMismatch);

  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  size_t size = message.size();
  // crypto_generichash_BYTES_MAX is 64, so the prehashed variant verifies a signature over a
  // 64-byte BLAKE2b digest.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  if (signature.algorithm == SignatureAlgorithm::Prehashed) {
    crypto_generichash(digest.data(), digest.size(), data, size, nullptr, 0);
    // Pointing data and size at the digest lets the single verify call below serve both
    // algorithms.
    data = digest.data();
    size = digest.size();
  }
  if (crypto_sign_verify_detached(signature.signature.data(), data, size, key.key.data()) != 0) {
    return std::unexpected(VerifyError::MessageMismatch);
  }

  // The signed text is the 64 raw signature bytes followed by the trusted comment without its
  // prefix. A changed comment therefore fails here even when the message signature has passed.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return std::unexpected(VerifyError::CommentMismatch);
  }
  return {};
}

}  // namespace norva::crypto
