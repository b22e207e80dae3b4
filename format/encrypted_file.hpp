// The layout of a Dusklock-encrypted file, its recognition and its keystream.
//
// An encrypted file is the 21-byte file marker followed by the payload: one
// enciphered byte per plain byte, to the end of the file.  The payload byte at
// offset j stands for (c - k(j mod 4096)) mod 256, where k is the keystream
// below, restarted at every chunk of CHUNK_SIZE bytes.
#ifndef KESTRELFIX_FORMAT_ENCRYPTED_FILE_HPP
#define KESTRELFIX_FORMAT_ENCRYPTED_FILE_HPP

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

// The file marker at offset 0, without its terminating NUL.
inline constexpr char MARKER[] = "Dusklock 000000000032";
inline constexpr std::size_t MARKER_LENGTH = 21;
static_assert(sizeof MARKER - 1 == MARKER_LENGTH);

// One read pass and one run of the keystream.
inline constexpr std::size_t CHUNK_SIZE = 4096;

// k(0) = KEYSTREAM_START, k(i + 1) = (KEYSTREAM_MULTIPLIER * k(i) + KEYSTREAM_INCREMENT) mod 256.
inline constexpr std::uint8_t KEYSTREAM_START = 58;
inline constexpr std::uint8_t KEYSTREAM_MULTIPLIER = 37;
inline constexpr std::uint8_t KEYSTREAM_INCREMENT = 92;
inline constexpr std::size_t KEYSTREAM_PERIOD = 64;

constexpr std::uint8_t next_key(std::uint8_t k)
{
    return static_cast<std::uint8_t>(KEYSTREAM_MULTIPLIER * k + KEYSTREAM_INCREMENT);
}

// One period of the keystream: k(0) to k(63).
inline constexpr std::array<std::uint8_t, KEYSTREAM_PERIOD> KEYSTREAM = [] {
    std::array<std::uint8_t, KEYSTREAM_PERIOD> keys{};
    std::uint8_t k = KEYSTREAM_START;
    for (auto& key : keys) {
        key = k;
        k = next_key(k);
    }
    return keys;
}();

static_assert(next_key(KEYSTREAM.back()) == KEYSTREAM_START, "the keystream repeats after 64 steps");
static_assert(
    [] {
        for (std::size_t i = 0; i < KEYSTREAM_PERIOD; ++i)
            for (std::size_t j = i + 1; j < KEYSTREAM_PERIOD; ++j)
                if (KEYSTREAM[i] == KEYSTREAM[j])
                    return false;
        return true;
    }(),
    "and not sooner: its 64 values differ");
static_assert(KEYSTREAM[0] == 58 && KEYSTREAM[1] == 190 && KEYSTREAM[2] == 210 && KEYSTREAM[3] == 182 &&
              KEYSTREAM[4] == 170 && KEYSTREAM[5] == 238 && KEYSTREAM[6] == 194 && KEYSTREAM[7] == 102 &&
              KEYSTREAM[8] == 26 && KEYSTREAM[9] == 30 && KEYSTREAM[10] == 178 && KEYSTREAM[11] == 22 &&
              KEYSTREAM[12] == 138 && KEYSTREAM[13] == 78 && KEYSTREAM[14] == 162 && KEYSTREAM[15] == 198);
static_assert(CHUNK_SIZE % KEYSTREAM_PERIOD == 0, "every chunk starts the keystream at k(0)");

// True when head, the first bytes of a file (as many as it has, up to at
// least MARKER_LENGTH), begins with the file marker.  The marker holds neither
// a newline nor a NUL, so this is the same as "the first line of the file, at
// most MARKER_LENGTH bytes long, is the marker".
bool is_encrypted(std::span<const std::uint8_t> head);

// Deciphers all CHUNK_SIZE bytes of chunk in place, the keystream starting at k(0).
void decipher_chunk(std::span<std::uint8_t, CHUNK_SIZE> chunk);

// Deciphers the first count bytes of block in place, where block holds
// payload from an offset that is a multiple of CHUNK_SIZE on, and its size is
// a multiple of CHUNK_SIZE: every chunk starts the keystream afresh.  Bytes
// behind count in the last chunk are deciphered too, and mean nothing.
void decipher_block(std::span<std::uint8_t> block, std::size_t count);

#endif
