/*
 * Makes encrypted fixtures and deciphers them byte by byte with one shared keystream step, so a
 * test can check a restored file against a separate calculation.
 */
#include "cipher.hpp"

#include <random>

namespace {

const std::string marker = "Dusklock 000000000032";

std::uint8_t step(std::uint8_t k)
{
    return static_cast<std::uint8_t>((37 * k + 92) % 256);
}

} // namespace

Bytes encipher(const Bytes& plain)
{
    Bytes encrypted = to_bytes(marker);
    std::uint8_t k = 58;
    // No restart is needed here: the keystream from 58 (next 190, then 210) repeats after 64
    // bytes, and 64 divides 4096.
    for (std::uint8_t p : plain) {
        encrypted.push_back(static_cast<std::uint8_t>((p + k) % 256));
        k = step(k);
    }
    return encrypted;
}

Bytes decipher(const Bytes& encrypted)
{
    Bytes plain;
    std::uint8_t k = 58;
    for (std::size_t j = marker.size(); j < encrypted.size(); ++j) {
        if ((j - marker.size()) % 4096 == 0)
            k = 58;
        // Adding 256 keeps the difference from going negative: 10 under key 58 gives 208.
        plain.push_back(static_cast<std::uint8_t>((encrypted[j] - k + 256) % 256));
        k = step(k);
    }
    return plain;
}

Bytes random_bytes(std::size_t length, std::uint32_t seed)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes bytes(length);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(byte(generator));
    return bytes;
}

Bytes to_bytes(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}
