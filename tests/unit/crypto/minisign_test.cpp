// minisign parsing and verification against published signatures, the
// parse cases of another implementation, and the key this build trusts.
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "crypto/base64.hpp"
#include "crypto/minisign.hpp"
#include "crypto/sha256.hpp"
#include "crypto/updater_pubkey.hpp"
#include "support/paths.hpp"

namespace norva::crypto {
namespace {

// A missing file records a failure but returns empty text, so the test continues.
std::string vector_file(const std::string& name) {
  std::ifstream in(test::conformance_dir() / "minisign" / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// On a parse error, the error is logged and a default PublicKey is returned, so later checks fail
// instead of stopping.
PublicKey key_of(const std::string& file) {
  auto key = parse_public_key(vector_file(file));
  EXPECT_TRUE(key) << file << ": " << (key ? "" : key.error());
  return key.value_or(PublicKey{});
}

Signature signature_of(const std::string& file) {
  auto sig = parse_signature(vector_file(file));
  EXPECT_TRUE(sig) << file << ": " << (sig ? "" : sig.error());
  return sig.value_or(Signature{});
}

// Reversing the bytes and printing upper-case hex gives E7620F1842B4E81F for the jedisct1 key, the
// same form as in its file name.
std::string id_hex(const KeyId& id) {
  // minisign prints key ids as the little-endian number.
  KeyId reversed;
  std::reverse_copy(id.begin(), id.end(), reversed.begin());
  std::string hex = to_hex(reversed.data(), reversed.size());
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

struct Vector {
  const char* key;
  const char* message;
  const char* signature;
  SignatureAlgorithm algorithm;
};

const Vector kVectors[] = {
    {"jedisct1-E7620F1842B4E81F.pub", "test.txt", "jedisct1-Ed-legacy-1555779966.test.txt.minisig", SignatureAlgorithm::Legacy},
    {"jedisct1-E7620F1842B4E81F.pub", "test.txt", "jedisct1-Ed-legacy-1635442742.test.txt.minisig", SignatureAlgorithm::Legacy},
    {"jedisct1-E7620F1842B4E81F.pub", "test.txt", "jedisct1-ED-prehashed-1556193335.test.txt.minisig", SignatureAlgorithm::Prehashed},
    {"jedisct1-E7620F1842B4E81F.pub", "test.txt", "jedisct1-ED-prehashed-1633700835.test.txt.minisig", SignatureAlgorithm::Prehashed},
    {"jedisct1-E7620F1842B4E81F.pub", "test.txt", "jedisct1-ED-prehashed-1635443258.test.txt.minisig", SignatureAlgorithm::Prehashed},
    {"kaito-C5A006D1EEA47F81.pub", "kaito-ED-empty.dat", "kaito-ED-empty.dat.minisig", SignatureAlgorithm::Prehashed},
    {"kaito-C5A006D1EEA47F81.pub", "kaito-ED-test.dat", "kaito-ED-test.dat.minisig", SignatureAlgorithm::Prehashed},
    {"aead-C373193807678450.pub", "aead-Ed-legacy-message.txt", "aead-Ed-legacy-message.txt.minisig", SignatureAlgorithm::Legacy},
};

// Every vector must parse with the expected algorithm and comments, and must verify over the
// message file's bytes.
TEST(Minisign, PublishedSignaturesVerify) {
  for (const Vector& v : kVectors) {
    const PublicKey key = key_of(v.key);
    const Signature sig = signature_of(v.signature);
    EXPECT_EQ(sig.algorithm, v.algorithm) << v.signature;
    EXPECT_EQ(sig.untrusted_comment, "signature from minisign secret key");
    EXPECT_TRUE(sig.trusted_comment.starts_with("timestamp:")) << v.signature;
    EXPECT_TRUE(verify(key, sig, vector_file(v.message))) << v.signature;
  }
  EXPECT_EQ(id_hex(key_of("jedisct1-E7620F1842B4E81F.pub").key_id), "E7620F1842B4E81F");
  // Tabs inside the trusted comment are kept as they are.
  EXPECT_EQ(signature_of("jedisct1-ED-prehashed-1633700835.test.txt.minisig").trusted_comment,
            "timestamp:1633700835\tfile:test\tprehashed");
}

// verify names each failure on its own: a different message gives MessageMismatch, an altered
// trusted comment gives CommentMismatch, and another key's signature gives KeyMismatch.
TEST(Minisign, EachStepRefusesOnItsOwn) {
  const PublicKey jedisct1 = key_of("jedisct1-E7620F1842B4E81F.pub");
  const std::string wrong = vector_file("test-wrong-case.txt");
  for (const Vector& v : kVectors) {
    if (std::string_view(v.key) != "jedisct1-E7620F1842B4E81F.pub") continue;
    auto r = verify(jedisct1, signature_of(v.signature), wrong);
    ASSERT_FALSE(r) << v.signature;
    EXPECT_EQ(r.error(), VerifyError::MessageMismatch) << v.signature;
  }

  auto tampered = verify(jedisct1, signature_of("NEGATIVE-tampered-trusted-comment.test.txt.minisig"),
                         vector_file("test.txt"));
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error(), VerifyError::CommentMismatch);

  for (const char* other : {"kaito-ED-empty.dat.minisig", "kaito-ED-test.dat.minisig"}) {
    auto r = verify(jedisct1, signature_of(other), vector_file("kaito-ED-test.dat"));
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error(), VerifyError::KeyMismatch) << other;
  }

  // Same key id, different key: the id check alone must not be trusted.
  PublicKey forged = jedisct1;
  // Flipping one bit of the key leaves key_id unchanged, so only the signature check itself can
  // reject this.
  forged.key[0] ^= 1;
  EXPECT_FALSE(verify(forged, signature_of("jedisct1-Ed-legacy-1555779966.test.txt.minisig"), vector_file("test.txt")));
}

// Cases marked should_fail must fail with a non-empty message. The others must yield the expected
// key id, comments and both signatures, and exactly two cases are valid.
TEST(Minisign, ParseCasesOfAnotherImplementation) {
  std::ifstream in(test::conformance_dir() / "minisign" / "minisign-parse-cases.json");
  ASSERT_TRUE(in);
  const Json doc = Json::parse(in);
  const Json& expected = doc.at("expected_for_valid");
  // The file holds only the base64 line, so a comment line is added in front for parse_public_key.
  auto key = parse_public_key("untrusted comment: k\n" + doc.at("public_key").get<std::string>() + "\n");
  ASSERT_TRUE(key);
  size_t valid = 0;
  for (const auto& c : doc.at("cases")) {
    const auto sig = parse_signature(c.at("text").get<std::string>());
    const std::string note = c.at("note").get<std::string>();
    if (c.at("should_fail").get<bool>()) {
      EXPECT_FALSE(sig) << note;
      // The guard keeps error() from being called on a parse that wrongly succeeded.
      if (!sig) {
        EXPECT_FALSE(sig.error().empty()) << note;
      }
      continue;
    }
    // gtest evaluates the streamed sig.error() only when the assertion fails, so it is not called
    // on a success.
    ASSERT_TRUE(sig) << note << ": " << sig.error();
    ++valid;
    EXPECT_EQ(sig->algorithm, SignatureAlgorithm::Legacy);
    EXPECT_EQ(id_hex(sig->key_id), expected.at("key_id").get<std::string>());
    EXPECT_EQ(sig->untrusted_comment, expected.at("untrusted_comment").get<std::string>());
    EXPECT_EQ(sig->trusted_comment, expected.at("trusted_comment").get<std::string>());
    EXPECT_EQ(to_hex(sig->signature.data(), 64), expected.at("signature_hex").get<std::string>());
    EXPECT_EQ(to_hex(sig->global_signature.data(), 64), expected.at("comment_signature_hex").get<std::string>());
    // The signed archive is not at hand, but the global signature can still be checked.
    std::string global(sig->signature.begin(), sig->signature.end());
    global += sig->trusted_comment;
    EXPECT_EQ(crypto_sign_verify_detached(sig->global_signature.data(),
                                          reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                          key->key.data()),
              0);
  }
  EXPECT_EQ(valid, 2u);
}

// The comments of a CRLF file must come out without a trailing carriage return.
TEST(Minisign, CrLfLineEndingsLeaveNoCarriageReturnInComments) {
  const Signature sig = signature_of("aead-PARSEONLY-crlf-robtest.ps1.minisig");
  EXPECT_EQ(sig.untrusted_comment, "signature from minisign secret key");
  EXPECT_EQ(sig.trusted_comment, "timestamp:1617721023\tfile:robtest.ps1");
  EXPECT_EQ(id_hex(sig.key_id), "E9D0E93D482F9737");
}

TEST(Minisign, MalformedFilesSayWhatIsWrong) {
  const std::string key_line = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
  const std::string good_sig = vector_file("jedisct1-Ed-legacy-1555779966.test.txt.minisig");
  ASSERT_TRUE(parse_public_key("untrusted comment: x\n" + key_line));
  // A missing final newline, CRLF endings and trailing blank or space-only lines are all accepted.
  ASSERT_TRUE(parse_public_key("untrusted comment: x\r\n" + key_line + "\r\n\r\n  \n"));

  // A key decodes to 42 bytes: 2 for the algorithm, 8 for the id and 32 for the key. So 41 bytes
  // is a length error, while 42 bytes starting with "ED" passes the length check and fails on the
  // algorithm.
  const std::pair<std::string, std::string> keys[] = {
      {"", "manca la riga \"untrusted comment: \""},
      {key_line + "\n", "manca la riga \"untrusted comment: \""},
      {"untrusted comment: x\n", "manca la riga della chiave"},
      {"untrusted comment: x\n" + key_line.substr(0, 53), "la chiave non è in base64"},
      {"untrusted comment: x\n" + base64_encode(std::string(41, 'E')), "lunghezza della chiave errata"},
      {"untrusted comment: x\n" + base64_encode("ED" + std::string(40, '\1')), "algoritmo della chiave non supportato"},
      {"untrusted comment: x\n" + key_line + "\nmore", "testo in più dopo la chiave"},
  };
  for (const auto& [text, message] : keys) {
    auto r = parse_public_key(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }

  std::string bad_algorithm = good_sig;
  bad_algorithm.replace(bad_algorithm.find("\nRWQ") + 1, 3, "RXQ");  // "Ed" becomes "Et"
  auto r = parse_signature(bad_algorithm);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "algoritmo della firma non supportato");
  // A non-blank line after the global signature is refused, but whitespace-only lines there are
  // accepted.
  r = parse_signature(good_sig + "extra line\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "testo in più dopo la firma globale");
  EXPECT_TRUE(parse_signature(good_sig + "\n \t\n"));
}

// The built-in key is 152 base64 characters that decode to a whole public-key file, comment line
// included, which must then parse.
TEST(Minisign, BuiltInUpdaterKeyIsAPublicKeyFile) {
  const std::string_view b64 = updater_pubkey();
  ASSERT_EQ(b64.size(), 152u);
  const auto file = base64_decode(b64);
  ASSERT_TRUE(file);
  EXPECT_TRUE(parse_public_key(*file));
}

}  // namespace
}  // namespace norva::crypto
