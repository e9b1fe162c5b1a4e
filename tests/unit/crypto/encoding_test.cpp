// base64, SHA-256 and SipHash against published values.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "crypto/base64.hpp"
#include "crypto/sha256.hpp"
#include "crypto/siphash.hpp"
#include "support/paths.hpp"

namespace norva::crypto {
namespace {

// Inputs of lengths 0 to 6 leave 0, 1 or 2 bytes after the last full 3-byte group, which covers no
// padding, "==" and "=". For example, "f" encodes to "Zg==". The last input is built with an
// explicit length of 3 so its NUL is kept.
TEST(Base64, RoundTripsEveryTailLength) {
  // RFC 4648 section 10.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain) << encoded;
  }
}

TEST(Base64, RefusesWhatIsNotCanonicalStandardBase64) {
  // High bytes and NUL slip through libsodium's own decoder.
  EXPECT_FALSE(base64_decode("QUJ\x80").has_value());
  // Skipping spaces does not let a high byte through.
  EXPECT_FALSE(base64_decode("QUJ\xff", Base64Spaces::Skip).has_value());
  // Refused forms: missing or extra padding, "Zh==" and "Zm9=" whose unused bits are not zero, the
  // URL-safe '-' and '_', stray spaces or punctuation, and padding before the data or in the
  // middle.
  for (const char* bad : {"Zg", "Zg=", "Zm8", "Zg===", "Z===", "Zh==", "Zm9=", "Zm9v=", "Zm9v\n", " Zm9v", "Zm-v",
                          "Zm_v", "Zm9v!", "=Zm9", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Base64, SkipsLineBreaksAndSpacesOnlyWhenAsked) {
  EXPECT_EQ(base64_decode("Zm9v\r\nYmFy\n", Base64Spaces::Skip), "foobar");
  // Skipped whitespace may even fall between the two padding characters.
  EXPECT_EQ(base64_decode(" Zm 9v\tYg =\n=", Base64Spaces::Skip), "foob");
  EXPECT_FALSE(base64_decode("Zm9v\r\nYmFy").has_value());
  // Vertical tab and NUL are not among the skipped characters.
  EXPECT_FALSE(base64_decode("Zm9v\vYmFy", Base64Spaces::Skip).has_value());
  EXPECT_FALSE(base64_decode(std::string("Zm9v\0YmFy", 9), Base64Spaces::Skip).has_value());
}

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(sha256_hex(two_blocks), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

  Sha256 pieces;
  const std::string million(1'000'000, 'a');
  // Pieces of 4099 bytes are not a multiple of the 64-byte block, so piece ends fall at shifting
  // places within blocks. The last piece is 3,943 bytes, since 243 × 4099 = 996,057.
  for (size_t at = 0; at < million.size(); at += 4099) pieces.update(std::string_view(million).substr(at, 4099));
  const Sha256Digest digest = pieces.finish();
  EXPECT_EQ(to_hex(digest.data(), digest.size()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(Sha256, AgreesWithLibsodiumAtEveryBlockBoundary) {
  // The one-shot digest may take the processor's SHA extensions; libsodium is the reference.
  std::string data;
  // A fixed linear congruential sequence gives 70,000 repeatable bytes, taking the top byte of
  // each state.
  std::uint32_t x = 12345;
  for (size_t i = 0; i < 70'000; ++i) {
    x = x * 1103515245u + 12345u;
    data.push_back(static_cast<char>(x >> 24));
  }
  // Lengths near 56 and 64 are where the final block's padding spills into another block. Each n
  // is tried at n and n+1, capped at 70,000. Taking the tail of data makes each slice start at a
  // different offset.
  for (size_t n : {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 65'537, 70'000}) {
    for (size_t len = n; len < n + 2 && len <= data.size(); ++len) {
      const std::string_view part = std::string_view(data).substr(data.size() - len);
      Sha256Digest reference{};
      crypto_hash_sha256(reference.data(), reinterpret_cast<const unsigned char*>(part.data()), part.size());
      EXPECT_EQ(sha256(part), reference) << "length " << len;
    }
  }
}

std::uint64_t hex_u64(const std::string& hex) { return std::stoull(hex, nullptr, 16); }

std::string hex_bytes(const std::string& hex) {
  std::string out;
  // Two hex digits per byte; an odd trailing digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

template <unsigned C, unsigned D>
void check_siphash_vectors(const char* file) {
  std::ifstream in(test::conformance_dir() / file);
  ASSERT_TRUE(in) << file;
  const Json doc = Json::parse(in);
  const std::uint64_t k0 = hex_u64(doc.at("k0_u64_hex").get<std::string>());
  const std::uint64_t k1 = hex_u64(doc.at("k1_u64_hex").get<std::string>());
  // The file must hold 64 vectors, and each decoded message must match its stated length before
  // its hash is compared.
  ASSERT_EQ(doc.at("vectors").size(), 64u);
  for (const auto& v : doc.at("vectors")) {
    const std::string message = hex_bytes(v.at("message_hex").get<std::string>());
    ASSERT_EQ(message.size(), v.at("message_len").get<size_t>());
    const std::uint64_t got = siphash<C, D>(k0, k1, message);
    EXPECT_EQ(got, hex_u64(v.at("expected_u64_hex").get<std::string>()))
        << file << " length " << message.size();
  }
}

TEST(SipHash, PublishedVectors) {
  check_siphash_vectors<1, 3>("siphash-1-3-64.json");
  check_siphash_vectors<2, 4>("siphash-2-4-64.json");
  // Being inside static_assert proves siphash24 can be evaluated at compile time.
  static_assert(siphash24(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, "") == 0x726fdb47dd0e0e31ULL);
}

}  // namespace
}  // namespace norva::crypto
