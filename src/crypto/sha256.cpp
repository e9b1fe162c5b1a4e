/*
 * Computes SHA-256 either in pieces through libsodium or in one shot through sha256. For the
 * pieces, construct a Sha256, call update any number of times, then call finish. On x86-64 with
 * GCC or Clang, sha256 checks the processor once. When the SHA, SSSE3 and SSE4.1 extensions are
 * all present, it hashes the whole message with compress_sha_ni and its own padding; otherwise it
 * calls libsodium. Both paths give the same 32 digest bytes, and sha256_hex formats them with
 * to_hex.
 */
#include "crypto/sha256.hpp"

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>
// When this is not defined, "#if NORVA_SHA_NI" treats the unknown name as 0, so the SIMD code and
// its call are left out of the build.
#define NORVA_SHA_NI 1
#endif

namespace norva::crypto {

namespace {

#if NORVA_SHA_NI

// Catalog bundles run to megabytes and libsodium's SHA-256 is portable C;
// where the processor has the SHA extensions we use them for whole messages.
bool have_sha_extensions() {
  // The static makes the lambda run once. __get_cpuid returns 0 for an unsupported leaf, and that
  // counts as no extensions.
  static const bool have = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
    // All three flags are needed, because compress_sha_ni uses byte shuffles and blends from those
    // sets as well as the SHA instructions.
    return ssse3 && sse41 && (b & (1u << 29)) != 0;
  }();
  return have;
}

// alignas(16) lets _mm_load_si128(k + g) read four constants at a time with an aligned load.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Compresses `blocks` 64-byte blocks into `state` (a..h).
__attribute__((target("sha,ssse3,sse4.1"))) void compress_sha_ni(std::uint32_t state[8], const unsigned char* data,
                                                                   size_t blocks) {
  // Reverses the bytes inside each 32-bit word, so the big-endian message words load correctly on
  // a little-endian processor.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  const auto* k = reinterpret_cast<const __m128i*>(kRound);

  // The instructions want the state as ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
  __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);

  // Each pass compresses one 64-byte block. Input may be unaligned, hence the loadu loads. With
  // blocks == 0 nothing runs, and the state passes through unchanged.
  for (; blocks > 0; --blocks, data += 64) {
    // Keeps the block's input state for the feed-forward additions after the sixteen groups.
    const __m128i abef = state0, cdgh = state1;
    __m128i w[4];
    for (int i = 0; i < 4; ++i) {
      w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
    }
    // Sixteen groups of four rounds; the message schedule runs three groups ahead.
    for (int g = 0; g < 16; ++g) {
      // w is a ring of four 4-word groups; cur holds group g, and next and prev are its neighbours
      // modulo 4, so the schedule is rewritten in place.
      __m128i& cur = w[g & 3];
      __m128i& next = w[(g + 1) & 3];
      __m128i& prev = w[(g + 3) & 3];
      __m128i msg = _mm_add_epi32(cur, _mm_load_si128(k + g));
      // Each sha256rnds2 call does two rounds. The 0x0E shuffle below moves the upper two words
      // down for the second pair, giving four rounds per group.
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      // For g from 3 to 14, this finishes group g+1 (groups 4 to 15) in the slot that held group
      // g-3. Groups 0 to 3 come straight from the block.
      if (g >= 3 && g <= 14) {
        next = _mm_add_epi32(next, _mm_alignr_epi8(cur, prev, 4));
        next = _mm_sha256msg2_epu32(next, cur);
      }
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      // sha256msg1 starts group g+3 from groups g-1 and g. The range 1 to 12 covers exactly groups
      // 4 to 15.
      if (g >= 1 && g <= 12) prev = _mm_sha256msg1_epu32(prev, cur);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }

  // Undoes the ABEF/CDGH arrangement, so state holds a..h as plain words again.
  tmp = _mm_shuffle_epi32(state0, 0x1B);
  state1 = _mm_shuffle_epi32(state1, 0xB1);
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);
  state1 = _mm_alignr_epi8(state1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

Sha256Digest sha256_sha_ni(std::string_view bytes) {
  std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // Full blocks are hashed straight from the input; only the remainder is copied.
  const size_t full = bytes.size() / 64;
  compress_sha_ni(state, data, full);

  // The rest, the 0x80 marker, zeros and the length in bits, big-endian.
  unsigned char tail[128] = {};
  const size_t rest = bytes.size() % 64;
  if (rest > 0) std::memcpy(tail, data + full * 64, rest);
  tail[rest] = 0x80;
  // The marker and the 8-byte length need 9 bytes. For example, 55 leftover bytes put the marker
  // at 55 and the length at 56..63, one block; 56 leftover bytes put the marker at 56 and the
  // length at 120..127, two blocks.
  const size_t tail_blocks = rest < 56 ? 1 : 2;
  const std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
  // Stores the least significant byte last. A 3-byte message has 24 bits, so tail[63] = 0x18 and
  // the bytes before it are zero.
  for (int i = 0; i < 8; ++i) tail[tail_blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress_sha_ni(state, tail, tail_blocks);

  Sha256Digest digest{};
  for (int i = 0; i < 8; ++i) {
    // Each state word is written out big-endian, most significant byte first.
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(state[i] >> (24 - 8 * j));
  }
  return digest;
}

#endif

}  // namespace

Sha256::Sha256() { crypto_hash_sha256_init(&state_); }

void Sha256::update(std::string_view bytes) {
  crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest digest{};
  crypto_hash_sha256_final(&state_, digest.data());
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
#if NORVA_SHA_NI
  // The CPU check is cached, so after the first call this costs only a static read.
  if (have_sha_extensions()) return sha256_sha_ni(bytes);
#endif
  Sha256Digest digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return digest;
}

// Writes two digits per byte, high nibble first, so 0xA7 becomes "a7"; a size of 0 gives an empty
// string.
std::string to_hex(const std::uint8_t* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  const Sha256Digest digest = sha256(bytes);
  return to_hex(digest.data(), digest.size());
}

}  // namespace norva::crypto
