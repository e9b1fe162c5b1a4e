// minisign key and signature parsing, verification, and base64 decoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crypto/base64.hpp"
#include "crypto/minisign.hpp"
#include "crypto/sha256.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const norva::crypto::PublicKey& dev_key() {
  static const auto key = norva::crypto::parse_public_key(
      "untrusted comment: minisign public key EBC3130CA496C89A\n"
      "RWSayJakDBPD69Lw/s6hD0E1MSnSOyJlwJ94Sz7UvmCj3kLj4wcjsuTN\n");
  check(key.has_value());
  return *key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace norva::crypto;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto key = parse_public_key(text)) check(key->key.size() == 32);
  if (auto sig = parse_signature(text)) {
    check(sig->trusted_comment.find('\n') == std::string::npos);
    (void)verify(dev_key(), *sig, text);
  } else {
    check(!sig.error().empty());
  }

  // The one-shot digest (possibly on the SHA extensions) against libsodium's.
  Sha256Digest reference{};
  crypto_hash_sha256(reference.data(), data, size);
  check(sha256(text) == reference);

  // Strict decoding is canonical: it encodes back to the same text, and the
  // lenient mode agrees with it.
  if (auto bytes = base64_decode(text)) {
    check(base64_encode(*bytes) == text);
    check(base64_decode(text, Base64Spaces::Skip) == bytes);
  }
  if (auto bytes = base64_decode(text, Base64Spaces::Skip)) {
    std::string squeezed;
    for (char c : text) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') squeezed.push_back(c);
    }
    check(base64_encode(*bytes) == squeezed);
  }
  return 0;
}
