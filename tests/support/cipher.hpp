// Fixtures: encrypted files made from plain bytes by the inverse of the
// cipher, and an independent per-byte decipher to check restores against.
#ifndef KESTRELFIX_TESTS_CIPHER_HPP
#define KESTRELFIX_TESTS_CIPHER_HPP

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// The marker followed by plain enciphered: p + k(j mod 64) at payload offset j.
Bytes encipher(const Bytes& plain);

// The payload behind the marker of encrypted, deciphered by stepping the
// keystream recurrence byte by byte, restarted at every 4096 bytes.
Bytes decipher(const Bytes& encrypted);

// length reproducible pseudo-random bytes.
Bytes random_bytes(std::size_t length, std::uint32_t seed);

Bytes to_bytes(const std::string& text);

#endif
