/*
 * Reads unencrypted minisign secret-key files, builds the matching public-key file, and writes
 * pre-hashed minisign signatures using libsodium's Ed25519 and BLAKE2b. parse_secret_key decodes
 * the base64 key line, checks its algorithm tags, checks the checksum when one is present, and
 * confirms that the stored public half matches the seed. The resulting SecretKey then feeds
 * public_key_file and sign_prehashed. Each entry point calls sodium_ready first, so sodium_init
 * runs once.
 */
#include "signing.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "core/text.hpp"
#include "crypto/base64.hpp"

namespace norva::devcp {

namespace {

// sig_alg, kdf_alg, chk_alg, kdf salt, opslimit, memlimit, then key id,
// secret key and checksum.
constexpr size_t kSecretFileBytes = 2 + 2 + 2 + 32 + 8 + 8 + 8 + 64 + 32;
// The key id follows three two-byte tags, the 32-byte salt and two 8-byte limits, so it starts at
// byte 54. The secret follows at 62 and the checksum at 126, for 158 bytes in all.
constexpr size_t kKeynumOffset = 2 + 2 + 2 + 32 + 8 + 8;

bool sodium_ready() {
  // As a function-local static, the result of sodium_init is computed on the first call and reused
  // by every later call.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::string key_id_hex_upper(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Walks from the last byte to the first, so the id bytes 01 02 03 04 05 06 07 08 print as
  // "0807060504030201".
  for (size_t i = id.size(); i-- > 0;) {
    out += hex[id[i] >> 4];
    out += hex[id[i] & 15];
  }
  return out;
}

}  // namespace

Result<SecretKey> parse_secret_key(std::string_view file_text) {
  if (!sodium_ready()) return fail("libsodium non inizializzata");
  std::string_view rest = file_text;
  const size_t lf = rest.find('\n');
  // The first line must be a comment line and must end in a newline; otherwise there is no key
  // line to read.
  if (lf == std::string_view::npos || !rest.starts_with("untrusted comment: "))
    return fail("non è un file di chiave segreta minisign");
  rest.remove_prefix(lf + 1);
  const size_t lf2 = rest.find('\n');
  // If no second newline exists, lf2 is npos and the rest of the text is taken as the key line.
  const std::string_view line = text::trim(rest.substr(0, lf2));
  auto bytes = crypto::base64_decode(line);
  if (!bytes || bytes->size() != kSecretFileBytes) return fail("riga della chiave segreta non valida");
  const std::string& b = *bytes;
  if (b.compare(0, 2, "Ed") != 0) return fail("algoritmo della chiave non supportato");
  // Bytes 2 and 3 are the KDF tag. Both must be zero, which means the secret is stored without
  // password encryption.
  if (b[2] != '\0' || b[3] != '\0')
    return fail("chiave protetta da password: creane una senza password con `minisign -G -W`");
  if (b.compare(4, 2, "B2") != 0) return fail("algoritmo di checksum della chiave non supportato");

  SecretKey key;
  std::memcpy(key.key_id.data(), b.data() + kKeynumOffset, 8);
  std::memcpy(key.secret.data(), b.data() + kKeynumOffset + 8, 64);
  // The checksum covers the signature algorithm, the key id and the secret
  // key; keys written without a password may leave it zero. Either way the
  // public half must be the one the seed gives.
  const auto* chk = reinterpret_cast<const unsigned char*>(b.data()) + kKeynumOffset + 72;
  // An all-zero checksum skips this check; the seed check below still runs.
  if (std::any_of(chk, chk + 32, [](unsigned char c) { return c != 0; })) {
    std::array<unsigned char, 32> expected{};
    crypto_generichash_state st;
    crypto_generichash_init(&st, nullptr, 0, expected.size());
    // Only the two-byte signature tag is hashed, followed by the key id and the 64-byte secret,
    // into a 32-byte digest.
    crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(b.data()), 2);
    crypto_generichash_update(&st, key.key_id.data(), key.key_id.size());
    crypto_generichash_update(&st, key.secret.data(), key.secret.size());
    crypto_generichash_final(&st, expected.data(), expected.size());
    if (sodium_memcmp(expected.data(), chk, 32) != 0) return fail("checksum della chiave segreta errato");
  }
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), key.secret.data());
  // Bytes 32 to 63 of the secret are the public half. Regenerating it from the 32-byte seed
  // catches a corrupted or mismatched key.
  if (sodium_memcmp(pk.data(), key.secret.data() + 32, 32) != 0) return fail("chiave segreta incoerente");
  return key;
}

std::string public_key_file(const SecretKey& key) {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  // The public key line is "Ed", the 8-byte id and the 32-byte public half: 42 bytes before
  // base64.
  raw.append(reinterpret_cast<const char*>(key.secret.data()) + 32, 32);
  return "untrusted comment: minisign public key " + key_id_hex_upper(key.key_id) + "\n" + crypto::base64_encode(raw) +
         "\n";
}

std::string sign_prehashed(const SecretKey& key, std::string_view message, std::string_view file_name,
                           long long timestamp) {
  sodium_ready();
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  // "ED" signatures sign the 64-byte BLAKE2b digest of the message rather than the message itself.
  crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                     message.size(), nullptr, 0);
  std::array<unsigned char, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), key.secret.data());

  std::string sig_line = "ED";
  sig_line.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  sig_line.append(reinterpret_cast<const char*>(sig.data()), sig.size());

  const std::string trusted =
      "timestamp:" + std::to_string(timestamp) + "\tfile:" + std::string(file_name) + "\thashed";
  // The global signature covers the message signature followed by the trusted comment, which binds
  // the timestamp and file name to it.
  std::string global_input(reinterpret_cast<const char*>(sig.data()), sig.size());
  global_input += trusted;
  std::array<unsigned char, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), key.secret.data());

  return "untrusted comment: signature from norva-dev-cp secret key\n" + crypto::base64_encode(sig_line) +
         "\ntrusted comment: " + trusted + "\n" +
         crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(global.data()), global.size())) + "\n";
}

SecretKey random_key() {
  sodium_ready();
  SecretKey key;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  crypto_sign_keypair(pk.data(), key.secret.data());
  // The id is random and does not depend on the generated key pair.
  randombytes_buf(key.key_id.data(), key.key_id.size());
  return key;
}

}  // namespace norva::devcp
