/*
 * Implements SipHash as a constexpr template, so the hash can also run at compile time; siphash13
 * and siphash24 fix the round counts. Four 64-bit words are seeded from the key. Each full 8-byte
 * block is mixed in with C rounds, then the final partial block plus the length byte is mixed in
 * the same way. D rounds finish the state, which is folded by XOR.
 */
#pragma once
// SipHash-c-d with a 64-bit result: c compression rounds per 8-byte block,
// d finalisation rounds. The key is two 64-bit halves read little-endian.
#include <cstdint>
#include <string_view>

namespace norva::crypto {

namespace siphash_detail {

// Valid for b from 1 to 63; each call passes a constant in that range, so no shift by 64 happens.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  constexpr void round() {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  }
};

}  // namespace siphash_detail

template <unsigned C, unsigned D>
constexpr std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  siphash_detail::State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                          k1 ^ 0x7465646279746573ULL};
  auto byte = [&](size_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])); };
  // Rounds the size down to a multiple of 8, so 13 bytes give 8 full-block bytes.
  const size_t full = data.size() & ~size_t{7};
  for (size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    // Builds each word little-endian whatever the host order: bytes 01 02 … 08 give
    // 0x0807060504030201.
    for (int k = 7; k >= 0; --k) m = (m << 8) | byte(i + static_cast<size_t>(k));
    s.v3 ^= m;
    for (unsigned r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  }
  // The last block carries the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(data.size() & 0xff) << 56;
  // With 13 bytes, bytes 8 to 12 fill bits 0 to 39, and the length 13 sits in the top byte.
  for (size_t i = full; i < data.size(); ++i) last |= byte(i) << (8 * (i - full));
  s.v3 ^= last;
  for (unsigned r = 0; r < C; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (unsigned r = 0; r < D; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

constexpr std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash<1, 3>(k0, k1, data);
}

constexpr std::uint64_t siphash24(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash<2, 4>(k0, k1, data);
}

}  // namespace norva::crypto
